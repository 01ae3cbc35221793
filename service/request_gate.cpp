/*
 * Follows each connection's HTTP framing on peeked bytes, and takes bytes out of the socket only
 * when the HTTP server must not get them. GatedSslServer attaches a RequestGate to each socket it
 * hands out; from then on readyRead drives onReadyRead(), which alternates between collecting a
 * head and counting off a body. acceptHead() decides what follows a complete head, and reject()
 * answers and leaves the gate in Rejected for good. head_, bodyLeft_ and state_ carry the position
 * between chunks, since a request may be split anywhere.
 */
#include "request_gate.h"

#include <QTcpSocket>
#include <nlohmann/json.hpp>

GatedSslServer::GatedSslServer(GateSettings* settings, QObject* parent)
    : QSslServer(parent), settings_(settings) {}

// The gate is built before the socket is returned, so its readyRead connection is older than any
// the caller makes; Qt runs slots in connection order.
QTcpSocket* GatedSslServer::nextPendingConnection() {
    QTcpSocket* socket = QSslServer::nextPendingConnection();
    if (socket)
        new RequestGate(socket, settings_); // child of the socket, dies with it
    return socket;
}

RequestGate::RequestGate(QTcpSocket* socket, GateSettings* settings)
    : QObject(socket), socket_(socket), settings_(settings) {
    connect(socket, &QTcpSocket::readyRead, this, &RequestGate::onReadyRead);
    // Later bytes do not restart this timer, so a refused client has five seconds in total to
    // finish its body.
    linger_.setSingleShot(true);
    linger_.setInterval(5000);
    connect(&linger_, &QTimer::timeout, this, [this] {
        if (socket_)
            socket_->disconnectFromHost();
    });
}

void RequestGate::swallowAvailable() {
    // Reading here moves the socket past these bytes, so the HTTP server's own reader,
    // which runs right after this one, finds nothing new.
    while (socket_ && socket_->bytesAvailable() > 0)
        socket_->read(socket_->bytesAvailable());
    // Inside a transaction, bytes already read stay buffered for a rollback; committing discards
    // them, so a rollback cannot bring them back.
    if (socket_ && socket_->isTransactionStarted())
        socket_->commitTransaction();
}

void RequestGate::onReadyRead() {
    if (!socket_)
        return;
    if (state_ == State::Rejected) {
        const qint64 n = socket_->bytesAvailable();
        swallowAvailable();
        // The subtraction is capped: with 100 left and 300 arriving, the count ends at 0 and the
        // socket closes. A count that was 0 before means the close or abort is already under way.
        if (bodyLeft_ > 0) {
            bodyLeft_ -= std::min(bodyLeft_, n);
            if (bodyLeft_ == 0)
                socket_->disconnectFromHost();
        }
        return;
    }

    // The HTTP server reads inside a transaction, so peeking shows exactly the bytes that
    // it has not seen yet.
    const QByteArray fresh = socket_->peek(socket_->bytesAvailable());
    // One chunk may finish a body, hold whole requests and begin another head, so the loop runs
    // until i has passed all of it.
    qsizetype i = 0;
    while (i < fresh.size()) {
        if (state_ == State::Body) {
            const qint64 take = std::min<qint64>(bodyLeft_, fresh.size() - i);
            bodyLeft_ -= take;
            i += take;
            if (dropWhenLeft_ >= 0 && bodyLeft_ <= dropWhenLeft_) {
                // A venue uplink that dies mid-photo. The server must not see the rest,
                // and the socket goes only after this signal has reached everyone.
                state_ = State::Rejected;
                bodyLeft_ = 0;
                swallowAvailable();
                QMetaObject::invokeMethod(socket_, &QTcpSocket::abort, Qt::QueuedConnection);
                return;
            }
            if (bodyLeft_ == 0)
                state_ = State::Head;
            continue;
        }
        // Head: gather up to the blank line. Blank lines before a request are allowed.
        if (head_.isEmpty()) {
            while (i < fresh.size() && (fresh[i] == '\r' || fresh[i] == '\n'))
                ++i;
            if (i == fresh.size())
                break;
        }
        // The blank line may be split between chunks, so the search backs up three bytes. With 50
        // bytes held that end in CR LF CR and an LF arriving, it starts at 47, matches there, and
        // i advances by 47 + 4 - 50 = 1.
        const qsizetype before = head_.size();
        head_.append(fresh.constData() + i, fresh.size() - i);
        const qsizetype end = head_.indexOf("\r\n\r\n", std::max<qsizetype>(0, before - 3));
        if (end < 0) {
            i = fresh.size();
            if (head_.size() > settings_->maxHeadBytes) {
                reject(431, "Request Header Fields Too Large", "the request head is too large");
                return;
            }
            break;
        }
        i += end + 4 - before;
        head_.truncate(end + 4);
        if (!acceptHead(fresh.size() - i))
            return;
        head_.clear();
    }
}

