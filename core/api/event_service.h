#pragma once

#include "core/api/i_event_service.h"

// The event list (GET "etkinlik?EtkinlikDurumId=4") and the photo upload
// (POST "etkinlikresim/etkinlikresimuncompress"). The upload reply is written to standard
// output, followed by a line break, before it is read.
class EventService : public IEventService {
  public:
    static constexpr const char* kEventQuery = "?EtkinlikDurumId=4";
    static constexpr const char* kUploadPath = "etkinlikresim/etkinlikresimuncompress";

    static EventService& shared();

    QCoro::Task<QList<Event>> fetchEvents() override;
    QCoro::Task<UploadResponse> uploadImage(PhotoRequest request) override;
    QCoro::Task<UploadOutcome> sendPhoto(QByteArray body,
                                         std::function<void(qint64, qint64)> onProgress) override;

    // A service on another client; the process's own is shared().
    explicit EventService(HttpClient& client);
};
