#include "core/net/http_connection.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <algorithm>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace {

using Cause = TransportError::Cause;

QByteArray hostHeader(const HttpConnection::Origin& origin) {
    QByteArray host = origin.host.toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']'; // an IPv6 address
    if (origin.port != 443)
        host += ':' + QByteArray::number(origin.port);
    return host;
}

QByteArray userAgent() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QByteArray("Kestrova") : "Kestrova/" + version.toUtf8();
}

// Bytes of a TCP socket's send queue the peer has not acknowledged; 0 where not known.
qint64 unacknowledged(qintptr descriptor) {
#ifdef Q_OS_LINUX
    int queued = 0;
    if (descriptor >= 0 && ::ioctl(int(descriptor), SIOCOUTQ, &queued) == 0 && queued > 0)
        return queued;
#else
    Q_UNUSED(descriptor);
#endif
    return 0;
}

bool hasHeader(const QList<std::pair<QByteArray, QByteArray>>& headers, QByteArrayView name) {
    return std::any_of(headers.begin(), headers.end(), [name](const auto& header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

const QString kLost = QStringLiteral("the connection closed before the service answered");

} // namespace

HttpConnection::HttpConnection(Origin origin, const QSslConfiguration& tls,
                               std::chrono::milliseconds idleLimit, QObject* parent)
    : QObject(parent), origin_(std::move(origin)), socket_(new QSslSocket(this)),
      noProgress_(new QTimer(this)), replyWindow_(new QTimer(this)), idle_(new QTimer(this)),
      attempt_(new QTimer(this)), paced_(new QTimer(this)) {
    socket_->setSslConfiguration(tls);
    // A peer that sends without end fills this much and waits; the parser fails it at its bound.
    socket_->setReadBufferSize(kReadBufferBytes);
    noProgress_->setSingleShot(true);
    ackPoll_ = new QTimer(this);
    ackPoll_->setInterval(int(kProgressIntervalMs));
    connect(ackPoll_, &QTimer::timeout, this, [this] {
        if (done_ || stage_ != Stage::Exchanging || !request_.body)
            ackPoll_->stop();
        else
            reportProgress();
    });
    connect(replyWindow_, &QTimer::timeout, this, &HttpConnection::onReplyWindow);
    idle_->setSingleShot(true);
    idle_->setInterval(idleLimit);
    connect(noProgress_, &QTimer::timeout, this, &HttpConnection::onNoProgress);
    attempt_->setSingleShot(true);
    attempt_->setInterval(kAttemptMs);
    connect(attempt_, &QTimer::timeout, this, &HttpConnection::tryNextAddress);
    paced_->setSingleShot(true);
    // The limit's delays are a few milliseconds; a coarse timer would send in bursts.
    paced_->setTimerType(Qt::PreciseTimer);
    connect(paced_, &QTimer::timeout, this, &HttpConnection::writeHeld);
    connect(idle_, &QTimer::timeout, this, [this] {
        if (stage_ != Stage::Idle)
            return;
        closeSocket(/*graceful=*/true);
        emit closedWhileIdle();
    });
    connect(socket_, &QSslSocket::connected, this, &HttpConnection::onConnected);
    connect(socket_, &QSslSocket::encrypted, this, &HttpConnection::onEncrypted);
    connect(socket_, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError>& errors) { sslErrors_ += errors; });
    connect(socket_, &QSslSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket_, &QSslSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
    connect(socket_, &QSslSocket::encryptedBytesWritten, this, &HttpConnection::onBytesWritten);
    connect(socket_, &QSslSocket::errorOccurred, this, &HttpConnection::onError);
    connect(socket_, &QSslSocket::disconnected, this, &HttpConnection::onDisconnected);
}

HttpConnection::~HttpConnection() {
    // No signal of the socket may reach a half-destroyed connection.
    socket_->disconnect(this);
    socket_->abort();
}

bool HttpConnection::isReusable() const {
    return stage_ == Stage::Idle && socket_->state() == QAbstractSocket::ConnectedState &&
           socket_->isEncrypted() && socket_->bytesAvailable() == 0;
}

void HttpConnection::send(Request request, Limits limits) {
    Q_ASSERT(stage_ == Stage::Unconnected || stage_ == Stage::Idle);
    idle_->stop();
    request_ = std::move(request);
    bodyFed_ = 0;
    requestWritten_ = false;
    paced_->stop();
    held_.clear();
    heldBody_ = 0;
    progressTold_ = -1;
    progressClock_.invalidate();
    sslErrors_.clear();
    limits_ = limits;
    parser_ = std::make_unique<HttpReplyParser>(request_.method);
    replyStarted_ = false;
    windowStartBytes_ = 0;
    replyWindow_->stop();
    replyWindow_->setInterval(limits_.replyWindow);
    reply_.reset();
    failure_.reset();
    done_ = false;
    ++exchanges_;
    noProgress_->setInterval(limits_.noProgress);
    touch();
    if (stage_ == Stage::Unconnected) {
        stage_ = Stage::Connecting;
        QHostInfo::lookupHost(origin_.host, this,
                              [this](const QHostInfo& info) { onResolved(info); });
    } else {
        stage_ = Stage::Exchanging;
        writeRequest();
    }
}

void HttpConnection::close() {
    closeSocket(/*graceful=*/true);
}

void HttpConnection::abort(const QString& reason) {
    if (done_)
        return;
    fail({reason, Cause::ConnectionLost, !replyStarted_});
}

void HttpConnection::onResolved(const QHostInfo& info) {
    if (done_ || stage_ != Stage::Connecting)
        return;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail({info.errorString(), Cause::HostNotFound, true});
        return;
    }
    touch();
    // IPv4 first: it works nearly everywhere, and where it does not (a network of IPv6 only)
    // it fails at once.
    addresses_.clear();
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses_ << address;
    }
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            addresses_ << address;
    }
    nextAddress_ = 0;
    connectNext();
}

