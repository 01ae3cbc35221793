#pragma once

#include "core/upload/photo_identity.h"
#include "core/upload/retry_policy.h"
#include "core/upload/upload_engine.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

class FolderWatcher;
class QTimer;

// Uploads the photos a FolderWatcher reports, as they arrive: they are queued, and whenever
// the engine is idle the queue goes out as one run of just those photos (the ledger leaves
// out any the event already holds). Photos that arrive while that run goes on join it. Runs that
// others start on the same engine (the screen's own run, "Retry failed") go first; the queue waits
// for them to end.
//
// Only runStarting() and photosJoined() are told here; the screen follows each run through the
// engine's own signals, as for any run.
//
// A run of the queue that is cancelled or stopped puts the photos it did not reach back at
// the head of the queue, and no new run starts until another photo arrives (so a cancel is
// not undone at once). A photo that failed through the service or the network (its server
// errors outlasted the run's own tries) goes again after a wait that grows as in a run
// (RetryPolicy); one that failed on its own (damaged) goes again once its file changes (a
// copy that was still being written): the watcher reports a changed file again, and every
// report is queued. Whether
// the event already holds a reported photo is the run's ledger's to say, by its content.
class WatchedUploads : public QObject {
    Q_OBJECT
  public:
    enum class RunningRun {
        Finish, // a run of the queue under way goes on to its end
        Cancel, // it is cancelled like the user's cancel
    };

    // Both must outlive this object, or at least any run it starts.
    WatchedUploads(UploadEngine& engine, FolderWatcher& watcher, QObject* parent = nullptr);

    // Watches `folder` (after stopping any watch under way); the photos in `known` (paths as
    // the folder listing gives them: the run just done, less the photos it could not prepare
    // or send) are sent from here only once their files change.
    void start(const QString& folder, UploadEngine::Target target, const QStringList& known);
    // Stops the watcher and forgets the queue. A run of the queue already under way finishes
    // unless `running` asks to cancel it; a run someone else started is never touched.
    void stop(RunningRun running = RunningRun::Finish);
    bool isActive() const { return active_; }
    // Photos that arrived and wait for the engine.
    QStringList queued() const { return queue_; }
    bool isRunningQueue() const { return ownRun_; }
    // Which arrivals go (the session's selection): one `wanted` refuses is not queued, and one
    // that `stillWanted` refuses just before its request leaves stays. Empty: every photo.
    void setWanted(std::function<bool(const QString& path)> wanted,
                   std::function<QCoro::Task<bool>(const QString& path)> stillWanted) {
        wanted_ = std::move(wanted);
        stillWanted_ = std::move(stillWanted);
    }
    // Runs of the queue list every subfolder too ("Include subfolders"), so that photos arriving
    // in a camera's folders belong to them.
    void setRecursive(bool on) { recursive_ = on; }
    // Photos that became wanted later (their marks changed) go as arrivals do. A photo is
    // reported both ways when its marks change with its file (a sidecar written just after the
    // photo, XMP rewritten inside it): one a run of the queue stored, unchanged since that run
    // took it, does not go again, whatever the order of the two reports.
    void offer(const QStringList& paths) { arrived(paths); }
    // The waits before photos that failed through the service go again.
    void setRetryOptions(RetryPolicy::Options options) { policy_ = RetryPolicy(options); }
    // Photos that failed through the service and wait to go again, and when.
    const QStringList& retrying() const { return retrying_; }
    QDateTime nextRetry() const { return nextRetry_; }
    // "Newest photos first": in the queue's runs one upload place always takes the newest
    // photo that arrived, and the others go through the rest in name order. For the runs
    // that start from now on.
    void setNewestFirst(bool on) { newestFirst_ = on; }
    bool newestFirst() const { return newestFirst_; }

  signals:
    // A run of the queue starts with these photos (paths as listed), in folder order.
    void runStarting(const QStringList& paths);
    // Photos that arrived joined the queue's run under way.
    void photosJoined(const QStringList& paths);

  private:
    void arrived(const QStringList& arrivals);
    void runWhenIdle();
    QCoro::Task<void> runQueue();
    // After a run of the queue: its photos that failed through the service go again later.
    void retryLater(const QList<PhotoItem>& photos);
    // Takes into a run: the file's stamp now, before the run reads it.
    void taking(const QStringList& paths);
    // Whether a run of the queue stored the photo as its file still is.
    bool storedAsItIs(const QString& path) const;
    QStringList notStoredAsTheyAre(const QStringList& paths) const;

    QPointer<UploadEngine> engine_;
    FolderWatcher& watcher_;
    QString folder_;
    UploadEngine::Target target_;
    // Each path once: a file reported again before its run goes out once, in its newest
    // version.
    QStringList queue_;
    bool active_ = false;
    bool ownRun_ = false;
    // After a run of the queue was cut short: the next run waits for a new arrival.
    bool held_ = false;
    std::function<bool(const QString&)> wanted_;
    std::function<QCoro::Task<bool>(const QString&)> stillWanted_;
    RetryPolicy policy_;
    // Runs in a row that left photos failed through the service: the wait grows with them.
    int failedRounds_ = 0;
    QStringList retrying_;
    QDateTime nextRetry_;
    QTimer* retryTimer_ = nullptr;
    bool newestFirst_ = false;
    bool recursive_ = false;
    // The file stamps of the photos the queue's run under way took, and of those its runs
    // stored (or found on the event), as they were when taken.
    QHash<QString, PhotoIdentity::Stamp> taken_;
    QHash<QString, PhotoIdentity::Stamp> stored_;
};
