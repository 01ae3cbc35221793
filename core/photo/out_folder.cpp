#include "core/photo/out_folder.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/storage/atomic_file.h"
#include "core/storage/descriptor.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QSysInfo>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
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

// The reasons a folder cannot take our files at all, as opposed to a full disk or a fault:
// a read-only mount, no write permission.
bool cannotWrite(int error) {
    return error == EROFS || error == EACCES || error == EPERM;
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

QByteArray newTemporaryName() {
    return OutFolder::temporaryName(
        ::getpid(), QByteArray::number(QRandomGenerator::global()->generate64(), 16));
}

// Unlinks the files of dead writers of this machine in `dir`.
void removeDeadWriters(int dir) {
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

// Removes the folder `name` in `parent` when it is empty and still the very folder `held`
// is open on (rmdir only: a folder that is not empty stays, whatever it holds).
void removeIfEmpty(const QString& parent, const char* name, int held) {
    struct stat ours {};
    if (held < 0 || ::fstat(held, &ours) != 0)
        return;
    const Descriptor folder(::open(DirectoryHelper::nativePath(parent).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat there {};
    if (folder.get() < 0 || ::fstatat(folder.get(), name, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(there.st_mode) || there.st_dev != ours.st_dev || there.st_ino != ours.st_ino)
        return;
    ::unlinkat(folder.get(), name, AT_REMOVEDIR);
}

bool sameFolder(int a, int b) {
    struct stat sa {
    }, sb{};
    return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the entry `name` is a regular file holding exactly `bytes` (links not followed).
bool holdsExactly(int dir, const QByteArray& name, const QByteArray& bytes) {
    const Descriptor file(
        ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != bytes.size())
        return false;
    QByteArray held(bytes.size(), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < held.size()) {
        const ssize_t n = ::read(file.get(), held.data() + got, std::size_t(held.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += n;
    }
    return held == bytes;
}

// Every OutFolder of the process, for abandonAll(). Locked before any folder's own mutex.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

QList<OutFolder*>& registry() {
    static QList<OutFolder*> folders;
    return folders;
}

} // namespace

OutFolder::OutFolder(QString photoFolder, QChar separator, QString spareRoot)
    : photoFolder_(std::move(photoFolder)), separator_(separator),
      spareRoot_(std::move(spareRoot)) {
    while (photoFolder_.size() > 1 && photoFolder_.endsWith(separator_))
        photoFolder_.chop(1);
    if (!spareRoot_.isEmpty()) {
        // One spare folder per photo folder, named so that every run on it finds the same one.
        const QByteArray where =
            QDir::cleanPath(QFileInfo(photoFolder_).absoluteFilePath()).toUtf8();
        spareName_ = QString::fromLatin1(
            QCryptographicHash::hash(where, QCryptographicHash::Sha256).toHex().left(32));
    }
    spare_.made = true; // ours whoever made it: it holds nothing but our copies
    const std::lock_guard lock(registryMutex());
    registry().append(this);
}

OutFolder::~OutFolder() {
    const std::lock_guard lock(registryMutex());
    registry().removeAll(this);
    const std::lock_guard own(mutex_);
    endLocked();
    if (out_.fd >= 0)
        ::close(out_.fd);
    if (spare_.fd >= 0)
        ::close(spare_.fd);
}

void OutFolder::release() {
    const std::lock_guard lock(registryMutex());
    const std::lock_guard own(mutex_);
    endLocked();
}

void OutFolder::endLocked() {
    removeCopiesLocked();
    // Another run of this process on the same "out" goes on: the folder is left for it to
    // remove when it ends.
    if (out_.made) {
        for (OutFolder* other : std::as_const(registry())) {
            if (other == this)
                continue;
            const std::lock_guard otherLock(other->mutex_);
            if (sameFolder(other->out_.fd, out_.fd)) {
                other->out_.made = true;
                out_.made = false;
                break;
            }
        }
    }
    removeMadeFoldersLocked();
}

void OutFolder::abandonAll() {
    const std::lock_guard lock(registryMutex());
    // The copies of every folder first, so that an "out" two runs shared is empty when the
    // one that made it looks.
    for (OutFolder* folder : std::as_const(registry())) {
        const std::lock_guard folderLock(folder->mutex_);
        folder->closed_ = true;
        folder->removeCopiesLocked();
    }
    for (OutFolder* folder : std::as_const(registry())) {
        const std::lock_guard folderLock(folder->mutex_);
        folder->removeMadeFoldersLocked();
    }
}

void OutFolder::removeCopiesLocked() {
    for (auto it = live_.cbegin(); it != live_.cend(); ++it) {
        const int dir = it.value() ? spare_.fd : out_.fd;
        if (dir >= 0)
            ::unlinkat(dir, it.key().constData(), 0);
    }
    live_.clear();
}

void OutFolder::removeMadeFoldersLocked() {
    if (out_.made)
        removeIfEmpty(photoFolder_, kName, out_.fd);
    if (spare_.made && !spareName_.isEmpty())
        removeIfEmpty(spareRoot_, spareName_.toUtf8().constData(), spare_.fd);
}

QString OutFolder::path() const {
    return photoFolder_ + separator_ + QLatin1String(kName);
}

QString OutFolder::pathOf(const QString& name) const {
    return path() + separator_ + name;
}

QString OutFolder::sparePath() const {
    return spareName_.isEmpty() ? QString() : spareRoot_ + separator_ + spareName_;
}

QString OutFolder::placePath(bool spare) const {
    return spare ? sparePath() : path();
}

QString OutFolder::defaultSpareRoot() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/copies");
}

int OutFolder::outFolder(bool create, bool* useSpare) {
    if (out_.fd >= 0)
        return out_.fd;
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
            out_.fd = fd;
            return fd;
        }
        const int error = errno;
        if (error == ENOENT) {
            if (!create)
                return -1;
            if (::mkdirat(folder.get(), kName, 0755) == 0) {
                out_.made = true;
                continue;
            }
            const int made = errno;
            if (made == EEXIST)
                continue; // made by someone else meanwhile: open it
            if (useSpare && cannotWrite(made)) {
                *useSpare = true;
                return -1;
            }
            throw FileSystemError(
                QStringLiteral("Cannot create folder %1: %2").arg(outShown, systemReason(made)),
                made);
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
        if (useSpare && cannotWrite(error)) {
            *useSpare = true;
            return -1;
        }
        throw FileSystemError(
            QStringLiteral("Cannot open folder %1: %2").arg(outShown, systemReason(error)), error);
    }
    throw FileSystemError(
        QStringLiteral("Cannot open folder %1: %2").arg(outShown, systemReason(ENOENT)), ENOENT);
}

int OutFolder::spareFolder(bool create) {
    if (spare_.fd >= 0 || spareName_.isEmpty())
        return spare_.fd;
    const QString shown = sparePath();
    const auto fail = [&shown](int error) {
        throw FileSystemError(
            QStringLiteral("Cannot create folder %1: %2").arg(shown, systemReason(error)), error);
    };
    if (create)
        makePrivateFolder(spareRoot_);
    const Descriptor root(::open(DirectoryHelper::nativePath(spareRoot_).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        if (!create && errno == ENOENT)
            return -1;
        fail(errno);
    }
    const QByteArray name = spareName_.toUtf8();
    if (create && ::mkdirat(root.get(), name.constData(), 0700) != 0 && errno != EEXIST)
        fail(errno);
    const int fd =
        ::openat(root.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (!create && errno == ENOENT)
            return -1;
        fail(errno);
    }
    // Only the user's own folder, and only the user can look into it: the copies are theirs.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
        ::close(fd);
        fail(EACCES);
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    spare_.fd = fd;
    return fd;
}

int OutFolder::copiesFolder(bool create, bool* spare) {
    std::lock_guard lock(mutex_);
    if (!onSpare_) {
        bool useSpare = false;
        const int fd = outFolder(create, spareName_.isEmpty() ? nullptr : &useSpare);
        if (!useSpare) {
            if (spare)
                *spare = false;
            return fd;
        }
        onSpare_ = true;
    }
    if (spare)
        *spare = true;
    return spareFolder(create);
}

void OutFolder::open() {
    copiesFolder(true);
}

OutFolder::Copy OutFolder::writeCopy(const QString& photoName, const QByteArray& bytes) {
    for (;;) {
        bool spare = false;
        const int dir = copiesFolder(true, &spare);
        const QString shown =
            DirectoryHelper::displayName(placePath(spare) + separator_ + photoName);
        const auto fail = [&shown](int error) {
            throw FileSystemError(
                QStringLiteral("Cannot write %1: %2").arg(shown, systemReason(error)), error);
        };
        QByteArray entry;
        int fd = -1;
        int error = EEXIST;
        for (int attempt = 0; fd < 0 && error == EEXIST && attempt < 16; ++attempt) {
            entry = newTemporaryName();
            const std::lock_guard lock(mutex_);
            if (closed_)
                fail(ECANCELED);
            fd = ::openat(dir, entry.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            error = fd < 0 ? errno : 0;
            if (fd >= 0)
                live_.insert(entry, spare);
        }
        if (fd < 0) {
            // An "out" that takes no files of ours (a read-only card with an "out" on it):
            // this and the later copies go to the spare folder.
            if (!spare && cannotWrite(error) && !spareName_.isEmpty()) {
                const std::lock_guard lock(mutex_);
                onSpare_ = true;
                continue;
            }
            fail(error);
        }
        Descriptor file(fd);
        const auto failRemoving = [&](int why) {
            removeCopy(entry);
            fail(why);
        };
        if (!writeAll(file.get(), bytes))
            failRemoving(errno);
        if (::fsync(file.get()) != 0)
            failRemoving(errno);
        struct stat info {};
        if (::fstat(file.get(), &info) != 0)
            failRemoving(errno);
        if (const int closing = file.close())
            failRemoving(closing);
        return Copy{entry, placePath(spare) + separator_ + QString::fromLatin1(entry),
                    qint64(info.st_size)};
    }
}

bool OutFolder::removeCopy(const QByteArray& entry) {
    const std::lock_guard lock(mutex_);
    const auto it = live_.constFind(entry);
    if (it == live_.cend())
        return false; // not ours: left alone
    const int dir = it.value() ? spare_.fd : out_.fd;
    const bool gone = dir >= 0 && (::unlinkat(dir, entry.constData(), 0) == 0 || errno == ENOENT);
    if (gone)
        live_.erase(it);
    return gone;
}

std::optional<qint64> OutFolder::sizeOfCopy(const QByteArray& entry) {
    const std::lock_guard lock(mutex_);
    const auto it = live_.constFind(entry);
    if (it == live_.cend())
        return std::nullopt;
    const int dir = it.value() ? spare_.fd : out_.fd;
    struct stat info {};
    if (dir < 0 || ::fstatat(dir, entry.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return std::nullopt;
    return qint64(info.st_size);
}

OutFolder::Placed OutFolder::place(const QString& name, const QByteArray& bytes) {
    const QString target = pathOf(name);
    const QString shown = DirectoryHelper::displayName(target);
    const QByteArray entry = DirectoryHelper::nativePath(name);
    if (!isPlainName(entry))
        throw FileSystemError(QStringLiteral("Cannot write %1: not a plain file name").arg(shown));
    int dir = -1;
    {
        const std::lock_guard lock(mutex_);
        dir = outFolder(true);
    }
    const auto fail = [&shown](int error) {
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(shown, systemReason(error)),
                              error);
    };

    // Written whole under a hidden name of ours first, so that the entry is the whole copy or
    // nothing, even after a crash.
    QByteArray temporary;
    int fd = -1;
    int error = EEXIST;
    for (int attempt = 0; fd < 0 && error == EEXIST && attempt < 16; ++attempt) {
        temporary = newTemporaryName();
        const std::lock_guard lock(mutex_);
        if (closed_)
            fail(ECANCELED);
        fd = ::openat(dir, temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        error = fd < 0 ? errno : 0;
        if (fd >= 0)
            live_.insert(temporary, false);
    }
    if (fd < 0)
        fail(error);
    Descriptor file(fd);
    const auto failRemoving = [&](int why) {
        removeCopy(temporary);
        fail(why);
    };
    if (!writeAll(file.get(), bytes))
        failRemoving(errno);
    if (::fsync(file.get()) != 0)
        failRemoving(errno);
    if (const int closing = file.close())
        failRemoving(closing);

    // Takes the entry only where there is none: what is there already is not ours to replace.
    int taken = ::renameat2(dir, temporary.constData(), dir, entry.constData(), RENAME_NOREPLACE);
    bool linked = false;
    if (taken != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // A file system without the flag: a hard link fails the same way on an existing entry.
        taken = ::linkat(dir, temporary.constData(), dir, entry.constData(), 0);
        linked = taken == 0;
    }
    if (taken == 0) {
        {
            const std::lock_guard lock(mutex_);
            live_.remove(temporary);
        }
        if (linked)
            ::unlinkat(dir, temporary.constData(), 0);
        return Placed::Written;
    }
    const int why = errno;
    if (why != EEXIST)
        failRemoving(why);
    const Placed placed = holdsExactly(dir, entry, bytes) ? Placed::Unchanged : Placed::Kept;
    removeCopy(temporary);
    return placed;
}

QByteArray OutFolder::temporaryName(qint64 pid, const QByteArray& tag) {
    return kTemporaryStart + machineTag() + '-' + QByteArray::number(pid) + '-' + tag +
           kTemporaryEnd;
}

void OutFolder::removeLeftovers() {
    int out = -1;
    int spare = -1;
    {
        const std::lock_guard lock(mutex_);
        try {
            out = outFolder(false);
        } catch (const FileSystemError&) {
            // refused or unreadable: nothing in it is touched
        }
        try {
            spare = spareFolder(false);
        } catch (const FileSystemError&) {
        }
    }
    if (out >= 0)
        removeDeadWriters(out);
    if (spare >= 0)
        removeDeadWriters(spare);
}
