#include "core/upload/watched_uploads.h"

#include "core/async/unhandled_errors.h"
#include "core/upload/folder_account.h"
#include "core/upload/folder_watcher.h"

#include <QSet>
#include <QTimer>
#include <exception>
#include <utility>

WatchedUploads::WatchedUploads(UploadEngine& engine, FolderWatcher& watcher, QObject* parent)
    : QObject(parent), engine_(&engine), watcher_(watcher) {
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    connect(retryTimer_, &QTimer::timeout, this, [this] {
        const QStringList again = std::exchange(retrying_, {});
        nextRetry_ = QDateTime();
        if (!active_ || again.isEmpty())
            return;
        QSet<QString> queued(queue_.begin(), queue_.end());
        for (const QString& path : again) {
            if (!queued.contains(path))
                queue_ << path;
        }
        held_ = false;
        runWhenIdle();
    });
    connect(&watcher_, &FolderWatcher::photosArrived, this, &WatchedUploads::arrived);
    // Another run ended: the queue's turn. Queued, so that the ended run's coroutine has
    // returned before the next starts.
    connect(
        &engine, &UploadEngine::runFinished, this,
        [this] {
            if (!ownRun_)
                runWhenIdle();
        },
        Qt::QueuedConnection);
}

void WatchedUploads::start(const QString& folder, UploadEngine::Target target,
                           const QStringList& known) {
    stop();
    folder_ = folder;
    target_ = std::move(target);
    active_ = true;
    held_ = false;
    failedRounds_ = 0;
    watcher_.start(folder, known);
}

void WatchedUploads::stop(RunningRun running) {
    active_ = false;
    queue_.clear();
    stored_.clear();
    retrying_.clear();
    nextRetry_ = QDateTime();
    retryTimer_->stop();
    watcher_.stop();
    if (running == RunningRun::Cancel && ownRun_ && engine_ && engine_->isRunning())
        engine_->cancel();
}

void WatchedUploads::arrived(const QStringList& reported) {
    if (!active_)
        return;
    QStringList arrivals;
    for (const QString& path : reported) {
        if ((!wanted_ || wanted_(path)) && !storedAsItIs(path))
            arrivals << path;
    }
    if (arrivals.isEmpty())
        return;
    // The queue's run under way takes them into its schedule; what it cannot take (a photo it
    // already has, reported again after a change) waits for the next run.
    const QStringList paths =
        ownRun_ && engine_ && engine_->isRunning() ? engine_->join(arrivals) : arrivals;
    if (paths.size() < arrivals.size()) {
        const QSet<QString> left(paths.begin(), paths.end());
        QStringList joined;
        for (const QString& path : arrivals) {
            if (!left.contains(path))
                joined << path;
        }
        taking(joined);
        emit photosJoined(joined);
    }
    if (paths.isEmpty())
        return;
    QSet<QString> queued(queue_.begin(), queue_.end());
    for (const QString& path : paths) {
        if (!queued.contains(path)) {
            queued.insert(path);
            queue_ << path;
        }
    }
    held_ = false;
    runWhenIdle();
}

void WatchedUploads::runWhenIdle() {
    if (!active_ || held_ || ownRun_ || queue_.isEmpty() || !engine_ || engine_->isRunning())
        return;
    runUnawaited(runQueue());
}

QCoro::Task<void> WatchedUploads::runQueue() {
    QPointer<WatchedUploads> self(this);
    QPointer<UploadEngine> engine = engine_;
    // A photo queued twice, once while a run sent it, goes no more once that run stored it.
    const QStringList paths = notStoredAsTheyAre(std::exchange(queue_, {}));
    if (paths.isEmpty())
        co_return;
    taken_.clear();
    taking(paths);
    ownRun_ = true;
    emit runStarting(paths);
    if (!self || !engine || !active_) {
        if (self) {
            ownRun_ = false;
        }
        co_return;
    }
    // The run's arguments and task are named before they are awaited: temporaries inside a
    // co_await expression are not safe with every compiler's coroutines.
    UploadRunOptions options;
    options.only = paths;
    options.acceptsArrivals = true;
    options.stillWanted = stillWanted_;
    options.newestFirst = newestFirst_;
    options.recursive = recursive_;
    options.moreArriving = [self] { return self && self->active_ && self->watcher_.isSettling(); };
    QCoro::Task<UploadEngine::Summary> run = engine->run(folder_, target_, std::move(options));
    const UploadEngine::Summary summary = co_await std::move(run);
    if (!self)
        co_return;
    ownRun_ = false;
    if (engine) {
        for (const int row : engine->runRows()) {
            const PhotoItem& item = engine->photos().at(row);
            const auto stamp = taken_.constFind(item.path);
            if (stamp != taken_.cend() &&
                (item.state == PhotoState::Stored || item.state == PhotoState::Skipped))
                stored_.insert(item.path, *stamp);
        }
    }
    taken_.clear();
    if (summary.end != UploadEngine::Summary::End::Completed && engine) {
        // What the run did not reach goes back to the head of the queue.
        QStringList unreached;
        // Arrivals that joined the run are among its photos too.
        for (const int row : engine->runRows()) {
            const PhotoItem& item = engine->photos().at(row);
            if (item.state == PhotoState::Waiting && (!wanted_ || wanted_(item.path)))
                unreached << item.path;
        }
        if (active_) {
            for (const QString& path : std::as_const(unreached))
                queue_.removeAll(path); // reported again meanwhile: once, at the head
            queue_ = unreached + queue_;
            held_ = true;
        }
        co_return;
    }
    if (engine && active_)
        retryLater(engine->photos());
    // From the event loop, not from inside the ended run's resumption.
    QTimer::singleShot(0, this, &WatchedUploads::runWhenIdle);
}

void WatchedUploads::retryLater(const QList<PhotoItem>& photos) {
    QStringList failed;
    for (const PhotoItem& item : photos) {
        if (item.state == PhotoState::Failed && !FolderAccount::isOwnFault(item) &&
            !retrying_.contains(item.path))
            failed << item.path;
    }
    if (failed.isEmpty()) {
        if (retrying_.isEmpty())
            failedRounds_ = 0;
        return;
    }
    retrying_ << failed;
    ++failedRounds_;
    const std::chrono::milliseconds wait = policy_.backoff(failedRounds_);
    nextRetry_ = QDateTime::currentDateTimeUtc().addMSecs(wait.count());
    retryTimer_->start(wait);
}

void WatchedUploads::taking(const QStringList& paths) {
    for (const QString& path : paths) {
        try {
            taken_.insert(path, PhotoIdentity::stampOfPath(path));
        } catch (const std::exception&) {
            taken_.remove(path); // gone: the run tells what became of it
        }
    }
}

bool WatchedUploads::storedAsItIs(const QString& path) const {
    const auto stored = stored_.constFind(path);
    if (stored == stored_.cend())
        return false;
    try {
        return PhotoIdentity::stampOfPath(path) == *stored;
    } catch (const std::exception&) {
        return false;
    }
}

QStringList WatchedUploads::notStoredAsTheyAre(const QStringList& paths) const {
    QStringList left;
    for (const QString& path : paths) {
        if (!storedAsItIs(path))
            left << path;
    }
    return left;
}
