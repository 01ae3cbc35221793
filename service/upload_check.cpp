#include "upload_check.h"

#include "bounded_json.h"

#include <QCryptographicHash>
#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace upload_check {
namespace {

const nlohmann::json& field(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null())
        throw Rejected(std::string("\"") + key + "\" is missing");
    return *it;
}

qint64 integerField(const nlohmann::json& body, const char* key) {
    const auto& v = field(body, key);
    if (!v.is_number_integer())
        throw Rejected(std::string("\"") + key + "\" must be an integer");
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        throw Rejected(std::string("\"") + key + "\" is out of range");
    return v.get<qint64>();
}

const std::string& textField(const nlohmann::json& body, const char* key) {
    const auto& v = field(body, key);
    if (!v.is_string())
        throw Rejected(std::string("\"") + key + "\" must be a text");
    return v.get_ref<const std::string&>();
}

bool looksLikeJpeg(const QByteArray& b) {
    // Start of image, a marker after it, and end of image as the last two bytes.
    return b.size() >= 4 && uchar(b[0]) == 0xFF && uchar(b[1]) == 0xD8 && uchar(b[2]) == 0xFF &&
           uchar(b[b.size() - 2]) == 0xFF && uchar(b[b.size() - 1]) == 0xD9;
}

} // namespace

bool decodeStrictBase64(QByteArrayView text, QByteArray* out) {
    if (text.size() % 4 != 0)
        return false;
    const QByteArray raw = QByteArray::fromRawData(text.data(), text.size());
    auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    // Encoding again gives the only accepted spelling: no stray padding, no extra bits.
    // Compared a slice at a time (slices of whole 3-byte groups encode alone the same way),
    // so that no second copy of the text is made.
    const QByteArray& bytes = decoded.decoded;
    constexpr qsizetype kSlice = 3 * 4096;
    qsizetype at = 0;
    for (qsizetype i = 0; i < bytes.size(); i += kSlice) {
        const QByteArray encoded =
            QByteArray::fromRawData(bytes.constData() + i, std::min(kSlice, bytes.size() - i))
                .toBase64();
        if (at + encoded.size() > text.size() ||
            text.sliced(at, encoded.size()) != QByteArrayView(encoded))
            return false;
        at += encoded.size();
    }
    if (at != text.size())
        return false;
    *out = std::move(decoded.decoded);
    return true;
}

namespace {

// Hands each plain text value (no escapes, no control characters) of a member "ResimByte"
// or "DosyaBase64" of the top-level object to `take`, straight from the body, then cuts the
// text out, leaving "" in its place (not blanks: the parser keeps the blanks before a token
// in a buffer). What this does not recognise is left to the parser. The body must not be
// shared, as it is changed in place.
void takePlainTexts(QByteArray& body,
                    const std::function<void(const QByteArray& key, QByteArrayView text)>& take) {
    char* d = body.data();
    const qsizetype n = body.size();
    int depth = 0;
    bool inObject = false; // the top level is an object
    bool afterColon = false;
    QByteArray key;
    std::vector<std::pair<qsizetype, qsizetype>> cuts; // [from, to) of each text taken
    for (qsizetype i = 0; i < n; ++i) {
        const char c = d[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c != '"') {
            if (c == '{' || c == '[') {
                if (depth == 0)
                    inObject = c == '{';
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            }
            afterColon = c == ':' && depth == 1;
            continue;
        }
        qsizetype j = i + 1;
        bool plain = true;
        while (j < n && d[j] != '"') {
            if (d[j] == '\\') {
                plain = false;
                ++j;
            } else if (uchar(d[j]) < 0x20) {
                plain = false;
            }
            ++j;
        }
        if (j >= n)
            break; // unterminated; the parser says so
        if (depth == 1 && inObject && !afterColon) {
            key = plain ? QByteArray(d + i + 1, j - i - 1) : QByteArray();
        } else if (depth == 1 && inObject && afterColon && plain &&
                   (key == "ResimByte" || key == "DosyaBase64")) {
            take(key, QByteArrayView(d + i + 1, j - i - 1));
            cuts.emplace_back(i + 1, j);
        }
        afterColon = false;
        i = j;
    }
    qsizetype write = cuts.empty() ? n : cuts.front().first;
    for (size_t k = 0; k < cuts.size(); ++k) {
        const qsizetype from = cuts[k].second;
        const qsizetype to = k + 1 < cuts.size() ? cuts[k + 1].first : n;
        std::memmove(d + write, d + from, size_t(to - from));
        write += to - from;
    }
    body.truncate(write);
}

} // namespace

