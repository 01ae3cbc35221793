#include "screens/upload/upload_view_model.h"

#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/api/sign_in.h"
#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/storage/credential_store.h"
#include "core/storage/preferences_store.h"
#include "main/platform_channels.h"
#include "main/screen_frame.h"
#include "screens/login/login.h"
#include "screens/select_event/select_event.h"
#include "screens/upload/folder_chooser.h"
#include "translations/app_messages.h"
#include "translations/text_lookup.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <algorithm>
#include <memory>
#include <utility>

namespace {

// A sign-in that expired during a run is renewed once, without asking, when the user chose to
// be remembered (the password is in the secure storage); the new token is stored by the call.
QCoro::Task<bool> renewSignInQuietly() {
    return SignIn::renewFromStored(AuthService::shared(), CredentialStore::shared());
}

// A photo's name as people read it (a name that is not valid UTF-8 gets its best decoding).
QString shownName(const QString& path) {
    return DirectoryHelper::displayName(QFileInfo(path).fileName());
}

} // namespace

UploadViewModel::UploadViewModel(Event event, QWidget* parent)
    : UploadViewModel(std::move(event), EventService::shared(), parent) {}

UploadViewModel::UploadViewModel(Event event, IEventService& events, QWidget* parent)
    : ScreenState(parent), event_(std::move(event)),
      engine_(std::make_unique<UploadEngine>(events)) {
    // What each event holds is kept per user, beside the preferences.
    engine_->setLedgerFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    engine_->setSignInRenewal(renewSignInQuietly);
    // How many uploads go at once: a preference, 1 to 6 (the engine's default unless set).
    if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen()) {
        if (const auto inFlight = preferences.getString(kInFlightPreferenceKey))
            engine_->setInFlight(inFlight->toInt());
    }
    watcher_ = std::make_unique<FolderWatcher>();
    watched_ = std::make_unique<WatchedUploads>(*engine_, *watcher_);
    connect(watched_.get(), &WatchedUploads::runStarting, this,
            [this](const QStringList& paths) { watchedRunStarting(paths); });
    connect(watcher_.get(), &FolderWatcher::photosArrived, this, [this](const QStringList& paths) {
        setState([&] { watchedArrived += int(paths.size()); });
    });
}

UploadViewModel::~UploadViewModel() = default;

void UploadViewModel::redraw() {
    emit stateChanged();
}

void UploadViewModel::firstShown() {
    runUnawaited(_generateQrCode());
}

QCoro::Task<void> UploadViewModel::pickFolderOnTap() {
    QPointer<UploadViewModel> self(this);
    const std::shared_ptr<FolderChooser> chooser = FolderChooser::current();
    const QString prompt = lookUpText(QStringLiteral("uploadView.selectFile"));
    const std::optional<QString> chosen = co_await chooser->chooseFolder(prompt);
    if (!self || !chosen) {
        co_return;
    }
    co_await chooseFolder(*chosen);
}

QCoro::Task<void> UploadViewModel::chooseFolder(QString folder) {
    QPointer<UploadViewModel> self(this);
    if (isUploading)
        co_return;
    stopWatching(WatchedUploads::RunningRun::Cancel);
    setState([&] { selectedDirectory = folder; });

    const auto listFolder = [folder] {
        return DirectoryHelper::readPublicFilesInDirectory(folder);
    };
    const QStringList counted = co_await WorkerPool::background().run(listFolder);
    if (!self) {
        co_return;
    }
    setState([&] {
        fileCount = int(counted.size());
        remainingCount = int(counted.size());
    });

    const QStringList listed = co_await WorkerPool::background().run(listFolder);
    if (!self) {
        co_return;
    }
    setState([&] {
        files = listed;
        photoMarks.clear();
        isFolderSelected = true;
    });
}

void UploadViewModel::uploadButtonOnPress() {
    startRun({});
}

void UploadViewModel::uploadAgainOnPress() {
    UploadEngine::RunOptions options;
    options.uploadAgain = true;
    startRun(options);
}

void UploadViewModel::sendAnywayAfterDamageOnPress() {
    if (!damagedLedgerQuestion)
        return;
    UploadEngine::RunOptions options = askedRun_;
    options.sendAgainAfterDamage = true;
    startRun(options);
}

void UploadViewModel::retryFailedOnPress() {
    if (failedPaths_.isEmpty())
        return;
    UploadEngine::RunOptions options;
    options.only = failedPaths_;
    startRun(options);
}

