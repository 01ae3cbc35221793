#include "support/wire_recorder.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("WireRecorder: cannot read %s", qPrintable(path));
    }
    return file.readAll();
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 401:
        return "Unauthorized";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

std::optional<QByteArray> WireRecorder::Request::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

int WireRecorder::Request::headerCount(QByteArrayView name) const {
    int count = 0;
    for (const auto& header : headers) {
        count += header.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    }
    return count;
}

WireRecorder::WireRecorder(QObject* parent) : QTcpServer(parent) {
    responder_ = [](const Request&) { return Reply{200, "{}", {}, Behaviour::Answer}; };
    if (!listen(QHostAddress::LocalHost, 0)) {
        qFatal("WireRecorder: cannot listen: %s", qPrintable(errorString()));
    }
}

QString WireRecorder::caFile() {
    return QStringLiteral(KESTROVA_TEST_CA_DIR "/ca.pem");
}

void WireRecorder::useTestCertificate(QSslSocket* socket) {
    static const QByteArray certificate =
        readFile(QStringLiteral(KESTROVA_TEST_CA_DIR "/server.pem"));
    static const QByteArray key = readFile(QStringLiteral(KESTROVA_TEST_CA_DIR "/server.key"));
    socket->setLocalCertificate(QSslCertificate(certificate, QSsl::Pem));
    socket->setPrivateKey(QSslKey(key, QSsl::Ec, QSsl::Pem));
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
}

QUrl WireRecorder::baseUrl() const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1/api/").arg(serverPort()));
}

void WireRecorder::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const int connection = ++connections_;
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        ++closed_;
        socket->deleteLater();
        emit connectionClosed();
    });
    if (!handshake_) {
        return;
    }
    useTestCertificate(socket);
    connect(socket, &QSslSocket::readyRead, this,
            [this, socket, connection] { readFrom(socket, connection); });
    socket->startServerEncryption();
}

void WireRecorder::readFrom(QSslSocket* socket, int connection) {
    // Requests on one connection arrive one after another; buffer until a whole one is there.
    const QByteArray arrived = socket->readAll();
    QByteArray buffer = socket->property("buffer").toByteArray() + arrived;
    // Reads that brought bytes of the request now at the buffer's start.
    int reads = socket->property("reads").toInt() + (arrived.isEmpty() ? 0 : 1);
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            break;
        }
        Request request;
        request.connection = connection;
        request.head = buffer.left(headEnd);
        const QList<QByteArray> lines = request.head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) {
                request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            }
        }
        const qsizetype length = request.header("content-length").value_or("0").toLongLong();
        if (buffer.size() < headEnd + 4 + length) {
            break;
        }
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        request.reads = reads;
        reads = buffer.isEmpty() ? 0 : 1;
        requests_.append(request);
        const Reply reply = responder_(request);
        if (hold_ && hold_(request)) {
            held_.append({socket, request, reply});
            emit requestReceived();
            continue;
        }
        deliver(socket, reply);
        emit requestReceived();
        if (reply.behaviour == Behaviour::CloseWithoutAnswer ||
            reply.behaviour == Behaviour::SendRawThenClose)
            break;
    }
    socket->setProperty("buffer", buffer);
    socket->setProperty("reads", reads);
}

void WireRecorder::deliver(QSslSocket* socket, const Reply& reply) {
    if (!socket)
        return;
    if (reply.behaviour == Behaviour::SendRaw || reply.behaviour == Behaviour::SendRawThenClose)
        socket->write(reply.body);
    if (reply.behaviour == Behaviour::Answer) {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                         reasonPhrase(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) {
            out += name + ": " + value + "\r\n";
        }
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body;
        socket->write(out);
    }
    if (reply.behaviour == Behaviour::CloseWithoutAnswer ||
        reply.behaviour == Behaviour::SendRawThenClose)
        socket->disconnectFromHost();
}

void WireRecorder::release(int i) {
    if (i < 0 || i >= held_.size())
        return;
    const Held held = held_.takeAt(i);
    deliver(held.socket, held.reply);
}

void WireRecorder::releaseAll() {
    while (!held_.isEmpty())
        release(0);
}
