#include "core/net/network_manager.h"
#include "core/net/token_bucket.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QElapsedTimer>
#include <QTest>
#include <chrono>

// The upload limit: one token bucket for every connection of a client, asked by the request
// writer. Its arithmetic is checked on a clock of the test's own; on the wire only lower bounds
// of time are checked (a loaded machine is slower, never faster), and one generous upper bound
// where a change to no limit must end a wait that the old limit would have made very long.

namespace {

using namespace std::chrono_literals;

std::unique_ptr<HttpClient> clientFor(const WireRecorder& server) {
    HttpClientOptions options;
    options.baseUrl = server.baseUrl().toString();
    options.extraCaFile = WireRecorder::caFile();
    return std::make_unique<HttpClient>(std::move(options));
}

void answerEverything(WireRecorder& server) {
    server.setResponder([](const WireRecorder::Request&) {
        WireRecorder::Reply reply;
        reply.body = R"({"BasariDurumu":true})";
        return reply;
    });
}

QByteArray bodyOf(qint64 bytes, char fill) {
    return QByteArray(qsizetype(bytes), fill);
}

} // namespace

class TestUploadLimit : public QObject {
    Q_OBJECT

  private slots:
    // A writer that asks for pieces as soon as it may write gets exactly the rate from the
    // first byte on: no burst at the start, none lost to the pieces' size or a late timer.
    void bucketGivesTheRateFromTheStart_data() {
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<qint64>("piece");
        QTest::addColumn<qint64>("lateNs"); // how late each wake-up comes
        QTest::newRow("4 MB/s in 40 kB pieces") << qint64(4'000'000) << qint64(40'000) << qint64(0);
        QTest::newRow("timer 3 ms late")
            << qint64(4'000'000) << qint64(40'000) << qint64(3'000'000);
        QTest::newRow("500 kB/s in 64 KiB pieces") << qint64(500'000) << qint64(65536) << qint64(0);
        QTest::newRow("1 kB/s in 1 KiB pieces")
            << qint64(1000) << qint64(1024) << qint64(1'000'000);
    }
    void bucketGivesTheRateFromTheStart() {
        QFETCH(qint64, rate);
        QFETCH(qint64, piece);
        QFETCH(qint64, lateNs);
        std::chrono::nanoseconds now{1'000'000'000};
        TokenBucket bucket(rate, [&now] { return now; });
        // The very first piece waits for its share.
        const std::chrono::nanoseconds first = bucket.reserve(piece);
        QCOMPARE(first.count(), qint64(double(piece) / double(rate) * 1e9 + 0.999));
        now += first + std::chrono::nanoseconds(lateNs);
        qint64 sent = piece;
        for (int i = 0; i < 400; ++i) {
            const std::chrono::nanoseconds wait = bucket.reserve(piece);
            now += wait + std::chrono::nanoseconds(lateNs);
            sent += piece;
        }
        const double seconds = double(now.count() - 1'000'000'000) / 1e9;
        const double measured = double(sent) / seconds;
        // Late wake-ups cost nothing while the bucket is below zero; they only matter once it
        // would overflow, which a writer that keeps asking never lets happen.
        QVERIFY2(measured <= double(rate) * 1.001, qPrintable(QString::number(measured)));
        QVERIFY2(measured >= double(rate) * 0.99, qPrintable(QString::number(measured)));
    }

    // After a pause the bucket lets at most its small burst through at once; reservations
    // made one after another wait in the order they were made.
    void bucketIsSmallAndFair() {
        std::chrono::nanoseconds now{0};
        TokenBucket bucket(1'000'000, [&now] { return now; });
        QCOMPARE(bucket.burstBytes(), qint64(50'000));
        now += 10s; // idle for long
        QCOMPARE(bucket.reserve(50'000).count(), 0);
        QCOMPARE(bucket.reserve(10'000), std::chrono::nanoseconds(10'000'000));
        QCOMPARE(bucket.reserve(10'000), std::chrono::nanoseconds(20'000'000));
        // Small rates keep a bucket that holds at least one piece.
        TokenBucket slow(1000, [&now] { return now; });
        QCOMPARE(slow.burstBytes(), TokenBucket::kMinBurstBytes);
    }

    void rateTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("rate"); // -1: refused
        QTest::addColumn<QString>("said");
        QTest::newRow("4M") << "4M" << qint64(4'000'000) << "";
        QTest::newRow("500k") << "500k" << qint64(500'000) << "";
        QTest::newRow("500K") << "500K" << qint64(500'000) << "";
        QTest::newRow("1.5M") << "1.5M" << qint64(1'500'000) << "";
        QTest::newRow("2MB/s") << "2MB/s" << qint64(2'000'000) << "";
        QTest::newRow("plain bytes") << "123456" << qint64(123'456) << "";
        QTest::newRow("1G") << "1G" << qint64(1'000'000'000) << "";
        QTest::newRow("0 is none") << "0" << qint64(0) << "";
        QTest::newRow("off") << "off" << qint64(0) << "";
        QTest::newRow("spaces") << " 4 M " << qint64(4'000'000) << "";
        QTest::newRow("empty") << "" << qint64(-1) << "is not a rate";
        QTest::newRow("unit only") << "M" << qint64(-1) << "is not a rate";
        QTest::newRow("negative") << "-4M" << qint64(-1) << "is not a rate";
        QTest::newRow("bits") << "4Mbit" << qint64(-1) << "is not a rate";
        QTest::newRow("unknown unit") << "4T" << qint64(-1) << "is not a rate";
        QTest::newRow("two numbers") << "4M 5M" << qint64(-1) << "is not a rate";
        QTest::newRow("comma") << "1,5M" << qint64(-1) << "is not a rate";
        QTest::newRow("below the lowest") << "999" << qint64(-1) << "below the lowest";
        QTest::newRow("tiny fraction") << "0.5k" << qint64(-1) << "below the lowest";
        QTest::newRow("absurd") << "99999G" << qint64(-1) << "too large";
    }
    void rateTexts() {
        QFETCH(QString, text);
        QFETCH(qint64, rate);
        QFETCH(QString, said);
        QString why;
        const std::optional<qint64> parsed = RateText::parse(text, &why);
        if (rate < 0) {
            QVERIFY2(!parsed, qPrintable(text));
            QVERIFY2(why.contains(said), qPrintable(why));
            return;
        }
        QVERIFY2(parsed, qPrintable(why));
        QCOMPARE(*parsed, rate);
        // What is shown reads back as the same rate.
        QCOMPARE(RateText::parse(RateText::format(rate)), std::optional<qint64>(rate));
    }

    void rateTextsAreShort() {
        QCOMPARE(RateText::format(4'000'000), QStringLiteral("4M"));
        QCOMPARE(RateText::format(500'000), QStringLiteral("500k"));
        QCOMPARE(RateText::format(1'500'000), QStringLiteral("1.5M"));
        QCOMPARE(RateText::format(0), QStringLiteral("0"));
    }

    // The limit is the client's, not each connection's: two uploads at once share it, so they
    // take (at least) as long together as their bytes at the rate.
    void twoConnectionsShareOneLimit() {
        WireRecorder server;
        answerEverything(server);
        auto client = clientFor(server);
        constexpr qint64 kRate = 400'000;
        constexpr qint64 kBody = 300'000;
        client->setUploadRate(kRate);
        QCOMPARE(client->uploadRate(), kRate);
        QElapsedTimer clock;
        clock.start();
        int done = 0;
        int answered = 0;
        const auto upload = [&](char fill) -> QCoro::Task<void> {
            const HttpReply reply = co_await client->post(QStringLiteral("p"), bodyOf(kBody, fill));
            answered += reply.statusCode == 200 ? 1 : 0;
            ++done;
        };
        QCoro::Task<void> a = upload('a');
        QCoro::Task<void> b = upload('b');
        QTRY_COMPARE_WITH_TIMEOUT(done, 2, 30000);
        const qint64 ms = clock.elapsed();
        QCOMPARE(answered, 2);
        // Per connection it would be 0.75 s; shared, 1.5 s less the small burst (none at start).
        QVERIFY2(ms >= 1400, qPrintable(QString::number(ms)));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.connectionCount(), 2);
        for (const WireRecorder::Request& r : server.requests())
            QCOMPARE(r.body.size(), kBody);
        QVERIFY(server.requests()[0].body != server.requests()[1].body);
    }

    // A change while a body is on its way takes effect for the bytes written next: lowered, the
    // rest takes at least its bytes at the new rate; lifted, the rest goes at once.
    void aChangeMidBodyTakesEffect_data() {
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("after");
        QTest::newRow("lowered") << qint64(500'000) << qint64(100'000);
        QTest::newRow("lifted") << qint64(20'000) << qint64(0);
    }
    void aChangeMidBodyTakesEffect() {
        QFETCH(qint64, before);
        QFETCH(qint64, after);
        WireRecorder server;
        answerEverything(server);
        auto client = clientFor(server);
        client->setUploadRate(before);
        constexpr qint64 kBody = 400'000;
        constexpr qint64 kChangeAt = 100'000;
        QElapsedTimer sinceChange;
        bool changed = false;
        const auto progress = [&](qint64 sent, qint64) {
            // Progress is told every 100 ms: at 500 kB/s the change comes by 150 kB.
            if (!changed && sent >= (after == 0 ? 20'000 : kChangeAt)) {
                changed = true;
                client->setUploadRate(after);
                sinceChange.start();
            }
        };
        bool done = false;
        int status = 0;
        const auto upload = [&]() -> QCoro::Task<void> {
            const HttpReply reply =
                co_await client->post(QStringLiteral("p"), bodyOf(kBody, 'x'), progress);
            status = reply.statusCode;
            done = true;
        };
        QCoro::Task<void> task = upload();
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
        QCOMPARE(status, 200);
        QVERIFY(changed);
        QCOMPARE(client->uploadRate(), after);
        const qint64 ms = sinceChange.elapsed();
        if (after > 0) {
            // At least 250 kB at 100 kB/s, less a piece already granted at the old rate.
            QVERIFY2(ms >= 2000, qPrintable(QString::number(ms)));
        } else {
            // At the old rate the rest would take 19 s.
            QVERIFY2(ms < 15000, qPrintable(QString::number(ms)));
        }
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().body, bodyOf(kBody, 'x'));
    }
};

QTEST_GUILESS_MAIN(TestUploadLimit)
#include "tst_upload_limit.moc"
