#include "throttle_relay.h"

#include <QTcpSocket>
#include <algorithm>

namespace {
constexpr int kTickMs = 10;
constexpr qint64 kClientBuffer = 16 * 1024;
} // namespace

ThrottleRelay::ThrottleRelay(quint16 upstreamPort, qint64 bytesPerSecond, QObject* parent)
    : QObject(parent), upstreamPort_(upstreamPort), bytesPerSecond_(bytesPerSecond) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = server_.nextPendingConnection())
            new RelayConnection(client, upstreamPort_, bytesPerSecond_);
    });
}

bool ThrottleRelay::listen(const QHostAddress& address, quint16 port) {
    return server_.listen(address, port);
}

RelayConnection::RelayConnection(QTcpSocket* client, quint16 upstreamPort, qint64 bytesPerSecond)
    : QObject(client), client_(client), bytesPerSecond_(bytesPerSecond) {
    // A small read buffer makes the kernel hold back the sender once we stop reading; it
    // still holds two ticks' worth, or the buffer and not the rate would set the speed.
    client->setReadBufferSize(std::max<qint64>(kClientBuffer, bytesPerSecond * kTickMs / 1000 * 2));
    auto* upstream = new QTcpSocket(this);
    upstream_ = upstream;
    connect(upstream, &QTcpSocket::readyRead, this, [this] {
        if (client_ && upstream_)
            client_->write(upstream_->readAll());
    });
    connect(upstream, &QTcpSocket::disconnected, this, &RelayConnection::close);
    connect(upstream, &QTcpSocket::errorOccurred, this, &RelayConnection::close);
    connect(client, &QTcpSocket::disconnected, this, &RelayConnection::close);
    tick_.setTimerType(Qt::PreciseTimer);
    connect(&tick_, &QTimer::timeout, this, &RelayConnection::pump);
    upstream->connectToHost(QHostAddress::LocalHost, upstreamPort);
    clock_.start();
    tick_.start(kTickMs);
}

void RelayConnection::pump() {
    if (!client_ || !upstream_)
        return;
    const qint64 elapsed = clock_.restart();
    // At most a tick's worth of bytes may pile up while the client is idle.
    budget_ = std::min(budget_ + double(bytesPerSecond_) * double(elapsed) / 1000.0,
                       std::max(double(bytesPerSecond_) * kTickMs / 1000.0, 1.0) * 2);
    const qint64 n = std::min<qint64>(qint64(budget_), client_->bytesAvailable());
    if (n > 0) {
        upstream_->write(client_->read(n));
        budget_ -= double(n);
    }
}

void RelayConnection::close() {
    tick_.stop();
    if (upstream_)
        upstream_->disconnectFromHost();
    if (!client_)
        return;
    // The relay is a child of the client socket and goes when it goes; a socket still
    // flushing its last bytes comes back here through `disconnected`.
    if (client_->state() == QAbstractSocket::UnconnectedState)
        client_->deleteLater();
    else
        client_->disconnectFromHost();
}
