#include "core/upload/photo_preparation.h"

#include "core/errors.h"
#include "core/model/photo/photo_request.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "core/photo/out_folder.h"
#include "core/storage/content_hash.h"
#include "core/upload/photo_identity.h"

#include <QDir>
#include <QFile>
#include <optional>

PhotoPreparation PhotoPreparation::prepare(const QString& listed,
                                           const std::shared_ptr<OutFolder>& out, QChar separator,
                                           const Target& target,
                                           const std::shared_ptr<std::atomic_bool>& dropped,
                                           const std::function<void(const QString&)>& afterRead) {
    PhotoPreparation result;
    if (*dropped)
        return result;
    const QString file = QDir::toNativeSeparators(listed);
    // Identity, hash and copy come from one open file, looked at before and after it is read:
    // a photo saved over meanwhile (an editor's save) is read again, so that the ledger never
    // records one version's identity with another version's copy.
    std::optional<DecodedPhoto> photo;
    for (int attempt = 1;; ++attempt) {
        QFile source;
        const PhotoIdentity::Stamp before = PhotoIdentity::open(source, file);
        std::exception_ptr failure;
        try {
            result.identity = PhotoIdentity::identityOf(file, before);
            // Hashed as the decoder reads it: the file is read once.
            Sha256 digest;
            const ReadObserver hash = [&digest](const char* data, qint64 size) {
                digest.add(data, qsizetype(size));
            };
            photo = decodePhoto(source, hash);
            if (photo) {
                const std::optional<QByteArray> contentHash = digest.result();
                if (!contentHash)
                    throw FileSystemError(
                        QStringLiteral("Cannot hash %1").arg(DirectoryHelper::displayName(file)));
                result.identity.contentHash = *contentHash;
            }
        } catch (...) {
            // A photo caught half written reads as damaged: it is judged once it is still.
            failure = std::current_exception();
        }
        if (afterRead)
            afterRead(file);
        if (PhotoIdentity::unchanged(source, file, before)) {
            if (failure)
                std::rethrow_exception(failure);
            break;
        }
        photo.reset();
        if (attempt >= PhotoIdentity::kTries)
            throw FileSystemError(PhotoIdentity::keptChanging());
        if (*dropped)
            return result;
    }
    if (!photo) {
        result.kind = Kind::NotAPhoto;
        return result;
    }
    if (*dropped)
        return result;
    PreparedCopy copy = writePreparedCopy(*out, file, *photo, separator);
    photo.reset();
    const QString name = ImageHelper::preparedCopyName(file, separator);
    if (*dropped) {
        out->removeCopy(copy.entry);
        return result;
    }
    // The length the service is told is the one the file system reports for the copy.
    const std::optional<qint64> size = out->sizeOfCopy(copy.entry);
    if (!size) {
        out->removeCopy(copy.entry);
        throw FileSystemError(QStringLiteral("the prepared copy %1 is missing").arg(copy.path));
    }
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? name : name.mid(dot + 1);
    const PhotoRequest fields =
        PhotoRequest::fromBase64(target.eventId, name, *size, extension, {}, target.eventFolder);
    result.body = photoRequestBodyFromCopy(fields, copy.bytes);
    result.out = out;
    result.copyEntry = copy.entry;
    result.kind = Kind::Prepared;
    return result;
}

bool PhotoPreparation::removeCopy() const {
    return kind != Kind::Prepared || !out || out->removeCopy(copyEntry);
}
