#pragma once

#include "core/upload/folder_watcher.h"
#include "core/upload/marks_reading.h"
#include "core/upload/photo_item.h"
#include "core/upload/progress_estimator.h"
#include "core/upload/retry_policy.h"
#include "core/upload/selection_filter.h"
#include "core/upload/sidecar_watch.h"
#include "core/upload/upload_engine.h"
#include "core/upload/watched_uploads.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class IEventService;
class PhotoListModel;

// Everything that uploads one folder to one event, for as long as the photographer keeps it:
// the folder's photos, listed once (a watch and later runs add to the list), the engine that
// uploads them, the watcher that notices new ones, and the estimate of the run's progress.
// Screens come and go; the session and its run or watch go on.
//
// One record per photo, in the session's list (PhotoList): the engine's runs write those very
// records, so what a run, a watch or "Upload again" did is in the same rows, and nothing else
// holds a photo's state: the screens read it through model() or photo(row).
//
// Runs are the user's (run()) or the watch's (photos that arrived, sent as they settle); both
// go through the one engine, one at a time, and both are followed the same way.
class UploadSession : public QObject {
    Q_OBJECT
  public:
    using Target = UploadEngine::Target;
    using Summary = UploadEngine::Summary;

    // What each new session starts with (the application's data folder, the sign-in renewal).
    struct Settings {
        // Where the records of uploads live; empty: a record in memory per run.
        QString ledgerFolder;
        std::optional<RetryPolicy::Options> retry;
        FolderWatcher::Options watch;
        int inFlight = UploadEngine::kDefaultInFlight;
        std::function<QCoro::Task<bool>()> renewSignIn;
        // The watch's runs send the newest arrival first.
        bool newestFirst = true;
    };

    // The run under way, or the last one: what it has done so far.
    struct RunAccount {
        int total = 0; // photos it listed
        int done = 0;  // of them, those it is done with, however
        int stored = 0;
        int skipped = 0;
        int refused = 0;
        int failed = 0;
        int uncertain = 0;
        int notPhotos = 0;
        int sentAgain = 0; // sent again after a lost reply: maybe twice on the event
        qint64 bytes = 0;  // request bytes of the stored photos
        qint64 elapsedMs = 0;
        bool watched = false; // the watch's run, not the user's
    };

    // A temporary failure: the run waits before it tries again.
    struct RetryWait {
        bool connectionLost = true; // false: the service asked to try later
        bool noNetwork = false;     // the system reports no network: waiting for it
        QDateTime nextTry;          // UTC; invalid while waiting for the network
        QString cause;
    };

    // `service` sends the uploads and must outlive the session. `folder` is as the user chose
    // it ("/" separated).
    UploadSession(IEventService& service, Target target, QString folder, const Settings& settings,
                  QObject* parent = nullptr);
    ~UploadSession() override;

    const Target& target() const { return target_; }
    const QString& folder() const { return folder_; }
    UploadEngine& engine() { return *engine_; }
    const UploadEngine& engine() const { return *engine_; }
    PhotoListModel* model() const { return model_; }

    // "Include subfolders": the photos of every folder below too (a camera card's DCIM), one row
    // each, in the listing and in every run. Set before list(); off by default.
    void setIncludeSubfolders(bool on) { includeSubfolders_ = on; }
    bool includesSubfolders() const { return includeSubfolders_; }
    // The photo's folder below the chosen one ("101CANON"); empty for one in the folder itself.
    QString subfolderOf(int row) const;

    // Lists the folder: the session's first photos, marked with what the event's record of
    // uploads holds of them (on the event, or perhaps), so that the folder's account is true
    // before any run. Throws what the listing throws (a folder that cannot be read); a record
    // that cannot be read tells nothing. Once per session; later calls do nothing.
    QCoro::Task<void> list();
    bool isListed() const { return listed_; }

    // The photos, in the session's order.
    int photoCount() const { return list_->size(); }
    const PhotoItem& photo(int row) const;
    // A run of this session took the photo, or the record of uploads told of it when the
    // folder was listed: its state tells what became of it.
    bool isTouched(int row) const { return rows_[row].touched; }
    // The run under way (or the last one) took the photo.
    bool inLastRun(int row) const { return rows_[row].run == runNumber_ && runNumber_ > 0; }
    // Changes when the photo's file may show something else (the watch saw it change).
    QString thumbnailKey(int row) const;
    QStringList paths() const;
    // The name of the RAW beside the row's JPEG (a RAW+JPEG pair: the JPEG goes, the RAW is its
    // pair); empty when it has none.
    QString rawPairOf(int row) const;
    // How many of the listed JPEGs have a RAW beside them.
    int rawPairCount() const { return int(rawOf_.size()); }
    int rowOf(const QString& path) const { return list_->rowOf(path); }

