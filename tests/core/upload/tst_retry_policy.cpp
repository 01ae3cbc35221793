#include "core/api/upload_outcome.h"
#include "core/upload/retry_policy.h"

#include <QTest>

Q_DECLARE_METATYPE(UploadOutcome)

using std::chrono::milliseconds;
using Cause = TransportError::Cause;

// Which failures are tried again and how long the engine waits first, with the random draw
// fixed so that the waits can be read off.
class TestRetryPolicy : public QObject {
    Q_OBJECT

    static UploadOutcome transport(Cause cause) {
        UploadOutcome o = UploadOutcome::failed(UploadOutcome::Failure::Transport, "lost");
        o.transportCause = cause;
        return o;
    }

  private slots:
    void classes_data() {
        QTest::addColumn<UploadOutcome>("outcome");
        QTest::addColumn<int>("expected");
        using C = RetryPolicy::Class;
        const QString refusal =
            QStringLiteral(R"({"BasariDurumu":false,"Mesaj":"kredi yetersiz","KayitNo":0})");
        const QString ok = QStringLiteral(R"({"BasariDurumu":true,"Mesaj":"","KayitNo":4})");
        QTest::newRow("stored") << uploadOutcomeOf(200, ok) << int(C::Final);
        QTest::newRow("refused") << uploadOutcomeOf(200, refusal) << int(C::Final);
        // A 500 is the service's failure whatever its body says, as any other "try later".
        QTest::newRow("refused with 500") << uploadOutcomeOf(500, refusal) << int(C::Server);
        QTest::newRow("refused with 502") << uploadOutcomeOf(502, refusal) << int(C::Server);
        QTest::newRow("refused with 400") << uploadOutcomeOf(400, refusal) << int(C::Final);
        QTest::newRow("refused with 503") << uploadOutcomeOf(503, refusal) << int(C::Server);
        QTest::newRow("refused with 429") << uploadOutcomeOf(429, refusal) << int(C::Server);
        for (int status : {408, 429, 500, 502, 503, 504})
            QTest::addRow("HTTP %d", status)
                << uploadOutcomeOf(status, "<html/>") << int(C::Server);
        for (int status : {400, 403, 404, 413, 501})
            QTest::addRow("HTTP %d", status) << uploadOutcomeOf(status, "<html/>") << int(C::Final);
        QTest::newRow("401") << uploadOutcomeOf(401, refusal) << int(C::SignIn);
        QTest::newRow("401 page") << uploadOutcomeOf(401, "no") << int(C::SignIn);
        QTest::newRow("malformed 200") << uploadOutcomeOf(200, "{}") << int(C::Final);
        QTest::newRow("refused connection") << transport(Cause::Refused) << int(C::Connection);
        QTest::newRow("dropped connection")
            << transport(Cause::ConnectionLost) << int(C::Connection);
        QTest::newRow("no progress") << transport(Cause::NoProgress) << int(C::Connection);
        QTest::newRow("handshake cut") << transport(Cause::HandshakeCut) << int(C::Connection);
        QTest::newRow("no name service") << transport(Cause::HostNotFound) << int(C::Connection);
        QTest::newRow("certificate") << transport(Cause::Certificate) << int(C::Final);
        QTest::newRow("other") << transport(Cause::Other) << int(C::Final);
        QTest::newRow("unreadable reply") << transport(Cause::BadReply) << int(C::Final);
    }

    void classes() {
        QFETCH(UploadOutcome, outcome);
        QFETCH(int, expected);
        QCOMPARE(int(RetryPolicy::classify(outcome)), expected);
    }

    // Full jitter: a draw of r waits r × min(cap, base × 2^(n-1)).
    void backoffDoublesToTheCap_data() {
        QTest::addColumn<double>("draw");
        QTest::addColumn<QList<qint64>>("waits");
        QTest::newRow("highest draw")
            << 0.999999 << QList<qint64>{999, 1999, 3999, 7999, 15999, 31999, 59999, 59999, 59999};
        QTest::newRow("half") << 0.5 << QList<qint64>{500,   1000,  2000,  4000, 8000,
                                                      16000, 30000, 30000, 30000};
        QTest::newRow("lowest draw") << 0.0 << QList<qint64>(9, 0);
    }

