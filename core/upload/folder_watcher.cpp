#include "core/upload/folder_watcher.h"

#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/photo/photo_pairs.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#endif

namespace {

using std::chrono::milliseconds;

// A copy writes in many pieces, each a notice that the folder changed: the look at the whole
// folder follows them this long after the first, so a burst of writes costs one look, not one
// each.
constexpr milliseconds kNoticeDelay{100};

#ifdef Q_OS_LINUX
constexpr quint32 kNoticeMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO |
                                IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;
#endif

qint64 steadyMs() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using Version = FolderWatcher::Version;
using Completeness = FolderWatcher::Completeness;

#ifndef Q_OS_WIN
Version versionOf(const struct stat& info) {
    return Version{qint64(info.st_size),
                   qint64(info.st_mtim.tv_sec) * 1'000'000'000 + qint64(info.st_mtim.tv_nsec)};
}
#endif

std::optional<Version> statOf(const QString& path) {
#ifndef Q_OS_WIN
    struct stat info {};
    if (::stat(DirectoryHelper::nativePath(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return versionOf(info);
#else
    const QFileInfo file(path);
    if (!file.isFile())
        return std::nullopt;
    return Version{file.size(), file.lastModified().toMSecsSinceEpoch() * 1'000'000};
#endif
}

QByteArray readAt(QFile& file, qint64 offset, qint64 length) {
    if (!file.seek(offset))
        return {};
    return file.read(length);
}

// Opens the file for reading when it is still the regular file of `version`. The name may
// have been taken over since the scan looked (by a FIFO, whose plain open would wait for a
// writer for good, or by a new copy), so the check is made on what was opened. Returns the
// verdict when the file cannot be read as that version, nothing when it is open.
std::optional<Completeness> openVersion(QFile& file, const QString& path, Version version) {
#ifndef Q_OS_WIN
    const int fd =
        ::open(DirectoryHelper::nativePath(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Gone: looked at afresh. Not readable: waits for a change, like a file cut short.
        return errno == ENOENT ? Completeness::Changed : Completeness::Incomplete;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Completeness::NotRegular;
    }
    if (versionOf(info) != version) {
        ::close(fd);
        return Completeness::Changed;
    }
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Completeness::Changed;
    }
    return std::nullopt;
#else
    if (!DirectoryHelper::openFile(file, path))
        return Completeness::Changed;
    if (statOf(path) != std::optional<Version>(version))
        return Completeness::Changed;
    return std::nullopt;
#endif
}

// What the bytes of a file tell of its end.
enum class Ending {
    Whole,   // a JPEG with all its segments and its end marker
    Unknown, // not a JPEG: nothing inside tells; settling is all there is to wait for
    Cut,     // empty, or a JPEG that is not all there
};

// Whether the open file of `size` bytes is as complete as a writer will make it (see the class).
Ending endingOf(QFile& file, qint64 size) {
    if (size <= 0)
        return Ending::Cut;
    const QByteArray head = readAt(file, 0, 2);
    if (head.size() < 2)
        return Ending::Cut;
    if (quint8(head[0]) != 0xFF || quint8(head[1]) != 0xD8)
        return Ending::Unknown;

    // The marker segments up to the first scan, by their lengths: a file cut inside them
    // (after an embedded preview, say) is not complete whatever its last bytes are.
    qint64 pos = 2;
    qint64 scanStart = -1;
    for (int segments = 0; segments < 1000 && scanStart < 0; ++segments) {
        const QByteArray marker = readAt(file, pos, 4);
        if (marker.size() < 2)
            return Ending::Cut; // cut among the segments
        if (quint8(marker[0]) != 0xFF)
            break; // not a marker where one belongs: leave it to the end marker
        const quint8 code = quint8(marker[1]);
        if (code == 0xFF) {
            ++pos; // fill byte
            continue;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            pos += 2; // no length
            continue;
        }
        if (code == 0xD9)
            break; // an end before any scan: damaged, the decoder will say so
        if (marker.size() < 4)
            return Ending::Cut;
        const qint64 length = (qint64(quint8(marker[2])) << 8) | quint8(marker[3]);
        if (length < 2)
            break;
        pos += 2 + length;
        if (pos > size)
            return Ending::Cut; // the segment is not all there yet
        if (code == 0xDA)
            scanStart = pos;
    }

    // The end marker, behind any zero padding.
    constexpr qint64 kChunk = 64 * 1024;
    qint64 end = size;
    while (end > 0) {
        const qint64 from = std::max<qint64>(0, end - kChunk);
        const QByteArray chunk = readAt(file, from, end - from);
        if (chunk.size() != end - from)
            return Ending::Cut;
        qint64 i = chunk.size();
        while (i > 0 && chunk[i - 1] == '\0')
            --i;
        if (i == 0) {
            end = from;
            continue;
        }
        const qint64 last = from + i; // one past the last byte that is not padding
        if (last < 2 || (scanStart >= 0 && last - 2 < scanStart))
            return Ending::Cut;
        const QByteArray tail = i >= 2 ? chunk.mid(i - 2, 2) : readAt(file, last - 2, 2);
        const bool ends = tail.size() == 2 && quint8(tail[0]) == 0xFF && quint8(tail[1]) == 0xD9;
        return ends ? Ending::Whole : Ending::Cut;
    }
    return Ending::Cut;
}

// What a look found: the new state of the files it looked at, and what is complete.
struct ScanResult {
    bool listed = false;
    QHash<QString, Version> handled;
    QHash<QString, FolderWatcher::Seen> waiting;
    QStringList complete;
    // Complete RAWs left out of `complete` as the pairs of JPEGs in the folder.
    QStringList pairedRaws;
    // What a look at the whole folder listed.
    QStringList listedPhotos;
    // The folder looked at (a look at the whole folder that listed it), to tell one made anew.
    quint64 device = 0;
    quint64 inode = 0;
};

// The verdict on the file at `path` in `version`, and what its bytes tell of its end.
struct Judged {
    Completeness completeness;
    Ending ending = Ending::Cut;
};

Judged judge(const QString& path, Version version) {
    QFile file;
    if (const std::optional<Completeness> unread = openVersion(file, path, version))
        return Judged{*unread};
    const Ending ending = endingOf(file, version.size);
    return Judged{ending == Ending::Cut ? Completeness::Incomplete : Completeness::Complete,
                  ending};
}

// The file's name as the system spells it.
QByteArray nativeName(const QString& path) {
    const QByteArray native = DirectoryHelper::nativePath(path);
    return native.mid(native.lastIndexOf('/') + 1);
}

// The path of the folder's entry `name` as the folder's listing spells it, when that is plain
// UTF-8 (a name with kept bytes is spelled by the listing alone).
std::optional<QString> spelledPath(const QString& folder, const QByteArray& name) {
    const QString decoded = QFile::decodeName(name);
    if (QFile::encodeName(decoded) != name)
        return std::nullopt;
    return (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) + decoded;
}

// Looks at one file of the folder: new or changed since it was handled, settled, told closed,
// complete. What it finds goes into `result` (waiting, or complete and handled); a file that is
// not there or not a regular file is left out, so forgotten.
void lookAtFile(const QString& path, const FolderWatcher::Told& told, qint64 settleMs,
                const QHash<QString, FolderWatcher::Seen>& waiting, ScanResult& result) {
    const std::optional<Version> version = statOf(path);
    if (!version)
        return; // gone, or not a regular file
    const QByteArray name = nativeName(path);
    const bool closed = told.closed.contains(name);
    const auto written = told.written.constFind(name);
    const bool hinted = closed || written != told.written.cend();
    FolderWatcher::Seen seen = waiting.value(path);
    if (const auto known = result.handled.find(path); known != result.handled.end()) {
        if (known->size < 0) {
            *known = *version; // known at the start: this is the version handled
            return;
        }
        if (*known == *version)
            return;
        if (known->size == version->size && told.retimed.contains(name) && !hinted &&
            !seen.written) {
            // Only its time was set since it was reported (by a copier, after its close): the
            // same content. A look at the whole folder that saw the new time before its notice
            // was read took it as changed; the reported version stays until the next report, so
            // the notice still settles it here.
            *known = *version;
            return;
        }
        // Written over or replaced since it was handled: a new photo as far as the
        // watcher can tell; the run's ledger knows whether the event holds its content.
    }
    const qint64 now = steadyMs();
    seen.written = seen.written || hinted;
    if (seen.size != version->size || seen.modifiedNs != version->modifiedNs) {
        seen = FolderWatcher::Seen{version->size, version->modifiedNs, now, false, seen.written};
    } else if (written != told.written.cend() && *written > seen.sinceMs) {
        // Written again without a new size or time (within one tick of the file system's
        // clock): the quiet period starts again.
        seen.sinceMs = *written;
        seen.incomplete = false;
    }
    const bool settled = !seen.incomplete && now - seen.sinceMs >= settleMs;
    if (settled || closed) {
        const Judged judged = judge(path, *version);
        // A close is no proof that nobody else still writes it; a JPEG's own end is.
        if (judged.completeness == Completeness::Complete &&
            (settled || judged.ending == Ending::Whole)) {
            result.complete << path;
            result.handled.insert(path, *version);
            return;
        }
        if (judged.completeness == Completeness::Changed ||
            judged.completeness == Completeness::NotRegular)
            return; // taken over since the look: forgotten, looked at afresh
        // Not complete, or closed but not provably whole: the quiet period decides, and a
        // settled file that is not complete waits for a change.
        seen.incomplete = settled;
    }
    result.waiting.insert(path, seen);
}

ScanResult scanFolder(const QString& folder, const QHash<QString, Version>& handled,
                      const QHash<QString, FolderWatcher::Seen>& waiting, qint64 settleMs,
                      const FolderWatcher::Told& told) {
    ScanResult result;
    result.handled = handled;
    QStringList listed;
    try {
        listed = DirectoryHelper::readPublicFilesInDirectory(folder);
    } catch (const KestrovaError&) {
        // Gone for now (a card taken out, a share away): nothing changes until it is back.
        result.waiting = waiting;
        return result;
    }
    result.listed = true;
    result.listedPhotos = listed;
#ifndef Q_OS_WIN
    struct stat info {};
    if (::stat(DirectoryHelper::nativePath(folder).constData(), &info) == 0) {
        result.device = quint64(info.st_dev);
        result.inode = quint64(info.st_ino);
    }
#endif
    // Files no longer listed are not carried over: forgotten.
    for (const QString& path : listed)
        lookAtFile(path, told, settleMs, waiting, result);
    // Known at the start but not there: whatever appears under the name later is new.
    for (auto it = result.handled.begin(); it != result.handled.end();)
        it = it->size < 0 ? result.handled.erase(it) : std::next(it);
    return result;
}

// Looks at the files notices told of, and leaves every other as it was.
ScanResult lookAtTold(const QString& folder, const QHash<QString, Version>& handled,
                      const QHash<QString, FolderWatcher::Seen>& waiting, qint64 settleMs,
                      const FolderWatcher::Told& told) {
    ScanResult result;
    result.handled = handled;
    result.waiting = waiting;
    std::optional<QHash<QByteArray, QString>> listing; // names with kept bytes, as listed
    for (const QByteArray& name : told.names) {
        std::optional<QString> path = spelledPath(folder, name);
        if (!path) {
            if (!listing) {
                listing.emplace();
                try {
                    for (const QString& listed :
                         DirectoryHelper::readPublicFilesInDirectory(folder))
                        listing->insert(nativeName(listed), listed);
                } catch (const KestrovaError&) {
                }
            }
            path = listing->value(name);
            if (path->isEmpty()) {
                // Not there any more: forgotten under whatever spelling it was seen.
                for (auto it = result.waiting.begin(); it != result.waiting.end();)
                    it = nativeName(it.key()) == name ? result.waiting.erase(it) : std::next(it);
                continue;
            }
        }
        result.waiting.remove(*path);
        lookAtFile(*path, told, settleMs, waiting, result);
    }
    return result;
}

} // namespace

#ifdef Q_OS_LINUX
// The folder's inotify watch: the instance, its one watch and the reader of its notices.
struct FolderWatcher::CloseNotices {
    int fd = -1;
    int watch = -1; // -1: the folder is not watched (not there, gone or moved away)
    quint64 device = 0;
    quint64 inode = 0;
    std::unique_ptr<QSocketNotifier> readable;

    CloseNotices() = default;
    CloseNotices(const CloseNotices&) = delete;
    CloseNotices& operator=(const CloseNotices&) = delete;
    ~CloseNotices() {
        readable.reset();
        if (fd >= 0)
            ::close(fd);
    }
};
#else
struct FolderWatcher::CloseNotices {};
#endif

FolderWatcher::Completeness FolderWatcher::completeness(const QString& path, Version version) {
    return judge(path, version).completeness;
}

FolderWatcher::FolderWatcher(QObject* parent) : QObject(parent) {
    connect(&periodic_, &QTimer::timeout, this, [this] { scanSoon(milliseconds(0)); });
    due_.setSingleShot(true);
    connect(&due_, &QTimer::timeout, this, [this] { runUnawaited(scan(Scope::Folder)); });
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::setOptions(Options o) {
    const bool noticesChanged =
        o.systemNotices != options_.systemNotices || o.closeNotices != options_.closeNotices;
    options_ = o;
    if (watching_) {
        if (noticesChanged)
            setUpNotices();
        periodic_.start(options_.scanInterval);
        scanSoon(milliseconds(0));
    }
}

void FolderWatcher::start(const QString& folder, const QStringList& known) {
    stop();
    folder_ = folder;
    handled_.clear();
    pairedRaws_.clear();
    for (const QString& path : known)
        handled_.insert(path, Version{});
    watching_ = true;
    // Watched before the first look, so that nothing written after that look goes untold.
    setUpNotices();
    periodic_.start(options_.scanInterval);
    scanSoon(milliseconds(0));
}

void FolderWatcher::stop() {
    ++generation_; // a scan under way reports nothing
    watching_ = false;
    periodic_.stop();
    due_.stop();
    dropNotices();
    waiting_.clear();
    handled_.clear();
    told_ = Told{};
    toLook_.clear();
    noticesLost_ = false;
    listed_ = false;
}

bool FolderWatcher::isSettling() const {
    if (!watching_)
        return false;
    if (scanning_ || !told_.names.isEmpty())
        return true;
    return std::any_of(waiting_.cbegin(), waiting_.cend(),
                       [](const Seen& seen) { return !seen.incomplete; });
}

void FolderWatcher::dropNotices() {
    closeNotices_.reset();
    // Its own inotify instance goes with it: instances are few per user.
    delete directoryNotices_;
    directoryNotices_ = nullptr;
}

// Where inotify cannot be had or its closes are not wanted: notices that the folder changed.
void FolderWatcher::watchFolderChanges() {
    if (!directoryNotices_) {
        directoryNotices_ = new QFileSystemWatcher(this);
        connect(directoryNotices_, &QFileSystemWatcher::directoryChanged, this, [this] {
            if (options_.systemNotices)
                scanSoon(kNoticeDelay);
        });
    }
    // A folder made anew is not watched by the old notice.
    if (!directoryNotices_->directories().contains(folder_))
        directoryNotices_->addPath(folder_);
}

void FolderWatcher::setUpNotices() {
    dropNotices();
    if (!options_.systemNotices)
        return;
#ifdef Q_OS_LINUX
    if (options_.closeNotices) {
        auto notices = std::make_unique<CloseNotices>();
        notices->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notices->fd >= 0) {
            notices->readable =
                std::make_unique<QSocketNotifier>(notices->fd, QSocketNotifier::Read);
            connect(notices->readable.get(), &QSocketNotifier::activated, this,
                    [this] { readNotices(); });
            closeNotices_ = std::move(notices);
            if (watchFolder())
                return;
            closeNotices_.reset();
        }
        // No inotify to be had (no instances or watches left): the folder's changes alone.
    }
#endif
    watchFolderChanges();
}

// (Re)places the inotify watch on the folder's path. False when the system will not watch it
// for a reason other than the folder not being there (which a later listing mends).
bool FolderWatcher::watchFolder() {
#ifdef Q_OS_LINUX
    const int watch = ::inotify_add_watch(
        closeNotices_->fd, DirectoryHelper::nativePath(folder_).constData(), kNoticeMask);
    const int before = closeNotices_->watch;
    if (watch < 0 && errno != ENOENT && errno != ENOTDIR)
        return false;
    if (before >= 0 && before != watch)
        ::inotify_rm_watch(closeNotices_->fd, before);
    closeNotices_->watch = watch;
    return true;
#else
    return false;
#endif
}

// After a look at the whole folder that listed it: a folder made anew at the path (or one
// watched before it was there) is watched, and looked at again for what came before.
void FolderWatcher::watchAgainIfMoved(quint64 device, quint64 inode) {
#ifdef Q_OS_LINUX
    if (!closeNotices_)
        return;
    if (closeNotices_->watch >= 0 && closeNotices_->device == device &&
        closeNotices_->inode == inode)
        return;
    const int before = closeNotices_->watch;
    if (!watchFolder()) {
        // Out of watches now: the folder's changes alone.
        closeNotices_.reset();
        watchFolderChanges();
        scanSoon(milliseconds(0));
        return;
    }
    closeNotices_->device = device;
    closeNotices_->inode = inode;
    if (closeNotices_->watch != before)
        scanSoon(milliseconds(0));
#else
    Q_UNUSED(device);
    Q_UNUSED(inode);
#endif
}

void FolderWatcher::readNotices() {
#ifdef Q_OS_LINUX
    if (!closeNotices_)
        return;
    bool wholeFolder = false;
    alignas(struct inotify_event) char buffer[16 * 1024];
    // A bounded share of the loop at a time: a flood of notices comes back on the next turn.
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = ::read(closeNotices_->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Anything but "nothing more to read" may have cost notices.
            wholeFolder = wholeFolder || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
            struct inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += ssize_t(sizeof event + event.len);
            if (at > n)
                break;
            const QByteArray entry = event.len > 0
                                         ? QByteArray(name, qsizetype(::strnlen(name, event.len)))
                                         : QByteArray();
            wholeFolder = noticed(event.mask, event.wd, entry) || wholeFolder;
        }
    }
    if (wholeFolder)
        scanSoon(milliseconds(0));
    else if (!told_.names.isEmpty())
        runUnawaited(scan(Scope::Told));
#endif
}

// Takes one notice in; true when only a look at the whole folder can follow it.
bool FolderWatcher::noticed(quint32 mask, int watch, const QByteArray& name) {
#ifdef Q_OS_LINUX
    if (mask & IN_Q_OVERFLOW) {
        noticesLost_ = true;
        told_.retimed.clear();
        return true;
    }
    if (watch != closeNotices_->watch || watch < 0)
        return false; // of a watch given up since
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
        // The folder is gone or elsewhere; a listing of its path watches what is there then.
        if (!(mask & IN_IGNORED))
            ::inotify_rm_watch(closeNotices_->fd, watch);
        closeNotices_->watch = -1;
        return true;
    }
    if ((mask & IN_ISDIR) || name.isEmpty() ||
        !DirectoryHelper::isPublicPhotoPath(QFile::decodeName(name)))
        return false;
    if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        told_.closed.insert(name);
        lookAt(name);
    }
    if (mask & (IN_CREATE | IN_MODIFY)) {
        told_.written.insert(name, steadyMs());
        // A file already on its way is looked at when its quiet period can have passed.
        const std::optional<QString> path = spelledPath(folder_, name);
        const auto seen = path ? waiting_.constFind(*path) : waiting_.cend();
        if (seen == waiting_.cend() || seen->incomplete)
            lookAt(name);
    }
    if ((mask & IN_ATTRIB) && !noticesLost_) {
        told_.retimed.insert(name);
        lookAt(name);
    }
    if (mask & (IN_DELETE | IN_MOVED_FROM))
        lookAt(name); // forgotten if it is not back
#else
    Q_UNUSED(mask);
    Q_UNUSED(watch);
    Q_UNUSED(name);
#endif
    return false;
}

void FolderWatcher::lookAt(const QByteArray& name) {
    if (!toLook_.contains(name)) {
        toLook_.insert(name);
        told_.names << name;
    }
}

void FolderWatcher::scanSoon(milliseconds delay) {
    if (!watching_)
        return;
    // A sooner scan replaces a later one; one due sooner stays.
    if (due_.isActive() && due_.remainingTime() <= delay.count())
        return;
    due_.start(delay);
}

// What the next look takes of what was told: all of it for a look at the whole folder, the
// names to look at and what was told of them otherwise (the rest waits for its own look).
FolderWatcher::Told FolderWatcher::takeTold(Scope scope) {
    toLook_.clear();
    if (scope == Scope::Folder)
        return std::exchange(told_, Told{});
    Told taken;
    taken.names = std::exchange(told_.names, {});
    for (const QByteArray& name : std::as_const(taken.names)) {
        if (told_.closed.remove(name))
            taken.closed.insert(name);
        if (const auto written = told_.written.constFind(name); written != told_.written.cend()) {
            taken.written.insert(name, *written);
            told_.written.erase(written);
        }
        if (told_.retimed.remove(name))
            taken.retimed.insert(name);
    }
    return taken;
}

// A look at the whole folder when the first waiting file can have settled.
void FolderWatcher::scanDueWaiting() {
    qint64 due = -1;
    for (const Seen& seen : std::as_const(waiting_)) {
        if (!seen.incomplete)
            due = due < 0 ? seen.sinceMs : std::min(due, seen.sinceMs);
    }
    if (due >= 0)
        scanSoon(milliseconds(std::max<qint64>(0, due + options_.settle.count() - steadyMs()) + 1));
}

QCoro::Task<void> FolderWatcher::scan(Scope scope) {
    if (!watching_)
        co_return;
    if (scanning_) {
        // A look at the whole folder comes after this one; told names are looked at then too.
        if (scope == Scope::Folder)
            scanAgain_ = true;
        co_return;
    }
    // The first look after the start is at the whole folder: it takes the known photos'
    // versions.
    if (!listed_)
        scope = Scope::Folder;
    if (scope == Scope::Told && told_.names.isEmpty())
        co_return;
    scanning_ = true;
    if (scope == Scope::Folder) {
        scanAgain_ = false;
        noticesLost_ = false;
    }
    Told told = takeTold(scope);
    QPointer<FolderWatcher> self(this);
    const quint64 generation = generation_;
    const auto job = [folder = folder_, handled = handled_, waiting = waiting_,
                      settle = qint64(options_.settle.count()), told = std::move(told), scope] {
        ScanResult found = scope == Scope::Folder
                               ? scanFolder(folder, handled, waiting, settle, told)
                               : lookAtTold(folder, handled, waiting, settle, told);
        // A RAW whose JPEG is there is that photo's pair, not a photo to send. The folder's
        // listing leaves such RAWs out by itself; a look at the whole folder finds them beside
        // the JPEGs it lists.
        const QStringList photos = PhotoPairs::withoutRawsPairedOnDisk(found.complete);
        for (const QString& path : std::as_const(found.complete)) {
            if (!photos.contains(path))
                found.pairedRaws << path;
        }
        found.complete = photos;
        if (scope == Scope::Folder && found.listed)
            found.pairedRaws << PhotoPairs::rawsBeside(found.listedPhotos).values();
        return found;
    };
    ScanResult result = co_await pool_.run(job);
    if (!self)
        co_return;
    scanning_ = false;
    if (generation != generation_ || !watching_) {
        if (watching_) // restarted meanwhile: that start's scan was held back
            scanSoon(milliseconds(0));
        co_return;
    }
    waiting_ = std::move(result.waiting);
    handled_ = std::move(result.handled);
    if (result.listed) {
        listed_ = true;
        watchAgainIfMoved(result.device, result.inode);
        if (options_.systemNotices && !closeNotices_)
            watchFolderChanges();
    }
    if (scanAgain_)
        scanSoon(milliseconds(0));
    else
        scanDueWaiting();
    // What was told meanwhile is looked at now, before the report's receivers run.
    if (!told_.names.isEmpty())
        runUnawaited(scan(Scope::Told));
    QStringList newPairs;
    for (const QString& raw : std::as_const(result.pairedRaws)) {
        if (!pairedRaws_.contains(raw)) {
            pairedRaws_.insert(raw);
            newPairs << raw;
        }
    }
    if (!newPairs.isEmpty())
        emit rawPairsArrived(newPairs);
    if (!result.complete.isEmpty())
        emit photosArrived(result.complete);
}
