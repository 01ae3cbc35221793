#pragma once

#include "core/api/i_event_service.h"

// The event list (GET "etkinlik?EtkinlikDurumId=4") and the photo upload
// (POST "etkinlikresim/etkinlikresimuncompress"). The upload reply is written to standard
// output, followed by a line break, before it is read, unless the service was made quiet.
class EventService : public IEventService {
  public:
    // Whether upload replies are echoed. A program whose standard output is its own report
    // (kestrova-upload's lines and JSON) keeps them out of it.
    enum class ReplyEcho { StandardOutput, None };

    static constexpr const char* kEventQuery = "?EtkinlikDurumId=4";
    static constexpr const char* kUploadPath = "etkinlikresim/etkinlikresimuncompress";

    static EventService& shared();

    QCoro::Task<QList<Event>> fetchEvents() override;
    QCoro::Task<UploadResponse> uploadImage(PhotoRequest request) override;
    QCoro::Task<UploadOutcome> sendPhoto(QByteArray body,
                                         std::function<void(qint64, qint64)> onProgress) override;

    // A service on another client; the process's own is shared().
    explicit EventService(HttpClient& client, ReplyEcho echo = ReplyEcho::StandardOutput);

  private:
    void echo(const QString& reply) const;

    ReplyEcho echo_;
};
