#pragma once

// The upload engine's own words, as its code and comments use them:
//
//   run         one pass over a folder (or the photos a watch reports): lists, leaves out
//               what the event holds, prepares, sends and settles each photo once.
//   job         one photo's way through a run: prepared, its turn, sent (again after
//               temporary failures), settled. Ends in jobThenSettle, once per photo.
//   turn        a photo's first request leaves only when every photo before it in the run's
//               order has left or ended (the newest lane's photo needs none).
//   place       one of inFlight() requests on the wire at once.
//   hold        a time before which no request of the run starts: a server's "try later",
//               a lost connection; also "quiet" while the count is read or the sign-in renewed.
//   newest lane with newest-first, the one place kept for the photo that arrived last.
//   lost reply  the request's body left whole and no usable answer came: the photo may or
//               may not be on the event.
//   settle      decide a lost reply by the event's uploaded-photo count (judgeCount), read
//               with nothing of ours on the wire; what it cannot prove is sent again.
//   twin        the same bytes under another name in one run: sent once, the other skipped.
//   trail       the photo's entry in the event's ledger, written at named moments
//               (LedgerTrail).
//
// Diagnostics: the logging categories "kestrova.upload" and "kestrova.http", off by default
// (QT_LOGGING_RULES="kestrova.upload.debug=true").

#include "core/async/worker_pool.h"
#include "core/upload/count_proof.h"
#include "core/upload/ledger.h"
#include "core/upload/photo_item.h"
#include "core/upload/photo_list.h"
#include "core/upload/photo_preparation.h"
#include "core/upload/retry_policy.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class IEventService;
class LedgerTrail;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(lcUpload)

// What a run takes part in besides its folder (UploadEngine::RunOptions).
struct UploadRunOptions {
    // Sends the photos the ledger holds as stored (or uncertain) anyway.
    bool uploadAgain = false;
    // When not empty, only the listed photos with these paths (as listed) take part.
    QStringList only;
    // The photos of every subfolder too (CardFolders::readPhotosBelow): a camera card's DCIM.
    bool recursive = false;
    // `only` is the whole list even when it is empty (a selection that holds no photo).
    bool onlyListed = false;
    // Asked just before a photo's request would leave, and awaited (the marks are read on a
    // worker, not on the UI thread; see stillWantedOnWorker): false keeps it back (it ends
    // waiting), as when the photographer's marks left it out meanwhile.
    std::function<QCoro::Task<bool>(const QString& path)> stillWanted;
    // Photos that arrive while the run goes on may join it (UploadEngine::join): a watch's run.
    bool acceptsArrivals = false;
    // For such a run: whether more photos are on their way (files still being written). The run
    // then waits for them once its photos are done instead of ending, for at most
    // UploadEngine::kLingerLimit in a row, so that a card being copied goes as one run.
    std::function<bool()> moreArriving;
    // The user was told that the event's ledger was damaged and set aside, and chose to send
    // anyway (photos already on the event may go again). Without it such a run stops before
    // sending and asks (Summary::needsConfirmation).
    bool sendAgainAfterDamage = false;
    // One place on the wire always takes the newest photo that arrived while the run goes on
    // (a watch's run); the others go through the rest in order.
    bool newestFirst = false;
};

// One upload run over a folder: lists it afresh, leaves out what the event already holds
// (the ledger), prepares its photos on worker threads ahead of the network, and uploads them
// with up to inFlight() requests on the wire at once, each photo a job of its own (prepared,
// sent, settled). Requests start in folder order; replies may come back in any order. At most
// preparedAhead() photos are prepared (or being prepared) behind those on the wire, so memory
// stays bounded (a waiting photo holds its request body only).
//
// Faults do not end a run. A photo that cannot be prepared, that the service refuses or that
// fails on its own is marked and the run goes on. Temporary failures are tried again after a
// wait the engine announces (waitingToRetry): the connection's without limit, a server's
// "try later" up to RetryPolicy::kServerTries times in a row for one photo (a "busy" or a
// cut-off counts in that row only while no other photo is stored meanwhile). A request whose
// body left but whose reply was lost is settled by the event's uploaded-photo count, read once
// no other request of the run is on the wire (new ones wait), only when the count proves it:
// read within a minute of the request, moved by exactly our unsettled
// uploads, on an event nobody else was ever seen to upload to (the count is read at the start
// of every run and about once a minute while photos go, to notice that). Otherwise the photo
// is sent again and shown as possibly twice on the event: a duplicate is a lesser harm than a
// missing photo. A photo's identity comes from the very file its copy is made from, and the
// same bytes under a second name are the same photo, sent once. A run ends early only on
// cancel, an event that is gone, or a sign-in that cannot be renewed.
//
// Everything but the preparation runs on the thread that owns the engine. The engine owns its
// worker; destroying it mid-run drops the photos prepared ahead (and their copies in "out")
// and joins the workers before the engine's objects go.
class UploadEngine : public QObject {
    Q_OBJECT
  public:
    // Preparation runs on workers sized to the machine: one per core, at least kMinWorkers and
    // at most kMaxWorkers, each yielding to the UI thread (WorkerPool::yieldToInteractiveThreads)
    // so that the window never waits for them. Besides the photos the workers are preparing, one
    // prepared photo may wait for each place on the wire: without them a worker stopped
    // whenever the wire was a moment slower than the workers (a reply a little late, a photo
    // before it still preparing), and the run lost that worker's photo. Memory stays bounded by
    // the bodies on the wire plus preparedAhead().
    static constexpr int kMinWorkers = 2;
    static constexpr int kMaxWorkers = 8;
    static int workersFor(int cores);
    int preparationWorkers() const { return pool_.threadCount(); }
    // The photos prepared (or being prepared) ahead of those on the wire.
    int preparedAhead() const { return preparationWorkers() + inFlight_; }
    // For benchmarks and tests: another number of workers, between runs.
    void setPreparationWorkers(int workers) { pool_.setThreadCount(std::max(1, workers)); }
    static constexpr std::chrono::milliseconds kLingerLimit{10000};

