/*
 * Counts requests by object lifetime: each forwarding coroutine keeps a Request in its frame,
 * which raises one count when built and lowers it when destroyed.
 */
#include "wire_tally.h"

WireTally::Request::Request(WireTally& tally, Kind kind) : tally_(tally), kind_(kind) {
    ++(kind_ == Kind::Upload ? tally_.uploads_ : tally_.others_);
    emit tally_.changed();
}

WireTally::Request::~Request() {
    // Runs on an exception too, so a failed request does not stay counted.
    --(kind_ == Kind::Upload ? tally_.uploads_ : tally_.others_);
    emit tally_.changed();
}

// Both are kept by reference and must outlive this object and its running coroutines.
TalliedEventService::TalliedEventService(IEventService& service, WireTally& tally)
    : IEventService(service.path(), service.client()), service_(service), tally_(tally) {}

QCoro::Task<QList<Event>> TalliedEventService::fetchEvents() {
    const WireTally::Request counted(tally_, WireTally::Kind::Other);
    QCoro::Task<QList<Event>> fetched = service_.fetchEvents();
    co_return co_await std::move(fetched);
}

QCoro::Task<UploadResponse> TalliedEventService::uploadImage(PhotoRequest request) {
    const WireTally::Request counted(tally_, WireTally::Kind::Upload);
    QCoro::Task<UploadResponse> sent = service_.uploadImage(std::move(request));
    co_return co_await std::move(sent);
}

QCoro::Task<UploadOutcome>
TalliedEventService::sendPhoto(QByteArray body, std::function<void(qint64, qint64)> onProgress) {
    // Named, since a temporary would be uncounted before the send; it is destroyed before the
    // awaiting caller resumes.
    const WireTally::Request counted(tally_, WireTally::Kind::Upload);
    QCoro::Task<UploadOutcome> sent = service_.sendPhoto(std::move(body), std::move(onProgress));
    co_return co_await std::move(sent);
}
