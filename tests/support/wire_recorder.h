#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <optional>
#include <utility>

class QSslSocket;

// A tiny HTTPS/1.1 server on 127.0.0.1 for header-on-the-wire tests: it keeps every request
// exactly as it arrived (header names in their original case) and answers each with a
// scripted reply. Uses the test CA's server certificate from KESTROVA_TEST_CA_DIR.
//
//   WireRecorder server;
//   server.setResponder([](const WireRecorder::Request&) { return WireRecorder::Reply{500, "oops"};
//   });
//   ... client at server.baseUrl() ...
//   server.requests()[0].header("auth_token")
class WireRecorder : public QTcpServer {
    Q_OBJECT

  public:
    struct Request {
        QByteArray method;
        QByteArray target; // as on the request line, e.g. "/api/etkinlik?EtkinlikDurumId=4"
        QByteArray head;   // request line and header lines, exactly as received
        QList<std::pair<QByteArray, QByteArray>> headers; // names as sent
        QByteArray body;
        int connection = 0; // which accepted connection carried it, from 1
        // In how many reads its bytes came (1: the whole request arrived at once).
        int reads = 0;

        // Value of the first header whose name matches without regard to case.
        std::optional<QByteArray> header(QByteArrayView name) const;
        int headerCount(QByteArrayView name) const;
    };

    enum class Behaviour {
        Answer,             // send the reply
        NeverAnswer,        // read the request, then stay silent
        CloseWithoutAnswer, // read the whole request, then close the connection
        // Send the reply's body exactly as it is, as the whole answer (a reply framed otherwise
        // than by "Content-Length"); the second one then closes the connection.
        SendRaw,
        SendRawThenClose,
    };

    struct Reply {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers; // extra headers
        Behaviour behaviour = Behaviour::Answer;
    };

    explicit WireRecorder(QObject* parent = nullptr);

    // false: connections are accepted but the TLS handshake never starts.
    void setHandshake(bool handshake) { handshake_ = handshake; }
    void setResponder(std::function<Reply(const Request&)> responder) {
        responder_ = std::move(responder);
    }

    // The replies to the requests this picks are held back, in arrival order, until released:
    // several requests on the wire at once, answered in any order.
    void setHold(std::function<bool(const Request&)> hold) { hold_ = std::move(hold); }
    int heldCount() const { return int(held_.size()); }
    const Request& heldRequest(int i) const { return held_[i].request; }
    // Sends the reply held for the i-th held request (as scripted: an answer or a close).
    void release(int i);
    void releaseAll();
    // Changes what the i-th held request gets when released.
    void replaceHeld(int i, Reply reply) { held_[i].reply = std::move(reply); }

    QUrl baseUrl() const; // https://127.0.0.1:PORT/api/
    static QString caFile();
    // Gives a server side socket the test CA's server certificate and key (asking the client
    // for none), ready for startServerEncryption(). Shared by the test peers.
    static void useTestCertificate(QSslSocket* socket);

    const QList<Request>& requests() const { return requests_; }
    int connectionCount() const { return connections_; }
    int closedConnectionCount() const { return closed_; }

  signals:
    void requestReceived();
    void connectionClosed();

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    void readFrom(QSslSocket* socket, int connection);
    static void deliver(QSslSocket* socket, const Reply& reply);

    struct Held {
        QPointer<QSslSocket> socket;
        Request request;
        Reply reply;
    };
    std::function<bool(const Request&)> hold_;
    QList<Held> held_;

    bool handshake_ = true;
    std::function<Reply(const Request&)> responder_;
    QList<Request> requests_;
    int connections_ = 0;
    int closed_ = 0;
};
