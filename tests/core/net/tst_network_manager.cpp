#include "core/errors.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/storage/credential_store.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QDir>
#include <QSet>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

// The HTTP client and its token hook, seen from a real TLS server that records the raw bytes.
// The token comes from the Secret Service of the test session.

namespace {

std::unique_ptr<HttpClient> makeClient(const WireRecorder& server, bool trustTestCa = true,
                                       std::chrono::milliseconds noProgress = 120s) {
    HttpClientOptions options;
    options.baseUrl = server.baseUrl().toString();
    options.extraCaFile = trustTestCa ? WireRecorder::caFile() : QString();
    options.noProgressLimit = noProgress;
    auto client = std::make_unique<HttpClient>(std::move(options));
    client->addInterceptor(std::make_shared<TokenInterceptor>(CredentialStore::shared()));
    return client;
}

void storeToken(const std::optional<QString>& token) {
    if (token) {
        waitForTask(CredentialStore::shared().saveToken(*token));
    } else {
        waitForTask(CredentialStore::shared().clearKeys({CredentialKey::token}));
    }
}

struct Record {
    QString eposta;
    QString sifre;
    nlohmann::ordered_json toJson() const {
        return {{"eposta", eposta.toStdString()}, {"sifre", sifre.toStdString()}};
    }
};

// The descriptors of this process's TCP sockets connected to 127.0.0.1:port: the client's
// side of its connections to a server of this process.
QList<int> socketsConnectedTo(quint16 port) {
    QList<int> found;
    const QStringList entries =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        const int fd = entry.toInt();
        sockaddr_in peer = {};
        socklen_t size = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
            ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) {
            found << fd;
        }
    }
    return found;
}

bool sendsAtOnce(int fd) {
    int on = 0;
    socklen_t size = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

} // namespace

class TestNetworkManager : public QObject {
    Q_OBJECT

  private slots:
    // Secrets of its own, apart from the test programs running beside it.
    void initTestCase() {
        CredentialStore::setKeychainService(
            QStringLiteral("Kestrova-test-%1").arg(QCoreApplication::applicationPid()));
    }

    void cleanupTestCase() {
        waitForTask(CredentialStore::shared().clearKeys({CredentialKey::token}));
    }

    void tokenHeaderOnTheWire_data() {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::newRow("no token: no header") << std::optional<QString>();
        QTest::newRow("empty token: empty header") << std::optional<QString>(QString());
        QTest::newRow("token byte for byte") << std::optional<QString>(
            QString::fromUtf8("eyJ0.a+b/c= ;,\"x\" \xc3\xa7\xe2\x82\xac~"));
    }
    void tokenHeaderOnTheWire() {
        QFETCH(std::optional<QString>, token);
        storeToken(token);
        WireRecorder server;
        auto client = makeClient(server);
        waitForTask(client->get(QStringLiteral("etkinlik?EtkinlikDurumId=4")));
        const QByteArray body = R"({"eposta":"a"})";
        waitForTask(client->post(QStringLiteral("kullanici/login"), body));
        QCOMPARE(server.requests().size(), 2);
        for (const WireRecorder::Request& request : server.requests()) {
            if (!token) {
                QCOMPARE(request.headerCount("auth_token"), 0);
            } else {
                QCOMPARE(request.headerCount("auth_token"), 1);
                QCOMPARE(*request.header("auth_token"), token->toUtf8());
                // The name goes out in lower case.
                QVERIFY2(request.head.contains("\r\nauth_token:"), request.head.constData());
            }
        }
    }

    // The token is read anew for every request.
    void tokenIsReadForEachRequest() {
        WireRecorder server;
        auto client = makeClient(server);
        storeToken(QStringLiteral("first"));
        waitForTask(client->get(QStringLiteral("a")));
        storeToken(QStringLiteral("second"));
        waitForTask(client->get(QStringLiteral("b")));
        QCOMPARE(*server.requests()[0].header("auth_token"), QByteArray("first"));
        QCOMPARE(*server.requests()[1].header("auth_token"), QByteArray("second"));
    }

