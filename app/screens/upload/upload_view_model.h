#pragma once

#include "core/model/event/event.h"
#include "core/upload/folder_account.h"
#include "core/upload/folder_watcher.h"
#include "core/upload/upload_engine.h"
#include "core/upload/upload_session.h"
#include "core/upload/upload_sessions.h"
#include "main/screen_state.h"
#include "screens/upload/event_qr_code.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class IEventService;
class PhotoListModel;

// The application's upload sessions as the user's own: records of uploads in the user's data
// folder, and a sign-in that expires during a run renewed quietly when the user asked to be
// remembered.
std::unique_ptr<UploadSessions> makeUserUploadSessions(IEventService& events);

// State and logic of one Upload screen: the chosen folder and its photos, and the run that
// uploads them for the screen's event. The folder, its photos and the run are the event's
// upload session, which outlives the screen; this object holds a pointer to it, starts,
// cancels and observes its runs, and turns what it hears into the fields the screen shows.
// The photos themselves are read from the session (photoModel()), never copied here.
//
// Every field the screen shows changes through setState(), which redraws and then emits
// stateChanged().
class UploadViewModel : public ScreenState {
    Q_OBJECT
  public:
    // The preference that sets how many uploads go at once.
    static inline const QString kInFlightPreferenceKey = QStringLiteral("uploadsInFlight");
    // Which photos go ("all", "rating:3", "label:Red", "picked", "not-rejected"): the last
    // choice, for the next folder.
    static inline const QString kSelectionPreferenceKey = QStringLiteral("uploadSelection");
    // "Newest photos first" while watching: on unless the photographer turned it off.
    static inline const QString kNewestFirstPreferenceKey = QStringLiteral("newestPhotosFirst");
    // A photo named in the message about the last run, with what is said of it: refused by
    // the service (its words), failed (the cause), or not certain to have arrived.
    struct PhotoWithCause {
        QString name;
        QString message;
        bool operator==(const PhotoWithCause&) const = default;
    };

    // Uploads through the application's sessions; the event's session, when there is one,
    // is shown with its folder.
    UploadViewModel(Event event, UploadSessions& sessions, QWidget* parent = nullptr);
    // With sessions of the screen's own (gone with it), uploading through the application's
    // service, or through `events` (which must outlive the screen).
    explicit UploadViewModel(Event event, QWidget* parent = nullptr);
    UploadViewModel(Event event, IEventService& events, QWidget* parent = nullptr);
    ~UploadViewModel() override;

    const Event& event() const { return event_; }
    UploadSessions& sessions() const { return *sessions_; }
    // The session of the chosen folder; null while none is chosen.
    UploadSession* session() const { return session_; }
    // Its photos, one row each; null while no folder is chosen.
    PhotoListModel* photoModel() const;
    // The paths of the chosen folder's photos, in the grid's order, and how many there are.
    QStringList files() const;
    int photoCount() const;

    // Number of photos listed when the folder was chosen; divisor of the progress.
    int fileCount = 0;
    // Thumbnails fill their cells (true) or are shown whole (false).
    bool fillThumbnails = true;
    // A folder has been chosen and not cleared.
    bool isFolderSelected = false;
    // PNG of the event's QR code, once rendered.
    std::optional<QByteArray> qrImage;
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
    QList<PhotoWithCause> refusedPhotos;
    // The photos of the last run that could not be prepared or sent, with the cause; "Retry
    // failed (n)" sends them again.
    QList<PhotoWithCause> failedPhotos;
    // The photos whose reply was lost while someone else uploaded to the event too: they may
    // or may not have arrived; the user may send them again.
    QList<PhotoWithCause> uncertainPhotos;
    // Photos of the last run that were left out: the event held them already, or they are the
    // same photo as another under a second name (`skippedAsTwinCount` of them).
    int skippedCount = 0;
    int skippedAsTwinCount = 0;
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
    using RetryWait = UploadSession::RetryWait;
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
    // The folder's session is paused: nothing new leaves until resumed.
    bool isPaused = false;
    // "Newest photos first": while watching, one upload always takes the newest arrival.
    bool newestFirst = true;
    // The folder is being watched now (after a run, with keepWatching on).
    bool isWatching = false;
    // Photos that arrived in the watched folder since the watch began.
    int watchedArrived = 0;
    // Which photos go, by the photographer's culling marks: the session's own once a folder is
    // chosen, the remembered choice before.
    SelectionFilter selection;
    // Photos the selection leaves out (shown dimmed, not sent).
    int notSelected = 0;
    // "Include subfolders": a camera card's photos lie in folders below the chosen one.
    bool includeSubfolders = false;
    // The chosen folder holds no photos, but folders below it do: the screen offers them.
    bool subfoldersOffered = false;
    // Colour labels the folder's photos carry, for the choice (beside the five common ones).
    QStringList labelsInFolder;
    // Why the QR code could not be saved (its text cannot be encoded).
    std::optional<QString> qrFailure;
    // Where the QR code was saved last, or why it could not be written there.
    std::optional<QString> qrSavedPath;
    std::optional<QString> qrSaveFailure;
    // The event's page that no browser opened (the address, for the user to open it).
    std::optional<QString> eventPageFailure;
    // The skipped photos are listed with their reasons (the account's "Skipped" pressed).
    bool showSkippedReasons = false;

    // What the chosen folder comes to now, across every run, retry, cancel and watch of its
    // session (and what the event held before); empty while no folder is chosen.
    FolderAccount folderAccount() const;

