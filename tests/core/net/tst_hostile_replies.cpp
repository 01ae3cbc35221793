#include "core/api/event_service.h"
#include "core/errors.h"
#include "core/net/http_reply_parser.h"
#include "core/net/network_manager.h"
#include "core/upload/retry_policy.h"
#include "support/hostile_peer.h"
#include "support/wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using Act = HostilePeer::Act;
using Cause = TransportError::Cause;

// The HTTP client against a service that answers in broken or hostile ways: every exchange
// ends within the client's deadlines and bounds, and tells what it proves — an unreadable,
// cut or too slow reply after the whole request left may hide a stored photo; a success that
// came before the photo had been sent proves nothing.

namespace {

// Shortened deadlines, so that the crawling replies end in seconds; the interim replies come
// far faster than the window, so that their own bound ends them first.
constexpr auto kNoProgress = 2500ms;
constexpr auto kWindow = 3000ms;
constexpr int kDripMs = 50;

std::unique_ptr<HttpClient> clientFor(const HostilePeer& peer) {
    HttpClientOptions options;
    options.baseUrl = peer.baseUrl().toString();
    options.extraCaFile = HostilePeer::caFile();
    options.noProgressLimit = kNoProgress;
    options.replyWindow = kWindow;
    return std::make_unique<HttpClient>(std::move(options));
}

// An upload body naming its photo first, as the application writes it; a large one cannot be
// wholly handed to the connection while the peer does not read it.
QByteArray uploadBody(const QString& photo, bool large) {
    const qsizetype size = large ? 48 * 1024 * 1024 : 200;
    return R"({"EtkinlikId":12,"DosyaAdi":")" + photo.toUtf8() + R"(","DosyaBase64":")" +
           QByteArray(size, 'A') + "\"}";
}

// What one post ended with.
struct Ended {
    std::optional<HttpReply> reply;
    std::optional<TransportError> error;
};

Ended postOnce(HttpClient& client, const QByteArray& body) {
    Ended ended;
    try {
        ended.reply =
            waitForTask(client.post(QString::fromLatin1(EventService::kUploadPath), body));
    } catch (const TransportError& e) {
        ended.error = e;
    }
    return ended;
}

enum class Expect {
    Reply,      // a complete reply, sent after the whole request
    EarlyReply, // a complete reply, before the whole request had left
    EarlyOrCut, // EarlyReply, or the connection cut before the whole request had left
    Failure,    // a transport failure of `cause`
};

} // namespace

Q_DECLARE_METATYPE(Act)
Q_DECLARE_METATYPE(Expect)
Q_DECLARE_METATYPE(Cause)

class TestHostileReplies : public QObject {
    Q_OBJECT

  private slots:
    void everyExchangeEndsAndTellsWhatItProves_data() {
        QTest::addColumn<Act>("act");
        QTest::addColumn<bool>("largeBody");
        QTest::addColumn<Expect>("expect");
        QTest::addColumn<Cause>("cause");       // of a failure
        QTest::addColumn<bool>("afterRequest"); // of a failure
        // What the upload call makes of it: the outcome's kind, and whether the photo may be
        // on the service.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("mayHaveArrived");
        // The most the reply parser may hold at once.
        QTest::addColumn<qint64>("heldAtMost");

        const int stored = int(UploadOutcome::Kind::Stored);
        const int refused = int(UploadOutcome::Kind::Refused);
        const int failed = int(UploadOutcome::Kind::Failed);
        const qint64 small = HttpReplyParser::kMaxHeadBytes;
        const qint64 body = HttpReplyParser::kMaxBodyBytes + HttpReplyParser::kMaxLineBytes;
        const auto row = [&](const char* name, Act act, bool large, Expect expect, Cause cause,
                             bool after, int kind, bool may, qint64 held) {
            QTest::newRow(name) << act << large << expect << cause << after << kind << may << held;
        };
        row("plain answer", Act::Answer, false, Expect::Reply, Cause::Other, false, stored, false,
            small);
        row("success before the body was read, then read on", Act::EarlySuccessRead, true,
            Expect::EarlyReply, Cause::Other, false, failed, true, small);
        row("success before the body was read, then closed", Act::EarlySuccessClose, true,
            Expect::EarlyOrCut, Cause::ConnectionLost, false, failed, true, small);
        row("refusal before the body was read", Act::EarlyRefusal, true, Expect::EarlyReply,
            Cause::Other, false, refused, false, small);
        row("closed before the body was read", Act::CloseAtHead, true, Expect::Failure,
            Cause::ConnectionLost, false, failed, false, small);
        row("closed after the request", Act::CloseAfterRequest, false, Expect::Failure,
            Cause::ConnectionLost, true, failed, true, small);
        row("held without an answer", Act::Hold, false, Expect::Failure, Cause::NoProgress, true,
            failed, true, small);
        row("negative length", Act::NegativeLength, false, Expect::Failure, Cause::BadReply, true,
            failed, true, small);
        row("two lengths", Act::ConflictingLengths, false, Expect::Failure, Cause::BadReply, true,
            failed, true, small);
        row("bad chunk size", Act::BadChunkSize, false, Expect::Failure, Cause::BadReply, true,
            failed, true, small);
        row("not HTTP", Act::NotHttp, false, Expect::Failure, Cause::BadReply, true, failed, true,
            small);
        row("head too long", Act::HugeHead, false, Expect::Failure, Cause::BadReply, true, failed,
            true, small);
        row("endless body", Act::EndlessBody, false, Expect::Failure, Cause::BadReply, true, failed,
            true, body);
        row("huge chunk", Act::HugeChunk, false, Expect::Failure, Cause::BadReply, true, failed,
            true, small);
        row("endless trailer line", Act::EndlessTrailer, false, Expect::Failure, Cause::BadReply,
            true, failed, true, small);
        row("endless interim replies", Act::EndlessInterim, false, Expect::Failure, Cause::BadReply,
            true, failed, true, small);
        row("body dripping", Act::DripBody, false, Expect::Failure, Cause::NoProgress, true, failed,
            true, small);
        row("header lines dripping", Act::DripHeaders, false, Expect::Failure, Cause::NoProgress,
            true, failed, true, small);
    }

