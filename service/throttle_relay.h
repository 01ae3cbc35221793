#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

class QAbstractSocket;
class QTcpSocket;

class RelayConnection;

// A byte relay in front of the HTTPS server that passes what clients send at a limited
// rate, like a slow venue uplink. It forwards the encrypted stream untouched, so TLS runs
// end to end between the client and the server behind it; replies pass at full speed.
// The rate is the link's, shared by every connection (in equal parts among those with bytes
// waiting), as several uploads at once share one uplink.
class ThrottleRelay : public QObject {
    Q_OBJECT
  public:
    ThrottleRelay(quint16 upstreamPort, qint64 bytesPerSecond, QObject* parent = nullptr);
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    QString errorString() const { return server_.errorString(); }

  private:
    void pump();

    QTcpServer server_;
    quint16 upstreamPort_;
    qint64 bytesPerSecond_;
    QList<QPointer<RelayConnection>> connections_;
    double budget_ = 0;
    QElapsedTimer clock_;
    qint64 creditedNs_ = 0; // the clock's reading up to which the link's time is credited
    QTimer tick_;
};

class RelayConnection : public QObject {
    Q_OBJECT
  public:
    RelayConnection(QTcpSocket* client, quint16 upstreamPort, qint64 bytesPerSecond);

    // Bytes the client has sent that wait to pass.
    qint64 waiting() const;
    // Passes at most `n` of them on; returns how many passed.
    qint64 pass(qint64 n);

  private:
    void close();

    // Held as the base class: a socket being destroyed tells `disconnected` from the base's
    // destructor, when it is no longer a QTcpSocket.
    QPointer<QAbstractSocket> client_;
    QPointer<QAbstractSocket> upstream_;
};