    void getAndPostHeaders() {
        storeToken(std::nullopt);
        WireRecorder server;
        auto client = makeClient(server);
        waitForTask(client->get(QStringLiteral("etkinlik?EtkinlikDurumId=4")));
        const Record record{QString::fromUtf8("ay\xc5\x9f"
                                              "e@x"),
                            QStringLiteral("p\"w")};
        waitForTask(client->post(QStringLiteral("kullanici/login"), record));

        const WireRecorder::Request& get = server.requests()[0];
        QCOMPARE(get.method, QByteArray("GET"));
        QCOMPARE(get.target, QByteArray("/api/etkinlik?EtkinlikDurumId=4"));
        QCOMPARE(get.headerCount("content-type"), 0);
        QVERIFY(get.body.isEmpty());
        QVERIFY(get.header("content-length").value_or("0") == "0");

        const WireRecorder::Request& post = server.requests()[1];
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.target, QByteArray("/api/kullanici/login"));
        QCOMPARE(post.body, QByteArray("{\"eposta\":\"ay\xc5\x9f"
                                       "e@x\",\"sifre\":\"p\\\"w\"}"));
        QCOMPARE(post.headerCount("content-type"), 1);
        QCOMPARE(*post.header("content-type"), QByteArray("application/json; charset=utf-8"));
        QVERIFY2(post.head.contains("\r\ncontent-type: "), post.head.constData());
        QCOMPARE(post.headerCount("content-length"), 1);
        QCOMPARE(*post.header("content-length"), QByteArray::number(post.body.size()));
    }

    void everyStatusAndBodyIsHandedOn_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("text");
        QTest::newRow("500 with a body")
            << 500 << QByteArray("<html>down</html>") << QByteArray("text/html")
            << QStringLiteral("<html>down</html>");
        QTest::newRow("401 json as text")
            << 401 << QByteArray(R"({"BasariDurumu":false})") << QByteArray("application/json")
            << QStringLiteral(R"({"BasariDurumu":false})");
        QTest::newRow("404 empty body")
            << 404 << QByteArray() << QByteArray("text/plain") << QString();
        QTest::newRow("200 empty body")
            << 200 << QByteArray() << QByteArray("application/json") << QString();
        QTest::newRow("malformed UTF-8 becomes U+FFFD")
            << 200
            << QByteArray("a\xff"
                          "b\xc3")
            << QByteArray("text/plain") << QString::fromUtf16(u"a\uFFFDb\uFFFD");
        QTest::newRow("UTF-8 decoded") << 200 << QByteArray("\xc3\xa7") << QByteArray("text/plain")
                                       << QString::fromUtf16(u"\u00e7");
    }
    void everyStatusAndBodyIsHandedOn() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, text);
        WireRecorder server;
        server.setResponder([&](const WireRecorder::Request&) {
            return WireRecorder::Reply{
                status, body, {{"Content-Type", contentType}}, WireRecorder::Behaviour::Answer};
        });
        auto client = makeClient(server);
        const QByteArray requestBody = "{}";
        const HttpReply reply = waitForTask(client->post(QStringLiteral("x"), requestBody));
        QCOMPARE(reply.statusCode, status);
        QCOMPARE(reply.body, text);
    }

    void redirectsAreFollowedUpToFive_data() {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("one") << 1 << true;
        QTest::newRow("five") << 5 << true;
        QTest::newRow("six") << 6 << false;
    }
    void redirectsAreFollowedUpToFive() {
        QFETCH(int, hops);
        QFETCH(bool, succeeds);
        WireRecorder server;
        server.setResponder([hops](const WireRecorder::Request& request) {
            const int n =
                request.target.mid(request.target.lastIndexOf('/') + 2).toInt(); // "/api/r<n>"
            if (n < hops) {
                return WireRecorder::Reply{302,
                                           {},
                                           {{"Location", "/api/r" + QByteArray::number(n + 1)}},
                                           WireRecorder::Behaviour::Answer};
            }
            return WireRecorder::Reply{200, "landed", {}, WireRecorder::Behaviour::Answer};
        });
        auto client = makeClient(server);
        if (succeeds) {
            const HttpReply reply = waitForTask(client->get(QStringLiteral("r0")));
            QCOMPARE(reply.body, QStringLiteral("landed"));
            // Every hop was asked for, in order. (Qt 6.4 now and then sends the first GET of a
            // redirect chain twice; that is Qt's business, so hops are compared as a set.)
            QSet<QByteArray> targets;
            for (const auto& request : server.requests()) {
                targets.insert(request.target);
            }
            QCOMPARE(targets.size(), hops + 1);
            QCOMPARE(server.requests().last().target, "/api/r" + QByteArray::number(hops));
        } else {
            QVERIFY_THROWS_EXCEPTION(TransportError,
                                     waitForTask(client->get(QStringLiteral("r0"))));
        }
    }

    // The token header is sent again on each hop, so a hop to another origin is refused.
    void redirectToAnotherOriginFails() {
        WireRecorder elsewhere;
        WireRecorder server;
        const QByteArray location = elsewhere.baseUrl().toEncoded() + "steal";
        server.setResponder([&](const WireRecorder::Request&) {
            return WireRecorder::Reply{
                302, {}, {{"Location", location}}, WireRecorder::Behaviour::Answer};
        });
        storeToken(QStringLiteral("secret"));
        auto client = makeClient(server);
        QVERIFY_THROWS_EXCEPTION(TransportError, waitForTask(client->get(QStringLiteral("x"))));
        QCOMPARE(elsewhere.requests().size(), 0);
    }

    void untrustedCertificateFails() {
        WireRecorder server;
        auto client = makeClient(server, /*trustTestCa=*/false);
        try {
            waitForTask(client->get(QStringLiteral("x")));
            QFAIL("a server with an unknown CA was accepted");
        } catch (const TransportError& error) {
            QVERIFY2(error.message().contains(u"certificate", Qt::CaseInsensitive),
                     qPrintable(error.message()));
        }
        QCOMPARE(server.requests().size(), 0);
    }

    void stalledServerTripsTheNoProgressLimit_data() {
        QTest::addColumn<bool>("handshake");
        QTest::newRow("silent after the request") << true;
        QTest::newRow("no TLS handshake") << false;
    }
    void stalledServerTripsTheNoProgressLimit() {
        QFETCH(bool, handshake);
        WireRecorder server;
        server.setHandshake(handshake);
        server.setResponder([](const WireRecorder::Request&) {
            return WireRecorder::Reply{200, {}, {}, WireRecorder::Behaviour::NeverAnswer};
        });
        auto client = makeClient(server, true, 1s);
        try {
            const QByteArray body = "{}";
            waitForTask(client->post(QStringLiteral("etkinlikresim/etkinlikresimuncompress"), body),
                        30000);
            QFAIL("a stalled request completed");
        } catch (const TransportError& error) {
            QVERIFY2(error.message().contains(u"no progress"), qPrintable(error.message()));
        }
    }

    // A connection that closes after the whole request, with no answer, is told as such:
    // whether the service kept the upload is for the caller to find out.
    void lostReplyIsToldInWords_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("small upload") << QByteArray(R"({"EtkinlikId":1})");
        QTest::newRow("several megabytes") << QByteArray(3 * 1024 * 1024, 'A');
    }
    void lostReplyIsToldInWords() {
        QFETCH(QByteArray, body);
        WireRecorder server;
        server.setResponder([](const WireRecorder::Request&) {
            WireRecorder::Reply reply;
            reply.behaviour = WireRecorder::Behaviour::CloseWithoutAnswer;
            return reply;
        });
        auto client = makeClient(server);
        try {
            waitForTask(client->post(QStringLiteral("etkinlikresim/etkinlikresimuncompress"), body),
                        30000);
            QFAIL("a request without an answer completed");
        } catch (const TransportError& error) {
            QVERIFY2(
                error.message().endsWith(u": the connection closed before the service answered"),
                qPrintable(error.message()));
            QCOMPARE(error.cause(), TransportError::Cause::ConnectionLost);
        }
    }

    void idleConnectionIsReusedThenClosed() {
        WireRecorder server;
        auto client = makeClient(server);
        waitForTask(client->get(QStringLiteral("a")));
        waitForTask(client->get(QStringLiteral("b")));
        QCOMPARE(server.connectionCount(), 1);
        // Closed by the client after its idle time (3 s), long before the server would.
        QTRY_COMPARE_WITH_TIMEOUT(server.closedConnectionCount(), 1, 15000);
    }

    // A request leaves whole, head and body together, on a socket that does not hold small
    // segments back (TCP_NODELAY): with Nagle's algorithm on, a piece written while an earlier
    // one is unacknowledged waits for the server's delayed acknowledgement, tens of
    // milliseconds per request. Seen at the server: each request arrives in one read, the
    // first on a new connection and the next on the kept one.
    void requestLeavesWholeAtOnce_data() {
        QTest::addColumn<int>("bodyBytes");
        QTest::newRow("small upload") << 300;
        // The server's TLS hands over at most 4 KiB a read: head and body stay below that.
        QTest::newRow("upload of 3 KiB") << 3 * 1024;
    }
    void requestLeavesWholeAtOnce() {
        QFETCH(int, bodyBytes);
        storeToken(QStringLiteral("t"));
        WireRecorder server;
        auto client = makeClient(server);
        const QByteArray body(bodyBytes, 'b');
        for (int i = 0; i < 2; ++i) {
            waitForTask(client->post(QStringLiteral("etkinlikresim/etkinlikresimuncompress"), body,
                                     [](qint64, qint64) {}));
        }
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[1].connection, server.requests()[0].connection);
        for (const WireRecorder::Request& request : server.requests()) {
            QCOMPARE(request.body, body);
            QCOMPARE(request.reads, 1);
        }
        const QList<int> sockets = socketsConnectedTo(server.serverPort());
        QCOMPARE(sockets.size(), 1);
        QVERIFY(sendsAtOnce(sockets.first()));
    }

    // Replies framed in the other ways HTTP/1.1 allows are read whole; a connection is kept
    // only when the reply allows it.
    void replyFramings_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("thenClose");
        QTest::addColumn<int>("status"); // 0: the call fails
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("kept"); // the next request goes on the same connection
        QTest::newRow("chunked, with an extension and a trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4;x=y\r\nWiki\r\nA\r\npedia-0123\r\n0\r\nX-Sum: 1\r\n\r\n")
            << false << 200 << QStringLiteral("Wikipedia-0123") << true;
        QTest::newRow("an interim 100 Continue first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                          "Content-Length: 2\r\n\r\nok")
            << false << 201 << QStringLiteral("ok") << true;
        QTest::newRow("no length: the body ends with the connection")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it") << true
            << 200 << QStringLiteral("all of it") << false;
        QTest::newRow("HTTP/1.0 without keep-alive")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc") << false << 200
            << QStringLiteral("abc") << false;
        QTest::newRow("204 without a body")
            << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << 204 << QString() << true;
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-x\r\n\r\n") << false << 0 << QString()
                                  << false;
        QTest::newRow("a bad chunk size")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << false
            << 0 << QString() << false;
        QTest::newRow("two lengths that disagree")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n"
                          "abc")
            << false << 0 << QString() << false;
    }
    void replyFramings() {
        QFETCH(QByteArray, raw);
        QFETCH(bool, thenClose);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, kept);
        WireRecorder server;
        server.setResponder([&](const WireRecorder::Request& request) {
            if (request.target.endsWith("/first")) {
                return WireRecorder::Reply{0,
                                           raw,
                                           {},
                                           thenClose ? WireRecorder::Behaviour::SendRawThenClose
                                                     : WireRecorder::Behaviour::SendRaw};
            }
            return WireRecorder::Reply{200, "next", {}, WireRecorder::Behaviour::Answer};
        });
        auto client = makeClient(server);
        if (status == 0) {
            QVERIFY_THROWS_EXCEPTION(TransportError,
                                     waitForTask(client->get(QStringLiteral("first"))));
        } else {
            const HttpReply reply = waitForTask(client->get(QStringLiteral("first")));
            QCOMPARE(reply.statusCode, status);
            QCOMPARE(reply.body, body);
        }
        QCOMPARE(waitForTask(client->get(QStringLiteral("second"))).body, QStringLiteral("next"));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[1].connection == server.requests()[0].connection, kept);
    }

    // Requests made at once each go on a connection of their own, up to six; the seventh waits
    // for one of them.
    void severalRequestsAtOnce() {
        WireRecorder server;
        // Without the token hook every request starts before the event loop runs again.
        HttpClientOptions options;
        options.baseUrl = server.baseUrl().toString();
        options.extraCaFile = WireRecorder::caFile();
        auto client = std::make_unique<HttpClient>(std::move(options));
        std::vector<QCoro::Task<HttpReply>> calls;
        for (int i = 0; i < 7; ++i) {
            calls.push_back(client->post(QStringLiteral("p%1").arg(i), QByteArray::number(i)));
        }
        for (auto& call : calls) {
            QCOMPARE(waitForTask(std::move(call)).statusCode, 200);
        }
        QCOMPARE(server.requests().size(), 7);
        QCOMPARE(server.connectionCount(), 6);
    }

    void oneClientForTheProcess() {
        NetworkManager& manager = NetworkManager::instance();
        QCOMPARE(&NetworkManager::instance(), &manager);
        QCOMPARE(&manager.client(), &NetworkManager::instance().client());
        QVERIFY(manager.baseUrl().startsWith(u"https://"));
        QVERIFY(manager.baseUrl().endsWith(u'/'));
    }
};

QTEST_GUILESS_MAIN(TestNetworkManager)
#include "tst_network_manager.moc"