    // Lets the user choose the photo folder and lists its photos.
    QCoro::Task<void> pickFolderOnTap();
    // Chooses this folder (dropped on the screen, or picked) and lists its photos; nothing
    // while a run goes on.
    QCoro::Task<void> chooseFolder(QString folder);
    // Starts a run over selectedDirectory and returns at once.
    void uploadButtonOnPress();
    // A run of the chosen folder's session, with the options the button chose; completes when
    // it ends. The screen leaves the uploading state when it ends, however it ends; an error
    // that stops it is shown in the message and then passed on to the caller.
    QCoro::Task<void> uploadChosenFolder();
    // Empties the photo list.
    void clearSelection();
    // The cancel button: the run stops once the uploads on the wire finish; pressed again
    // ("Stop now") it does not wait for them.
    void cancelUploadOnPress();
    void stopNowOnPress();
    // "Stop now" can be offered: no other event's run shares the connections it cuts.
    bool canStopNow() const;
    // Pause: no new upload starts (those on the wire finish); Resume: the run goes on where
    // it stopped.
    void pauseUploadOnPress();
    void resumeUploadOnPress();
    // The aspect button.
    void toggleFillThumbnails();
    // Closes the messages about the last run and the QR code.
    void dismissMessage();
    // "Retry now": ends the wait before the next try.
    void retryNowOnPress();
    // "Retry (n)": a run over the photos that can succeed now: those never sent and those
    // whose failure was the service's or the network's. A damaged photo is left to the watch,
    // which sends it again once its file changes.
    void retryOnPress();
    // Sends the uncertain photos of the last run again (they may arrive twice).
    void sendUncertainAgainOnPress();
    // "Upload again": asks first, then uploadAgainConfirmed().
    void uploadAgainOnPress();
    QCoro::Task<void> askUploadAgain();
    // A run that also sends the photos the event already holds.
    void uploadAgainConfirmed();
    // The account's "Skipped (n)": shows or hides the skipped photos with their reasons.
    void toggleSkippedReasons();
    // "Send anyway": the run that asked about the damaged record, now with consent.
    void sendAnywayAfterDamageOnPress();
    // The "Keep watching this folder" switch. Turned on after a run over the folder has
    // completed, the watch begins at once; turned off, it ends (a photo on the wire finishes).
    void setKeepWatching(bool on);
    // The choice of which photos go; kept in the session and in the preferences.
    void setSelection(const SelectionFilter& filter);
    // Lists the chosen folder again with (or without) its subfolders.
    void setIncludeSubfolders(bool on);
    // The "Newest photos first" switch; kept as a preference for the next folders too.
    void setNewestFirst(bool on);
    // The watch's timing, for this screen's sessions (tests shorten it).
    void setWatchOptions(FolderWatcher::Options options);

    // Starts rendering the event's QR code; sets qrImage when done. Nothing waits for it.
    QCoro::Task<void> _generateQrCode();
    // The QR button: asks for a folder and writes the PNG there; qrSavedPath or qrSaveFailure
    // tells how it went.
    QCoro::Task<void> generateAndSaveQrCode();

    // The three ways off the screen or out of the application. Changing the event leaves the
    // event's session going (with the application's sessions); logging out while a session
    // uploads or watches asks first, and stops them all.
    void launchEventUrl();
    // Opens the event's page in the browser; where none opens it, eventPageFailure tells so.
    QCoro::Task<void> openEventPage();
    void changeEventOnTap();
    void logoutButtonOnPress();
    QCoro::Task<void> logOut();

    // The address of the event's page on the web front end.
    QString eventUrl() const;

    // Photo `index`'s name and, once a run took it, its state and cause, in the current
    // language.
    QString describeMark(int index) const;

  signals:
    // After every state change and its redraw.
    void stateChanged();
    // The photo on the wire changed: the grid may follow it.
    void photoUploading(int index);
    // Another session (or none) is shown: the grid shows its photos.
    void sessionChanged();
    // A run has ended (completed, cancelled or stopped by an error).
    void runFinished();

  protected:
    void redraw() override;
    void firstShown() override;

  private:
    UploadViewModel(Event event, std::unique_ptr<UploadSessions> own, QWidget* parent);
    // Leaves the uploading state (one redraw) unless already left.
    void endRun();
    // The photographer's last choices on this screen (which photos go, newest first).
    void restorePreferences();
    // Shows `session` (or none): its photos and, when `restore` (the screen shows the
    // event's session again), what its run or watch is doing now or did last.
    void attach(UploadSession* session, bool restore);
    // The message about the run names the photo when its fate calls for it.
    void noteInMessage(int row);
    // The fields that tell how a user's run ended.
    void showRunEnd(const UploadEngine::Summary& summary);
    // Starts a run with these options (the messages of the last run go).
    void startRun(UploadEngine::RunOptions options);
    // What the screen shows of a user's run that ended.
    void userRunEnded(const UploadEngine::Summary& summary);
    // A photo the run is done with: the remaining count and the lists of the message.
    void photoSettled(int row);
    // The run's fraction, speed, time left and done count.
    void progressed();
    void stopWatching(WatchedUploads::RunningRun running);
    // The application's sessions, handed on to the next screens; null when this screen has
    // its own.
    UploadSessions* appSessions() const { return ownSessions_ ? nullptr : sessions_; }

    UploadEngine::RunOptions nextRun_;
    // The run that stopped to ask about a damaged record, to be run again on "Send anyway".
    UploadEngine::RunOptions askedRun_;
    // Paths of the failed and uncertain photos of the last run, for the retry choices.
    QStringList failedPaths_;
    QStringList uncertainPaths_;

    Event event_;
    EventQrCode qrCode_;
    // Sessions of the screen's own, when it was not handed the application's.
    std::unique_ptr<UploadSessions> ownSessions_;
    UploadSessions* sessions_ = nullptr;
    QPointer<UploadSession> session_;
    QList<QMetaObject::Connection> sessionWires_;
    // Ends of user's runs told by the session.
    int runEnds_ = 0;
};
