#pragma once

#include "core/api/upload_outcome.h"
#include "core/model/event/event.h"
#include "core/model/photo/photo_request.h"
#include "core/model/photo/upload_response.h"
#include "core/net/network_manager.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>

// Base of the event service: its endpoint path and the shared client (not owned).
class IEventService {
  public:
    virtual ~IEventService() = default;

    virtual QCoro::Task<QList<Event>> fetchEvents() = 0;
    virtual QCoro::Task<UploadResponse> uploadImage(PhotoRequest request) = 0;
    // Sends one upload body (built by photoRequestBodyFromCopy) once and types what came of
    // it; never throws for a failed exchange. onProgress sees the body's bytes as they leave.
    virtual QCoro::Task<UploadOutcome>
    sendPhoto(QByteArray body, std::function<void(qint64, qint64)> onProgress) = 0;

    const QString& path() const { return path_; }
    HttpClient& client() const { return client_; }

  protected:
    IEventService(QString path, HttpClient& client) : path_(std::move(path)), client_(client) {}

  private:
    QString path_;
    HttpClient& client_;
};