    // Which photos go, by the photographer's culling marks (all by default). A photo left out
    // stays listed and is not sent: a run is handed only the selected rows, and one that the
    // marks leave out while it waits for its turn stays (its marks are read again just before it
    // would leave). In a watch, a photo that becomes selected later (its sidecar written or
    // changed, its own XMP rewritten) goes then. A photo already stored stays stored.
    void setSelection(const SelectionFilter& filter);
    const SelectionFilter& selection() const { return selection_; }
    // The photo's marks once read (nothing before).
    const std::optional<PhotoMarks>& marks(int row) const { return rows_[row].marks; }
    bool isSelected(int row) const;
    // Photos the selection leaves out.
    int notSelectedCount() const;

    // A run by the user over the folder; completes when it ends, however it ends. A watch
    // under way stops for it (a photo of the watch's on the wire finishes first) and begins
    // again after a run that completed, when keepWatching() is on. Nothing happens while
    // another run goes on: it ends at once, stopped.
    QCoro::Task<Summary> run(UploadEngine::RunOptions options = {});
    void cancel();
    // After a cancel, the uploads on the wire are not waited for: their requests are cut off
    // (a photo whose body had left is settled by the next run, as after a crash). Every
    // request of the service's client goes, so only while no other session sends.
    void stopNow();
    void retryNow();
    // Pause: no upload starts (what is on the wire finishes), in the run under way and in the
    // watch's next runs, until resumed; the run goes on where it stopped. A run the user
    // starts resumes.
    void setPaused(bool paused);
    bool isPaused() const { return engine_->isPaused(); }
    // A run goes on, the user's or the watch's.
    bool isRunning() const { return engine_->isRunning(); }
    // The run under way is the user's.
    bool isUserRun() const { return engine_->isRunning() && userRun_; }
    // Uploading or watching: leaving would stop it.
    bool isWorking() const { return isRunning() || isWatching(); }

    const RunAccount& account() const { return account_; }
    // Of the last run that ended, the user's or the watch's.
    const std::optional<Summary>& lastSummary() const { return lastSummary_; }
    // What the user's last run was asked to do.
    const UploadEngine::RunOptions& lastRunOptions() const { return lastRunOptions_; }
    // The name of the photo most recently handed to the upload.
    const QString& uploadingName() const { return uploadingName_; }
    // Of the run's bytes, 0..1; never moves back within a run; 0 between runs.
    double fraction() const { return fraction_; }
    std::optional<double> bytesPerSecond() const;
    std::optional<qint64> secondsLeft() const;
    const std::optional<RetryWait>& retryWait() const { return retryWait_; }
    bool isWaitingForLedger() const { return waitingForLedger_; }

    // "Keep watching this folder": after the user's run completes, photos that appear in the
    // folder go up as they arrive. Turned on after such a run, the watch begins at once;
    // turned off, it ends (a photo on the wire finishes).
    void setKeepWatching(bool on);
    bool keepWatching() const { return keepWatching_; }
    // The watch of a session remembered from before a restart: keepWatching on and the watch
    // begun without a run first; every photo of the folder the event does not hold (the
    // ledger's to say) goes as an arrival.
    void resumeWatch();
    bool isWatching() const { return watched_->isActive(); }
    // Photos new to the folder since the watch began (a photo that changed is not new).
    int watchedArrived() const { return watchedArrived_; }
    void setWatchOptions(FolderWatcher::Options options);
    // "Newest photos first" while watching (on unless turned off): one upload place always
    // takes the newest arrival, the others go through the rest in name order.
    void setNewestFirst(bool on);
    bool newestFirst() const { return watched_->newestFirst(); }
    // Stops the watch; a run of its arrivals under way finishes, or is cancelled.
    void stopWatching(WatchedUploads::RunningRun running = WatchedUploads::RunningRun::Finish);
    // Stops everything: the watch, and the run, whoever's (leaving, quitting).
    void stop();

