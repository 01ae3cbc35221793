#include "core/upload/progress_estimator.h"

#include <QList>
#include <QTest>
#include <cmath>

// Runs told as the engine tells them (a photo starts, its bytes leave, it is done, a wait),
// on a clock the test moves, and what the progress panel would show after them.

namespace {

using Ms = std::chrono::milliseconds;

struct Step {
    enum Op { Start, Progress, Done, Pause } op = Progress;
    qint64 atMs = 0;
    int index = 0;
    qint64 sent = 0;
    qint64 total = 0;
};

constexpr qint64 kMB = 1000 * 1000;

// A whole upload of one photo from `fromMs` at `bytesPerSecond`, reported every 100 ms, then
// done `replyMs` after its last byte; returns when it was done.
qint64 send(QList<Step>& steps, qint64 fromMs, int index, qint64 total, double bytesPerSecond,
            qint64 replyMs = 200) {
    steps << Step{Step::Start, fromMs, index, 0, 0};
    qint64 t = fromMs;
    qint64 sent = 0;
    while (sent < total) {
        t += 100;
        sent = std::min(total, qint64(std::llround(double(t - fromMs) / 1000.0 * bytesPerSecond)));
        steps << Step{Step::Progress, t, index, sent, total};
    }
    steps << Step{Step::Done, t + replyMs, index, 0, 0};
    return t + replyMs;
}

} // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestProgressEstimator : public QObject {
    Q_OBJECT

  private slots:
    // Expected values of -1 mean "not reported" (speed, time left) or "not checked" (fraction).
    void figuresAfterTheSteps_data() {
        QTest::addColumn<int>("photos");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<double>("speed");  // bytes per second, within 3 %
        QTest::addColumn<qint64>("leftMs"); // within 3 %

        {
            // 1 MB photos at 1 MB/s with 2 s between them (reply, preparation): the gaps are
            // no dip in the speed; the rest is the unsent photos at the average size.
            QList<Step> steps;
            qint64 t = 0;
            for (int i = 0; i < 3; ++i)
                t = send(steps, t, i, kMB, 1.0 * kMB, 2000);
            QTest::newRow("gaps between photos are not idle time")
                << 10 << steps << 0.3 << 1.0 * kMB << qint64(7000);
        }
        {
            // Halfway through the first photo nothing is steady: a speed after 1 s, no time left.
            QList<Step> steps{{Step::Start, 0, 0, 0, 0},
                              {Step::Progress, 500, 0, 250'000, kMB},
                              {Step::Progress, 1500, 0, 750'000, kMB}};
            QTest::newRow("speed after a second, time left not yet")
                << 4 << steps << 750'000.0 / (4 * kMB) << 500'000.0 << qint64(-1);
        }
        {
            QList<Step> steps{{Step::Start, 0, 0, 0, 0}, {Step::Progress, 500, 0, 250'000, kMB}};
            QTest::newRow("nothing before a second of sending")
                << 4 << steps << 0.0625 << -1.0 << qint64(-1);
        }
        {
            // Three seconds of sending but one body: not steady yet.
            QList<Step> steps;
            send(steps, 0, 0, 4 * kMB, 1.0 * kMB);
            steps.resize(31); // start and 30 reports: 3 s, 3 MB
            QTest::newRow("one photo under way is not steady")
                << 2 << steps << 3.0 / 8.0 << 1.0 * kMB << qint64(-1);
        }
        {
            // A photo of many bytes alone is steady after kSteadyAlone.
            QList<Step> steps;
            send(steps, 0, 0, 20 * kMB, 1.0 * kMB);
            steps.resize(121); // 12 s, 12 MB of 20
            QTest::newRow("one large photo is steady after a while")
                << 1 << steps << 0.6 << 1.0 * kMB << qint64(8000);
        }
        {
            // On a slow link the first photo alone: its time left within a few seconds.
            QList<Step> steps;
            send(steps, 0, 0, 20 * kMB, 1.0 * kMB);
            steps.resize(61); // 6 s, 6 MB of 20
            QTest::newRow("one large photo shows its time left within seconds")
                << 1 << steps << 0.3 << 1.0 * kMB << qint64(14000);
        }
        {
            // The link doubles: the speed follows within a few seconds (5 s window: after 10 s
            // the old rate weighs exp(-2)).
            QList<Step> steps;
            qint64 t = 0;
            for (int i = 0; i < 10; ++i)
                t = send(steps, t, i, 2 * kMB, 1.0 * kMB, 0);
            for (int i = 10; i < 20; ++i)
                t = send(steps, t, i, 2 * kMB, 2.0 * kMB, 0);
            const double expected = 2.0 * kMB * (1 - std::exp(-2.0)) + 1.0 * kMB * std::exp(-2.0);
            QTest::newRow("speed follows a faster link")
                << 30 << steps << 2.0 / 3.0 << expected << qint64(10.0 * 2 * kMB / expected * 1000);
        }
        {
            // Skipped photos (done without a size) leave the sum; the unprepared one counts at
            // the average size.
            QList<Step> steps{{Step::Done, 0, 0, 0, 0},         {Step::Done, 0, 1, 0, 0},
                              {Step::Start, 0, 2, 0, 0},        {Step::Progress, 100, 2, 300, 300},
                              {Step::Done, 200, 2, 0, 0},       {Step::Start, 200, 3, 0, 0},
                              {Step::Progress, 300, 3, 50, 100}};
            QTest::newRow("skipped photos leave the sum")
                << 5 << steps << 350.0 / 600.0 << -1.0 << qint64(-1);
        }
        {
            // Nothing sized yet: photos done by count.
            QList<Step> steps{{Step::Done, 0, 0, 0, 0}};
            QTest::newRow("by photos until a size is known")
                << 4 << steps << 0.25 << -1.0 << qint64(-1);
        }
        {
            // A failed photo (done mid-body) counts as sent, so the bar never goes back.
            QList<Step> steps{{Step::Start, 0, 0, 0, 0},
                              {Step::Progress, 100, 0, 40, 100},
                              {Step::Done, 200, 0, 0, 0}};
            QTest::newRow("a photo done mid-body counts whole")
                << 2 << steps << 0.5 << -1.0 << qint64(-1);
        }
        {
            // A try again starts its bytes over: the bar keeps the most sent, the speed counts
            // the new bytes, and the retry's wait (pause) is no wire time.
            QList<Step> steps{{Step::Start, 0, 0, 0, 0},
                              {Step::Progress, 1000, 0, 800'000, 2 * kMB},
                              {Step::Pause, 1000, 0, 0, 0},
                              {Step::Start, 31000, 0, 0, 0},
                              {Step::Progress, 31500, 0, 400'000, 2 * kMB}};
            QTest::newRow("a retry neither moves the bar back nor slows the speed")
                << 1 << steps << 0.4 << 800'000.0 << qint64(-1);
        }
        {
            // Without a start, the first report's bytes have no known time: not in the speed.
            QList<Step> steps{{Step::Progress, 0, 0, 500'000, 2 * kMB},
                              {Step::Progress, 1000, 0, 900'000, 2 * kMB},
                              {Step::Progress, 2000, 0, 1'300'000, 2 * kMB}};
            QTest::newRow("first report without a start")
                << 1 << steps << 0.65 << 400'000.0 << qint64(-1);
        }
        {
            // The whole run sent: nothing left.
            QList<Step> steps;
            qint64 t = 0;
            for (int i = 0; i < 4; ++i)
                t = send(steps, t, i, kMB, 1.0 * kMB);
            QTest::newRow("done") << 4 << steps << 1.0 << 1.0 * kMB << qint64(0);
        }
    }

    void figuresAfterTheSteps() {
        QFETCH(int, photos);
        QFETCH(QList<Step>, steps);
        QFETCH(double, fraction);
        QFETCH(double, speed);
        QFETCH(qint64, leftMs);

        ProgressEstimator::TimePoint now{std::chrono::hours(1)};
        const ProgressEstimator::TimePoint origin = now;
        ProgressEstimator estimator([&now] { return now; });
        estimator.start(photos);
        for (const Step& s : steps) {
            now = origin + Ms(s.atMs);
            switch (s.op) {
            case Step::Start:
                estimator.photoStarted(s.index);
                break;
            case Step::Progress:
                estimator.photoProgress(s.index, s.sent, s.total);
                break;
            case Step::Done:
                estimator.photoDone(s.index);
                break;
            case Step::Pause:
                estimator.pause();
                break;
            }
        }

        if (fraction >= 0)
            QVERIFY2(std::abs(estimator.fraction() - fraction) < 1e-6,
                     qPrintable(QString::number(estimator.fraction())));
        const std::optional<double> gotSpeed = estimator.bytesPerSecond();
        if (speed < 0) {
            QVERIFY2(!gotSpeed, qPrintable(QString::number(gotSpeed.value_or(0))));
        } else {
            QVERIFY(gotSpeed);
            QVERIFY2(std::abs(*gotSpeed - speed) <= 0.03 * speed,
                     qPrintable(QString::number(*gotSpeed)));
        }
        const std::optional<Ms> gotLeft = estimator.timeLeft();
        if (leftMs < 0) {
            QVERIFY2(!gotLeft, qPrintable(QString::number(gotLeft.value_or(Ms(0)).count())));
        } else {
            QVERIFY(gotLeft);
            QVERIFY2(std::abs(gotLeft->count() - leftMs) <= std::max<qint64>(50, leftMs * 3 / 100),
                     qPrintable(QString::number(gotLeft->count())));
        }
    }

    // A stalled body: with no report for a while the speed falls and the time left grows
    // instead of standing at the last figures.
    void aStallShowsAsFallingSpeed() {
        ProgressEstimator::TimePoint now{std::chrono::hours(1)};
        ProgressEstimator estimator([&now] { return now; });
        estimator.start(3);
        QList<Step> steps;
        // Three seconds on the wire over two bodies: steady.
        qint64 t = send(steps, 0, 0, 1500'000, 1.0 * kMB, 0);
        t = send(steps, t, 1, 1500'000, 1.0 * kMB, 0);
        for (const Step& s : steps) {
            now = ProgressEstimator::TimePoint{std::chrono::hours(1)} + Ms(s.atMs);
            if (s.op == Step::Start)
                estimator.photoStarted(s.index);
            else if (s.op == Step::Progress)
                estimator.photoProgress(s.index, s.sent, s.total);
            else
                estimator.photoDone(s.index);
        }
        estimator.photoStarted(2);
        estimator.photoProgress(2, 100'000, kMB);
        const double before = estimator.bytesPerSecond().value();
        const Ms leftBefore = estimator.timeLeft().value();
        now += Ms(5000);
        QVERIFY(estimator.bytesPerSecond().value() < before * 0.7);
        QVERIFY(estimator.timeLeft().value() > leftBefore * 2);
        QCOMPARE(estimator.fraction(), 3.1 / 4.0);
        QVERIFY(estimator.averageBytesPerSecond().value() > 0.8 * kMB);
    }

    // A watched folder's arrivals grow the run; a new run forgets the old one.
    void addedPhotosAndANewRun() {
        ProgressEstimator::TimePoint now{std::chrono::hours(1)};
        ProgressEstimator estimator([&now] { return now; });
        estimator.start(1);
        estimator.photoStarted(0);
        estimator.photoProgress(0, 100, 100);
        estimator.photoDone(0);
        QCOMPARE(estimator.fraction(), 1.0);
        estimator.addPhotos(3);
        QCOMPARE(estimator.photoCount(), 4);
        QCOMPARE(estimator.bytesTotal(), qint64(400));
        QCOMPARE(estimator.fraction(), 0.25);
        estimator.start(2);
        QCOMPARE(estimator.fraction(), 0.0);
        QCOMPARE(estimator.photosDone(), 0);
        QCOMPARE(estimator.bytesDone(), qint64(0));
        QVERIFY(!estimator.averageBytesPerSecond());
    }
};

QTEST_GUILESS_MAIN(TestProgressEstimator)
#include "tst_progress_estimator.moc"
