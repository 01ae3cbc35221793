#pragma once

#include "command_line.h"
#include "core/api/sign_in.h"
#include "core/upload/upload_engine.h"
#include "upload_report.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

class AuthService;
class EventService;
class FolderWatcher;
class HttpClient;
class StayAwake;
class QTimer;
class TalliedEventService;
class SidecarWatch;
class SubfolderWatch;
class WatchedUploads;
class WireTally;
struct Event;

// kestrova-upload's work once its arguments are checked: signs in, lists the events, runs the
// upload engine over the folder as the application's Upload screen does (the same data folder,
// so the same record of uploads and the same lock) and, with --watch, uploads what is copied in
// later until asked to stop. Returns the process's exit code:
//   0 every photo stored or skipped (or the events listed); 1 some photo failed, was refused or
//   is uncertain, or the run could not go on (the service out of reach, the event busy);
//   3 no stored sign-in or a wrong password; 4 no such active event; 130 stopped by a signal
//   with photos left.
class UploadTool : public QObject {
    Q_OBJECT
  public:
    enum ExitCode {
        kDone = 0,
        kPhotosFailed = 1,
        kWrongUsage = 2,
        kNoSignIn = 3,
        kNoSuchEvent = 4,
        kInterrupted = 130,
    };

    // `password` is the one read from standard input for --user (none otherwise); it is kept
    // in memory only, to sign in again should the sign-in expire during a long watch.
    UploadTool(UploadToolOptions options, std::optional<QString> password,
               QObject* parent = nullptr);
    ~UploadTool() override;

    QCoro::Task<int> run();
    // SIGINT or SIGTERM: no new upload starts, the watch ends, and the uploads on the wire
    // finish (for at most the stop grace). Nothing else on the wire is waited for: a stop
    // while only the sign-in, the event list or a reading of the event's count is under way
    // ends the process at once. A second signal ends it at once whatever is on the wire.
    void stop();
    // SIGUSR1 / SIGUSR2: no new upload starts until resumed (those on the wire finish).
    void setPaused(bool paused);

  signals:
    void watchOver();

  private:
    QCoro::Task<int> signIn();
    QCoro::Task<int> listEvents(QList<Event> events);
    QCoro::Task<int> upload(Event event);
    // Notes how a run of the engine ended (the first run's and every watched one's).
    void runEnded(const UploadEngine::Summary& summary);
    // The summary's ending, with the exit code.
    UploadReport::End endOfUpload() const;
    // Ends the process now, with the report's last line and no copy left behind. What is on
    // the wire is cut off: the ledger holds an upload as "sending" from before its request
    // left, and the next run settles it by the event's count, as after a crash.
    [[noreturn]] void endNow();
    // After a stop: ends at once when nothing but requests not worth waiting for is left.
    void endWhenOnlyOthersOnWire();
    int exitCode() const;
    void fail(const QString& message) const;

    UploadToolOptions options_;
    std::optional<QString> password_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<AuthService> auth_;
    std::unique_ptr<EventService> events_;
    // What is on the wire, counted: the event service every call goes through, and the sign-in.
    std::unique_ptr<WireTally> wire_;
    std::unique_ptr<TalliedEventService> tallied_;
    QTimer* stopGrace_ = nullptr;
    bool uploadPhase_ = false; // past the event list: the report's summary is due
    std::unique_ptr<UploadReport> report_;
    std::unique_ptr<UploadEngine> engine_;
    bool paused_ = false;
    std::unique_ptr<FolderWatcher> watcher_;
    std::unique_ptr<WatchedUploads> watched_;
    // Held from the upload's start to the tool's end.
    std::unique_ptr<StayAwake> stayAwake_;
    std::unique_ptr<SidecarWatch> sidecars_;
    // With --recursive: the photos of the folders below (the watcher follows the top one).
    std::unique_ptr<SubfolderWatch> subfolders_;
    // How the engine signs in again when the service says the sign-in expired: with --user's
    // credentials, or with the stored sign-in.
    std::function<QCoro::Task<bool>()> engineRenewal_;
    bool stopRequested_ = false;
    bool watching_ = false;
    bool runListed_ = false;
    // Photos a stop left unsent (listed and not reached, or arrived and still queued); a run
    // stopped before it listed the folder counts as leaving photos too.
    int left_ = 0;
    bool stoppedBeforeListing_ = false;
    std::optional<UploadEngine::Summary> stopped_; // the first run that could not go on
};
