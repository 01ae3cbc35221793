#include "core/api/upload_outcome.h"

#include "core/errors.h"
#include "core/model/photo/upload_response.h"

UploadOutcome UploadOutcome::stored(qint64 recordNumber, int status) {
    UploadOutcome o;
    o.kind = Kind::Stored;
    o.recordNumber = recordNumber;
    o.httpStatus = status;
    return o;
}

UploadOutcome UploadOutcome::refused(QString message, int status) {
    UploadOutcome o;
    o.kind = Kind::Refused;
    o.message = std::move(message);
    o.httpStatus = status;
    return o;
}

UploadOutcome UploadOutcome::failed(Failure failure, QString cause, int status, QString body) {
    UploadOutcome o;
    o.kind = Kind::Failed;
    o.failure = failure;
    o.message = std::move(cause);
    o.httpStatus = status;
    o.body = std::move(body);
    return o;
}

namespace {

QString statusCause(int status, const QString& body) {
    // Enough of the body to tell one error page from another, never a whole page.
    const QString shown = body.simplified().left(200);
    return shown.isEmpty() ? QStringLiteral("HTTP %1").arg(status)
                           : QStringLiteral("HTTP %1: %2").arg(status).arg(shown);
}

} // namespace

UploadOutcome uploadOutcomeOf(int status, const QString& body) {
    using Failure = UploadOutcome::Failure;
    const bool success = status >= 200 && status < 300;
    UploadResponse reply;
    try {
        reply = uploadResponseFromJson(body);
    } catch (const FormatError& e) {
        if (success)
            return UploadOutcome::failed(Failure::MalformedReply, e.message(), status, body);
        return UploadOutcome::failed(Failure::HttpStatus, statusCause(status, body), status, body);
    }
    if (!reply.basariDurumu)
        return UploadOutcome::refused(reply.mesaj, status);
    if (!success)
        return UploadOutcome::failed(Failure::HttpStatus, statusCause(status, body), status, body);
    return UploadOutcome::stored(reply.kayitNo, status);
}
