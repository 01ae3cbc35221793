#pragma once

// A tiny HTTPS service for the sign-in screen's tests, in the test process itself: it serves
// the test CA's server certificate on 127.0.0.1 and answers each sign-in with the next reply
// of a script, so that replies the real service never gives (a token with a false success
// flag, an empty token) and exact timings (a reply held back until released) can be tested.
// The event list is always answered with an empty list.

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QUrl>

class ScriptedService : public QObject {
  public:
    struct Reply {
        QByteArray body; // JSON text of the reply
        int status = 200;
        bool drop = false; // close the connection without an answer
        bool hold = false; // keep it back until release()
    };

    ScriptedService() {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        QFile certFile(QStringLiteral(KESTROVA_TEST_CA_DIR "/server.pem"));
        QFile keyFile(QStringLiteral(KESTROVA_TEST_CA_DIR "/server.key"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            return;
        }
        const auto chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
        if (chain.isEmpty()) {
            return;
        }
        config.setLocalCertificateChain(chain);
        const QByteArray keyPem = keyFile.readAll();
        QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
        if (key.isNull()) {
            key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
        }
        if (key.isNull()) {
            return;
        }
        config.setPrivateKey(key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(config);
        connect(&server_, &QSslServer::pendingConnectionAvailable, this, &ScriptedService::accept);
        ready_ = server_.listen(QHostAddress::LocalHost, 0);
        port_ = server_.serverPort();
    }

    bool isReady() const { return ready_; }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1/api/").arg(port_); }

    // Gone from the network: connections to its port are refused until it listens again.
    void stopListening() { server_.close(); }
    bool listenAgain() {
        return server_.isListening() || server_.listen(QHostAddress::LocalHost, port_);
    }

    // Replies for the next sign-ins, in order; once used up, sign-ins get `fallback`.
    QList<Reply> script;
    Reply fallback = tokenReply("fallback-token", true);

    // Bodies of the sign-in requests received, in order of arrival.
    QList<QJsonObject> logins;
    int heldCount() const { return int(held_.size()); }

    // Answers the oldest held reply.
    void releaseOldest() {
        if (held_.isEmpty()) {
            return;
        }
        auto [socket, reply] = held_.takeFirst();
        if (socket) {
            answer(socket, reply);
        }
    }

    static Reply tokenReply(const QString& token, bool success) {
        QJsonObject o{
            {QStringLiteral("SonGuncellenmeZamani"), QStringLiteral("2026-05-01T10:00:00Z")},
            {QStringLiteral("Token"), token},
            {QStringLiteral("BasariDurumu"), success}};
        return {QJsonDocument(o).toJson(QJsonDocument::Compact)};
    }
    static Reply noTokenReply() {
        QJsonObject o{
            {QStringLiteral("SonGuncellenmeZamani"), QStringLiteral("2026-05-01T10:00:00Z")},
            {QStringLiteral("BasariDurumu"), false},
            {QStringLiteral("Mesaj"), QStringLiteral("E-posta veya şifre hatalı")}};
        return {QJsonDocument(o).toJson(QJsonDocument::Compact), 401};
    }
    static Reply dropReply() {
        Reply r;
        r.drop = true;
        return r;
    }

  private:
    void accept() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto* buffer = new QByteArray;
            connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
                delete buffer;
                socket->deleteLater();
            });
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                qsizetype length = 0;
                for (const QByteArray& line : lines) {
                    if (line.toLower().startsWith("content-length:")) {
                        length = line.mid(15).trimmed().toLongLong();
                    }
                }
                if (buffer->size() < end + 4 + length) {
                    return;
                }
                const QByteArray requestLine = lines.value(0).trimmed();
                const QByteArray body = buffer->mid(end + 4, length);
                buffer->clear();
                handle(socket, requestLine, body);
            });
        }
    }

    void handle(QTcpSocket* socket, const QByteArray& requestLine, const QByteArray& body) {
        if (requestLine.startsWith("POST") && requestLine.contains("/api/kullanici/login")) {
            logins << QJsonDocument::fromJson(body).object();
            Reply reply = script.isEmpty() ? fallback : script.takeFirst();
            if (reply.hold) {
                held_ << qMakePair(QPointer<QTcpSocket>(socket), reply);
                return;
            }
            answer(socket, reply);
            return;
        }
        if (requestLine.startsWith("GET") && requestLine.contains("/api/etkinlik")) {
            answer(socket, {QByteArrayLiteral(R"({"ToplamKayitSayisi":0,"Veri":[]})")});
            return;
        }
        answer(socket, {QByteArrayLiteral(R"({"BasariDurumu":false})"), 404});
    }

    static void answer(QTcpSocket* socket, const Reply& reply) {
        if (reply.drop) {
            socket->abort();
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
        out += "Content-Type: application/json; charset=utf-8\r\n";
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        socket->write(out);
        socket->disconnectFromHost();
    }

    QSslServer server_;
    bool ready_ = false;
    quint16 port_ = 0;
    QList<QPair<QPointer<QTcpSocket>, Reply>> held_;
};

Q_DECLARE_METATYPE(ScriptedService::Reply)
