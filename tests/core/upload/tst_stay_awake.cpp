#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/upload/stay_awake.h"
#include "core/upload/upload_session.h"
#include "core/upload/upload_sessions.h"
#include "support/fake_logind.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The machine stays awake while photos are on their way, and only then: a logind inhibitor
// while a session uploads or watches, released at the run's end and when the watch stops; and a
// sleep that cuts the connections mid-upload loses and doubles nothing.
class TestStayAwake : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<FakeLogind> logind_;
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    qint64 eventId_ = 0;
    QString eventFolder_;
    int nextEvent_ = 0;

    static QString busAddress() {
        return QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
    }

    QString photos(const QString& name, int count) {
        QStringList names;
        for (int i = 0; i < count; ++i)
            names << QStringLiteral("IMG_%1.jpg").arg(i + 1, 4, 10, QLatin1Char('0'));
        return photo_factory::photoFolder(tmp_->filePath(name), names);
    }

    UploadSession::Target target() const { return {eventId_, eventFolder_, 0}; }

  private slots:
    void initTestCase() {
        QVERIFY2(!busAddress().isEmpty(), "no session bus: run through scripts/test.sh");
        LocalService::Options slow;
        // A photo stays on the wire long enough to cut it.
        slow.throttleBytesPerSecond = 400 * 1000;
        service_ = std::make_unique<LocalService>(slow);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        client_ = upload_test::signedInClient(*service_);
        events_ = std::make_unique<EventService>(*client_, EventService::ReplyEcho::None);
        const QList<Event> listed = waitForTask(events_->fetchEvents());
        QVERIFY(!listed.isEmpty());
        eventId_ = listed.first().etkinlikId;
        eventFolder_ = listed.first().etkinlikDizini;
    }

    void init() {
        tmp_ = std::make_unique<QTemporaryDir>();
        logind_ = std::make_unique<FakeLogind>();
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject(QString::fromLatin1(StayAwake::kPath), logind_.get(),
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QString::fromLatin1(StayAwake::kService)));
    }

    void cleanup() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QString::fromLatin1(StayAwake::kService));
        bus.unregisterObject(QString::fromLatin1(StayAwake::kPath));
        logind_.reset();
    }

    // Taken when a run starts, with what, who, a reason naming the upload and the mode asked
    // for; released at its end; taken again for the watch and released when it stops.
    void heldWhilePhotosAreOnTheirWay() {
        UploadSessions sessions(*events_);
        StayAwake awake(busAddress());
        awake.follow(sessions);
        QVERIFY(!awake.isWanted());
        const QString folder = photos(QStringLiteral("Wedding"), 2);
        UploadSession* session = sessions.adopt(sessions.make(target(), folder));
        waitForTask(session->list());
        QCOMPARE(logind_->taken.size(), 0);

        QSignalSpy uploading(session, &UploadSession::photoUploading);
        QCoro::Task<UploadSession::Summary> run = session->run();
        QVERIFY(waitForEmissions(uploading));
        QTRY_VERIFY(awake.isHeld());
        QCOMPARE(logind_->taken.size(), 1);
        const FakeLogind::Taken asked = logind_->taken.first();
        QCOMPARE(asked.what, QStringLiteral("sleep:idle"));
        QCOMPARE(asked.who, QStringLiteral("Kestrova"));
        QCOMPARE(asked.mode, QStringLiteral("block"));
        QVERIFY2(asked.why.contains(QStringLiteral("Uploading photos from Wedding")),
                 qPrintable(asked.why));
        QCOMPARE(logind_->held(), 1);

        const UploadSession::Summary summary = waitForTask(std::move(run), 120000);
        QCOMPARE(summary.stored, 2);
        QTRY_COMPARE(logind_->held(), 0);
        QVERIFY(!awake.isHeld());

        // The watch: awake while it goes, released when it stops.
        session->setKeepWatching(true);
        QVERIFY(session->isWatching());
        QTRY_COMPARE(logind_->held(), 1);
        QCOMPARE(logind_->taken.size(), 2);
        session->setKeepWatching(false);
        QTRY_COMPARE(logind_->held(), 0);
        QVERIFY(!awake.isHeld());
    }

    // An answer that comes after the wish was withdrawn is let go at once; a machine without
    // logind holds nothing and says nothing.
    void lateAnswerAndNoLogind() {
        StayAwake awake(busAddress());
        awake.setWanted(true, QStringLiteral("Uploading photos from Booth"));
        awake.setWanted(false);
        QTRY_COMPARE(logind_->taken.size(), 1);
        QTRY_COMPARE(logind_->held(), 0);
        QVERIFY(!awake.isHeld());

        QDBusConnection::sessionBus().unregisterService(QString::fromLatin1(StayAwake::kService));
        StayAwake alone(busAddress());
        QSignalSpy held(&alone, &StayAwake::heldChanged);
        alone.setWanted(true, QStringLiteral("Uploading photos from Booth"));
        QTest::qWait(200); // the bus answers "no such service" at once
        QVERIFY(!alone.isHeld());
        QCOMPARE(held.count(), 0);
        alone.setWanted(false);
        StayAwake unreachable(QStringLiteral("unix:path=/nonexistent/kestrova-bus"));
        unreachable.setWanted(true);
        QVERIFY(!unreachable.isHeld());
    }

    // A sleep mid-upload: every connection cut under the run (as after waking, when the
    // service has long closed them). The run goes on after it on new connections; each photo is
    // on the event once, and the inhibitor is held until the end.
    void aSleepMidUploadLosesAndDoublesNothing() {
        UploadSessions sessions(*events_);
        StayAwake awake(busAddress());
        awake.follow(sessions);
        RetryPolicy::Options quick;
        quick.base = std::chrono::milliseconds(20);
        sessions.setRetryOptions(quick);
        const QString folder = photos(QStringLiteral("Gala"), 4);
        // An event of its own, so that its count is ours alone.
        const QList<Event> listed = waitForTask(events_->fetchEvents());
        const Event event = listed.at(++nextEvent_ % listed.size());
        const qint64 before = service_->photoNames(event.etkinlikId).size();
        UploadSession* session =
            sessions.adopt(sessions.make({event.etkinlikId, event.etkinlikDizini, 0}, folder));
        waitForTask(session->list());
        int cuts = 0;
        connect(&session->engine(), &UploadEngine::uploadProgress, this,
                [&](int index, qint64 sent, qint64 total) {
                    // Twice: once in the first photo's body, once in the third's.
                    if ((cuts == 0 && index == 0 && sent > total / 2) ||
                        (cuts == 1 && index == 2 && sent > total / 3)) {
                        ++cuts;
                        client_->abortAll(QStringLiteral("the machine slept"));
                    }
                });
        QCoro::Task<UploadSession::Summary> run = session->run();
        QTRY_VERIFY_WITH_TIMEOUT(awake.isHeld(), 30000);
        const UploadSession::Summary summary = waitForTask(std::move(run), 180000);
        QCOMPARE(cuts, 2);
        QCOMPARE(summary.end, UploadSession::Summary::End::Completed);
        QCOMPARE(summary.stored, 4);
        QCOMPARE(summary.sentAgain, 0);
        QTRY_COMPARE(logind_->held(), 0);
        QStringList names;
        for (const QString& stored : service_->photoNames(event.etkinlikId).mid(int(before)))
            names << stored.section(QLatin1Char('_'), 1);
        names.sort();
        QCOMPARE(names,
                 (QStringList{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg", "IMG_0004.jpg"}));
    }
};

QTEST_GUILESS_MAIN(TestStayAwake)
#include "tst_stay_awake.moc"
