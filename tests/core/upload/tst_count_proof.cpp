#include "core/upload/count_proof.h"

#include <QTest>

// What the event's count proves of requests whose replies were lost, without a service: the
// verdict comes from the reading and the ledger's knowledge alone.

Q_DECLARE_METATYPE(CountVerdict)

class TestCountProof : public QObject {
    Q_OBJECT

  private slots:
    void verdicts_data() {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<qint64>("lastCount"); // -1: never read
        QTest::addColumn<qint64>("confirmed");
        QTest::addColumn<int>("pending");
        QTest::addColumn<bool>("foreignSeen");
        QTest::addColumn<bool>("inTime");
        QTest::addColumn<CountVerdict>("verdict");
        QTest::addColumn<bool>("foreign");

        const auto V = [](CountVerdict v) { return v; };
        QTest::newRow("a plain reading, as expected")
            << 12LL << 10LL << 2LL << 0 << false << true << V(CountVerdict::NotStored) << false;
        QTest::newRow("a plain reading, someone else's photo")
            << 13LL << 10LL << 2LL << 0 << false << true << V(CountVerdict::NotStored) << true;
        QTest::newRow("the lost one arrived")
            << 13LL << 10LL << 2LL << 1 << false << true << V(CountVerdict::Stored) << false;
        QTest::newRow("the lost ones all arrived")
            << 15LL << 10LL << 2LL << 3 << false << true << V(CountVerdict::Stored) << false;
        QTest::newRow("the lost one did not arrive")
            << 12LL << 10LL << 2LL << 1 << false << true << V(CountVerdict::NotStored) << false;
        QTest::newRow("some of several arrived")
            << 13LL << 10LL << 2LL << 2 << false << true << V(CountVerdict::Unproven) << false;
        QTest::newRow("someone else was seen before")
            << 13LL << 10LL << 2LL << 1 << true << true << V(CountVerdict::Unproven) << false;
        QTest::newRow("read too late")
            << 13LL << 10LL << 2LL << 1 << false << false << V(CountVerdict::Unproven) << false;
        QTest::newRow("more than ours: someone else now")
            << 14LL << 10LL << 2LL << 1 << false << true << V(CountVerdict::Unproven) << true;
        QTest::newRow("fewer than ours: photos removed")
            << 11LL << 10LL << 2LL << 1 << false << true << V(CountVerdict::Unproven) << true;
        QTest::newRow("never read, an empty event")
            << 1LL << -1LL << 0LL << 1 << false << true << V(CountVerdict::Stored) << false;
        QTest::newRow("never read, an event with photos")
            << 5LL << -1LL << 0LL << 1 << false << true << V(CountVerdict::Unproven) << true;
    }

    void verdicts() {
        QFETCH(qint64, count);
        QFETCH(qint64, lastCount);
        QFETCH(qint64, confirmed);
        QFETCH(int, pending);
        QFETCH(bool, foreignSeen);
        QFETCH(bool, inTime);
        QFETCH(CountVerdict, verdict);
        QFETCH(bool, foreign);
        CountReading reading;
        reading.count = count;
        if (lastCount >= 0)
            reading.lastCount = lastCount;
        reading.confirmedSinceLast = confirmed;
        reading.pending = pending;
        reading.foreignUploadsSeen = foreignSeen;
        reading.inTime = inTime;
        const CountJudgement judgement = judgeCount(reading);
        QCOMPARE(int(judgement.verdict), int(verdict));
        QCOMPARE(judgement.foreignUploads, foreign);
    }
};

QTEST_GUILESS_MAIN(TestCountProof)
#include "tst_count_proof.moc"
