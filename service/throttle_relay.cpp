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
            connections_.append(new RelayConnection(client, upstreamPort_, bytesPerSecond_));
    });
    tick_.setTimerType(Qt::PreciseTimer);
    connect(&tick_, &QTimer::timeout, this, &ThrottleRelay::pump);
    clock_.start();
    tick_.start(kTickMs);
}

void ThrottleRelay::pump() {
    // Credited to the nanosecond from a clock that runs on: whole milliseconds from restart()
    // drop each tick's remainder, and the link would pass about 2 % less than its rate.
    const qint64 now = clock_.nsecsElapsed();
    const qint64 elapsedNs = now - creditedNs_;
    creditedNs_ = now;
    // At most two ticks' worth of bytes may pile up while the link is idle.
    budget_ = std::min(budget_ + double(bytesPerSecond_) * double(elapsedNs) / 1e9,
                       std::max(double(bytesPerSecond_) * kTickMs / 1000.0, 1.0) * 2);
    connections_.removeAll(nullptr);
    QList<RelayConnection*> sending;
    for (const QPointer<RelayConnection>& c : std::as_const(connections_)) {
        if (c->waiting() > 0)
            sending.append(c);
    }
    // Equal parts for the connections with bytes waiting; what one cannot use goes round again.
    while (!sending.isEmpty() && budget_ >= 1.0) {
        const qint64 share = std::max<qint64>(1, qint64(budget_) / sending.size());
        for (auto it = sending.begin(); it != sending.end() && budget_ >= 1.0;) {
            budget_ -= double((*it)->pass(std::min<qint64>(share, qint64(budget_))));
            it = (*it)->waiting() > 0 ? it + 1 : sending.erase(it);
        }
    }
}

bool ThrottleRelay::listen(const QHostAddress& address, quint16 port) {
    return server_.listen(address, port);
}

RelayConnection::RelayConnection(QTcpSocket* client, quint16 upstreamPort, qint64 bytesPerSecond)
    : QObject(client), client_(client) {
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
    upstream->connectToHost(QHostAddress::LocalHost, upstreamPort);
}

qint64 RelayConnection::waiting() const {
    return client_ && upstream_ && upstream_->state() == QAbstractSocket::ConnectedState
               ? client_->bytesAvailable()
               : 0;
}

qint64 RelayConnection::pass(qint64 n) {
    if (waiting() <= 0 || n <= 0)
        return 0;
    const QByteArray bytes = client_->read(n);
    upstream_->write(bytes);
    return bytes.size();
}

void RelayConnection::close() {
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
