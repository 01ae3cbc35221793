#pragma once

#include "core/async/worker_pool.h"
#include "core/upload/photo_item.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <exception>
#include <memory>

class IEventService;

// One upload run over a folder: lists it afresh, prepares its photos on a worker thread ahead
// of the network, and uploads them one at a time, in folder order, on the service's one
// client. While photo n is on the wire, the photos after it are prepared, with at most
// kPreparedAhead prepared photos waiting, so the next body is ready when the reply comes and
// memory stays bounded (a waiting photo holds its request body only).
//
// Everything but the preparation runs on the thread that owns the engine. The engine owns its
// worker; destroying it mid-run drops the photos prepared ahead (and their copies in "out")
// and joins the worker before the engine's objects go.
class UploadEngine : public QObject {
    Q_OBJECT
  public:
    static constexpr int kPreparedAhead = 2;

    // Where the photos go.
    struct Target {
        qint64 eventId = 0;
        QString eventFolder; // "ResimYolu"
    };

    struct Summary {
        enum class End {
            Completed, // the list was exhausted
            Cancelled, // the user's cancel was honoured before the next upload
            Stopped,   // a photo failed and ended the run
        };
        End end = End::Completed;
        int listed = 0;
        int stored = 0;
        int refused = 0;
        int notPhotos = 0;
        // Stopped: the photo it stopped at (empty when the folder could not be listed) and
        // the error, which the caller may pass on.
        QString stoppedAt;
        QString cause;
        std::exception_ptr error;
    };

    // `service` sends the uploads and must outlive every run.
    explicit UploadEngine(IEventService& service, QObject* parent = nullptr);
    ~UploadEngine() override;

    // The run itself; completes when it ends, however it ends. One run at a time: a second
    // call while one goes on ends at once as Stopped with nothing done.
    QCoro::Task<Summary> run(QString folder, Target target);
    // Asks the run to stop: no upload starts after this; the one on the wire finishes and is
    // counted; photos prepared ahead are dropped and their copies removed.
    void cancel();

    bool isRunning() const { return running_; }
    bool isCancelRequested() const { return cancelRequested_; }
    const QList<PhotoItem>& photos() const { return photos_; }

    // One photo's preparation as a worker hands it back (internal).
    struct Preparation;

  signals:
    // The run's list is known (photos() holds it, every photo waiting).
    void runStarted(int count);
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
    void runFinished(const UploadEngine::Summary& summary);

  private:
    void setPhotoState(int index, PhotoState state, const QString& message = {});

    IEventService& service_;
    WorkerPool pool_;
    QList<PhotoItem> photos_;
    bool running_ = false;
    bool cancelRequested_ = false;
    // Seen by the worker's jobs: a job that starts (or ends) after a cancel writes nothing
    // (or removes what it wrote).
    std::shared_ptr<std::atomic_bool> dropped_;
};

Q_DECLARE_METATYPE(UploadEngine::Summary)
