#include "core/api/event_service.h"
#include "core/errors.h"
#include "core/net/network_manager.h"
#include "core/upload/upload_engine.h"
#include "support/photo_factory.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// A request leaves once per call. Qt's HTTP layer would send a body again by itself when the
// connection closes before the reply; against a server that reads the whole upload (and so
// may have stored it) and then closes without answering, exactly one request must arrive and
// the caller must hear of the failure.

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

    void uploadRunReportsTheLostReplyAndSendsThePhotoOnce() {
        WireRecorder server;
        server.setResponder([](const WireRecorder::Request&) {
            WireRecorder::Reply reply;
            reply.behaviour = WireRecorder::Behaviour::CloseWithoutAnswer;
            return reply;
        });
        auto client = clientFor(server);
        EventService service(*client);
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("shoot"));
        QDir().mkpath(folder);
        for (int i = 1; i <= 3; ++i) {
            photo_factory::writeFile(
                folder + QStringLiteral("/p%1.jpg").arg(i),
                photo_factory::jpeg(photo_factory::texture(64, 48, quint32(i)), 90));
        }
        UploadEngine engine(service);
        const UploadEngine::Summary summary =
            waitForTask(engine.run(folder, UploadEngine::Target{7, QStringLiteral("e/7")}));
        settle();
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(summary.end == UploadEngine::Summary::End::Stopped);
        const QString first = engine.photos()[0].name;
        QCOMPARE(summary.stoppedAt, first);
        QVERIFY(summary.error);
        QVERIFY_THROWS_EXCEPTION(TransportError, std::rethrow_exception(summary.error));
        QVERIFY(engine.photos()[0].state == PhotoState::Failed);
        // The failed photo's copy stays for the user; the ones prepared ahead are gone.
        QCOMPARE(QDir(folder + QStringLiteral("/out")).entryList(QDir::Files), QStringList{first});
    }
};

QTEST_GUILESS_MAIN(TestRequestOnce)
#include "tst_request_once.moc"
