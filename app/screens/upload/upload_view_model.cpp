#include "screens/upload/upload_view_model.h"

#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/model/auth/login_request.h"
#include "core/model/auth/login_response.h"
#include "core/photo/directory_helper.h"
#include "core/storage/cache_manager.h"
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
    CacheManager& cache = CacheManager::shared();
    if (!(co_await cache.getRememberMe()).value_or(false))
        co_return false;
    const std::optional<QString> username = co_await cache.getUsername();
    const std::optional<QString> password = co_await cache.getPassword();
    if (!username || !password)
        co_return false;
    const LoginResponse reply =
        co_await AuthService::shared().loginUser(LoginRequest{*username, *password});
    co_return reply.token && !reply.token->isEmpty() && reply.basariDurumu.value_or(false);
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
    const QString folder = *chosen;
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
    if (isUploading || !selectedDirectory) {
        // One run at a time; the button is not shown in either case.
        return;
    }
    nextRun_ = std::move(options);
    setState([this] {
        isUploading = true;
        // The messages belong to the previous run.
        runFailure.reset();
        refusedPhotos.clear();
        failedPhotos.clear();
        uncertainPhotos.clear();
        skippedCount = 0;
        retryWait.reset();
        ledgerSetAside.reset();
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
    int uploadedInRun = 0;

    QList<QMetaObject::Connection> wires;
    wires << connect(engine, &UploadEngine::uploadStarted, this, [this, engine](int index) {
        const QString name = engine->photos()[index].name;
        setState([&] { uploadingFileName = name; });
    });
    wires << connect(
        engine, &UploadEngine::photoStored, this, [this, engine, &uploadedInRun](int index) {
            const bool last = index == engine->photos().size() - 1;
            setState([&] {
                // The bar shows the count before this photo, so the first leaves it at 0.
                uploadProgress =
                    fileCount > 0 ? std::min(1.0, double(uploadedInRun) / double(fileCount)) : 0.0;
                ++uploadedInRun;
                remainingCount = std::max(0, fileCount - uploadedInRun);
                if (uploadedInRun == fileCount && last) {
                    uploadProgress = 0.0;
                    isUploading = false;
                    isCancelRequested = false;
                }
            });
        });
    wires << connect(engine, &UploadEngine::photoRefused, this, [this, engine](int index) {
        const PhotoItem& item = engine->photos()[index];
        const RefusedPhoto refused{item.name, item.message};
        setState([&] { refusedPhotos.append(refused); });
    });
    wires << connect(engine, &UploadEngine::photoSkipped, this, [this, &uploadedInRun] {
        setState([&] {
            ++skippedCount;
            ++uploadedInRun;
            remainingCount = std::max(0, fileCount - uploadedInRun);
        });
    });
    wires << connect(engine, &UploadEngine::photoChanged, this, [this, engine](int index) {
        const PhotoItem& item = engine->photos()[index];
        const RefusedPhoto photo{item.name, item.message};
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
                         const RetryWait wait{connection, false, nextTry, cause};
                         setState([&] { retryWait = wait; });
                     });
    wires << connect(engine, &UploadEngine::waitingForNetwork, this, [this] {
        setState([&] { retryWait = RetryWait{true, true, QDateTime(), QString()}; });
    });
    wires << connect(engine, &UploadEngine::retrying, this,
                     [this] { setState([&] { retryWait.reset(); }); });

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
    if (!summary.ledgerSetAside.isEmpty() || retryWait) {
        const QString aside = summary.ledgerSetAside;
        setState([&] {
            retryWait.reset();
            if (!aside.isEmpty())
                ledgerSetAside = aside;
        });
    }

    switch (summary.end) {
    case UploadEngine::Summary::End::Stopped: {
        // The counters stay as after the last counted photo.
        const RunFailure shown{summary.stoppedAt, summary.signInExpired
                                                      ? AppMessages::signInExpired()
                                                  : summary.eventGone ? AppMessages::eventGone()
                                                                      : summary.cause};
        setState([&] {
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
        break;
    }
    emit runFinished();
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
    setState([this] {
        files.clear();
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
        ledgerSetAside.reset();
        qrFailure.reset();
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
    if (ScreenFrame* f = frame()) {
        f->replace(std::make_unique<SelectEvent>());
    }
}

void UploadViewModel::logoutButtonOnPress() {
    if (ScreenFrame* f = frame()) {
        f->replace(std::make_unique<Login>());
    }
}
