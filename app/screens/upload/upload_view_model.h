#pragma once

#include "core/model/event/event.h"
#include "core/upload/folder_watcher.h"
#include "core/upload/progress_estimator.h"
#include "core/upload/upload_engine.h"
#include "core/upload/watched_uploads.h"
#include "main/screen_state.h"
#include "screens/upload/event_qr_code.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class IEventService;

// State and logic of one Upload screen: the chosen folder and its photos, and the run that
// uploads them for the screen's event. The run itself is the upload engine's; this object
// starts it, cancels it, and turns what it hears into the fields the screen shows.
//
// Every field the screen shows changes through setState(), which redraws and then emits
// stateChanged().
class UploadViewModel : public ScreenState {
    Q_OBJECT
  public:
    // The preference that sets how many uploads go at once.
    static inline const QString kInFlightPreferenceKey = QStringLiteral("uploadsInFlight");
    // A photo the service answered with "BasariDurumu" false.
    struct RefusedPhoto {
        QString name;
        QString message;
        bool operator==(const RefusedPhoto&) const = default;
    };

    explicit UploadViewModel(Event event, QWidget* parent = nullptr);
    // The same, uploading through `events` (which must outlive the screen) instead of the
    // application's own service.
    UploadViewModel(Event event, IEventService& events, QWidget* parent = nullptr);
    ~UploadViewModel() override;

    const Event& event() const { return event_; }
    // The screen's run engine (tests shorten its waits).
    UploadEngine& engine() { return *engine_; }

    // Number of photos listed when the folder was chosen; divisor of the progress.
    int fileCount = 0;
    // Thumbnails fill their cells (true) or are shown whole (false).
    bool fillThumbnails = true;
    // A folder has been chosen and not cleared.
    bool isFolderSelected = false;
    // PNG of the event's QR code, once rendered.
    std::optional<QByteArray> qrImage;
    // The photo list shown as thumbnails (paths only).
    QStringList files;
    // Fraction of the run's bytes on their way, shown by the progress bar: it moves while a
    // photo is sent, not only when it is stored.
    double uploadProgress = 0.0;
    // Upload speed (bytes per second, a moving average) and time left, once they are steady.
    std::optional<double> speedBytesPerSecond;
    std::optional<qint64> secondsLeft;
    // Photos of the run done (stored, skipped, refused, failed...) and in all: the window's
    // title shows them while the run goes on.
    int runDone = 0;
    int runTotal = 0;
    // The chosen folder, "/" separated, as the chooser gave it.
    std::optional<QString> selectedDirectory;
    // A run is in progress.
    bool isUploading = false;
    // The user asked to stop the run; no upload starts after it.
    bool isCancelRequested = false;
    // Name of the photo most recently handed to the upload.
    QString uploadingFileName;
    // Photos left, shown beside the cancel button.
    int remainingCount = 0;

    // Why the last run stopped early: the photo it stopped at (empty when it stopped before
    // reaching one) and the cause. Cleared by dismissMessage() and by a new run.
    struct RunFailure {
        QString photo;
        QString cause;
    };
    std::optional<RunFailure> runFailure;
    // The photos of the last run that the service refused, with its message.
    QList<RefusedPhoto> refusedPhotos;
    // The photos of the last run that could not be prepared or sent, with the cause; "Retry
    // failed (n)" sends them again.
    QList<RefusedPhoto> failedPhotos;
    // The photos whose reply was lost while someone else uploaded to the event too: they may
    // or may not have arrived; the user may send them again.
    QList<RefusedPhoto> uncertainPhotos;
    // Photos of the last run that were left out: the event held them already, or they are the
    // same photo as another under a second name (`skippedAsTwinCount` of them).
    int skippedCount = 0;
    int skippedAsTwinCount = 0;
    // What each listed photo (files[i]) went through in the runs since the folder was chosen;
    // as long as files once a run started, empty before. Changed one at a time through
    // photoMarkChanged() rather than a full redraw: a run changes thousands of them.
    struct PhotoMark {
        PhotoState state = PhotoState::Waiting;
        QString cause; // refused, failed, uncertain: why; stored, skipped: what to know of it
        qint64 sent = 0;
        qint64 total = 0;
    };
    QList<PhotoMark> photoMarks;
    // The last run's account, shown in the message bar once it has ended.
    struct RunSummary {
        int stored = 0;
        int skipped = 0;
        int refused = 0;
        int failed = 0;
        int uncertain = 0;
        int notPhotos = 0;
        int sentAgain = 0; // sent again after a lost reply: maybe twice on the event
        qint64 elapsedMs = 0;
        qint64 bytes = 0; // request bytes of the stored photos
        bool cancelled = false;
        bool stopped = false;
    };
    std::optional<RunSummary> lastRun;
    // A temporary failure: the run waits before trying again. Cleared when the try leaves.
    struct RetryWait {
        bool connectionLost = true; // false: the service asked to try later
        bool noNetwork = false;     // the system reports no network: waiting for it
        QDateTime nextTry;          // UTC; invalid while waiting for the network
        QString cause;
    };
    std::optional<RetryWait> retryWait;
    // The record of uploaded photos was damaged and set aside (where it went).
    std::optional<QString> ledgerSetAside;
    // The run waits for the record of uploads, which another upload or program holds.
    bool waitingForLedger = false;
    // The run stopped before sending: the record of uploads to this event had been damaged,
    // so photos already on the event may be sent again. The screen asks; "Send anyway" runs
    // again with the user's consent.
    bool damagedLedgerQuestion = false;
    // "Keep watching this folder": after a run, photos that appear in the folder are uploaded
    // as they arrive.
    bool keepWatching = false;
    // The folder is being watched now (after a run, with keepWatching on).
    bool isWatching = false;
    // Photos that arrived in the watched folder since the watch began.
    int watchedArrived = 0;
    // Why the QR code could not be saved (its text cannot be encoded).
    std::optional<QString> qrFailure;

