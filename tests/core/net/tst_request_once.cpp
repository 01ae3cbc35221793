#include "core/errors.h"
#include "core/net/network_manager.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QTest>

// A request leaves once per call. Qt's HTTP layer would send a body again by itself when the
// connection closes before the reply; against a server that reads the whole upload (and so
// may have stored it) and then closes without answering, exactly one request must arrive and
// the caller must hear of the failure. What the upload engine then does with such a lost
// reply (the event's photo count decides) is tested with the engine's faults.

namespace {

std::unique_ptr<HttpClient> clientFor(const WireRecorder& server) {
    HttpClientOptions options;
    options.baseUrl = server.baseUrl().toString();
    options.extraCaFile = WireRecorder::caFile();
    return std::make_unique<HttpClient>(std::move(options));
}

// Long enough for a resend to arrive if the client were to make one.
void settle() {
    QTest::qWait(1500);
}

} // namespace

class TestRequestOnce : public QObject {
    Q_OBJECT

  private slots:
    void postIsNotSentAgainWhenTheConnectionCloses_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("small") << QByteArray(R"({"eposta":"a@b.c","sifre":"x"})");
        QTest::newRow("several megabytes") << QByteArray(3 * 1024 * 1024 + 17, 'A');
    }

    void postIsNotSentAgainWhenTheConnectionCloses() {
        QFETCH(QByteArray, body);
        WireRecorder server;
        server.setResponder([](const WireRecorder::Request&) {
            WireRecorder::Reply reply;
            reply.behaviour = WireRecorder::Behaviour::CloseWithoutAnswer;
            return reply;
        });
        auto client = clientFor(server);
        QVERIFY_THROWS_EXCEPTION(TransportError, waitForTask(client->post("x", body)));
        settle();
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().body, body);
    }

    // A kept-alive connection that the server closes after answering is not a reason to
    // fail the next request: it goes out on a fresh connection, once.
    void nextRequestAfterAnAnsweredOneGoesOutOnce() {
        WireRecorder server;
        int seen = 0;
        server.setResponder([&seen](const WireRecorder::Request&) {
            WireRecorder::Reply reply;
            reply.body = "{}";
            reply.headers.append(std::pair<QByteArray, QByteArray>("Connection", "close"));
            ++seen;
            return reply;
        });
        auto client = clientFor(server);
        QCOMPARE(waitForTask(client->post("a", QByteArray("1"))).statusCode, 200);
        QCOMPARE(waitForTask(client->post("b", QByteArray("2"))).statusCode, 200);
        settle();
        QCOMPARE(seen, 2);
    }
};

QTEST_GUILESS_MAIN(TestRequestOnce)
#include "tst_request_once.moc"
