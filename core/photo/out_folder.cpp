#include "core/photo/out_folder.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/storage/descriptor.h"

#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QSysInfo>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name that stays one entry of "out": no separator, not "." or "..".
bool isPlainName(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

constexpr char kTemporaryStart[] = ".kestrova-";
constexpr char kTemporaryEnd[] = ".part";

// This machine's name as it goes into a temporary name: no separators of either kind.
QByteArray machineTag() {
    QByteArray host = QSysInfo::machineHostName().toUtf8();
    for (char& c : host) {
        if (c == '/' || c == '-' || c == '.')
            c = '_';
    }
    return host.isEmpty() ? QByteArray("_") : host.left(64);
}

// The process that writes a temporary file, when its name says it is of this machine.
std::optional<qint64> writerOf(const QByteArray& name) {
    if (!name.startsWith(kTemporaryStart) || !name.endsWith(kTemporaryEnd))
        return std::nullopt;
    const QList<QByteArray> parts = name.mid(qsizetype(sizeof(kTemporaryStart) - 1),
                                             name.size() - qsizetype(sizeof(kTemporaryStart) - 1) -
                                                 qsizetype(sizeof(kTemporaryEnd) - 1))
                                        .split('-');
    if (parts.size() != 3 || parts[0] != machineTag())
        return std::nullopt;
    bool ok = false;
    const qint64 pid = parts[1].toLongLong(&ok);
    return ok && pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
}

} // namespace

OutFolder::OutFolder(QString photoFolder, QChar separator)
    : photoFolder_(std::move(photoFolder)), separator_(separator) {
    while (photoFolder_.size() > 1 && photoFolder_.endsWith(separator_))
        photoFolder_.chop(1);
}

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

int OutFolder::descriptor(bool create) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0)
        return fd_;
    const QString shown = DirectoryHelper::displayName(photoFolder_);
    const Descriptor folder(::open(DirectoryHelper::nativePath(photoFolder_).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        const int error = errno;
        throw FileSystemError(
            QStringLiteral("Cannot open folder %1: %2").arg(shown, systemReason(error)), error);
    }
    const QString outShown = DirectoryHelper::displayName(path());
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NOFOLLOW: a link named "out" is refused, never opened through.
        const int fd =
            ::openat(folder.get(), kName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            fd_ = fd;
            return fd_;
        }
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
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = temporaryName(::getpid(),
                                  QByteArray::number(QRandomGenerator::global()->generate64(), 16));
        fd = ::openat(dir, temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            fail(errno);
    }
    if (fd < 0)
        fail(EEXIST);
    Descriptor file(fd);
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
    if (const int error = file.close())
        failRemoving(error);
    // Replaces the entry itself, whatever it is (a link included).
    if (::renameat(dir, temporary.constData(), dir, entry.constData()) != 0)
        failRemoving(errno);
    return target;
}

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

QByteArray OutFolder::temporaryName(qint64 pid, const QByteArray& tag) {
    return kTemporaryStart + machineTag() + '-' + QByteArray::number(pid) + '-' + tag +
           kTemporaryEnd;
}

void OutFolder::removeLeftovers() {
    int dir = -1;
    try {
        dir = descriptor(false);
    } catch (const FileSystemError&) {
        return; // refused or unreadable: nothing in it is touched
    }
    if (dir < 0)
        return;
    // A listing of its own: the held descriptor's position is shared with every reader of it.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    QList<QByteArray> dead;
    while (const dirent* e = ::readdir(entries)) {
        const QByteArray name(e->d_name);
        const std::optional<qint64> pid = writerOf(name);
        if (pid && *pid != ::getpid() && ::kill(pid_t(*pid), 0) != 0 && errno == ESRCH)
            dead << name;
    }
    ::closedir(entries);
    for (const QByteArray& name : std::as_const(dead))
        ::unlinkat(dir, name.constData(), 0);
}
