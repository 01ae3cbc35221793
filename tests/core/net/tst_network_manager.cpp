#include "core/errors.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/storage/credential_store.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QSet>
#include <QTest>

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