void HttpConnection::connectNext() {
    const QHostAddress address = addresses_[nextAddress_++];
    if (nextAddress_ < addresses_.size())
        attempt_->start();
    // The certificate is checked against the service's name, not the address.
    socket_->connectToHostEncrypted(address.toString(), origin_.port, origin_.host);
}

void HttpConnection::tryNextAddress() {
    if (done_ || stage_ != Stage::Connecting || tcpConnected_ || nextAddress_ >= addresses_.size())
        return;
    attempt_->stop();
    socket_->abort();
    connectNext();
}

void HttpConnection::onConnected() {
    tcpConnected_ = true;
    attempt_->stop();
    touch();
    // Qt leaves Nagle's algorithm on; every write here is a whole request or a full piece of a
    // body, so nothing is gained by holding a segment back, and a small request would wait
    // for the peer's delayed acknowledgement.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

void HttpConnection::onEncrypted() {
    if (stage_ != Stage::Connecting)
        return;
    touch();
    stage_ = Stage::Exchanging;
    writeRequest();
}

void HttpConnection::writeRequest() {
    const Request& r = request_;
    QByteArray head;
    head.reserve(512);
    head += r.method + ' ' + r.target + " HTTP/1.1\r\nhost: " + hostHeader(origin_) + "\r\n";
    for (const auto& [name, value] : r.headers)
        head += name + ": " + value + "\r\n";
    if (!hasHeader(r.headers, "user-agent"))
        head += "user-agent: " + userAgent() + "\r\n";
    if (r.body)
        head += "content-length: " + QByteArray::number(r.body->size()) + "\r\n";
    head += "\r\n";
    qint64 first = 0;
    if (r.body) {
        // The head and the start of the body in one write.
        first =
            std::min<qint64>(r.body->size(), std::max<qint64>(0, kFirstWriteBytes - head.size()));
        head.append(r.body->constData(), qsizetype(first));
        if (r.onUploadProgress)
            ackPoll_->start();
    }
    if (writeOrHold(std::move(head), first))
        feedBody();
}

bool HttpConnection::writeOrHold(QByteArray bytes, qint64 bodyBytes) {
    if (TokenBucket* bucket = limit_ ? limit_->bucket() : nullptr) {
        const std::chrono::nanoseconds delay = bucket->reserve(bytes.size());
        if (delay.count() > 0) {
            held_ = std::move(bytes);
            heldBody_ = bodyBytes;
            // Whole milliseconds, rounded up: the bucket's own clock makes up for a timer that
            // fires late, never for one that fires early.
            paced_->start(int((delay.count() + 999'999) / 1'000'000));
            return false;
        }
    }
    socket_->write(bytes);
    bodyFed_ += bodyBytes;
    return true;
}

void HttpConnection::writeHeld() {
    if (done_ || stage_ != Stage::Exchanging)
        return;
    socket_->write(std::exchange(held_, {}));
    bodyFed_ += std::exchange(heldBody_, 0);
    touch();
    feedBody();
}

void HttpConnection::feedBody() {
    // Bytes held back by the limit go first, when it lets them.
    if (done_ || stage_ != Stage::Exchanging || paced_->isActive())
        return;
    const qint64 total = request_.body ? request_.body->size() : 0;
    while (bodyFed_ < total &&
           socket_->bytesToWrite() + socket_->encryptedBytesToWrite() < kBufferedBytes) {
        if (const TokenBucket* bucket = limit_ ? limit_->bucket() : nullptr) {
            // Pieces of the limit's size, so that connections sharing it take turns finely.
            const qint64 piece = std::min(bucket->pieceBytes(kPieceBytes), total - bodyFed_);
            if (!writeOrHold(request_.body->mid(bodyFed_, piece), piece))
                break; // the rest when the limit lets it; what went so far is told below
            continue;
        }
        const qint64 piece = std::min(kPieceBytes, total - bodyFed_);
        socket_->write(request_.body->constData() + bodyFed_, piece);
        bodyFed_ += piece;
    }
    const bool justWritten = !requestWritten_ && bodyFed_ == total;
    requestWritten_ = bodyFed_ == total;
    if (total > 0)
        reportProgress();
    if (justWritten && request_.onWritten) {
        // Copied: the callback may start something that ends this exchange.
        const auto written = request_.onWritten;
        written();
    }
}

void HttpConnection::reportProgress() {
    if (!request_.onUploadProgress)
        return;
    const qint64 total = request_.body->size();
    // Never back: the kernel's count includes the TLS records' own bytes.
    const qint64 taken = std::max(bodyTaken(), progressTold_);
    if (taken == progressTold_)
        return;
    const bool last = taken == total;
    if (!last && progressClock_.isValid() && progressClock_.elapsed() < kProgressIntervalMs)
        return;
    if (last)
        ackPoll_->stop();
    progressClock_.start();
    progressTold_ = taken;
    // Copied: the callback may start something that ends this exchange.
    const auto progress = request_.onUploadProgress;
    progress(taken, total);
}

qint64 HttpConnection::bodyTaken() const {
    const qint64 waiting = socket_->bytesToWrite() + socket_->encryptedBytesToWrite() +
                           unacknowledged(socket_->socketDescriptor());
    // The head went first: what still waits is the body's end (and the TLS records' bytes).
    return std::clamp(bodyFed_ - waiting, qint64(0), bodyFed_);
}

void HttpConnection::onBytesWritten() {
    if (stage_ != Stage::Exchanging)
        return;
    touch();
    feedBody();
}

void HttpConnection::onReadyRead() {
    if (stage_ == Stage::Idle) {
        // Nothing is owed on an idle connection: whatever comes (a server's parting
        // "408") means it is not to be used again.
        socket_->readAll();
        closeSocket(/*graceful=*/false);
        emit closedWhileIdle();
        return;
    }
    if (stage_ != Stage::Exchanging || done_)
        return;
    touch();
    readReply();
}

void HttpConnection::readReply() {
    while (!done_ && socket_->bytesAvailable() > 0) {
        const QByteArray piece = socket_->read(kPieceBytes);
        if (piece.isEmpty())
            break;
        if (!replyStarted_) {
            replyStarted_ = true;
            windowStartBytes_ = 0;
            replyWindow_->start();
        }
        switch (parser_->feed(piece)) {
        case HttpReplyParser::State::Failed:
            fail({parser_->error(), Cause::BadReply, false});
            return;
        case HttpReplyParser::State::Complete:
            complete();
            return;
        case HttpReplyParser::State::Head:
        case HttpReplyParser::State::Body:
            break;
        }
    }
}

void HttpConnection::onError(QAbstractSocket::SocketError error) {
    if (stage_ == Stage::Idle) {
        closeSocket(/*graceful=*/false);
        emit closedWhileIdle();
        return;
    }
    if (done_ || (stage_ != Stage::Connecting && stage_ != Stage::Exchanging))
        return;
    if (stage_ == Stage::Exchanging) {
        endOfStream(error);
        return;
    }
    if (!tcpConnected_ && nextAddress_ < addresses_.size()) {
        // This address turned the connection away or cannot be reached: the next one, once
        // the socket has finished telling of this failure.
        QMetaObject::invokeMethod(this, &HttpConnection::tryNextAddress, Qt::QueuedConnection);
        return;
    }
    Failure f;
    f.reason = socket_->errorString();
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        f.cause = Cause::Refused;
        break;
    case QAbstractSocket::HostNotFoundError:
        f.cause = Cause::HostNotFound;
        break;
    case QAbstractSocket::SslHandshakeFailedError:
        if (!sslErrors_.isEmpty()) {
            QStringList said;
            for (const QSslError& e : std::as_const(sslErrors_))
                said << e.errorString();
            said.removeDuplicates();
            f.reason = QStringLiteral("the service's certificate was not accepted: %1")
                           .arg(said.join(QStringLiteral("; ")));
            f.cause = Cause::Certificate;
        } else {
            f.cause = Cause::HandshakeCut;
        }
        break;
    default:
        // Connected, but the handshake did not finish.
        f.cause = socket_->state() == QAbstractSocket::ConnectedState ||
                          error == QAbstractSocket::RemoteHostClosedError
                      ? Cause::HandshakeCut
                      : Cause::ConnectionLost;
        break;
    }
    fail(f);
}

void HttpConnection::onDisconnected() {
    if (stage_ == Stage::Idle) {
        stage_ = Stage::Closed;
        emit closedWhileIdle();
        return;
    }
    if (done_)
        return;
    if (stage_ == Stage::Connecting) {
        fail({socket_->errorString(), Cause::HandshakeCut, true});
        return;
    }
    if (stage_ == Stage::Exchanging)
        endOfStream(QAbstractSocket::RemoteHostClosedError);
}

void HttpConnection::endOfStream(QAbstractSocket::SocketError error) {
    // What arrived with the end is read first: it may complete the reply.
    readReply();
    if (done_)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError &&
        parser_->finish() == HttpReplyParser::State::Complete) {
        complete();
        return;
    }
    // A reset or a close before the reply was whole: whether the peer kept the request is
    // for the caller to find out.
    fail({kLost, Cause::ConnectionLost, !replyStarted_});
}

void HttpConnection::onNoProgress() {
    if (done_)
        return;
    const double seconds = double(noProgress_->interval()) / 1000.0;
    fail({QStringLiteral("no progress for %1 s").arg(seconds), Cause::NoProgress, !replyStarted_});
}

void HttpConnection::onReplyWindow() {
    if (done_)
        return;
    const double seconds = double(limits_.replyWindow.count()) / 1000.0;
    if (!parser_->headDone()) {
        fail({QStringLiteral("the reply came too slowly: its head was not whole after %1 s")
                  .arg(seconds),
              Cause::NoProgress, false});
        return;
    }
    const qint64 bytes = parser_->replyBytes();
    if (bytes - windowStartBytes_ < limits_.minReplyBytes) {
        fail({QStringLiteral("the reply came too slowly: less than %1 bytes in %2 s")
                  .arg(limits_.minReplyBytes)
                  .arg(seconds),
              Cause::NoProgress, false});
        return;
    }
    windowStartBytes_ = bytes;
}

void HttpConnection::complete() {
    noProgress_->stop();
    replyWindow_->stop();
    ackPoll_->stop();
    if (requestWritten_ && request_.body && request_.onUploadProgress &&
        progressTold_ < request_.body->size()) {
        // Answered after the whole body: the peer has taken all of it, whatever the send
        // queue was last seen holding.
        const qint64 total = request_.body->size();
        progressTold_ = total;
        const auto progress = request_.onUploadProgress;
        progress(total, total);
    }
    Reply reply;
    reply.status = parser_->status();
    reply.headers = parser_->takeHeaders();
    reply.body = parser_->takeBody();
    reply.beforeRequestWritten = !requestWritten_;
    reply_ = std::move(reply);
    done_ = true;
    const bool reusable = parser_->keepAlive() && requestWritten_ && !parser_->hasExcess() &&
                          socket_->state() == QAbstractSocket::ConnectedState;
    if (reusable) {
        stage_ = Stage::Idle;
        idle_->start();
    } else {
        // An answer that came before the whole body left: the rest is not sent.
        closeSocket(/*graceful=*/requestWritten_);
    }
    request_ = Request();
    tellFinished();
}

void HttpConnection::fail(Failure failure) {
    if (done_)
        return;
    noProgress_->stop();
    replyWindow_->stop();
    failure.afterRequest = requestWritten_;
    failure_ = std::move(failure);
    done_ = true;
    closeSocket(/*graceful=*/false);
    request_ = Request();
    tellFinished();
}

void HttpConnection::tellFinished() {
    // From the event loop: the waiter may hand the connection back and start the next exchange
    // on it, which must not happen inside the socket's signal that ended this one.
    const int exchange = exchanges_;
    QMetaObject::invokeMethod(
        this,
        [this, exchange] {
            if (exchange != exchanges_)
                return;
            if (const std::coroutine_handle<> waiter = std::exchange(waiter_, {}))
                waiter.resume();
        },
        Qt::QueuedConnection);
}

void HttpConnection::touch() {
    if (!done_)
        noProgress_->start();
}

void HttpConnection::closeSocket(bool graceful) {
    stage_ = Stage::Closed;
    paced_->stop();
    held_.clear();
    heldBody_ = 0;
    idle_->stop();
    replyWindow_->stop();
    attempt_->stop();
    if (graceful)
        socket_->disconnectFromHost();
    else
        socket_->abort();
}

HttpConnectionPool::HttpConnectionPool(QSslConfiguration tls, std::chrono::milliseconds idleLimit,
                                       QObject* parent)
    : QObject(parent), tls_(std::move(tls)), idleLimit_(idleLimit) {}

HttpConnectionPool::~HttpConnectionPool() {
    qDeleteAll(idle_);
    qDeleteAll(busy_);
}

int HttpConnectionPool::busyFor(const HttpConnection::Origin& origin) const {
    return int(std::count_if(busy_.begin(), busy_.end(),
                             [&](const HttpConnection* c) { return c->origin() == origin; }));
}

QCoro::Task<HttpConnection*> HttpConnectionPool::acquire(HttpConnection::Origin origin,
                                                         bool fresh) {
    const quint64 aborts = aborts_;
    for (bool waited = false; busyFor(origin) >= kMaxPerOrigin; waited = true) {
        co_await PlaceFreed{this, waited};
        if (aborts != aborts_)
            co_return nullptr;
    }
    HttpConnection* chosen = nullptr;
    if (!fresh) {
        // The most recently used first: it is the least likely to have been closed meanwhile.
        for (qsizetype i = idle_.size() - 1; i >= 0; --i) {
            HttpConnection* c = idle_[i];
            if (c->origin() == origin && c->isReusable()) {
                chosen = c;
                idle_.removeAt(i);
                break;
            }
        }
    }
    if (!chosen) {
        chosen = new HttpConnection(origin, tls_, idleLimit_, this);
        chosen->setUploadLimit(limit_);
        connect(chosen, &HttpConnection::closedWhileIdle, this, [this, chosen] {
            if (idle_.removeOne(chosen))
                chosen->deleteLater();
        });
    }
    busy_.append(chosen);
    co_return chosen;
}

void HttpConnectionPool::abortAll(const QString& reason) {
    ++aborts_;
    // Copied: a failed exchange's waiter may hand its connection back meanwhile.
    const QList<HttpConnection*> busy = busy_;
    for (HttpConnection* connection : busy)
        connection->abort(reason);
    for (const std::coroutine_handle<> waiter : std::exchange(waiting_, {})) {
        QMetaObject::invokeMethod(
            this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
}

void HttpConnectionPool::release(HttpConnection* connection) {
    busy_.removeOne(connection);
    if (connection->isReusable()) {
        idle_.append(connection);
    } else {
        connection->close();
        connection->deleteLater();
    }
    if (!waiting_.isEmpty()) {
        const std::coroutine_handle<> waiter = waiting_.takeFirst();
        QMetaObject::invokeMethod(
            this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
}
