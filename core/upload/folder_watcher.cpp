#include "core/upload/folder_watcher.h"

#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/photo/directory_helper.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <optional>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using std::chrono::milliseconds;

// A copy writes in many pieces, each a notice: the scan follows them this long after the
// first, so a burst of writes costs one scan, not one each.
constexpr milliseconds kNoticeDelay{100};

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

// Whether the open file of `size` bytes is as complete as a writer will make it (see the class).
bool isComplete(QFile& file, qint64 size) {
    if (size <= 0)
        return false;
    const QByteArray head = readAt(file, 0, 2);
    if (head.size() < 2)
        return false;
    if (quint8(head[0]) != 0xFF || quint8(head[1]) != 0xD8)
        return true; // not a JPEG: settling is all there is to wait for

    // The marker segments up to the first scan, by their lengths: a file cut inside them
    // (after an embedded preview, say) is not complete whatever its last bytes are.
    qint64 pos = 2;
    qint64 scanStart = -1;
    for (int segments = 0; segments < 1000 && scanStart < 0; ++segments) {
        const QByteArray marker = readAt(file, pos, 4);
        if (marker.size() < 2)
            return false; // cut among the segments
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
            return false;
        const qint64 length = (qint64(quint8(marker[2])) << 8) | quint8(marker[3]);
        if (length < 2)
            break;
        pos += 2 + length;
        if (pos > size)
            return false; // the segment is not all there yet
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
            return false;
        qint64 i = chunk.size();
        while (i > 0 && chunk[i - 1] == '\0')
            --i;
        if (i == 0) {
            end = from;
            continue;
        }
        const qint64 last = from + i; // one past the last byte that is not padding
        if (last < 2 || (scanStart >= 0 && last - 2 < scanStart))
            return false;
        const QByteArray tail = i >= 2 ? chunk.mid(i - 2, 2) : readAt(file, last - 2, 2);
        return tail.size() == 2 && quint8(tail[0]) == 0xFF && quint8(tail[1]) == 0xD9;
    }
    return false;
}

struct ScanResult {
    bool listed = false;
    QHash<QString, Version> handled;
    QHash<QString, FolderWatcher::Seen> waiting;
    QStringList complete;
    qint64 nextDueMs = -1; // when the first waiting file can have settled
};

ScanResult scanFolder(const QString& folder, const QHash<QString, Version>& handled,
                      const QHash<QString, FolderWatcher::Seen>& waiting, qint64 settleMs) {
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
    for (const QString& path : listed) {
        const std::optional<Version> version = statOf(path);
        if (!version)
            continue; // gone between the listing and now, or not a regular file
        if (const auto known = result.handled.find(path); known != result.handled.end()) {
            if (known->size < 0) {
                *known = *version; // known at the start: this is the version handled
                continue;
            }
            if (*known == *version)
                continue;
            // Written over or replaced since it was handled: a new photo as far as the
            // watcher can tell; the run's ledger knows whether the event holds its content.
            result.handled.erase(known);
        }
        const qint64 now = steadyMs();
        FolderWatcher::Seen seen = waiting.value(path);
        if (seen.size != version->size || seen.modifiedNs != version->modifiedNs) {
            seen = FolderWatcher::Seen{version->size, version->modifiedNs, now, false};
        } else if (!seen.incomplete && now - seen.sinceMs >= settleMs) {
            const Completeness judged = FolderWatcher::completeness(path, *version);
            if (judged == Completeness::Complete) {
                result.complete << path;
                result.handled.insert(path, *version);
                continue;
            }
            if (judged != Completeness::Incomplete)
                continue; // taken over since the look: forgotten, looked at afresh
            seen.incomplete = true;
        }
        if (!seen.incomplete) {
            const qint64 due = seen.sinceMs + settleMs;
            result.nextDueMs = result.nextDueMs < 0 ? due : std::min(result.nextDueMs, due);
        }
        // Files no longer listed are not carried over: forgotten.
        result.waiting.insert(path, seen);
    }
    // Known at the start but not there: whatever appears under the name later is new.
    for (auto it = result.handled.begin(); it != result.handled.end();)
        it = it->size < 0 ? result.handled.erase(it) : std::next(it);
    return result;
}

} // namespace

FolderWatcher::Completeness FolderWatcher::completeness(const QString& path, Version version) {
    QFile file;
    if (const std::optional<Completeness> unread = openVersion(file, path, version))
        return *unread;
    return isComplete(file, version.size) ? Completeness::Complete : Completeness::Incomplete;
}

FolderWatcher::FolderWatcher(QObject* parent) : QObject(parent) {
    notices_ = new QFileSystemWatcher(this);
    connect(notices_, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (options_.systemNotices)
            scanSoon(kNoticeDelay);
    });
    connect(&periodic_, &QTimer::timeout, this, [this] { scanSoon(milliseconds(0)); });
    due_.setSingleShot(true);
    connect(&due_, &QTimer::timeout, this, [this] { runUnawaited(scan()); });
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::setOptions(Options o) {
    options_ = o;
    if (watching_) {
        periodic_.start(options_.scanInterval);
        scanSoon(milliseconds(0));
    }
}

void FolderWatcher::start(const QString& folder, const QStringList& known) {
    stop();
    folder_ = folder;
    handled_.clear();
    for (const QString& path : known)
        handled_.insert(path, Version{});
    watching_ = true;
    notices_->addPath(folder_);
    periodic_.start(options_.scanInterval);
    scanSoon(milliseconds(0));
}

void FolderWatcher::stop() {
    ++generation_; // a scan under way reports nothing
    watching_ = false;
    periodic_.stop();
    due_.stop();
    if (!notices_->directories().isEmpty())
        notices_->removePaths(notices_->directories());
    waiting_.clear();
    handled_.clear();
}

bool FolderWatcher::isSettling() const {
    if (!watching_)
        return false;
    if (scanning_)
        return true;
    return std::any_of(waiting_.cbegin(), waiting_.cend(),
                       [](const Seen& seen) { return !seen.incomplete; });
}

void FolderWatcher::scanSoon(milliseconds delay) {
    if (!watching_)
        return;
    // A sooner scan replaces a later one; one due sooner stays.
    if (due_.isActive() && due_.remainingTime() <= delay.count())
        return;
    due_.start(delay);
}

QCoro::Task<void> FolderWatcher::scan() {
    if (!watching_)
        co_return;
    if (scanning_) {
        scanAgain_ = true;
        co_return;
    }
    scanning_ = true;
    scanAgain_ = false;
    QPointer<FolderWatcher> self(this);
    const quint64 generation = generation_;
    const auto job = [folder = folder_, handled = handled_, waiting = waiting_,
                      settle = qint64(options_.settle.count())] {
        return scanFolder(folder, handled, waiting, settle);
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
    if (result.listed && !notices_->directories().contains(folder_))
        notices_->addPath(folder_); // a folder made anew is not watched by the old notice
    if (scanAgain_) {
        scanSoon(milliseconds(0));
    } else if (result.nextDueMs >= 0) {
        scanSoon(milliseconds(std::max<qint64>(0, result.nextDueMs - steadyMs()) + 1));
    }
    if (!result.complete.isEmpty())
        emit photosArrived(result.complete);
}
