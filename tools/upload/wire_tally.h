#pragma once

#include "core/api/i_event_service.h"

#include <QObject>

// What kestrova-upload has on the wire, so that a stop waits only for what is worth waiting
// for: the uploads (a photo cut off mid-body is sent again by the next run), not the sign-in,
// the event list or a reading of the event's count, which nothing is lost by cutting off.
class WireTally : public QObject {
    Q_OBJECT
  public:
    enum class Kind { Upload, Other };

    // Counts one request for as long as it lives (a coroutine's frame, say).
    class Request {
      public:
        Request(WireTally& tally, Kind kind);
        ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

      private:
        WireTally& tally_;
        Kind kind_;
    };

    int uploads() const { return uploads_; }
    int others() const { return others_; }

  signals:
    void changed();

  private:
    int uploads_ = 0;
    int others_ = 0;
};

// The event service with each of its requests counted in a WireTally.
class TalliedEventService : public IEventService {
  public:
    TalliedEventService(IEventService& service, WireTally& tally);

    QCoro::Task<QList<Event>> fetchEvents() override;
    QCoro::Task<UploadResponse> uploadImage(PhotoRequest request) override;
    QCoro::Task<UploadOutcome> sendPhoto(QByteArray body,
                                         std::function<void(qint64, qint64)> onProgress) override;

  private:
    IEventService& service_;
    WireTally& tally_;
};
