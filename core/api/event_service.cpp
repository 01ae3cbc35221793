#include "core/api/event_service.h"

#include "core/errors.h"
#include "core/model/event/event_response.h"

#include <cstdio>
#include <optional>

EventService& EventService::shared() {
    static auto* service = new EventService(NetworkManager::instance().client());
    return *service;
}

EventService::EventService(HttpClient& client, ReplyEcho echo)
    : IEventService(QStringLiteral("etkinlik"), client), echo_(echo) {}

void EventService::echo(const QString& reply) const {
    if (echo_ == ReplyEcho::None)
        return;
    const QByteArray text = reply.toUtf8();
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

// A reply of any status is read as the event list; one that is none and came with 401 is the
// service turning the sign-in away (its body is a refusal, not a list), which callers renew.
QList<Event> eventsOf(const HttpReply& reply) {
    try {
        return eventResponseFromJson(reply.body).veri;
    } catch (const FormatError& e) {
        if (reply.statusCode != 401)
            throw;
        throw SignInExpired(
            QStringLiteral("The service did not take the sign-in (HTTP 401): %1").arg(e.message()));
    }
}

} // namespace

QCoro::Task<QList<Event>> EventService::fetchEvents() {
    const QString endpoint = path() + QLatin1String(kEventQuery);
    const HttpReply reply = co_await client().get(endpoint);
    co_return eventsOf(reply);
}

QCoro::Task<UploadResponse> EventService::uploadImage(PhotoRequest request) {
    QByteArray body = photoRequestToJson(request);
    // The body is now the second holder of the base64 text; the record's copy is not needed
    // while the request is in flight.
    request = PhotoRequest();
    const QString endpoint = QString::fromLatin1(kUploadPath);
    const HttpReply reply = co_await client().post(endpoint, std::move(body));
    echo(reply.body);
    co_return uploadResponseFromJson(reply.body);
}

QCoro::Task<UploadOutcome> EventService::sendPhoto(QByteArray body,
                                                   std::function<void(qint64, qint64)> onProgress) {
    HttpReply reply;
    // The failure is read inside the handlers and answered after them: g++ 12 loses what a
    // handler of a coroutine writes into an object it then returns (the cause came back as
    // Other in unoptimised builds, so a lost connection looked final).
    std::optional<UploadOutcome> failed;
    try {
        reply = co_await client().post(QString::fromLatin1(kUploadPath), std::move(body),
                                       std::move(onProgress));
    } catch (const TransportError& e) {
        failed = UploadOutcome::failed(UploadOutcome::Failure::Transport, e.message());
        failed->transportCause = e.cause();
        failed->mayHaveArrived = e.afterRequest();
    } catch (const KestrovaError& e) {
        failed = UploadOutcome::failed(UploadOutcome::Failure::Transport, e.message());
    }
    if (failed)
        co_return std::move(*failed);
    echo(reply.body);
    UploadOutcome outcome = uploadOutcomeOf(reply.statusCode, reply.body);
    if (reply.answeredEarly && outcome.kind == UploadOutcome::Kind::Stored) {
        // A success before the service can have read the photo proves nothing: the photo is
        // settled like a lost reply. An early refusal or error keeps its meaning.
        outcome = UploadOutcome::failed(UploadOutcome::Failure::Transport,
                                        QStringLiteral("the service answered before the photo had "
                                                       "been sent"),
                                        reply.statusCode);
        outcome.transportCause = TransportError::Cause::ConnectionLost;
        outcome.mayHaveArrived = true;
    }
    outcome.retryAfter = reply.header("retry-after");
    co_return outcome;
}