    // Where the photos go.
    struct Target {
        qint64 eventId = 0;
        QString eventFolder;  // "ResimYolu"
        qint64 accountId = 0; // the event's owner; names the ledger with the event
    };

    using RunOptions = UploadRunOptions;

    struct Summary {
        enum class End {
            Completed, // the list was exhausted
            Cancelled, // the user's cancel was honoured before the next upload
            Stopped,   // the run could not go on: folder, ledger, event gone, sign-in
        };
        End end = End::Completed;
        int listed = 0;
        int stored = 0;
        int refused = 0;
        int notPhotos = 0;
        int skipped = 0; // the event held them, or they went under another name
        int failed = 0;  // could not be prepared, or failed on their own
        // Left in doubt. A run leaves none so: what the count cannot prove is
        // sent again (sentAgain below).
        int uncertain = 0;
        int retries = 0; // tries made again after a temporary failure
        // Photos sent again after a lost reply that the count could not settle: they may be
        // on the event twice.
        int sentAgain = 0;
        // Stopped: the photo it stopped at (empty when it stopped before reaching one) and
        // the error, which the caller may pass on.
        QString stoppedAt;
        QString cause;
        std::exception_ptr error;
        // Where a damaged ledger was set aside when the run opened it; empty normally.
        QString ledgerSetAside;
        // Stopped before sending anything: the ledger replaced a damaged one, so photos the
        // event already holds may be sent again; the user is to be asked, and a run with
        // RunOptions::sendAgainAfterDamage goes on. Asked again in every run until then.
        bool needsConfirmation = false;
        // Stopped because the sign-in expired and could not be renewed, or because the event
        // is no longer listed.
        bool signInExpired = false;
        bool eventGone = false;
    };

    // `service` sends the uploads and must outlive every run.
    explicit UploadEngine(IEventService& service, QObject* parent = nullptr);
    ~UploadEngine() override;

    // Where the ledgers live (the application's data folder). Empty, the default: each run
    // keeps its record in memory and forgets it at its end.
    void setLedgerFolder(QString folder) { ledgerFolder_ = std::move(folder); }
    void setRetryOptions(RetryPolicy::Options options) { retryOptions_ = options; }
    // How many uploads may be on the wire at once.
    static constexpr int kDefaultInFlight = 3;
    static constexpr int kMinInFlight = 1;
    static constexpr int kMaxInFlight = 6;
    void setInFlight(int count) { inFlight_ = std::clamp(count, kMinInFlight, kMaxInFlight); }
    int inFlight() const { return inFlight_; }
    // How long a run waits for a ledger that another upload or program holds before it stops.
    static constexpr std::chrono::milliseconds kLedgerWaitLimit{60000};
    void setLedgerWaitLimit(std::chrono::milliseconds limit) { ledgerWaitLimit_ = limit; }
    // Asked once when the service answers 401 during a run: signs in again quietly and
    // completes with true when a new sign-in is stored. Without it a 401 stops the run.
    void setSignInRenewal(std::function<QCoro::Task<bool>()> renew) {
        renewSignIn_ = std::move(renew);
    }
    // How often the event's count is read while a run sends photos (about once a minute), so
    // that someone else uploading to the event is noticed before a lost reply needs the count.
    void setCountInterval(std::chrono::milliseconds interval) { countInterval_ = interval; }
    // How soon after a request whose reply was lost the count must be read for it to tell what
    // became of the photo (a minute); a later reading proves nothing.
    void setCountProofWindow(std::chrono::milliseconds window) { countProofWindow_ = window; }
    // For tests: called on the worker after a photo's file was read for its preparation and
    // before it is checked again, to change the file at that moment.
    void setAfterReadHook(std::function<void(const QString& path)> hook) {
        afterRead_ = std::move(hook);
    }