    void backoffDoublesToTheCap() {
        QFETCH(double, draw);
        QFETCH(QList<qint64>, waits);
        const RetryPolicy policy(RetryPolicy::Options{}, [draw] { return draw; });
        QList<qint64> got;
        for (int n = 1; n <= waits.size(); ++n)
            got << policy.backoff(n).count();
        QCOMPARE(got, waits);
        // Far past the cap nothing overflows.
        QVERIFY(policy.backoff(1000).count() <= 60000);
    }

    // The system's draw spreads the waits of many clients over the whole window.
    void systemDrawSpreads() {
        const RetryPolicy policy;
        qint64 low = 1 << 30, high = 0;
        for (int i = 0; i < 200; ++i) {
            const qint64 w = policy.backoff(3).count();
            QVERIFY(w >= 0 && w < 4000);
            low = std::min(low, w);
            high = std::max(high, w);
        }
        QVERIFY(low < 1000);
        QVERIFY(high > 3000);
    }

    void retryAfter_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("expected"); // -1: not a Retry-After
        QTest::newRow("seconds") << QByteArray("7") << qint64(7000);
        QTest::newRow("zero") << QByteArray("0") << qint64(0);
        QTest::newRow("spaces") << QByteArray(" 12 ") << qint64(12000);
        QTest::newRow("date") << QByteArray("Wed, 16 Dec 2026 20:00:30 GMT") << qint64(30000);
        QTest::newRow("past date") << QByteArray("Wed, 16 Dec 2026 19:59:00 GMT") << qint64(0);
        QTest::newRow("negative") << QByteArray("-3") << qint64(-1);
        QTest::newRow("text") << QByteArray("soon") << qint64(-1);
        QTest::newRow("empty") << QByteArray("") << qint64(-1);
        // Absurd waits are cut to a day before any arithmetic (delayFor then cuts them to its cap).
        QTest::newRow("seconds past a day") << QByteArray("86401") << qint64(86400000);
        QTest::newRow("seconds that overflow milliseconds")
            << QByteArray("99999999999999999") << qint64(86400000);
        QTest::newRow("seconds that overflow any integer")
            << QByteArray("99999999999999999999999999999") << qint64(86400000);
        QTest::newRow("far date") << QByteArray("Fri, 31 Dec 9999 23:59:59 GMT")
                                  << qint64(86400000);
        QTest::newRow("ancient date") << QByteArray("Mon, 01 Jan 0001 00:00:00 GMT") << qint64(0);
    }

    void retryAfter() {
        QFETCH(QByteArray, value);
        QFETCH(qint64, expected);
        const QDateTime now(QDate(2026, 12, 16), QTime(20, 0, 0), Qt::UTC);
        const auto got = RetryPolicy::retryAfter(value, now);
        if (expected < 0) {
            QVERIFY(!got);
        } else {
            QVERIFY(got);
            QCOMPARE(got->count(), expected);
        }
    }

    // Retry-After wins over the back-off, within its cap; without one, the back-off.
    void delayHonoursRetryAfter() {
        RetryPolicy::Options options;
        options.retryAfterCap = std::chrono::seconds(120);
        const RetryPolicy policy(options, [] { return 0.5; });
        const QDateTime now = QDateTime::currentDateTimeUtc();
        UploadOutcome busy = uploadOutcomeOf(429, "slow down");
        QCOMPARE(policy.delayFor(busy, 1, now).count(), qint64(500));
        busy.retryAfter = QByteArray("20");
        QCOMPARE(policy.delayFor(busy, 1, now).count(), qint64(20000));
        busy.retryAfter = QByteArray("86400");
        QCOMPARE(policy.delayFor(busy, 1, now).count(), qint64(120000));
        busy.retryAfter = QByteArray("99999999999999999");
        QCOMPARE(policy.delayFor(busy, 1, now).count(), qint64(120000));
        busy.retryAfter = QByteArray("whenever");
        QCOMPARE(policy.delayFor(busy, 3, now).count(), qint64(2000));
    }
};

QTEST_GUILESS_MAIN(TestRetryPolicy)
#include "tst_retry_policy.moc"