    void everyExchangeEndsAndTellsWhatItProves() {
        QFETCH(Act, act);
        QFETCH(bool, largeBody);
        QFETCH(Expect, expect);
        QFETCH(Cause, cause);
        QFETCH(bool, afterRequest);
        QFETCH(int, kind);
        QFETCH(bool, mayHaveArrived);
        QFETCH(qint64, heldAtMost);

        HostilePeer peer;
        peer.dripMs = kDripMs;
        peer.onPhoto(QStringLiteral("hostile.jpg"), act);
        auto client = clientFor(peer);
        const QByteArray body = uploadBody(QStringLiteral("hostile.jpg"), largeBody);
        HttpReplyParser::resetPeakHeldBytes();

        // Through the client: the reply or the failure as it is.
        const Ended ended = postOnce(*client, body);
        switch (expect) {
        case Expect::Reply:
        case Expect::EarlyReply:
            QVERIFY2(ended.reply, ended.error ? ended.error->what() : "");
            QCOMPARE(ended.reply->answeredEarly, expect == Expect::EarlyReply);
            break;
        case Expect::EarlyOrCut:
            if (ended.reply) {
                QVERIFY(ended.reply->answeredEarly);
            } else {
                QCOMPARE(ended.error->cause(), Cause::ConnectionLost);
                QVERIFY(!ended.error->afterRequest());
            }
            break;
        case Expect::Failure:
            QVERIFY2(ended.error, "the exchange did not fail");
            QCOMPARE(ended.error->cause(), cause);
            QCOMPARE(ended.error->afterRequest(), afterRequest);
            break;
        }
        QVERIFY2(HttpReplyParser::peakHeldBytes() <= heldAtMost,
                 qPrintable(QString::number(HttpReplyParser::peakHeldBytes())));

        // Through the upload call: what the outcome says of the photo.
        EventService events(*client, EventService::ReplyEcho::None);
        const QStringList storedBefore = peer.stored();
        QByteArray again = body;
        const UploadOutcome outcome = waitForTask(events.sendPhoto(std::move(again), {}));
        QCOMPARE(int(outcome.kind), kind);
        if (expect == Expect::EarlyOrCut && outcome.mayHaveArrived != mayHaveArrived) {
            // Cut before the reply could be read: nothing proves anything either way.
            QCOMPARE(outcome.transportCause, Cause::ConnectionLost);
        } else {
            QCOMPARE(outcome.mayHaveArrived, mayHaveArrived);
        }
        if (kind == int(UploadOutcome::Kind::Failed) && expect != Expect::Reply) {
            QCOMPARE(outcome.failure, UploadOutcome::Failure::Transport);
            QCOMPARE(outcome.transportCause,
                     expect == Expect::Failure ? cause : Cause::ConnectionLost);
        }
        // A photo the peer never read is not on it; one it read may be.
        if (largeBody)
            QCOMPARE(peer.stored(), storedBefore);
        if (act == Act::Answer)
            QCOMPARE(peer.stored().size(), 2);
        QVERIFY(HttpReplyParser::peakHeldBytes() <= heldAtMost);
    }