    // Lets the user choose the photo folder and lists its photos.
    QCoro::Task<void> pickFolderOnTap();
    // Chooses this folder (dropped on the screen, or picked) and lists its photos; nothing
    // while a run goes on.
    QCoro::Task<void> chooseFolder(QString folder);
    // Starts a run over selectedDirectory and returns at once.
    void uploadButtonOnPress();
    // Runs compressAllImagesInDirectory on the folder and completes when it ends.
    QCoro::Task<void> compressImages(QString directory);
    // The run itself. It always leaves the uploading state when it ends, however it ends; an
    // error that stops it is shown as runFailure and then passed on to the caller.
    QCoro::Task<void> compressAllImagesInDirectory(QString directory);
    // Empties the photo list.
    void clearSelection();
    // The cancel button.
    void cancelUploadOnPress();
    // The aspect button.
    void toggleFillThumbnails();
    // Closes the messages about the last run and the QR code.
    void dismissMessage();
    // "Retry now": ends the wait before the next try.
    void retryNowOnPress();
    // "Retry failed (n)": a run over the failed photos of the last run only.
    void retryFailedOnPress();
    // Sends the uncertain photos of the last run again (they may arrive twice).
    void sendUncertainAgainOnPress();
    // "Upload again": a run that also sends the photos the event already holds.
    void uploadAgainOnPress();
    // "Send anyway": the run that asked about the damaged record, now with consent.
    void sendAnywayAfterDamageOnPress();
    // The "Keep watching this folder" switch. Turned on after a run over the folder has
    // completed, the watch begins at once; turned off, it ends (a photo on the wire finishes).
    void setKeepWatching(bool on);
    // The watch's timing (tests shorten it).
    void setWatchOptions(FolderWatcher::Options options);

    // Starts rendering the event's QR code; sets qrImage when done. Nothing waits for it.
    QCoro::Task<void> _generateQrCode();
    // The QR button: asks for a folder and writes the PNG there.
    QCoro::Task<void> generateAndSaveQrCode();

    // The three ways off the screen or out of the application.
    void launchEventUrl();
    void changeEventOnTap();
    void logoutButtonOnPress();

    // The address of the event's page on the web front end.
    QString eventUrl() const;

    // The state's name and, when it has one, its cause, in the current language.
    QString describeMark(int index) const;

  signals:
    // After every state change and its redraw.
    void stateChanged();
    // photoMarks[index] changed (or the list grew to hold it).
    void photoMarkChanged(int index);
    // The photo on the wire changed: the grid may follow it.
    void photoUploading(int index);
    // A run has ended (completed, cancelled or stopped by an error).
    void runFinished();

  protected:
    void redraw() override;
    void firstShown() override;

  private:
    // Leaves the uploading state (one redraw) unless already left.
    void endRun();
    // Connects what the engine tells during a run to the fields (the counters start anew).
    QList<QMetaObject::Connection> wireRun();
    // Watches the chosen folder, the photos listed now counted as known.
    void startWatching();
    void stopWatching(WatchedUploads::RunningRun running);
    // A run of arrived photos starts (the watch's, not the user's).
    void watchedRunStarting(const QStringList& paths);
    // Starts a run with these options (the messages of the last run go).
    void startRun(UploadEngine::RunOptions options);

    // A photo's mark changes, for the photo of the engine's list at `runIndex`.
    void markPhoto(int runIndex, PhotoState state, const QString& cause = {});
    // Feeds the bytes of the run to the bar, the speed and the time left (at most ten
    // redraws a second).
    void noteBytes(int runIndex, qint64 sent, qint64 total);

    UploadEngine::RunOptions nextRun_;
    // The run that stopped to ask about a damaged record, to be run again on "Send anyway".
    UploadEngine::RunOptions askedRun_;
    // The run's photos as the engine lists them -> their place in files.
    QList<int> runToGrid_;
    // The bar's fraction by bytes, the speed and the time left.
    ProgressEstimator estimator_;
    QElapsedTimer runClock_;
    QElapsedTimer redrawClock_;
    // Paths of the failed and uncertain photos of the last run, for the retry choices.
    QStringList failedPaths_;
    QStringList uncertainPaths_;

    Event event_;
    EventQrCode qrCode_;
    int uploadedInRun_ = 0;
    RunSummary tally_;
    QList<QMetaObject::Connection> watchedWires_;
    // Near the end, so it goes early: its worker is joined before the rest of the screen's
    // state.
    std::unique_ptr<UploadEngine> engine_;
    // After the engine, so they go before it: a watched run under way then sees them gone.
    std::unique_ptr<FolderWatcher> watcher_;
    std::unique_ptr<WatchedUploads> watched_;
};