void UploadViewModel::sendUncertainAgainOnPress() {
    if (uncertainPaths_.isEmpty())
        return;
    UploadEngine::RunOptions options;
    options.only = uncertainPaths_;
    options.uploadAgain = true;
    startRun(options);
}

void UploadViewModel::retryNowOnPress() {
    engine_->retryNow();
}

void UploadViewModel::startRun(UploadEngine::RunOptions options) {
    if (isUploading || !selectedDirectory || engine_->isRunning()) {
        // One run at a time (a watched folder's own included); the button is not shown in
        // either case.
        return;
    }
    // A run by hand ends the watch; it begins again after the run when the switch is on.
    stopWatching(WatchedUploads::RunningRun::Finish);
    nextRun_ = std::move(options);
    setState([this] {
        isUploading = true;
        // The messages belong to the previous run.
        runFailure.reset();
        refusedPhotos.clear();
        failedPhotos.clear();
        uncertainPhotos.clear();
        skippedCount = 0;
        skippedAsTwinCount = 0;
        retryWait.reset();
        ledgerSetAside.reset();
        waitingForLedger = false;
        damagedLedgerQuestion = false;
        lastRun.reset();
        uploadProgress = 0.0;
        speedBytesPerSecond.reset();
        secondsLeft.reset();
        runDone = 0;
        runTotal = 0;
    });
    failedPaths_.clear();
    uncertainPaths_.clear();
    runUnawaited(compressImages(*selectedDirectory));
}

QCoro::Task<void> UploadViewModel::compressImages(QString directory) {
    co_await compressAllImagesInDirectory(std::move(directory));
}

QCoro::Task<void> UploadViewModel::compressAllImagesInDirectory(QString directory) {
    QPointer<UploadViewModel> self(this);
    // Taken now: the screen (and its event) may be discarded while the run still goes on.
    const UploadEngine::Target target{event_.etkinlikId, event_.etkinlikDizini,
                                      event_.etkinlikSahibiId};
    UploadEngine* engine = engine_.get();
    const QList<QMetaObject::Connection> wires = wireRun();

    const UploadEngine::RunOptions options = std::exchange(nextRun_, {});
    const UploadEngine::Summary summary =
        co_await engine->run(std::move(directory), target, options);
    if (!self) {
        if (summary.error) {
            std::rethrow_exception(summary.error);
        }
        co_return;
    }
    for (const QMetaObject::Connection& wire : wires) {
        disconnect(wire);
    }
    RunSummary tally = tally_;
    tally.skipped = summary.skipped;
    tally.refused = summary.refused;
    tally.failed = summary.failed;
    tally.uncertain = summary.uncertain;
    tally.notPhotos = summary.notPhotos;
    tally.sentAgain = summary.sentAgain;
    tally.elapsedMs = runClock_.elapsed();
    tally.cancelled = summary.end == UploadEngine::Summary::End::Cancelled;
    tally.stopped = summary.end == UploadEngine::Summary::End::Stopped;
    {
        const QString aside = summary.ledgerSetAside;
        setState([&] {
            retryWait.reset();
            waitingForLedger = false;
            if (!aside.isEmpty())
                ledgerSetAside = aside;
            // A run that stopped to ask did nothing to account for.
            if (!summary.needsConfirmation)
                lastRun = tally;
            speedBytesPerSecond.reset();
            secondsLeft.reset();
        });
    }

    if (summary.needsConfirmation) {
        askedRun_ = options;
        setState([&] {
            uploadProgress = 0.0;
            isUploading = false;
            isCancelRequested = false;
            damagedLedgerQuestion = true;
        });
        emit runFinished();
        co_return;
    }
    switch (summary.end) {
    case UploadEngine::Summary::End::Stopped: {
        // The counters stay as after the last counted photo.
        const RunFailure shown{summary.stoppedAt.isEmpty()
                                   ? QString()
                                   : DirectoryHelper::displayName(summary.stoppedAt),
                               summary.signInExpired ? AppMessages::signInExpired()
                               : summary.eventGone   ? AppMessages::eventGone()
                                                     : AppMessages::cause(summary.cause)};
        setState([&] {
            uploadProgress = 0.0;
            isUploading = false;
            isCancelRequested = false;
            runFailure = shown;
        });
        emit runFinished();
        if (summary.error) {
            std::rethrow_exception(summary.error);
        }
        co_return;
    }
    case UploadEngine::Summary::End::Cancelled:
        setState([this] {
            uploadProgress = 0.0;
            isCancelRequested = false;
            isUploading = false;
        });
        break;
    case UploadEngine::Summary::End::Completed:
        endRun();
        // From now on, photos copied into the folder go up as they arrive, when asked.
        if (keepWatching && selectedDirectory)
            startWatching();
        break;
    }
    emit runFinished();
}