Photo read(QByteArray bytes) {
    // The photo arrives twice as base64 text ("ResimByte", "DosyaBase64"). Each text is
    // looked at once where it lies in the body: its digest is kept, "ResimByte" is decoded,
    // and the parser then sees an empty text. So reading holds the body and the photo.
    Photo p;
    QByteArray digest[2];
    bool decodedOk = false;
    const auto takeText = [&](const QByteArray& key, QByteArrayView text) {
        const int which = key == "ResimByte" ? 0 : 1;
        digest[which] = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
        if (which == 0) {
            p.bytes.clear();
            decodedOk = decodeStrictBase64(text, &p.bytes);
        }
    };
    int blanked[2] = {0, 0}; // texts already taken, which the parser sees as ""
    takePlainTexts(bytes, [&](const QByteArray& key, QByteArrayView text) {
        ++blanked[key == "ResimByte" ? 0 : 1];
        takeText(key, text);
    });
    // Texts with escapes come through the parser instead.
    const bounded_json::TopLevelText take = [&](const std::string& key, std::string& text) {
        if (key != "ResimByte" && key != "DosyaBase64")
            return false;
        int& left = blanked[key == "ResimByte" ? 0 : 1];
        if (text.empty() && left > 0) {
            --left;
            return true;
        }
        takeText(QByteArray::fromStdString(key),
                 QByteArrayView(text.data(), qsizetype(text.size())));
        std::string().swap(text);
        return true;
    };
    nlohmann::json body;
    switch (
        bounded_json::parse(bytes.constData(), std::size_t(bytes.size()), kMaxDepth, &body, take)) {
    case bounded_json::Outcome::Invalid:
        throw Rejected("the body is not valid JSON");
    case bounded_json::Outcome::TooDeep:
        throw Rejected("the body nests deeper than " + std::to_string(kMaxDepth) + " levels");
    case bounded_json::Outcome::Ok:
        break;
    }
    bytes = QByteArray();
    if (!body.is_object())
        throw Rejected("the request must be a JSON object");
    p.eventId = integerField(body, "EtkinlikId");
    p.fileName = QString::fromStdString(textField(body, "DosyaAdi"));
    const qint64 size = integerField(body, "FotografBoyutu");
    p.extension = QString::fromStdString(textField(body, "Uzanti"));
    textField(body, "ResimByte");
    p.folder = QString::fromStdString(textField(body, "ResimYolu"));
    textField(body, "DosyaBase64");

    if (p.fileName.isEmpty())
        throw Rejected("\"DosyaAdi\" is empty");
    const qsizetype dot = p.fileName.lastIndexOf(QLatin1Char('.'));
    const QString expected = dot < 0 ? p.fileName : p.fileName.mid(dot + 1);
    if (p.extension != expected)
        throw Rejected("\"Uzanti\" does not match the extension of \"DosyaAdi\"");
    if (digest[0] != digest[1])
        throw Rejected("\"ResimByte\" and \"DosyaBase64\" differ");
    if (!decodedOk)
        throw Rejected("\"ResimByte\" is not valid standard base64");
    if (size < 0 || p.bytes.size() != size)
        throw Rejected("the photo has " + std::to_string(p.bytes.size()) +
                       " bytes but \"FotografBoyutu\" says " + std::to_string(size));
    if (!looksLikeJpeg(p.bytes))
        throw Rejected("the photo is not a JPEG");
    return p;
}

QString safeFileName(const QString& sent) {
    QString name = sent;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1);
    for (QChar& c : name) {
        const bool allowed = c.isLetterOrNumber() || c == QLatin1Char('.') ||
                             c == QLatin1Char('_') || c == QLatin1Char('-') ||
                             c == QLatin1Char(' ') || c == QLatin1Char('(') ||
                             c == QLatin1Char(')');
        if (!allowed || c.isSurrogate())
            c = QLatin1Char('_');
    }
    while (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char(' ')))
        name.remove(0, 1);
    name = keepTailBytes(name.trimmed(), kMaxNameBytes); // keeps the extension
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    return name.isEmpty() ? QStringLiteral("photo") : name;
}

QString keepTailBytes(const QString& name, int maxBytes) {
    qsizetype bytes = name.toUtf8().size();
    qsizetype start = 0;
    while (bytes > maxBytes && start < name.size()) {
        const bool pair = name[start].isHighSurrogate() && start + 1 < name.size();
        bytes -= QStringView(name).mid(start, pair ? 2 : 1).toUtf8().size();
        start += pair ? 2 : 1;
    }
    return name.mid(start);
}

} // namespace upload_check
