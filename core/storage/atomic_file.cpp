#include "core/storage/atomic_file.h"

#include "core/errors.h"
#include "core/storage/descriptor.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <utility>
#ifdef Q_OS_WIN
#include <QSaveFile>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

[[noreturn]] void fail(const QString& what, const QString& path, int error) {
    throw FileSystemError(
        QStringLiteral("Cannot %1 %2: %3").arg(what, native(path), systemReason(error)), error);
}

#ifndef Q_OS_WIN

// Short, so that the longest name a folder may hold still fits beside it.
QByteArray temporaryName() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name = ".kestrova-";
    for (int i = 0; i < 12; ++i)
        name += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters) - 1)];
    return name;
}

#endif

} // namespace

#ifdef Q_OS_WIN

void writeFileAtomically(const QString& path, const QByteArray& bytes, std::optional<unsigned>) {
    QSaveFile file(path);
    const auto failWith = [&](const QString& what) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot %1 %2: %3").arg(what, native(path), reason));
    };
    if (!file.open(QIODevice::WriteOnly))
        failWith(QStringLiteral("create"));
    if (file.write(bytes) != bytes.size() || !file.flush())
        failWith(QStringLiteral("write"));
    if (::_commit(file.handle()) != 0)
        fail(QStringLiteral("flush"), path, errno);
    if (!file.commit())
        failWith(QStringLiteral("replace"));
}

void makePrivateFolder(const QString& path) {
    if (!QDir().mkpath(path))
        throw FileSystemError(QStringLiteral("Cannot create folder %1").arg(native(path)));
}

#else

void writeFileAtomically(const QString& path, const QByteArray& bytes,
                         std::optional<unsigned> mode) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QByteArray name = QFile::encodeName(info.fileName());
    Descriptor dir(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        fail(QStringLiteral("create"), path, errno);

    // A replaced file keeps its permissions; a link there is not looked through.
    struct stat old = {};
    if (!mode && ::fstatat(dir.get(), name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode))
        mode = unsigned(old.st_mode & 0777);

    // Only the user can read the bytes until they are whole; the mode comes at the end.
    QByteArray temporary;
    Descriptor file;
    for (int attempt = 0; attempt < 8 && file.get() < 0; ++attempt) {
        temporary = temporaryName();
        file.reset(::openat(dir.get(), temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode ? 0600 : 0666));
        if (file.get() < 0 && errno != EEXIST)
            break;
    }
    if (file.get() < 0)
        fail(QStringLiteral("create"), path, errno);

    const auto failAndRemove = [&](const QString& what, int error) {
        file.close();
        ::unlinkat(dir.get(), temporary.constData(), 0);
        fail(what, path, error);
    };
    if (!writeAll(file.get(), bytes))
        failAndRemove(QStringLiteral("write"), errno);
    if (mode && ::fchmod(file.get(), mode_t(*mode)) != 0)
        failAndRemove(QStringLiteral("write"), errno);
    if (::fsync(file.get()) != 0)
        failAndRemove(QStringLiteral("flush"), errno);
    if (const int error = file.close())
        failAndRemove(QStringLiteral("write"), error);
    // The rename swaps the entry itself, whatever it was (a link too).
    if (::renameat(dir.get(), temporary.constData(), dir.get(), name.constData()) != 0)
        failAndRemove(QStringLiteral("replace"), errno);
    // The new entry is durable once its folder is; a failure here leaves the new file in place.
    ::fsync(dir.get());
}

void makePrivateFolder(const QString& path) {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The missing folders, nearest to the root first.
    QStringList missing;
    for (QString at = absolute;; at = QFileInfo(at).path()) {
        struct stat st = {};
        if (::stat(QFile::encodeName(at).constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                fail(QStringLiteral("create folder"), at, ENOTDIR);
            break;
        }
        if (errno != ENOENT)
            fail(QStringLiteral("create folder"), at, errno);
        missing.prepend(at);
        if (QFileInfo(at).path() == at)
            break;
    }
    for (const QString& folder : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(folder).constData(), mode_t(kPrivateFolderMode)) == 0)
            continue;
        const int error = errno;
        struct stat st = {};
        // Made meanwhile by someone else: as good as ours.
        if (error == EEXIST && ::stat(QFile::encodeName(folder).constData(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            continue;
        fail(QStringLiteral("create folder"), folder, error);
    }
}

#endif
