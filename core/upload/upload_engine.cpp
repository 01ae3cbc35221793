#include "core/upload/upload_engine.h"

#include "core/api/i_event_service.h"
#include "core/errors.h"
#include "core/model/photo/photo_request.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <deque>
#include <utility>

struct UploadEngine::Preparation {
    enum class Kind { Prepared, NotAPhoto, Dropped };
    Kind kind = Kind::Dropped;
    QString copyPath;
    QByteArray body;
};

namespace {

using Preparation = UploadEngine::Preparation;
using Ahead = std::deque<std::pair<int, QCoro::Task<Preparation>>>;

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

// One photo from its file to its request body, on a worker. Decoding, scaling, encoding and
// writing the copy, then the body with the copy's base64 text written straight into it; the
// decoded image is gone before the body is made, so at most the copy and the body coexist.
Preparation prepareOne(const QString& listed, const QString& folder, QChar separator,
                       const UploadEngine::Target& target,
                       const std::shared_ptr<std::atomic_bool>& dropped) {
    Preparation result;
    if (*dropped)
        return result;
    const QString file = QDir::toNativeSeparators(listed);
    std::optional<DecodedPhoto> photo = decodePhoto(file);
    if (!photo) {
        result.kind = Preparation::Kind::NotAPhoto;
        return result;
    }
    if (*dropped)
        return result;
    PreparedCopy copy = writePreparedCopy(folder, file, *photo, separator);
    photo.reset();
    if (*dropped) {
        QFile::remove(copy.path);
        return result;
    }
    // The length the service is told is the one the file system reports for the copy.
    const QFileInfo info(copy.path);
    if (!info.exists())
        throw FileSystemError(QStringLiteral("the prepared copy %1 is missing").arg(copy.path));
    const QString name = copy.path.mid(copy.path.lastIndexOf(separator) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? name : name.mid(dot + 1);
    const PhotoRequest fields = PhotoRequest::fromBase64(target.eventId, name, info.size(),
                                                         extension, {}, target.eventFolder);
    result.body = photoRequestBodyFromCopy(fields, copy.bytes);
    result.copyPath = copy.path;
    result.kind = Preparation::Kind::Prepared;
    return result;
}

// Waits for the preparations still under way and removes the copies they wrote. Touches
// nothing of the engine, which may be gone.
QCoro::Task<void> dropAhead(Ahead ahead) {
    for (auto& [index, task] : ahead) {
        try {
            const Preparation p = co_await std::move(task);
            if (p.kind == Preparation::Kind::Prepared)
                QFile::remove(p.copyPath);
        } catch (...) {
            // A photo nobody will send: its failure does not matter any more.
        }
    }
}

std::exception_ptr errorOf(const UploadOutcome& outcome) {
    if (outcome.failure == UploadOutcome::Failure::Transport)
        return std::make_exception_ptr(TransportError(outcome.message));
    if (outcome.failure == UploadOutcome::Failure::MalformedReply)
        return std::make_exception_ptr(FormatError(outcome.message));
    return std::make_exception_ptr(ServiceError(outcome.message));
}

} // namespace

UploadEngine::UploadEngine(IEventService& service, QObject* parent)
    : QObject(parent), service_(service), pool_(1),
      dropped_(std::make_shared<std::atomic_bool>(false)) {
    qRegisterMetaType<UploadEngine::Summary>();
}

UploadEngine::~UploadEngine() {
    // Jobs still queued see this and return at once; the pool joins the running one as it
    // goes. The suspended run removes the copies prepared ahead when it resumes.
    dropped_->store(true);
}

void UploadEngine::cancel() {
    if (!running_ || cancelRequested_)
        return;
    cancelRequested_ = true;
    dropped_->store(true);
}

void UploadEngine::setPhotoState(int index, PhotoState state, const QString& message) {
    PhotoItem& item = photos_[index];
    item.state = state;
    if (!message.isNull())
        item.message = message;
    emit photoChanged(index);
}

QCoro::Task<UploadEngine::Summary> UploadEngine::run(QString directory, Target target) {
    Summary summary;
    if (running_) {
        summary.end = Summary::End::Stopped;
        summary.cause = QStringLiteral("a run is already going on");
        co_return summary;
    }
    QPointer<UploadEngine> self(this);
    running_ = true;
    cancelRequested_ = false;
    auto dropped = std::make_shared<std::atomic_bool>(false);
    dropped_ = dropped;
    // Paths in the system's own form, so that the name after the last separator is the photo's
    // name on every system.
    const QString folder = QDir::toNativeSeparators(directory);
    const QChar separator = QDir::separator();

    const auto finish = [this, &summary] {
        for (int i = 0; i < photos_.size(); ++i) {
            const PhotoState s = photos_[i].state;
            if (s == PhotoState::Preparing || s == PhotoState::Prepared)
                setPhotoState(i, PhotoState::Waiting);
        }
        running_ = false;
        cancelRequested_ = false;
        emit runFinished(summary);
    };

    QStringList list;
    try {
        list = co_await pool_.run(
            [directory] { return DirectoryHelper::readPublicFilesInDirectory(directory); });
    } catch (...) {
        summary.end = Summary::End::Stopped;
        summary.error = std::current_exception();
        summary.cause = errorText(summary.error);
    }
    if (!self)
        co_return summary;
    if (summary.error) {
        finish();
        co_return summary;
    }

    photos_.clear();
    photos_.reserve(list.size());
    for (const QString& path : list) {
        PhotoItem item;
        item.path = path;
        item.name = QFileInfo(path).fileName();
        photos_.append(item);
    }
    summary.listed = int(list.size());
    emit runStarted(summary.listed);

    Ahead ahead;
    int next = 0;
    const auto fill = [&] {
        while (next < summary.listed && int(ahead.size()) < kPreparedAhead) {
            const QString listed = list[next];
            ahead.emplace_back(next, pool_.run([listed, folder, separator, target, dropped] {
                return prepareOne(listed, folder, separator, target, dropped);
            }));
            setPhotoState(next, PhotoState::Preparing);
            ++next;
        }
    };

    fill();
    while (!ahead.empty()) {
        auto [index, task] = std::move(ahead.front());
        ahead.pop_front();
        Preparation prepared;
        std::exception_ptr failure;
        try {
            prepared = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            if (prepared.kind == Preparation::Kind::Prepared)
                QFile::remove(prepared.copyPath);
            co_await dropAhead(std::move(ahead));
            co_return summary;
        }
        if (failure) {
            // A photo that could not be prepared ends the run here; a copy already written
            // stays in "out" for the user to look at.
            summary.end = Summary::End::Stopped;
            summary.stoppedAt = photos_[index].name;
            summary.error = failure;
            summary.cause = errorText(failure);
            setPhotoState(index, PhotoState::Failed, summary.cause);
            break;
        }
        if (prepared.kind == Preparation::Kind::NotAPhoto) {
            ++summary.notPhotos;
            setPhotoState(index, PhotoState::NotAPhoto);
            fill();
            continue;
        }
        if (cancelRequested_ || prepared.kind == Preparation::Kind::Dropped) {
            if (prepared.kind == Preparation::Kind::Prepared)
                QFile::remove(prepared.copyPath);
            setPhotoState(index, PhotoState::Waiting);
            summary.end = Summary::End::Cancelled;
            break;
        }
        setPhotoState(index, PhotoState::Prepared);
        // The next photos are prepared while this one is on the wire.
        fill();

        const QString copyPath = prepared.copyPath;
        photos_[index].bytesSent = 0;
        photos_[index].bytesTotal = prepared.body.size();
        setPhotoState(index, PhotoState::Uploading);
        emit uploadStarted(index);
        auto progress = [self, index](qint64 sent, qint64 total) {
            if (!self || index >= self->photos_.size() || total <= 0)
                return;
            self->photos_[index].bytesSent = sent;
            self->photos_[index].bytesTotal = total;
            emit self->uploadProgress(index, sent, total);
        };
        const UploadOutcome outcome =
            co_await service_.sendPhoto(std::move(prepared.body), std::move(progress));

        // The copy has served its purpose once the service answered; it stays in "out" only
        // when the upload failed, for the user to look at.
        bool removed = true;
        if (outcome.kind != UploadOutcome::Kind::Failed)
            removed = QFile::remove(copyPath) || !QFileInfo::exists(copyPath);
        if (!self) {
            co_await dropAhead(std::move(ahead));
            co_return summary;
        }
        PhotoItem& item = photos_[index];
        item.httpStatus = outcome.httpStatus;
        if (!removed) {
            summary.end = Summary::End::Stopped;
            summary.stoppedAt = item.name;
            summary.cause = QStringLiteral("cannot delete the prepared copy %1").arg(copyPath);
            summary.error = std::make_exception_ptr(FileSystemError(summary.cause));
            if (outcome.kind == UploadOutcome::Kind::Stored) {
                item.recordNumber = outcome.recordNumber;
                ++summary.stored;
                setPhotoState(index, PhotoState::Stored);
                emit photoStored(index);
            } else {
                setPhotoState(index, PhotoState::Failed, summary.cause);
            }
            break;
        }
        if (outcome.kind == UploadOutcome::Kind::Stored) {
            item.recordNumber = outcome.recordNumber;
            ++summary.stored;
            setPhotoState(index, PhotoState::Stored);
            emit photoStored(index);
            continue;
        }
        if (outcome.kind == UploadOutcome::Kind::Refused) {
            ++summary.refused;
            setPhotoState(index, PhotoState::Refused, outcome.message);
            emit photoRefused(index);
            continue;
        }
        summary.end = Summary::End::Stopped;
        summary.stoppedAt = item.name;
        summary.cause = outcome.message;
        summary.error = errorOf(outcome);
        setPhotoState(index, PhotoState::Failed, outcome.message);
        break;
    }

    dropped->store(true);
    if (!ahead.empty()) {
        co_await dropAhead(std::move(ahead));
        if (!self)
            co_return summary;
    }
    finish();
    co_return summary;
}