QList<QMetaObject::Connection> UploadViewModel::wireRun() {
    UploadEngine* engine = engine_.get();
    uploadedInRun_ = 0;
    tally_ = {};
    runClock_.start();
    redrawClock_.invalidate();

    QList<QMetaObject::Connection> wires;
    wires << connect(engine, &UploadEngine::runStarted, this, [this, engine](int count) {
        // Each photo of the run finds its cell; one listed since the folder was chosen joins
        // the grid at its end.
        QStringList grown = files;
        QHash<QString, int> cellOf;
        for (int i = 0; i < grown.size(); ++i)
            cellOf.insert(grown[i], i);
        runToGrid_.clear();
        for (const PhotoItem& item : engine->photos()) {
            auto it = cellOf.find(item.path);
            if (it == cellOf.end()) {
                it = cellOf.insert(item.path, int(grown.size()));
                grown << item.path;
            }
            runToGrid_ << it.value();
        }
        estimator_.start(count);
        setState([&] {
            waitingForLedger = false;
            files = grown;
            photoMarks.resize(files.size());
            runTotal = count;
            runDone = 0;
        });
        // Every photo of the run starts waiting (a photo of an earlier run loses its mark).
        for (int cell : std::as_const(runToGrid_)) {
            photoMarks[cell] = PhotoMark{};
            emit photoMarkChanged(cell);
        }
    });
    wires << connect(engine, &UploadEngine::uploadStarted, this, [this, engine](int index) {
        const QString name = shownName(engine->photos()[index].path);
        estimator_.photoStarted(index);
        setState([&] { uploadingFileName = name; });
        if (index < runToGrid_.size())
            emit photoUploading(runToGrid_[index]);
    });
    wires << connect(
        engine, &UploadEngine::uploadProgress, this,
        [this](int index, qint64 sent, qint64 total) { noteBytes(index, sent, total); });
    wires << connect(engine, &UploadEngine::photoStored, this, [this, engine](int index) {
        ++uploadedInRun_;
        ++tally_.stored;
        tally_.bytes += engine->photos()[index].bytesTotal;
        setState([&] { remainingCount = std::max(0, fileCount - uploadedInRun_); });
    });
    wires << connect(engine, &UploadEngine::photoRefused, this, [this, engine](int index) {
        const PhotoItem& item = engine->photos()[index];
        const RefusedPhoto refused{shownName(item.path), item.message};
        setState([&] { refusedPhotos.append(refused); });
    });
    wires << connect(engine, &UploadEngine::photoSkipped, this, [this, engine](int index) {
        // A skipped photo has a cause only when it is the same photo as another one.
        const bool twin = !engine->photos()[index].message.isEmpty();
        setState([&] {
            ++skippedCount;
            skippedAsTwinCount += twin ? 1 : 0;
            ++uploadedInRun_;
            remainingCount = std::max(0, fileCount - uploadedInRun_);
        });
    });
    wires << connect(engine, &UploadEngine::photoChanged, this, [this, engine](int index) {
        const PhotoItem& item = engine->photos()[index];
        // Counted once, when it first reaches a final state in this run.
        const bool wasFinal = index < runToGrid_.size() && runToGrid_[index] < photoMarks.size() &&
                              isFinal(photoMarks[runToGrid_[index]].state);
        markPhoto(index, item.state, item.message);
        if (isFinal(item.state) && !wasFinal) {
            estimator_.photoDone(index);
            setState([&] { ++runDone; });
            noteBytes(-1, 0, 0);
        }
        const RefusedPhoto photo{shownName(item.path), item.message};
        if (item.state == PhotoState::Failed) {
            failedPaths_ << item.path;
            setState([&] { failedPhotos.append(photo); });
        } else if (item.state == PhotoState::Uncertain) {
            uncertainPaths_ << item.path;
            setState([&] { uncertainPhotos.append(photo); });
        }
    });
    wires << connect(engine, &UploadEngine::waitingToRetry, this,
                     [this](int, const QDateTime& nextTry, const QString& cause, bool connection) {
                         estimator_.pause();
                         const RetryWait wait{connection, false, nextTry, cause};
                         setState([&] { retryWait = wait; });
                     });
    wires << connect(engine, &UploadEngine::waitingForNetwork, this, [this] {
        estimator_.pause();
        setState([&] { retryWait = RetryWait{true, true, QDateTime(), QString()}; });
    });
    wires << connect(engine, &UploadEngine::retrying, this,
                     [this] { setState([&] { retryWait.reset(); }); });
    wires << connect(engine, &UploadEngine::waitingForLedger, this,
                     [this] { setState([&] { waitingForLedger = true; }); });
    return wires;
}

