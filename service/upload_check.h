#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <stdexcept>

// Strict reading of one photo upload. Everything in it comes from outside, so every field
// is checked and the file name is never used as a path.
namespace upload_check {

struct Rejected : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Photo {
    qint64 eventId = 0;
    QString fileName;  // "DosyaAdi" as sent
    QString extension; // "Uzanti"
    QString folder;    // "ResimYolu"
    QByteArray bytes;  // the decoded photo
};

// Reads the upload request object. Throws Rejected with a message that names what was
// wrong: a missing or mistyped key, "ResimByte" and "DosyaBase64" differing, text that is
// not standard padded base64, a decoded length other than "FotografBoyutu", bytes that
// are not a JPEG, or an "Uzanti" that is not the end of "DosyaAdi".
Photo read(const nlohmann::json& body);

// Decodes standard base64 (RFC 4648 alphabet, "=" padding, no line breaks, canonical).
// Returns false for anything else.
bool decodeStrictBase64(const std::string& text, QByteArray* out);

// A name for storing a photo that stays inside its folder whatever `sent` holds: the last
// path component only, characters outside letters, digits, " ._-()" replaced, no leading
// dots, at most 120 characters; "photo" when nothing is left.
QString safeFileName(const QString& sent);

} // namespace upload_check
