#include "core/upload/photo_identity.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/storage/content_hash.h"

#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

QString notAFile(const QString& path) {
    return QStringLiteral("%1 is not a file").arg(DirectoryHelper::displayName(path));
}

#ifndef Q_OS_WIN
PhotoIdentity::Stamp stampFrom(const struct stat& st) {
    PhotoIdentity::Stamp s;
    s.device = qint64(st.st_dev);
    s.inode = qint64(st.st_ino);
    s.size = qint64(st.st_size);
    s.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}
#else
PhotoIdentity::Stamp stampFrom(const QFileInfo& info) {
    PhotoIdentity::Stamp s;
    s.size = info.size();
    s.modifiedNs = info.lastModified().toMSecsSinceEpoch() * 1000000;
    s.changedNs = info.metadataChangeTime().toMSecsSinceEpoch() * 1000000;
    return s;
}
#endif

// Milliseconds as the ledger has always recorded them (whole seconds, then the milliseconds
// of the fraction), whatever the sign.
qint64 millisecondsOf(qint64 ns) {
    qint64 seconds = ns / 1000000000;
    qint64 fraction = ns % 1000000000;
    if (fraction < 0) {
        fraction += 1000000000;
        --seconds;
    }
    return seconds * 1000 + fraction / 1000000;
}

} // namespace

QString PhotoIdentity::keptChanging() {
    return QStringLiteral("the file kept changing");
}

PhotoIdentity::Stamp PhotoIdentity::stampOfPath(const QString& path) {
#ifndef Q_OS_WIN
    struct stat st = {};
    if (::stat(DirectoryHelper::nativePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        throw FileSystemError(notAFile(path));
    return stampFrom(st);
#else
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        throw FileSystemError(notAFile(path));
    return stampFrom(info);
#endif
}

QString PhotoIdentity::recordedName(const QString& path) {
#ifndef Q_OS_WIN
    if (DirectoryHelper::hasKeptBytes(path)) {
        // As the system spells it: its bytes, percent-encoded after a "/" (which no file name
        // holds), so that the database's text keeps it unchanged and it never equals a name
        // that was valid UTF-8. The same file is then recognised by name in every run.
        const QByteArray native = DirectoryHelper::nativePath(path);
        return QLatin1Char('/') +
               QString::fromLatin1(native.mid(native.lastIndexOf('/') + 1).toPercentEncoding());
    }
#endif
    return QFileInfo(path).fileName();
}

Ledger::Identity PhotoIdentity::identityOf(const QString& path, const Stamp& stamp) {
    Ledger::Identity id;
    id.name = recordedName(path);
    id.size = stamp.size;
    id.modifiedMs = millisecondsOf(stamp.modifiedNs);
    return id;
}

QString PhotoIdentity::shownName(const QString& recorded) {
    if (!recorded.startsWith(QLatin1Char('/')))
        return recorded;
    const QByteArray bytes = QByteArray::fromPercentEncoding(recorded.mid(1).toLatin1());
    const QString utf8 = QString::fromUtf8(bytes);
    return utf8.contains(QChar::ReplacementCharacter) ? QString::fromLatin1(bytes) : utf8;
}

PhotoIdentity::Stamp PhotoIdentity::open(QFile& file, const QString& path) {
    // Opened without waiting, and only a regular file: a FIFO put in its place is refused here.
    QString reason;
    if (!DirectoryHelper::openFile(file, path, &reason))
        throw FileSystemError(
            QStringLiteral("Cannot read %1: %2").arg(DirectoryHelper::displayName(path), reason));
#ifndef Q_OS_WIN
    struct stat st = {};
    if (::fstat(file.handle(), &st) != 0 || !S_ISREG(st.st_mode))
        throw FileSystemError(notAFile(path));
    return stampFrom(st);
#else
    return stampFrom(QFileInfo(path));
#endif
}

QByteArray PhotoIdentity::hashOf(QFile& open, const QString& path) {
    std::optional<QByteArray> digest;
    if (open.seek(0))
        digest = sha256Of(open);
    if (!digest)
        throw FileSystemError(QStringLiteral("Cannot read %1: %2")
                                  .arg(DirectoryHelper::displayName(path), open.errorString()));
    return *digest;
}

bool PhotoIdentity::unchanged(const QFile& open, const QString& path, const Stamp& before) {
#ifndef Q_OS_WIN
    struct stat st = {};
    if (::fstat(open.handle(), &st) != 0 || !(stampFrom(st) == before))
        return false;
#else
    Q_UNUSED(open);
#endif
    try {
        // An editor that saves by renaming a new file over the name leaves the open file
        // as it was: the name must still lead to the file that was read.
        return stampOfPath(path) == before;
    } catch (const FileSystemError&) {
        return false;
    }
}

Ledger::Identity PhotoIdentity::read(const QString& path,
                                     const std::function<bool(const Ledger::Identity&)>& withHash) {
    for (int attempt = 1;; ++attempt) {
        const Stamp listed = stampOfPath(path);
        Ledger::Identity identity = identityOf(path, listed);
        if (!withHash(identity))
            return identity;
        QFile file;
        const Stamp before = open(file, path);
        if (before == listed) {
            identity.contentHash = hashOf(file, path);
            if (unchanged(file, path, before))
                return identity;
        }
        if (attempt >= kTries)
            throw FileSystemError(keptChanging());
    }
}
