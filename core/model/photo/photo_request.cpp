/*
 * Writes the JSON body of a photo upload, which carries the image as base64 under two keys.
 * photoRequestToJson takes texts already encoded: it measures the parts with escapedLength, then
 * fills a buffer reserved once through appendEscaped, so those two must agree on every character.
 * photoRequestBodyFromCopy starts from raw bytes instead: it lets photoRequestToJson write the
 * body with both texts empty, then encodes straight into the final buffer.
 */
#include "core/model/photo/photo_request.h"

#include <cstring>
#include <string_view>

namespace {

// Length of a text once written as a JSON string body (without the quotes), with the
// escaping nlohmann::json's dump uses: quote, backslash and control characters; everything
// else, non-ASCII included, as it is.
qsizetype escapedLength(std::string_view text) {
    qsizetype length = 0;
    for (const char ch : text) {
        // Without the cast, bytes of non-ASCII characters are negative where char is signed and
        // would count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
            c == '\t') {
            length += 2;
        } else if (c < 0x20) {
            // Other control characters become a backslash, u and four hex digits.
            length += 6;
        } else {
            length += 1;
        }
    }
    return length;
}

void appendEscaped(QByteArray& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Start of the run of plain characters not yet copied; runs go out in one append, which suits
    // long base64 texts with nothing to escape.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.data() + runStart, qsizetype(i - runStart));
        runStart = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"", 2);
            break;
        case '\\':
            out.append("\\\\", 2);
            break;
        case '\b':
            out.append("\\b", 2);
            break;
        case '\f':
            out.append("\\f", 2);
            break;
        case '\n':
            out.append("\\n", 2);
            break;
        case '\r':
            out.append("\\r", 2);
            break;
        case '\t':
            out.append("\\t", 2);
            break;
        default: {
            // Only values below 0x20 get here, so the first two hex digits are 0: 0x1f is written
            // as 001f.
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, 6);
        }
        }
    }
    // The last run, or the whole text when nothing needed escaping.
    out.append(text.data() + runStart, qsizetype(text.size() - runStart));
}

// Standard base64 (RFC 4648, "=" padding, no line breaks) written to `out`, which holds
// ((size + 2) / 3) * 4 bytes.
void encodeBase64(const QByteArray& bytes, char* out) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype whole = bytes.size() / 3 * 3;
    qsizetype i = 0;
    for (; i < whole; i += 3) {
        // Three bytes form 24 bits, written as four groups of six.
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    const qsizetype rest = bytes.size() - whole;
    if (rest > 0) {
        // One leftover byte gives two characters and "==", two give three and "=". The byte 0x4D
        // becomes indexes 19 and 16, so "TQ==".
        const unsigned v = (unsigned(in[i]) << 16) | (rest == 2 ? unsigned(in[i + 1]) << 8 : 0u);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
}

// The view owns nothing: the array must outlive it and stay unchanged.
std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), std::size_t(bytes.size())};
}

} // namespace

PhotoRequest PhotoRequest::fromBase64(qint64 etkinlikId, QString dosyaAdi, qint64 fotografBoyutu,
                                      QString uzanti, QByteArray base64, QString resimYolu) {
    PhotoRequest request;
    request.etkinlikId = etkinlikId;
    request.dosyaAdi = std::move(dosyaAdi);
    request.fotografBoyutu = fotografBoyutu;
    request.uzanti = std::move(uzanti);
    // The copy comes before the move further down. QByteArray shares its data, so both fields
    // refer to one buffer rather than two.
    request.resimByte = base64;
    request.resimYolu = std::move(resimYolu);
    request.dosyaBase64 = std::move(base64);
    return request;
}

// Has the same keys in the same order as photoRequestToJson, but copies both base64 texts into the
// JSON object.
nlohmann::ordered_json PhotoRequest::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["EtkinlikId"] = etkinlikId;
    object["DosyaAdi"] = dosyaAdi.toStdString();
    object["FotografBoyutu"] = fotografBoyutu;
    object["Uzanti"] = uzanti.toStdString();
    object["ResimByte"] = std::string(view(resimByte));
    object["ResimYolu"] = resimYolu.toStdString();
    object["DosyaBase64"] = std::string(view(dosyaBase64));
    return object;
}