    // The run itself; completes when it ends, however it ends. One run at a time: a second
    // call while one goes on ends at once as Stopped with nothing done.
    QCoro::Task<Summary> run(QString folder, Target target, RunOptions options = {});
    // Asks the run to stop: no upload starts after this; the one on the wire finishes and is
    // counted; photos prepared ahead are dropped and their copies removed; a wait ends.
    void cancel();
    // Ends the wait before the next try at once.
    void retryNow();
    // Paused, no request starts (a first one or a try again), in this run and the next ones,
    // until resumed; what is on the wire finishes and is settled as always. Preparation ahead
    // goes on within its bound, so a resumed run sends at once; a cancel ends a paused run as
    // any other.
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }
    // Photos (paths as listed) that arrived in the folder join the run under way, when it
    // accepts arrivals and still starts uploads: they go in its schedule after the photos
    // before them, the ledger leaving out what the event holds. Returns the paths it did not
    // take (no such run, or a path the run has already listed): those wait for the next run.
    QStringList join(const QStringList& paths);

    bool isRunning() const { return running_; }
    bool isCancelRequested() const { return cancelRequested_; }
    bool isWaiting() const { return !waitTimers_.isEmpty(); }
    // Runs write their photos' records into `list` (a session's, which must outlive the
    // engine's runs) and keep its rows between runs. Without it the engine has a list of its
    // own that each run fills afresh with the folder's listing.
    void usePhotos(PhotoList* list) { photos_ = list ? list : &ownPhotos_; }
    // The records, by row (the signals' indexes).
    const QList<PhotoItem>& photos() const { return photos_->items(); }
    const PhotoList& photoList() const { return *photos_; }
    // The rows of the run under way (or of the last one), in the order they joined it.
    const QList<int>& runRows() const { return runRows_; }

    // One photo's preparation as a worker hands it back (internal).
    using Preparation = PhotoPreparation;
    // One run's state, shared by its jobs (internal).
    struct Run;

  signals:
    // The run's list is known (runRows() holds it, every photo waiting).
    void runStarted(int count);
    // Photos that arrived joined the run: rows [first, first + count) of photos().
    void photosJoined(int first, int count);
    // A photo's state, message or progress changed.
    void photoChanged(int index);
    // The photo's request is about to leave.
    void uploadStarted(int index);
    // Body bytes of the photo on the wire.
    void uploadProgress(int index, qint64 sent, qint64 total);
    // The service kept the photo.
    void photoStored(int index);
    // The service refused the photo.
    void photoRefused(int index);
    // The ledger held the photo as stored: it is left out.
    void photoSkipped(int index);
    // A temporary failure: the next try of photo `index` (-1: the reading of the event's
    // count) is at `nextTry`. `connection` tells a lost connection from a busy server.
    void waitingToRetry(int index, const QDateTime& nextTry, const QString& cause, bool connection);
    // The system reports no network at all: the run waits for it instead of trying.
    void waitingForNetwork();
    // The event's ledger is held by another upload or program: the run waits for it (up to
    // the wait limit) before it lists the photos.
    void waitingForLedger(const QString& path);
    // A wait announced above has ended; the try goes out now.
    void retrying(int index);
    void runFinished(const UploadEngine::Summary& summary);
    void pausedChanged(bool paused);

  private:
    enum class WaitEnd { Elapsed, Cancelled, Gone };
    // How a run's step left it: it goes on, it is over (the summary says how), or the engine
    // went meanwhile and nothing more is touched.
    enum class Go { On, Over, Gone };
    // How a photo's job ended: the state it is left in and what it says. Waiting: nothing was
    // decided (a cancel, a stop); `gone`: the engine went meanwhile and nothing is told.
    struct JobEnd {
        PhotoState state = PhotoState::Waiting;
        std::optional<QString> message;
        bool gone = false;
    };
    // One photo's job (photo_job.cpp).
    struct Job;
    // What one try's answer leads to.
    struct AfterTry;

    // The run's steps (upload_engine.cpp), in order.
    std::shared_ptr<Run> beginRun(const QString& directory, const Target& target,
                                  const RunOptions& options);
    QCoro::Task<Go> listFolder(std::shared_ptr<Run> run, QString directory, RunOptions options);
    QCoro::Task<Go> openLedger(std::shared_ptr<Run> run, RunOptions options);
    void takeListed(Run& run, const QStringList& list);
    QCoro::Task<Go> settleLeftSending(std::shared_ptr<Run> run);
    QCoro::Task<Go> leaveOutStored(std::shared_ptr<Run> run, RunOptions options);
    QCoro::Task<Go> driveJobs(std::shared_ptr<Run> run, RunOptions options);
    // Hands photos to workers as the schedule lets it, each a job of its own.
    void launch(const std::shared_ptr<Run>& run);
    // One reading of the count settles every lost reply waiting for it.
    QCoro::Task<Go> readCountForWaiting(std::shared_ptr<Run> run);
    void finish(Run& run);

    // A photo's job (photo_job.cpp), as named steps.
    void runJob(std::shared_ptr<Run> run, int position, QCoro::Task<Preparation> preparing);
    QCoro::Task<void> jobThenSettle(std::shared_ptr<Run> run, int position,
                                    QCoro::Task<Preparation> preparing);
    QCoro::Task<JobEnd> job(Job& job, QCoro::Task<Preparation> preparing);
    QCoro::Task<std::optional<JobEnd>> awaitPrepared(Job& job, QCoro::Task<Preparation> preparing);
    QCoro::Task<std::optional<JobEnd>> awaitTurn(Job& job);
    QCoro::Task<std::optional<JobEnd>> awaitPlace(Job& job);
    QCoro::Task<AfterTry> sendOnce(Job& job);
    QCoro::Task<AfterTry> renewSignIn(Job& job, int signInsAtSend, QString message);
    QCoro::Task<AfterTry> settleLostReply(Job& job, UploadOutcome outcome, QDateTime sentAt);
    QCoro::Task<AfterTry> afterFailure(Job& job, UploadOutcome outcome);
    // The wait before the next try (a failure that counts against the photo may end it).
    AfterTry nextTry(Job& job, const UploadOutcome& outcome);
    QCoro::Task<std::optional<JobEnd>> holdBeforeRetry(Job& job, const AfterTry& next);
    void tellEnd(Run& run, int index, const JobEnd& end);

    // Whether the service answers at all (the event list), read once.
    QCoro::Task<bool> reachable();
    // Sorts photos that joined a run by what the ledger holds, then lets them into its schedule.
    QCoro::Task<void> sortJoined(std::shared_ptr<Run> run, QList<int> rows);
    // A row joins the run: its record starts afresh (its path and name stay).
    void takeIntoRun(int row);
    // Whether photo `index` goes out in this run, by what the ledger holds of it; one left
    // out is marked skipped here.
    bool sortByLedger(Run& run, int index, const Ledger::Match& known, bool uploadAgain);
    // Ends every wait under way at once (cancel, try now, the engine going).
    void endWaits();

    // Without a message the photo keeps the one it had.
    void setPhotoState(int index, PhotoState state, std::optional<QString> message = {});
    // Waits `delay` (or, while the system reports no network, until it is back), unless
    // cancelled or cut short by retryNow().
    QCoro::Task<WaitEnd> waitBeforeRetry(int index, std::chrono::milliseconds delay, QString cause,
                                         bool connection);
    // Waits `delay` unless cancelled (or cut short by retryNow()), announcing nothing.
    QCoro::Task<WaitEnd> quietWait(std::chrono::milliseconds delay);
    // Reads the event's uploaded-photo count, trying again while the connection fails, and
    // judges it (judgeCount) against the ledger's last reading plus the uploads confirmed
    // since, when `pending` requests (the first left at `sentAt`) may or may not have arrived.
    // A count our uploads do not explain is noted as someone else's. Stores the new reading.
    // Called only while none of our requests is on the wire, so that each reading is a clean
    // base.
    QCoro::Task<CountVerdict> readCount(Ledger& ledger, qint64 eventId, int pending,
                                        QDateTime sentAt, int index);

    IEventService& service_;
    WorkerPool pool_;
    PhotoList ownPhotos_;
    PhotoList* photos_ = &ownPhotos_;
    QList<int> runRows_;
    QString ledgerFolder_;
    RetryPolicy::Options retryOptions_;
    int inFlight_ = kDefaultInFlight;
    std::chrono::milliseconds ledgerWaitLimit_ = kLedgerWaitLimit;
    std::function<QCoro::Task<bool>()> renewSignIn_;
    std::chrono::milliseconds countInterval_{std::chrono::minutes(1)};
    std::chrono::milliseconds countProofWindow_{std::chrono::minutes(1)};
    std::function<void(const QString&)> afterRead_;
    // Since the count was last read.
    QElapsedTimer countClock_;
    bool running_ = false;
    bool cancelRequested_ = false;
    bool paused_ = false;
    // The timers of the waits under way, each owned by its waiting coroutine.
    QSet<QTimer*> waitTimers_;
    // The run under way, if any.
    std::weak_ptr<Run> run_;
    // Seen by the worker's jobs: a job that starts (or ends) after a cancel writes nothing
    // (or removes what it wrote).
    std::shared_ptr<std::atomic_bool> dropped_;
};

Q_DECLARE_METATYPE(UploadEngine::Summary)
