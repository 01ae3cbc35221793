#pragma once

#include "fault_plan.h"
#include "service_options.h"
#include "store.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QPointer>
#include <QThreadPool>
#include <optional>

// The three calls of the event-photo service under the base path, and the event's web page
// with its two read-only helpers:
//   POST <base>kullanici/login                          sign in, returns a token
//   GET  <base>etkinlik?EtkinlikDurumId=N               the account's events of status N
//   POST <base>etkinlikresim/etkinlikresimuncompress    store one photo
//   GET  /                                              the web page (reads its #fragment)
//   GET  /web/events/<id>                               event title and photo names
//   GET  /web/events/<id>/photos/<stored name>          one stored photo
// Each request is answered as soon as it is complete; nothing here waits on I/O. The
// deliberately slow password check runs on a worker thread, so a sign-in never holds up
// other connections.
class ApiServer : public QAbstractHttpServer {
    Q_OBJECT
  public:
    ApiServer(Store& store, const ServiceOptions& options, QObject* parent = nullptr);
    ~ApiServer() override;

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

  private:
    struct Reply {
        int status = 200;
        QByteArray contentType = "application/json; charset=utf-8";
        QByteArray body;
    };
    enum class Call { Login, Events, Upload, Other };

    // nullopt: the answer is sent later (a sign-in whose password is being checked).
    std::optional<Reply> route(const QHttpServerRequest& request, QTcpSocket* socket);
    std::optional<Reply> login(const QHttpServerRequest& request, QTcpSocket* socket);
    void finishLogin(const QPointer<QTcpSocket>& socket, bool passwordOk, qint64 accountId,
                     const QString& remoteAddress);
    void send(QTcpSocket* socket, const QByteArray& what, const Reply& reply);
    Reply events(const QHttpServerRequest& request, qint64 accountId);
    Reply upload(const QHttpServerRequest& request, qint64 accountId);
    Reply webPage();
    Reply webEvent(const QString& rest);
    std::optional<qint64> authenticate(const QHttpServerRequest& request);
    static Reply failure(int status, Call call, const std::string& message);

    Store& store_;
    const ServiceOptions& options_;
    FaultPlan failUploads_;
    QThreadPool hashing_;
};
