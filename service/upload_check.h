#pragma once

#include <QByteArray>
#include <QString>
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

// How deep objects and arrays may nest in an upload body (the real one has depth 1).
inline constexpr int kMaxDepth = 16;

// Reads the upload request body. Throws Rejected with a message that names what was
// wrong: not JSON or nested too deeply, a missing or mistyped key, "ResimByte" and
// "DosyaBase64" differing, text that is not standard padded base64, a decoded length
// other than "FotografBoyutu", bytes that are not a JPEG, or an "Uzanti" that is not the
// end of "DosyaAdi".
// The photo texts are never copied out of the body: "ResimByte" is decoded where it lies
// and only a digest of "DosyaBase64" is compared, so reading holds the body (given by
// value: pass it moved, not shared) and the decoded photo.
Photo read(QByteArray body);

// Decodes standard base64 (RFC 4648 alphabet, "=" padding, no line breaks, canonical).
// Returns false for anything else.
bool decodeStrictBase64(QByteArrayView text, QByteArray* out);

// Longest stored name part, in UTF-8 bytes. With the record-number prefix (at most 20
// bytes) and the temporary suffix of an atomic write it stays below the 255 bytes a file
// name may have on common file systems.
inline constexpr int kMaxNameBytes = 200;

// A name for storing a photo that stays inside its folder whatever `sent` holds: the last
// path component only, characters outside letters, digits, " ._-()" replaced, no leading
// dots, at most kMaxNameBytes bytes of UTF-8 (cut at the front, so the extension stays);
// "photo" when nothing is left.
QString safeFileName(const QString& sent);

// `name` with characters dropped from its front until its UTF-8 form has at most
// `maxBytes` bytes; never splits a character.
QString keepTailBytes(const QString& name, int maxBytes);

} // namespace upload_check
