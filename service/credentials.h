#pragma once

#include <QByteArray>
#include <QString>

// Password hashes and sign-in tokens. Passwords are kept only as salted PBKDF2-SHA256
// hashes; tokens only as SHA-256 digests, so a copy of the database opens no account.
namespace credentials {

// Iterations for new hashes unless the command line says otherwise.
inline constexpr int kDefaultIterations = 310000;

// "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>" with a fresh 16-byte salt.
QString hashPassword(const QString& password, int iterations);

// True when `password` matches `stored` (a text made by hashPassword). Compares in
// constant time; a malformed `stored` never matches.
bool verifyPassword(const QString& password, const QString& stored);

// Spends the same time as a verification, so that an unknown e-mail address cannot be
// told from a wrong password by the reply's delay.
void spendVerifyTime(const QString& password, int iterations);

// A new token: 32 random bytes from the system generator, URL-safe base64 without padding.
QByteArray newToken();

// The form in which a token is stored and looked up: SHA-256, hex.
QByteArray tokenDigest(const QByteArray& token);

} // namespace credentials
