#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <optional>

// What became of one upload request.
struct UploadOutcome {
    enum class Kind {
        Stored,  // the service kept the photo under recordNumber
        Refused, // the service answered that it will not keep it, with its message
        Failed,  // no usable answer: see failure
    };
    enum class Failure {
        None,
        Transport,      // no complete HTTP exchange (connection, TLS, no progress)
        HttpStatus,     // an HTTP status that is not an answer to the upload, with its body
        MalformedReply, // a success status whose body is not an upload reply
    };

    Kind kind = Kind::Failed;
    Failure failure = Failure::None;
    qint64 recordNumber = 0;
    // Refused: the service's message. Failed: the cause, for people.
    QString message;
    // 0 when no HTTP exchange completed.
    int httpStatus = 0;
    // The reply body as received (Failed with an HTTP status or a malformed reply).
    QString body;
    // Failed in transport: what the client could tell about it.
    TransportError::Cause transportCause = TransportError::Cause::Other;
    // The reply's "Retry-After" value, when it had one.
    std::optional<QByteArray> retryAfter;
    // Failed: the service may have kept the photo. The whole request had been handed to the
    // socket before the exchange failed (a reply lost, cut, unreadable or too slow), or a
    // success came before it had (an answer that proves nothing about the body).
    bool mayHaveArrived = false;

    static UploadOutcome stored(qint64 recordNumber, int status);
    static UploadOutcome refused(QString message, int status);
    static UploadOutcome failed(Failure failure, QString cause, int status = 0, QString body = {});
};

// The outcome of a completed HTTP exchange: a body that reads as an upload reply is refused
// when it says so (whatever the status; the status is kept), stored when it says so with a
// 2xx status; anything else is a failure with the status and the body.
UploadOutcome uploadOutcomeOf(int status, const QString& body);