QByteArray photoRequestToJson(const PhotoRequest& request) {
    // The parts below only view these arrays, so they are kept as locals until the body is
    // complete.
    const QByteArray id = QByteArray::number(request.etkinlikId);
    const QByteArray size = QByteArray::number(request.fotografBoyutu);
    const QByteArray name = request.dosyaAdi.toUtf8();
    const QByteArray extension = request.uzanti.toUtf8();
    const QByteArray folder = request.resimYolu.toUtf8();

    struct Part {
        std::string_view key; // with its quotes, colon and leading separator
        std::string_view value;
        bool quoted;
    };
    // The order here is the key order of the body. Numbers are written without quotes and need no
    // escaping.
    const Part parts[] = {
        {R"({"EtkinlikId":)", view(id), false},
        {R"(,"DosyaAdi":)", view(name), true},
        {R"(,"FotografBoyutu":)", view(size), false},
        {R"(,"Uzanti":)", view(extension), true},
        {R"(,"ResimByte":)", view(request.resimByte), true},
        {R"(,"ResimYolu":)", view(folder), true},
        {R"(,"DosyaBase64":)", view(request.dosyaBase64), true},
    };

    // Measured first so that one reservation is enough; growing the buffer on the way would copy
    // the large base64 texts again.
    qsizetype total = 1; // the closing brace
    for (const Part& part : parts) {
        total += qsizetype(part.key.size()) +
                 (part.quoted ? escapedLength(part.value) + 2 : qsizetype(part.value.size()));
    }
    QByteArray body;
    body.reserve(total);
    for (const Part& part : parts) {
        body.append(part.key.data(), qsizetype(part.key.size()));
        if (part.quoted) {
            body.append('"');
            appendEscaped(body, part.value);
            body.append('"');
        } else {
            body.append(part.value.data(), qsizetype(part.value.size()));
        }
    }
    body.append('}');
    // Catches escapedLength and appendEscaped drifting apart, in builds with assertions on.
    Q_ASSERT(body.size() == total);
    return body;
}

// Any base64 already in the request is ignored; both fields are filled from copyBytes.
QByteArray photoRequestBodyFromCopy(const PhotoRequest& request, const QByteArray& copyBytes) {
    // The skeleton with both base64 texts empty, then the text inserted at the two places.
    PhotoRequest skeleton = request;
    skeleton.resimByte.clear();
    skeleton.dosyaBase64.clear();
    const QByteArray empty = photoRequestToJson(skeleton);
    // The patterns end with the value's opening quote, so the position after a match is where the
    // base64 text belongs.
    static constexpr std::string_view kFirst = R"("ResimByte":")";
    static constexpr std::string_view kSecond = R"("DosyaBase64":")";
    // Inside a caller's text every quote is escaped, so these patterns only match the keys.
    const qsizetype first = empty.indexOf(kFirst.data()) + qsizetype(kFirst.size());
    const qsizetype second = empty.indexOf(kSecond.data()) + qsizetype(kSecond.size());
    // A pattern not found gives index -1, which leaves the sum below the pattern's length and
    // trips this check.
    Q_ASSERT(first > qsizetype(kFirst.size()) && second > first);

    // Four characters for each started group of three bytes: 4 bytes give 8.
    const qsizetype encoded = ((copyBytes.size() + 2) / 3) * 4;
    // Left uninitialized because the writes below cover it without gaps: skeleton up to first,
    // text, skeleton up to second, text, remainder. With no bytes to encode, the result equals the
    // skeleton.
    QByteArray body(empty.size() + 2 * encoded, Qt::Uninitialized);
    char* out = body.data();
    const char* in = empty.constData();
    std::memcpy(out, in, size_t(first));
    char* text = out + first;
    encodeBase64(copyBytes, text);
    std::memcpy(text + encoded, in + first, size_t(second - first));
    // The second text is copied from the first instead of being encoded again, so encodeBase64
    // must have run before.
    std::memcpy(text + encoded + (second - first), text, size_t(encoded));
    std::memcpy(text + 2 * encoded + (second - first), in + second, size_t(empty.size() - second));
    return body;
}
