/*
 * Works inside the "out" subfolder of a photo folder through one directory descriptor instead of
 * resolving the full path each time. descriptor() opens it on first need and keeps it in fd_ under
 * mutex_; open() and write() let it create the folder, remove() and sizeOf() do not. Entry names
 * are turned into native bytes and checked before they reach a system call. write() throws
 * FileSystemError on failure, while remove() and sizeOf() fold failures into their results.
 */
#include "core/photo/out_folder.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/storage/descriptor.h"

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name that stays one entry of "out": no separator, not "." or "..".
bool isPlainName(const QByteArray& name) {
    // Takes the native bytes that the system calls will see: "a/b" would reach into a subfolder
    // and ".." would name the photo folder.
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

} // namespace

OutFolder::OutFolder(QString photoFolder, QChar separator)
    : photoFolder_(std::move(photoFolder)), separator_(separator) {
    // Stops at one character so that a root folder "/" does not become empty; "/photos//" ends as
    // "/photos".
    while (photoFolder_.size() > 1 && photoFolder_.endsWith(separator_))
        photoFolder_.chop(1);
}

// Takes no lock, so no other thread may still be using the object.
OutFolder::~OutFolder() {
    if (fd_ >= 0)
        ::close(fd_);
}

QString OutFolder::path() const {
    return photoFolder_ + separator_ + QLatin1String(kName);
}

QString OutFolder::pathOf(const QString& name) const {
    return path() + separator_ + name;
}

// Returns -1 only when `create` is false and the folder is missing; that result is not cached, so
// the next call looks again. The descriptor stays owned by this object and callers must not close
// it.
int OutFolder::descriptor(bool create) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0)
        return fd_;
    const QString shown = DirectoryHelper::displayName(photoFolder_);
    // Without O_NOFOLLOW here, the photo folder itself may be a link; only "out" may not.
    const Descriptor folder(::open(DirectoryHelper::nativePath(photoFolder_).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        const int error = errno;
        throw FileSystemError(
            QStringLiteral("Cannot open folder %1: %2").arg(shown, systemReason(error)), error);
    }
    const QString outShown = DirectoryHelper::displayName(path());
    // The first round may find nothing and create the folder, the second opens it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NOFOLLOW: a link named "out" is refused, never opened through.
        const int fd =
            ::openat(folder.get(), kName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            fd_ = fd;
            return fd_;
        }
        // Saved at once, because the fstatat below can overwrite errno.
        const int error = errno;
        if (error == ENOENT) {
            if (!create)
                return -1;
            if (::mkdirat(folder.get(), kName, 0755) != 0 && errno != EEXIST) {
                const int made = errno;
                throw FileSystemError(
                    QStringLiteral("Cannot create folder %1: %2").arg(outShown, systemReason(made)),
                    made);
            }
            continue; // made, or made by someone else meanwhile: open it
        }
        // Looks at the entry only to choose a clearer message; every outcome from here throws.
        struct stat info {};
        if (::fstatat(folder.get(), kName, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode))
                throw FileSystemError(
                    QStringLiteral("%1 is a link, not a folder: copies are written only into a "
                                   "real folder. Remove or rename it and try again.")
                        .arg(outShown));
            if (!S_ISDIR(info.st_mode))
                throw FileSystemError(
                    QStringLiteral("%1 is not a folder: copies are written only into a real "
                                   "folder. Remove or rename it and try again.")
                        .arg(outShown));
        }
        throw FileSystemError(
            QStringLiteral("Cannot open folder %1: %2").arg(outShown, systemReason(error)), error);
    }
    // Reached when the folder was missing in both rounds, for instance removed again right after
    // being made.
    throw FileSystemError(
        QStringLiteral("Cannot open folder %1: %2").arg(outShown, systemReason(ENOENT)), ENOENT);
}

void OutFolder::open() {
    descriptor(true);
}

QString OutFolder::write(const QString& name, const QByteArray& bytes) {
    const QString target = pathOf(name);
    const QString shown = DirectoryHelper::displayName(target);
    const QByteArray entry = DirectoryHelper::nativePath(name);
    if (!isPlainName(entry))
        throw FileSystemError(QStringLiteral("Cannot write %1: not a plain file name").arg(shown));
    const int dir = descriptor(true);
    const auto fail = [&shown](int error) {
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(shown, systemReason(error)),
                              error);
    };

    // A hidden name of our own: never listed as a photo, never a name the user gave.
    QByteArray temporary;
    int fd = -1;
    // O_EXCL makes an existing name fail with EEXIST, which draws a new random name; any other
    // error ends the write at once.
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = ".kestrova-" +
                    QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".part";
        fd = ::openat(dir, temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            fail(errno);
    }
    if (fd < 0)
        fail(EEXIST);
    Descriptor file(fd);
    // `error` is passed by value, so the errno of the failed step survives the unlinkat.
    const auto failRemoving = [&](int error) {
        ::unlinkat(dir, temporary.constData(), 0);
        fail(error);
    };
    if (!writeAll(file.get(), bytes))
        failRemoving(errno);
    // On the storage device before it takes the entry's place: a crash leaves the old entry
    // or the whole copy.
    if (::fsync(file.get()) != 0)
        failRemoving(errno);
    // Closed before the rename, so an error reported only at close still leaves the old entry in
    // place.
    if (const int error = file.close())
        failRemoving(error);
    // Replaces the entry itself, whatever it is (a link included).
    if (::renameat(dir, temporary.constData(), dir, entry.constData()) != 0)
        failRemoving(errno);
    return target;
}

// True means that no such entry remains, whether deleted now or never there. A link is removed
// itself, not its target.
bool OutFolder::remove(const QString& name) {
    const QByteArray entry = DirectoryHelper::nativePath(name);
    if (!isPlainName(entry))
        return false;
    int dir = -1;
    try {
        dir = descriptor(false);
    } catch (const FileSystemError&) {
        return false; // refused or unreadable: nothing in it is touched
    }
    if (dir < 0)
        return true; // no "out", so no entry
    // Without AT_REMOVEDIR: a folder by that name is not ours and stays.
    return ::unlinkat(dir, entry.constData(), 0) == 0 || errno == ENOENT;
}

// An empty file gives 0; a missing entry, a folder or a link gives no value.
std::optional<qint64> OutFolder::sizeOf(const QString& name) {
    const QByteArray entry = DirectoryHelper::nativePath(name);
    if (!isPlainName(entry))
        return std::nullopt;
    int dir = -1;
    try {
        dir = descriptor(false);
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
    struct stat info {};
    if (dir < 0 || ::fstatat(dir, entry.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return std::nullopt;
    return qint64(info.st_size);
}