bool RequestGate::acceptHead(qint64 bodyBytesHere) {
    const QList<QByteArray> lines = head_.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray method = requestLine.value(0);
    QByteArray path = requestLine.value(1);
    if (const qsizetype q = path.indexOf('?'); q >= 0)
        path.truncate(q);

    qint64 length = -1;
    bool chunked = false;
    bool expectContinue = false;
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const QByteArray line = lines[n].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            // Eighteen digits always fit a qint64, and the test of each character refuses signs
            // and lists such as "5, 5".
            bool ok = value.size() <= 18 && !value.isEmpty();
            for (char c : value)
                ok = ok && c >= '0' && c <= '9';
            const qint64 v = ok ? value.toLongLong() : -1;
            // A repeated header passes if it gives the same length; 5 followed by 6 leaves the end
            // of the body ambiguous.
            if (!ok || (length >= 0 && v != length)) {
                reject(400, "Bad Request", "the request has an invalid \"Content-Length\"");
                return false;
            }
            length = v;
        } else if (name == "transfer-encoding") {
            chunked = true;
        } else if (name == "expect" && value.toLower() == "100-continue") {
            expectContinue = true;
        }
    }
    if (chunked) {
        reject(411, "Length Required", "request bodies must have a \"Content-Length\"");
        return false;
    }
    if (length < 0)
        length = 0;
    if (length > settings_->maxBodyBytes) {
        // Must be set before reject(), which reads it to choose between closing and lingering.
        // With 70,000,000 announced and 1,000 already here, 69,999,000 are left to drain.
        bodyLeft_ = length - std::min(length, bodyBytesHere);
        reject(413, "Payload Too Large",
               "the request body of " + QByteArray::number(length) +
                   " bytes is larger than the limit of " +
                   QByteArray::number(settings_->maxBodyBytes) + " bytes");
        return false;
    }
    dropWhenLeft_ = -1;
    // next() is asked last, so other requests and empty uploads do not consult the plan. A body of
    // 1001 bytes gets 500 here and is dropped once at least 501 have arrived; a body of 1 gets 0,
    // so "off" has to be -1.
    if (method == "POST" && path == settings_->uploadPath.toUtf8() && length > 0 &&
        settings_->dropUploads.next())
        dropWhenLeft_ = length / 2;
    if (expectContinue && length > 0)
        socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
    bodyLeft_ = length;
    state_ = length > 0 ? State::Body : State::Head;
    return true;
}

void RequestGate::reject(int status, const char* reason, const QByteArray& message) {
    state_ = State::Rejected;
    head_.clear();
    swallowAvailable();
    // dump() throws on text that is not valid UTF-8, so a message must be; those passed in here
    // are plain ASCII.
    nlohmann::ordered_json body = {{"BasariDurumu", false}, {"Mesaj", message.toStdString()}};
    const QByteArray text = QByteArray::fromStdString(body.dump());
    socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                   "\r\n"
                   "Content-Type: application/json; charset=utf-8\r\n"
                   "Content-Length: " +
                   QByteArray::number(text.size()) +
                   "\r\n"
                   "Connection: close\r\n\r\n" +
                   text);
    // Keep reading what the client still sends, so that closing does not reset the
    // connection before it has read the answer; give up after the linger time.
    if (bodyLeft_ == 0)
        socket_->disconnectFromHost();
    else
        linger_.start();
}