void UploadViewModel::setKeepWatching(bool on) {
    if (on == keepWatching)
        return;
    setState([&] { keepWatching = on; });
    if (!on) {
        stopWatching(WatchedUploads::RunningRun::Finish);
    } else if (!isUploading && selectedDirectory && lastRun && !lastRun->cancelled &&
               !lastRun->stopped) {
        startWatching();
    }
}

void UploadViewModel::setWatchOptions(FolderWatcher::Options options) {
    watcher_->setOptions(options);
}

void UploadViewModel::startWatching() {
    if (!selectedDirectory)
        return;
    const UploadEngine::Target target{event_.etkinlikId, event_.etkinlikDizini,
                                      event_.etkinlikSahibiId};
    // A photo the runs could not prepare or send (a copy still being written, say) is not
    // known, so the watch takes it once it is complete; the others go again only if they
    // change.
    QStringList known;
    for (int i = 0; i < files.size() && i < photoMarks.size(); ++i) {
        switch (photoMarks[i].state) {
        case PhotoState::Stored:
        case PhotoState::Skipped:
        case PhotoState::Refused:
        case PhotoState::Uncertain:
            known << files[i];
            break;
        default:
            break;
        }
    }
    watched_->start(*selectedDirectory, target, known);
    setState([&] {
        isWatching = true;
        watchedArrived = 0;
    });
}

void UploadViewModel::stopWatching(WatchedUploads::RunningRun running) {
    if (!isWatching)
        return;
    watched_->stop(running);
    setState([&] { isWatching = false; });
}

void UploadViewModel::watchedRunStarting(const QStringList&) {
    // The screen follows the watch's runs like its own, in the grid, without the progress
    // panel: they come and go while the photographer shoots.
    for (const QMetaObject::Connection& wire : std::as_const(watchedWires_))
        disconnect(wire);
    watchedWires_ = wireRun();
    watchedWires_ << connect(
        engine_.get(), &UploadEngine::runFinished, this, [this](const UploadEngine::Summary&) {
            for (const QMetaObject::Connection& wire : std::as_const(watchedWires_))
                disconnect(wire);
            watchedWires_.clear();
            setState([&] {
                retryWait.reset();
                waitingForLedger = false;
            });
        });
}

void UploadViewModel::markPhoto(int runIndex, PhotoState state, const QString& cause) {
    if (runIndex < 0 || runIndex >= runToGrid_.size())
        return;
    const int cell = runToGrid_[runIndex];
    if (cell >= photoMarks.size())
        return;
    PhotoMark& mark = photoMarks[cell];
    // A stored or skipped photo has something to say only now and then: sent again after a
    // lost reply (it may be on the event twice), the same photo as another one.
    const bool withCause = state == PhotoState::Refused || state == PhotoState::Failed ||
                           state == PhotoState::Uncertain || state == PhotoState::Stored ||
                           state == PhotoState::Skipped;
    const QString newCause = withCause ? cause : QString();
    if (mark.state == state && mark.cause == newCause && state != PhotoState::Uploading)
        return;
    mark.state = state;
    mark.cause = newCause;
    if (state != PhotoState::Uploading) {
        mark.sent = 0;
        mark.total = 0;
    }
    emit photoMarkChanged(cell);
}

void UploadViewModel::noteBytes(int runIndex, qint64 sent, qint64 total) {
    int cell = -1;
    if (runIndex >= 0) {
        estimator_.photoProgress(runIndex, sent, total);
        if (runIndex < runToGrid_.size() && runToGrid_[runIndex] < photoMarks.size()) {
            cell = runToGrid_[runIndex];
            PhotoMark& mark = photoMarks[cell];
            mark.state = PhotoState::Uploading;
            mark.sent = sent;
            mark.total = total;
        }
    }
    // The network reports every few kilobytes: the cell and the panel are redrawn at most ten
    // times a second (and when a photo is done), which is all the eye follows.
    const bool photoDone = runIndex < 0;
    if (!photoDone && redrawClock_.isValid() && redrawClock_.elapsed() < 100)
        return;
    redrawClock_.start();
    if (cell >= 0)
        emit photoMarkChanged(cell);
    const double fraction = estimator_.fraction();
    const std::optional<double> speed = estimator_.bytesPerSecond();
    std::optional<qint64> left;
    if (const auto time = estimator_.timeLeft())
        left = (time->count() + 999) / 1000;
    setState([&] {
        // The total is an estimate until every photo's size is known: a photo larger than
        // the average so far would pull the bar back a hair, which reads as a fault.
        uploadProgress = std::max(uploadProgress, fraction);
        speedBytesPerSecond = speed;
        secondsLeft = left;
    });
}