    // A "try later" with an absurd wait: read as the longest wait, without overflow.
    void hugeRetryAfterIsCut() {
        HostilePeer peer;
        peer.defaultAct = Act::HugeRetryAfter;
        auto client = clientFor(peer);
        EventService events(*client, EventService::ReplyEcho::None);
        const UploadOutcome outcome =
            waitForTask(events.sendPhoto(uploadBody(QStringLiteral("busy.jpg"), false), {}));
        QCOMPARE(outcome.httpStatus, 503);
        QCOMPARE(RetryPolicy::classify(outcome), RetryPolicy::Class::Server);
        QVERIFY(outcome.retryAfter);
        const RetryPolicy policy;
        QCOMPARE(policy.delayFor(outcome, 1, QDateTime::currentDateTimeUtc()),
                 std::chrono::milliseconds(policy.options().retryAfterCap));
    }

    // "Stop now": every request under way fails at once, as a lost connection, those that had
    // sent their whole body saying so, and the one still waiting for a place too; the client
    // works as before afterwards.
    void abortAllEndsEveryRequestAtOnce() {
        HostilePeer peer;
        peer.defaultAct = Act::Hold;
        HttpClientOptions options;
        options.baseUrl = peer.baseUrl().toString();
        options.extraCaFile = HostilePeer::caFile();
        HttpClient client(std::move(options)); // production deadlines: only the abort ends them
        struct Result {
            bool done = false;
            std::optional<TransportError> error;
        };
        const auto post = [](HttpClient& c, QByteArray body,
                             std::shared_ptr<Result> result) -> QCoro::Task<void> {
            try {
                co_await c.post(QStringLiteral("x"), std::move(body));
            } catch (const TransportError& e) {
                result->error = e;
            }
            result->done = true;
        };
        constexpr int kRequests = 7; // one more than the places for one origin
        QList<std::shared_ptr<Result>> results;
        std::vector<QCoro::Task<void>> tasks;
        for (int i = 0; i < kRequests; ++i) {
            results << std::make_shared<Result>();
            QCoro::Task<void> task = post(client, QByteArray("{}"), results.last());
            tasks.push_back(std::move(task));
        }
        QVERIFY(QTest::qWaitFor([&] { return peer.requestCount() == 6; }, 60000));
        QTest::qWait(100);
        QCOMPARE(peer.requestCount(), 6);
        client.abortAll(QStringLiteral("stopped"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return std::all_of(results.begin(), results.end(),
                                   [](const auto& r) { return r->done; });
            },
            10000));
        int afterRequest = 0;
        for (const auto& result : std::as_const(results)) {
            QVERIFY(result->error);
            QCOMPARE(result->error->cause(), Cause::ConnectionLost);
            QVERIFY(result->error->message().contains(QStringLiteral("stopped")));
            afterRequest += result->error->afterRequest() ? 1 : 0;
        }
        QCOMPARE(afterRequest, 6);
        QTest::qWait(200);
        QCOMPARE(peer.requestCount(), 6); // the waiting one was never sent

        peer.defaultAct = Act::Answer;
        const HttpReply reply = waitForTask(client.get(QStringLiteral("etkinlik")));
        QCOMPARE(reply.statusCode, 200);
    }

    // A local build's extra CA file that is gone or unusable is named in words, not found out
    // at the first request.
    void extraCaFileProblems_data() {
        QTest::addColumn<QString>("file"); // in a temporary folder; "" for the test CA
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("problem");
        QTest::newRow("the test CA") << QString() << QByteArray() << QString();
        QTest::newRow("missing") << QStringLiteral("gone.pem") << QByteArray()
                                 << QStringLiteral("does not exist");
        QTest::newRow("a folder") << QStringLiteral(".") << QByteArray()
                                  << QStringLiteral("cannot be read");
        QTest::newRow("no certificate") << QStringLiteral("text.pem") << QByteArray("hello\n")
                                        << QStringLiteral("holds no PEM certificate");
    }

    void extraCaFileProblems() {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        QString path = HostilePeer::caFile();
        if (!file.isEmpty()) {
            path = dir.filePath(file);
            if (!content.isEmpty()) {
                QFile out(path);
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.write(content);
            }
        }
        const QString said = extraCaFileProblem(path);
        QCOMPARE(said.isEmpty(), problem.isEmpty());
        QVERIFY2(said.contains(problem), qPrintable(said));
        if (!problem.isEmpty())
            QVERIFY(said.contains(path));
        HttpClientOptions options;
        options.baseUrl = QStringLiteral("https://127.0.0.1:1/api/");
        options.extraCaFile = path;
        if (problem.isEmpty()) {
            HttpClient client(options);
        } else {
            QVERIFY_THROWS_EXCEPTION(TransportError, HttpClient{options});
        }
    }
};

QTEST_GUILESS_MAIN(TestHostileReplies)
#include "tst_hostile_replies.moc"
