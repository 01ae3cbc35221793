/*
 * Declares asynchronous calls for listing events and uploading a photo, and keeps the path and
 * client that implementations share.
 */
#pragma once

#include "core/model/event/event.h"
#include "core/model/photo/photo_request.h"
#include "core/model/photo/upload_response.h"
#include "util/helpers/network_manager.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

// Base of the event service: its endpoint path and the shared client (not owned).
class IEventService {
  public:
    virtual ~IEventService() = default;

    virtual QCoro::Task<QList<Event>> fetchEvents() = 0;
    // Taken by value, so a coroutine implementing this keeps the request across its suspensions.
    virtual QCoro::Task<UploadResponse> uploadImage(PhotoRequest request) = 0;

    const QString& path() const { return path_; }
    HttpClient& client() const { return client_; }

  protected:
    IEventService(QString path, HttpClient& client) : path_(std::move(path)), client_(client) {}

  private:
    QString path_;
    // The client must outlive the service.
    HttpClient& client_;
};
