#pragma once

#include "fault_plan.h"

#include <QByteArray>
#include <QPointer>
#include <QSslServer>
#include <QString>
#include <QTimer>

class QTcpSocket;

// What every connection's gate enforces.
struct GateSettings {
    qint64 maxBodyBytes = 64LL * 1024 * 1024;
    qint64 maxHeadBytes = 64 * 1024;
    QString uploadPath;    // full path of the upload call, e.g. "/api/etkinlikresim/..."
    FaultPlan dropUploads; // connections of uploads dropped halfway through the body
};

// A TLS server whose connections pass through a RequestGate before the HTTP server sees
// them. The HTTP server of Qt 6.4 reads a whole body into memory before anyone may look
// at the request, so limits on sizes have to act on the byte stream in front of it.
class GatedSslServer : public QSslServer {
    Q_OBJECT
  public:
    explicit GatedSslServer(GateSettings* settings, QObject* parent = nullptr);
    QTcpSocket* nextPendingConnection() override;

  private:
    GateSettings* settings_;
};

// Watches one connection's requests as they arrive, ahead of the HTTP server (its slot is
// connected first, so it sees each new chunk before the server reads it). It follows the
// framing of each request (head, then "Content-Length" bytes of body) and:
// - answers 413 as soon as a head announces a body above the limit, 431 for an oversized
//   head, 411 for a body without "Content-Length", 400 for a contradictory length; the
//   request's bytes are then swallowed so the server never parses them, and the
//   connection closes once the announced body has drained (or after a short linger);
// - answers "100 Continue" to a client that waits for it before sending an accepted body;
// - drops an upload's connection halfway through its body when the fault plan says so.
class RequestGate : public QObject {
    Q_OBJECT
  public:
    RequestGate(QTcpSocket* socket, GateSettings* settings);

  private:
    enum class State { Head, Body, Rejected };

    void onReadyRead();
    // Checks the head in head_; `bodyBytesHere` bytes after it have already arrived.
    // Returns false when the request was refused.
    bool acceptHead(qint64 bodyBytesHere);
    void reject(int status, const char* reason, const QByteArray& message);
    void swallowAvailable();

    QPointer<QTcpSocket> socket_;
    GateSettings* settings_;
    State state_ = State::Head;
    QByteArray head_;
    qint64 bodyLeft_ = 0;
    qint64 dropWhenLeft_ = -1;
    QTimer linger_;
};