  signals:
    // A run begins (the user's or, with `watched`, the watch's) with its photos known.
    void runStarted(bool watched);
    // The run is done with the photo at `row` (stored, skipped, failed...).
    void photoSettled(int row);
    // The photo at `row` is about to go on the wire.
    void photoUploading(int row);
    // Fraction, speed, time left, done: at most ten times a second, and when a photo is done.
    void progressChanged();
    // A wait began or ended, or the run waits for the record of uploads.
    void waitChanged();
    void runFinished(const UploadEngine::Summary& summary, bool watched);
    // The watch began or ended, or photos arrived in it.
    void watchChanged();
    // Uploading or watching began or ended: what leaves the session alone or asks first.
    void activityChanged();
    // The selection, or photos' marks, changed: which photos go.
    void selectionChanged();
    // Paused or resumed.
    void pausedChanged();

  private:
    QCoro::Task<void> findPairsAgain();
    // What the session knows of a row beside its record (same row numbers as the list).
    struct Row {
        int run = 0;          // the session's run that last took it
        int version = 0;      // times the watch saw its file change
        bool touched = false; // a run took it
        int place = -1;       // its place among the run's photos (the estimate's index)
        bool settled = false; // the run under way is done with it
        std::optional<PhotoMarks> marks;
        // The file as it was when a run found it damaged (size, modification time): the watch
        // takes it again only once it differs.
        qint64 damagedSize = -1;
        qint64 damagedModifiedMs = -1;
    };

    // Appends rows for these paths (not yet in the session) and tells the model.
    void append(const QStringList& paths);
    void startWatching();
    void onRunStarted();
    void onPhotosJoined(int first, int count);
    void onPhotoChanged(int row);
    // The run under way takes the row (its record was started afresh).
    void takeIntoRun(int row);
    void onRunFinished(const UploadEngine::Summary& summary);
    void onArrived(const QStringList& paths);
    // The row's place in the run under way, or -1 when the run does not hold it.
    int placeInRun(int row) const {
        return row >= 0 && row < rows_.size() && rows_[row].run == runNumber_ && runListed_
                   ? rows_[row].place
                   : -1;
    }
    // Recomputes fraction, speed and time left; tells at most ten times a second unless `now`.
    void updateProgress(bool now);
    // Reads the marks of these photos on a worker and keeps them; in a watch, offers those that
    // became selected.
    QCoro::Task<void> readMarks(QStringList paths,
                                std::optional<ListedSidecars> listed = std::nullopt);
    // Marks read again at once (on a worker), just before a photo would leave.
    QCoro::Task<bool> stillSelected(QString path);
    bool selects(const std::optional<PhotoMarks>& marks) const;

    // Marks the rows no run has taken with what the record of uploads holds of them.
    QCoro::Task<void> readLedger();

    IEventService& service_;
    Target target_;
    QString folder_;
    // The event's record of uploads; empty when kept in memory per run.
    QString ledgerPath_;
    // Listed JPEG -> the RAW beside it.
    QHash<QString, QString> rawOf_;
    // The photos' records; it goes after the engine, which writes them.
    std::unique_ptr<PhotoList> list_;
    QList<Row> rows_;
    int runPlaces_ = 0; // photos the run under way holds
    int runNumber_ = 0;
    bool listed_ = false;
    bool userRun_ = false;
    bool runListed_ = false; // the run under way has told its list
    bool keepWatching_ = false;
    bool lastUserRunCompleted_ = false;
    int watchedArrived_ = 0;
    RunAccount account_;
    SelectionFilter selection_;
    bool includeSubfolders_ = false;
    // While watching with "Include subfolders": one watcher per folder below (the main watcher
    // has the chosen folder), and a look for new folders once a second.
    QHash<QString, std::shared_ptr<FolderWatcher>> subWatchers_;
    QTimer subfolderLook_;
    void watchSubfolders(const QStringList& known);
    // While watching with a selection: the sidecars a culling tool writes.
    std::unique_ptr<SidecarWatch> sidecars_;
    std::optional<Summary> lastSummary_;
    UploadEngine::RunOptions lastRunOptions_;
    QString uploadingName_;
    double fraction_ = 0;
    std::optional<RetryWait> retryWait_;
    bool waitingForLedger_ = false;
    ProgressEstimator estimator_;
    QElapsedTimer runClock_;
    QElapsedTimer progressClock_;
    PhotoListModel* model_ = nullptr;
    // In this order: the engine goes last, after the watch that may be running on it.
    std::unique_ptr<UploadEngine> engine_;
    std::unique_ptr<FolderWatcher> watcher_;
    std::unique_ptr<WatchedUploads> watched_;
};