QString UploadViewModel::describeMark(int index) const {
    if (index < 0 || index >= files.size())
        return {};
    QString text = shownName(files[index]);
    if (index < photoMarks.size() && !photoMarks.isEmpty()) {
        const PhotoMark& mark = photoMarks[index];
        text += QLatin1Char('\n') + AppMessages::photoState(mark.state);
        if (mark.state == PhotoState::Uploading && mark.total > 0)
            text += QStringLiteral(" (%1 %)").arg(mark.sent * 100 / mark.total);
        if (!mark.cause.isEmpty())
            text += QStringLiteral(": ") + AppMessages::cause(mark.cause);
    }
    return text;
}

void UploadViewModel::endRun() {
    if (!isUploading && !isCancelRequested) {
        return;
    }
    setState([this] {
        uploadProgress = 0.0;
        isUploading = false;
        // A cancel pressed during the last photo must not stop the next run at its start.
        isCancelRequested = false;
    });
}

void UploadViewModel::clearSelection() {
    stopWatching(WatchedUploads::RunningRun::Cancel);
    setState([this] {
        files.clear();
        photoMarks.clear();
        isFolderSelected = false;
    });
}

void UploadViewModel::cancelUploadOnPress() {
    setState([this] { isCancelRequested = true; });
    engine_->cancel();
}

void UploadViewModel::toggleFillThumbnails() {
    setState([this] { fillThumbnails = !fillThumbnails; });
}

void UploadViewModel::dismissMessage() {
    setState([this] {
        runFailure.reset();
        refusedPhotos.clear();
        failedPhotos.clear();
        uncertainPhotos.clear();
        skippedCount = 0;
        skippedAsTwinCount = 0;
        ledgerSetAside.reset();
        damagedLedgerQuestion = false;
        qrFailure.reset();
        lastRun.reset();
    });
}

QCoro::Task<void> UploadViewModel::_generateQrCode() {
    QPointer<UploadViewModel> self(this);
    qrCode_ = EventQrCode::startRendering(event_.karekod);
    const EventQrCode code = qrCode_;
    std::optional<QByteArray> png;
    try {
        png = co_await code.png();
    } catch (const FormatError&) {
        // Not encodable: qrImage stays unset; the QR button tells the user when pressed.
        co_return;
    }
    if (!self) {
        co_return;
    }
    setState([&] { qrImage = std::move(png); });
}

QCoro::Task<void> UploadViewModel::generateAndSaveQrCode() {
    QPointer<UploadViewModel> self(this);
    if (!qrCode_.isStarted()) {
        // Pressed before the screen was first shown.
        qrCode_ = EventQrCode::startRendering(event_.karekod);
    }
    const EventQrCode code = qrCode_;
    const QString title = event_.etkinlikBaslik;
    const std::shared_ptr<FolderChooser> chooser = FolderChooser::current();
    const EventQrCode::SaveOutcome outcome = co_await code.save(chooser, title);
    if (!self) {
        co_return;
    }
    if (outcome.status == EventQrCode::SaveStatus::NotEncodable) {
        const QString why = outcome.failure;
        setState([&] { qrFailure = why; });
    }
}

QString UploadViewModel::eventUrl() const {
    return ApiConstants::shared().webUrl + QStringLiteral("#/etkinlik/etkinlikekleguncelle;id=") +
           QString::number(event_.etkinlikId);
}

void UploadViewModel::launchEventUrl() {
    runUnawaited(UrlOpener::openUrl(eventUrl()));
}

void UploadViewModel::changeEventOnTap() {
    stopWatching(WatchedUploads::RunningRun::Cancel);
    if (ScreenFrame* f = frame()) {
        f->replace(std::make_unique<SelectEvent>());
    }
}

void UploadViewModel::logoutButtonOnPress() {
    stopWatching(WatchedUploads::RunningRun::Cancel);
    if (ScreenFrame* f = frame()) {
        f->replace(std::make_unique<Login>());
    }
}
