#include "screens/upload/upload_view_model.h"

#include "constants/api_constants.h"
#include "core/errors.h"
#include "core/model/photo/photo_request.h"
#include "main/platform_channels.h"
#include "main/screen_frame.h"
#include "main/unhandled_errors.h"
#include "screens/login/login.h"
#include "screens/select_event/select_event.h"
#include "screens/upload/folder_chooser.h"
#include "translations/text_lookup.h"
#include "util/helpers/directory/directory_helper.h"
#include "util/helpers/image/image_helper.h"
#include "util/services/event_service.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace {

// One thread for the run's photo work, apart from the global pool that thumbnails and the QR
// code use, so that the run's next step never queues behind them.
QThreadPool* runPool() {
    static auto* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return pool;
}

template <typename R> struct WorkerSlot {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
};

// Runs fn on the run's worker thread and waits for it without blocking the UI thread. The
// result travels through a slot the caller owns, not through the QFuture, so nothing of it
// stays behind in a future's result store; an exception is carried back and rethrown here.
template <typename F> QCoro::Task<std::invoke_result_t<F&>> onWorker(F fn) {
    using R = std::invoke_result_t<F&>;
    auto slot = std::make_shared<WorkerSlot<R>>();
    QFuture<void> done = QtConcurrent::run(runPool(), [slot, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                slot->value.emplace(fn());
            }
        } catch (...) {
            slot->error = std::current_exception();
        }
    });
    co_await done;
    if (slot->error) {
        std::rethrow_exception(slot->error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*slot->value);
    }
}

QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const KestrovaError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The copy's length and base64 text, made on the worker.
struct UploadPayload {
    qint64 length = 0;
    QByteArray base64;
};

// Asks the file system for the copy's length and encodes its bytes as standard base64
// (RFC 4648, "=" padding, no line breaks).
UploadPayload measureAndEncode(const QString& copyPath, const QByteArray& bytes) {
    const QFileInfo info(copyPath);
    if (!info.exists()) {
        throw FileSystemError(QStringLiteral("the prepared copy %1 is missing").arg(copyPath));
    }
    UploadPayload payload;
    payload.length = info.size();
    payload.base64 = bytes.toBase64();
    return payload;
}

} // namespace

UploadViewModel::UploadViewModel(Event event, QWidget* parent)
    : ScreenState(parent), event_(std::move(event)) {}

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
    const QStringList counted = co_await onWorker(listFolder);
    if (!self) {
        co_return;
    }
    setState([&] {
        fileCount = int(counted.size());
        remainingCount = int(counted.size());
    });

    const QStringList listed = co_await onWorker(listFolder);
    if (!self) {
        co_return;
    }
    setState([&] {
        files = listed;
        isFolderSelected = true;
    });
}

void UploadViewModel::uploadButtonOnPress() {
    if (isUploading || !selectedDirectory) {
        // One run at a time; the button is not shown in either case.
        return;
    }
    setState([this] {
        isUploading = true;
        // The messages belong to the previous run.
        runFailure.reset();
        refusedPhotos.clear();
    });
    runUnawaited(compressImages(*selectedDirectory));
}

QCoro::Task<void> UploadViewModel::compressImages(QString directory) {
    co_await compressAllImagesInDirectory(std::move(directory));
}

QCoro::Task<void> UploadViewModel::compressAllImagesInDirectory(QString directory) {
    QPointer<UploadViewModel> self(this);
    // Paths in the system's own form, so that the name after the last separator is the photo's
    // name on every system.
    const QString folder = QDir::toNativeSeparators(directory);
    const QChar separator = QDir::separator();
    // Taken now: the screen (and its event) may be discarded while the run still waits.
    const qint64 eventId = event_.etkinlikId;
    const QString eventFolder = event_.etkinlikDizini;

    QString current; // the photo being handled, for the message when the run stops
    std::exception_ptr failure;
    try {
        const auto listFolder = [directory] {
            return DirectoryHelper::readPublicFilesInDirectory(directory);
        };
        const QStringList list = co_await onWorker(listFolder);
        if (!self) {
            co_return;
        }
        int uploadedInRun = 0;

        for (const QString& listed : list) {
            const QString file = QDir::toNativeSeparators(listed);
            current = QFileInfo(listed).fileName();

            const auto decode = [file] { return decodePhoto(file); };
            std::optional<DecodedPhoto> photo = co_await onWorker(decode);
            if (!self) {
                co_return;
            }
            if (!photo) {
                continue; // not a photo any decoder accepts: skipped silently
            }

            if (isCancelRequested) {
                photo.reset();
                setState([this] {
                    uploadProgress = 0.0;
                    isCancelRequested = false;
                    isUploading = false;
                });
                emit runFinished();
                co_return;
            }

            // The decoded photo moves to the worker and dies there once the copy is written.
            auto write = [folder, file, separator, decoded = std::move(*photo)] {
                return writePreparedCopy(folder, file, decoded, separator);
            };
            photo.reset();
            PreparedCopy copy = co_await onWorker(std::move(write));
            if (!self) {
                co_return;
            }

            const QString copyPath = copy.path;
            auto measure = [copyPath, bytes = std::move(copy.bytes)] {
                return measureAndEncode(copyPath, bytes);
            };
            copy.bytes = QByteArray();
            UploadPayload payload = co_await onWorker(std::move(measure));
            if (!self) {
                co_return;
            }

            const QString name = copyPath.mid(copyPath.lastIndexOf(separator) + 1);
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            const QString extension = dot < 0 ? name : name.mid(dot + 1);

            setState([&] { uploadingFileName = name; });

            PhotoRequest request = PhotoRequest::fromBase64(
                eventId, name, payload.length, extension, std::move(payload.base64), eventFolder);
            payload = UploadPayload();
            const UploadResponse reply =
                co_await EventService::shared().uploadImage(std::move(request));
            if (!self) {
                co_return;
            }

            QFile copyFile(copyPath);
            if (!copyFile.remove()) {
                throw FileSystemError(QStringLiteral("cannot delete the prepared copy %1: %2")
                                          .arg(copyPath, copyFile.errorString()));
            }

            if (!reply.basariDurumu) {
                // Refused: not counted as uploaded; listed for the user when the run ends.
                const RefusedPhoto refused{name, reply.mesaj};
                setState([&] { refusedPhotos.append(refused); });
                continue;
            }

            setState([&] {
                uploadProgress =
                    fileCount > 0 ? std::min(1.0, double(uploadedInRun) / double(fileCount)) : 0.0;
                ++uploadedInRun;
                remainingCount = std::max(0, fileCount - uploadedInRun);
                if (uploadedInRun == fileCount && &listed == &list.back()) {
                    uploadProgress = 0.0;
                    isUploading = false;
                    isCancelRequested = false;
                }
            });
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (!self) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    if (failure) {
        // The counters stay as after the last counted photo; the failed photo's copy, when
        // written, stays in "out".
        const RunFailure shown{current, errorText(failure)};
        setState([&] {
            isUploading = false;
            isCancelRequested = false;
            runFailure = shown;
        });
        emit runFinished();
        std::rethrow_exception(failure);
    }
    endRun();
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
}

void UploadViewModel::toggleFillThumbnails() {
    setState([this] { fillThumbnails = !fillThumbnails; });
}

void UploadViewModel::dismissMessage() {
    setState([this] {
        runFailure.reset();
        refusedPhotos.clear();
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
