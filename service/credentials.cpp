/*
 * Makes and checks salted password hashes, and makes random sign-in tokens and their digests.
 * Hashing and verifying share one derivation, and the stored text carries its own iteration count
 * and salt, so hashes made with different counts can be verified side by side. Tokens need no such
 * slow derivation, as they are random rather than chosen by people.
 */
#include "credentials.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStringList>

namespace credentials {
namespace {

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

// `count` must be a multiple of 4: the generator fills whole 32-bit words, so 16 bytes take 4
// words, and a remainder would stay uninitialized.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data()) + count / 4);
    return bytes;
}

QByteArray derive(const QString& password, const QByteArray& salt, int iterations) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                              iterations, kHashBytes);
}

bool equalConstantTime(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size())
        return false;
    // Gathers the differences of all bytes instead of returning at the first one, so the time
    // taken does not show how much matched.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

QString hashPassword(const QString& password, int iterations) {
    const QByteArray salt = randomBytes(kSaltBytes);
    const QByteArray hash = derive(password, salt, iterations);
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

bool verifyPassword(const QString& password, const QString& stored) {
    // Base64 has no '$', so a well-formed text splits into exactly four parts.
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256"))
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < 1)
        return false;
    const auto salt = QByteArray::fromBase64Encoding(parts[2].toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    const auto hash = QByteArray::fromBase64Encoding(parts[3].toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    // A hash of another length could not match, so it is refused before the costly derivation.
    if (!salt || !hash || hash.decoded.size() != kHashBytes)
        return false;
    return equalConstantTime(derive(password, salt.decoded, iterations), hash.decoded);
}

void spendVerifyTime(const QString& password, int iterations) {
    // Made once, on the first call. The derived key is thrown away, and the delay matches a real
    // check only if `iterations` equals the count in the stored hashes.
    static const QByteArray salt = randomBytes(kSaltBytes);
    (void)derive(password, salt, iterations);
}

QByteArray newToken() {
    // 32 bytes are 256 bits at 6 bits a character, which gives 43 characters without padding.
    return randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray tokenDigest(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

} // namespace credentials
