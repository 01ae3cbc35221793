#include "upload_check.h"

#include "bounded_json.h"

#include <QCryptographicHash>
#include <nlohmann/json.hpp>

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

bool decodeStrictBase64(const std::string& text, QByteArray* out) {
    if (text.size() % 4 != 0)
        return false;
    const QByteArray raw = QByteArray::fromRawData(text.data(), qsizetype(text.size()));
    auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    // Encoding again gives the only accepted spelling: no stray padding, no extra bits.
    if (decoded.decoded.toBase64() != raw)
        return false;
    *out = std::move(decoded.decoded);
    return true;
}

Photo read(const QByteArray& bytes) {
    // The photo arrives twice as base64 text ("ResimByte", "DosyaBase64"). The parser
    // hands each text over once; keep its digest, and decode "ResimByte" right away.
    Photo p;
    QByteArray digest[2];
    bool decodedOk = false;
    const bounded_json::TopLevelText take = [&](const std::string& key, std::string& text) {
        const int which = key == "ResimByte" ? 0 : key == "DosyaBase64" ? 1 : -1;
        if (which < 0)
            return false;
        digest[which] = QCryptographicHash::hash(
            QByteArrayView(text.data(), qsizetype(text.size())), QCryptographicHash::Sha256);
        if (which == 0) {
            p.bytes.clear();
            decodedOk = decodeStrictBase64(text, &p.bytes);
        }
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
