#include "core/upload/upload_schedule.h"

#include <QTest>

// The order in which a run's photos are prepared and leave, without a service: turns, places
// and the newest lane. A photo "leaves" here when the schedule lets it and is passed.

namespace {

// Lets photos leave as the schedule allows, one at a time, with `inFlight` places: each step
// prepares what may be prepared, lets every photo whose turn it is and that may leave go, and
// ends the oldest request on the wire. Returns the rows in the order they left.
struct Driver {
    UploadSchedule& schedule;
    QList<int> prepared; // positions handed out, not yet left
    QList<int> onWire;   // positions sending
    QList<int> left;     // rows, in the order they left

    void prepare() {
        for (int p = schedule.nextToPrepare(); p >= 0; p = schedule.nextToPrepare())
            prepared << p;
    }
    // Lets every photo go that may now; true when one did.
    bool leave() {
        bool any = false;
        for (bool again = true; again;) {
            again = false;
            for (const int p : std::as_const(prepared)) {
                if (schedule.isTurn(p) && schedule.mayLeave(p)) {
                    prepared.removeAll(p);
                    schedule.pass(p);
                    schedule.startSending();
                    schedule.enterWire();
                    onWire << p;
                    left << schedule.row(p);
                    any = again = true;
                    break;
                }
            }
        }
        return any;
    }
    void answerOldest() {
        const int p = onWire.takeFirst();
        Q_UNUSED(p);
        schedule.leaveWire();
        schedule.endSending();
    }
};

} // namespace

class TestUploadSchedule : public QObject {
    Q_OBJECT

  private slots:
    // Without arrivals (or without the lane) photos leave in the run's order, with as many on
    // the wire as there are places and no more prepared ahead than allowed.
    void photosLeaveInOrder_data() {
        QTest::addColumn<int>("inFlight");
        QTest::addColumn<bool>("newestFirst");
        QTest::newRow("one place") << 1 << false;
        QTest::newRow("three places") << 3 << false;
        QTest::newRow("three places, lane on, no arrivals") << 3 << true;
    }
    void photosLeaveInOrder() {
        QFETCH(int, inFlight);
        QFETCH(bool, newestFirst);
        UploadSchedule schedule;
        schedule.configure(inFlight, 2, newestFirst);
        for (int row = 0; row < 8; ++row)
            schedule.add(row, false);
        Driver d{schedule};
        d.prepare();
        QCOMPARE(d.prepared.size(), 2); // the bound on photos prepared ahead
        while (d.left.size() < 8) {
            d.leave();
            QVERIFY(d.onWire.size() <= inFlight);
            d.prepare();
            d.leave();
            if (!d.onWire.isEmpty())
                d.answerOldest();
            d.prepare();
        }
        QCOMPARE(d.left, QList<int>({0, 1, 2, 3, 4, 5, 6, 7}));
    }

    // With a backlog waiting, a new arrival is the next to leave, the backlog still goes in
    // order, and every photo leaves once; a second arrival waits for the lane to be free and
    // the newest of those waiting goes first.
    void aNewArrivalLeavesNext_data() {
        QTest::addColumn<int>("inFlight");
        QTest::newRow("one place") << 1;
        QTest::newRow("three places") << 3;
    }
    void aNewArrivalLeavesNext() {
        QFETCH(int, inFlight);
        UploadSchedule schedule;
        schedule.configure(inFlight, 2, true);
        for (int row = 0; row < 10; ++row)
            schedule.add(row, false);
        Driver d{schedule};
        d.prepare();
        d.leave();
        QCOMPARE(d.onWire.size(), qMin(inFlight, 2));
        // Two photos arrive; the later one is the newest.
        schedule.add(100, true);
        schedule.add(101, true);
        d.prepare();
        QVERIFY(d.prepared.contains(11)); // the lane prepares beyond the bound
        // The next to leave, at once when a place is free, else when the first one frees.
        const qsizetype before = d.left.size();
        if (!d.leave()) {
            d.answerOldest();
            QVERIFY(d.leave());
        }
        QCOMPARE(d.left.mid(before), QList<int>({101}));
        while (d.left.size() < 12) {
            d.prepare();
            if (!d.leave() && !d.onWire.isEmpty())
                d.answerOldest();
        }
        QList<int> backlog;
        for (const int row : std::as_const(d.left)) {
            if (row < 100)
                backlog << row;
        }
        QCOMPARE(backlog, QList<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        QCOMPARE(d.left.count(100), 1);
        QCOMPARE(d.left.count(101), 1);
        // The older arrival went before the rest of the backlog was through.
        QVERIFY(d.left.indexOf(100) < d.left.indexOf(9));
    }

    // Holds, quiet and close stop every start; a try again needs only a place on the wire.
    void nothingLeavesWhileHeld() {
        UploadSchedule schedule;
        schedule.configure(2, 2, false);
        schedule.add(0, false);
        schedule.add(1, false);
        QCOMPARE(schedule.nextToPrepare(), 0);
        QVERIFY(schedule.mayLeave(0));
        schedule.holdFor(std::chrono::hours(1));
        QVERIFY(!schedule.mayLeave(0));
        QVERIFY(!schedule.mayTryAgain());
        schedule.endHold();
        QVERIFY(schedule.mayLeave(0));
        schedule.setQuiet(true);
        QVERIFY(!schedule.mayLeave(0));
        schedule.setQuiet(false);
        schedule.enterWire();
        schedule.enterWire();
        QVERIFY(!schedule.mayTryAgain()); // both places taken
        schedule.leaveWire();
        QVERIFY(schedule.mayTryAgain());
        schedule.close();
        QVERIFY(!schedule.mayLeave(0));
        QCOMPARE(schedule.nextToPrepare(), -1);
    }
};

QTEST_GUILESS_MAIN(TestUploadSchedule)
#include "tst_upload_schedule.moc"
