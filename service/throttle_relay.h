#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

// A byte relay in front of the HTTPS server that passes what clients send at a limited
// rate, like a slow venue uplink. It forwards the encrypted stream untouched, so TLS runs
// end to end between the client and the server behind it; replies pass at full speed.
class ThrottleRelay : public QObject {
    Q_OBJECT
  public:
    ThrottleRelay(quint16 upstreamPort, qint64 bytesPerSecond, QObject* parent = nullptr);
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    QString errorString() const { return server_.errorString(); }

  private:
    QTcpServer server_;
    quint16 upstreamPort_;
    qint64 bytesPerSecond_;
};

class RelayConnection : public QObject {
    Q_OBJECT
  public:
    RelayConnection(QTcpSocket* client, quint16 upstreamPort, qint64 bytesPerSecond);

  private:
    void pump();
    void close();

    QPointer<QTcpSocket> client_;
    QPointer<QTcpSocket> upstream_;
    qint64 bytesPerSecond_;
    double budget_ = 0;
    QElapsedTimer clock_;
    QTimer tick_;
};
