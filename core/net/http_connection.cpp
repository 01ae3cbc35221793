#include "core/net/http_connection.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <algorithm>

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

bool hasHeader(const QList<std::pair<QByteArray, QByteArray>>& headers, QByteArrayView name) {
    return std::any_of(headers.begin(), headers.end(), [name](const auto& header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// The values of every header of that name, joined as one list.
QByteArray headerList(const QList<std::pair<QByteArray, QByteArray>>& headers,
                      QByteArrayView name) {
    QByteArray joined;
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (!joined.isEmpty())
            joined += ',';
        joined += value;
    }
    return joined;
}

bool listHas(const QByteArray& list, QByteArrayView token) {
    const QList<QByteArray> items = list.split(',');
    return std::any_of(items.begin(), items.end(), [token](const QByteArray& item) {
        return item.trimmed().compare(token, Qt::CaseInsensitive) == 0;
    });
}

const QString kLost = QStringLiteral("the connection closed before the service answered");

} // namespace

HttpConnection::HttpConnection(Origin origin, const QSslConfiguration& tls,
                               std::chrono::milliseconds idleLimit, QObject* parent)
    : QObject(parent), origin_(std::move(origin)), socket_(new QSslSocket(this)),
      noProgress_(new QTimer(this)), idle_(new QTimer(this)), attempt_(new QTimer(this)) {
    socket_->setSslConfiguration(tls);
    noProgress_->setSingleShot(true);
    idle_->setSingleShot(true);
    idle_->setInterval(idleLimit);
    connect(noProgress_, &QTimer::timeout, this, &HttpConnection::onNoProgress);
    attempt_->setSingleShot(true);
    attempt_->setInterval(kAttemptMs);
    connect(attempt_, &QTimer::timeout, this, &HttpConnection::tryNextAddress);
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

void HttpConnection::send(Request request, std::chrono::milliseconds noProgressLimit) {
    Q_ASSERT(stage_ == Stage::Unconnected || stage_ == Stage::Idle);
    idle_->stop();
    request_ = std::move(request);
    bodyFed_ = 0;
    requestWritten_ = false;
    progressTold_ = -1;
    progressClock_.invalidate();
    sslErrors_.clear();
    in_.clear();
    headDone_ = false;
    bodyMode_ = BodyMode::None;
    bodyLeft_ = 0;
    chunkLeft_ = -1;
    inTrailer_ = false;
    keepAlive_ = true;
    replyStarted_ = false;
    building_ = Reply();
    reply_.reset();
    failure_.reset();
    done_ = false;
    ++exchanges_;
    noProgress_->setInterval(noProgressLimit);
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
    if (r.body) {
        // The head and the start of the body in one write.
        const qint64 first =
            std::min<qint64>(r.body->size(), std::max<qint64>(0, kFirstWriteBytes - head.size()));
        head.append(r.body->constData(), qsizetype(first));
        bodyFed_ = first;
    }
    socket_->write(head);
    feedBody();
}

void HttpConnection::feedBody() {
    if (done_ || stage_ != Stage::Exchanging)
        return;
    const qint64 total = request_.body ? request_.body->size() : 0;
    while (bodyFed_ < total &&
           socket_->bytesToWrite() + socket_->encryptedBytesToWrite() < kBufferedBytes) {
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
    if (bodyFed_ == progressTold_)
        return;
    const bool last = bodyFed_ == total;
    if (!last && progressClock_.isValid() && progressClock_.elapsed() < kProgressIntervalMs)
        return;
    progressClock_.start();
    progressTold_ = bodyFed_;
    // Copied: the callback may start something that ends this exchange.
    const auto progress = request_.onUploadProgress;
    progress(bodyFed_, total);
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
    in_ += socket_->readAll();
    replyStarted_ = replyStarted_ || !in_.isEmpty();
    if (parse())
        complete();
}

bool HttpConnection::parse() {
    for (;;) {
        if (done_)
            return false;
        if (!headDone_) {
            const qsizetype headEnd = in_.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                if (in_.size() > kMaxReplyHeadBytes)
                    fail({QStringLiteral("the reply's head is too long"), Cause::Other, false});
                return false;
            }
            if (!parseHead(headEnd))
                return false;
            continue;
        }
        switch (bodyMode_) {
        case BodyMode::None:
            return true;
        case BodyMode::Length: {
            const qint64 n = std::min<qint64>(bodyLeft_, in_.size());
            building_.body.append(in_.constData(), qsizetype(n));
            in_.remove(0, qsizetype(n));
            bodyLeft_ -= n;
            return bodyLeft_ == 0;
        }
        case BodyMode::Chunked:
            return parseChunks();
        case BodyMode::UntilClose:
            building_.body += in_;
            in_.clear();
            return false;
        }
        return false;
    }
}

bool HttpConnection::parseHead(qsizetype headEnd) {
    const QList<QByteArray> lines = in_.left(headEnd).split('\n');
    in_.remove(0, headEnd + 4);
    const auto malformed = [this](const QString& what) {
        fail({QStringLiteral("the reply is not HTTP: %1").arg(what), Cause::Other, false});
        return false;
    };
    const QByteArray statusLine = lines.value(0).trimmed();
    // "HTTP/1.1 200 OK"
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
        return malformed(QString::fromLatin1(statusLine.left(40)));
    bool ok = false;
    const int status = statusLine.mid(9, 3).toInt(&ok);
    if (!ok || status < 100 || status > 999 || (statusLine.size() > 12 && statusLine[12] != ' '))
        return malformed(QString::fromLatin1(statusLine.left(40)));
    const bool http10 = statusLine.startsWith("HTTP/1.0");

    building_ = Reply();
    building_.status = status;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        building_.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    if (status < 200) {
        // An interim answer ("100 Continue"); the real one follows. Switching protocols is
        // never asked for.
        if (status == 101)
            return malformed(QStringLiteral("an unasked protocol switch"));
        building_ = Reply();
        return true;
    }
    headDone_ = true;
    const QByteArray connection = headerList(building_.headers, "connection");
    keepAlive_ = http10 ? listHas(connection, "keep-alive") : !listHas(connection, "close");
    if (request_.method == "HEAD" || status == 204 || status == 304) {
        bodyMode_ = BodyMode::None;
        return true;
    }
    const QByteArray coding = headerList(building_.headers, "transfer-encoding");
    if (!coding.isEmpty()) {
        if (!coding.trimmed().toLower().endsWith("chunked"))
            return malformed(QStringLiteral("a transfer coding it cannot read"));
        bodyMode_ = BodyMode::Chunked;
        return true;
    }
    const QByteArray lengths = headerList(building_.headers, "content-length");
    if (lengths.isEmpty()) {
        bodyMode_ = BodyMode::UntilClose;
        keepAlive_ = false;
        return true;
    }
    qint64 length = -1;
    for (const QByteArray& item : lengths.split(',')) {
        bool valid = false;
        const qint64 value = item.trimmed().toLongLong(&valid);
        if (!valid || value < 0 || (length >= 0 && value != length))
            return malformed(QStringLiteral("a bad \"Content-Length\""));
        length = value;
    }
    bodyMode_ = length > 0 ? BodyMode::Length : BodyMode::None;
    bodyLeft_ = length;
    return true;
}

bool HttpConnection::parseChunks() {
    for (;;) {
        if (inTrailer_) {
            const qsizetype end = in_.indexOf("\r\n");
            if (end < 0)
                return false;
            const bool last = end == 0;
            in_.remove(0, end + 2);
            if (last)
                return true;
            continue;
        }
        if (chunkLeft_ < 0) {
            const qsizetype end = in_.indexOf("\r\n");
            if (end < 0) {
                if (in_.size() > kMaxReplyHeadBytes)
                    fail({QStringLiteral("the reply's chunk size is too long"), Cause::Other,
                          false});
                return false;
            }
            QByteArray size = in_.left(end);
            const qsizetype extension = size.indexOf(';');
            if (extension >= 0)
                size.truncate(extension);
            bool ok = false;
            const qint64 n = size.trimmed().toLongLong(&ok, 16);
            if (!ok || n < 0) {
                fail({QStringLiteral("the reply is not HTTP: a bad chunk size"), Cause::Other,
                      false});
                return false;
            }
            in_.remove(0, end + 2);
            if (n == 0) {
                inTrailer_ = true;
                continue;
            }
            chunkLeft_ = n;
        }
        if (chunkLeft_ > 0) {
            const qint64 n = std::min<qint64>(chunkLeft_, in_.size());
            building_.body.append(in_.constData(), qsizetype(n));
            in_.remove(0, qsizetype(n));
            chunkLeft_ -= n;
            if (chunkLeft_ > 0)
                return false;
        }
        if (in_.size() < 2)
            return false;
        if (!in_.startsWith("\r\n")) {
            fail({QStringLiteral("the reply is not HTTP: a chunk without its line end"),
                  Cause::Other, false});
            return false;
        }
        in_.remove(0, 2);
        chunkLeft_ = -1;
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
    in_ += socket_->readAll();
    replyStarted_ = replyStarted_ || !in_.isEmpty();
    if (parse()) {
        complete();
        return;
    }
    if (done_)
        return;
    if (headDone_ && bodyMode_ == BodyMode::UntilClose &&
        error == QAbstractSocket::RemoteHostClosedError) {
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

void HttpConnection::complete() {
    noProgress_->stop();
    reply_ = std::move(building_);
    building_ = Reply();
    done_ = true;
    const bool reusable = keepAlive_ && requestWritten_ && in_.isEmpty() &&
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
    idle_->stop();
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
    for (bool waited = false; busyFor(origin) >= kMaxPerOrigin; waited = true)
        co_await PlaceFreed{this, waited};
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
        connect(chosen, &HttpConnection::closedWhileIdle, this, [this, chosen] {
            if (idle_.removeOne(chosen))
                chosen->deleteLater();
        });
    }
    busy_.append(chosen);
    co_return chosen;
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
