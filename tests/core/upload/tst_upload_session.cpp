#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/photo/directory_helper.h"
#include "core/upload/photo_list_model.h"
#include "core/upload/upload_session.h"
#include "core/upload/upload_sessions.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/raw_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Upload sessions without widgets, against the local service: one list of photos per folder,
// read through the model, that runs and a watch fill in place and that outlives whoever looks
// at it.

using namespace upload_test;
using namespace std::chrono_literals;

namespace {

PhotoState stateAt(const PhotoListModel& model, int row) {
    return PhotoState(model.index(row).data(PhotoListModel::StateRole).toInt());
}

QStringList namesIn(const PhotoListModel& model) {
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row)
        names << model.index(row).data().toString();
    return names;
}

// The rows each dataChanged emission covered, one entry per row per emission.
QList<int> rowsTold(const QSignalSpy& spy) {
    QList<int> rows;
    for (const QList<QVariant>& emission : spy) {
        const int first = emission.at(0).toModelIndex().row();
        const int last = emission.at(1).toModelIndex().row();
        for (int row = first; row <= last; ++row)
            rows << row;
    }
    return rows;
}

} // namespace

class TestUploadSession : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    std::unique_ptr<QTemporaryDir> tmp_;
    UploadSession::Target target_;

    QByteArray photo() { return photo_factory::distinctPhoto(); }

    QString folderWith(const QString& name, const QStringList& photos) {
        return photo_factory::photoFolder(tmp_->filePath(name), photos);
    }

    static UploadSession::Settings quick() {
        UploadSession::Settings settings;
        RetryPolicy::Options retry;
        retry.base = 5ms;
        settings.retry = retry;
        settings.watch.settle = 150ms;
        settings.watch.scanInterval = 50ms;
        return settings;
    }

    std::unique_ptr<UploadSession> sessionOn(const QString& folder) {
        auto session = std::make_unique<UploadSession>(*events_, target_, folder, quick());
        waitForTask(session->list());
        return session;
    }

  private slots:
    void initTestCase() {
        service_ = std::make_unique<LocalService>();
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        client_ = signedInClient(*service_);
        events_ = std::make_unique<EventService>(*client_);
        const QList<Event> listed = waitForTask(events_->fetchEvents());
        QVERIFY(!listed.isEmpty());
        target_ = UploadSession::Target{listed.first().etkinlikId, listed.first().etkinlikDizini};
    }

    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    void cleanupTestCase() {
        events_.reset();
        client_.reset();
        service_.reset();
    }

    // The folder is listed once; a run's photos are the rows themselves: while it goes on,
    // each row reads the engine's own record (not a copy), and afterwards the session keeps
    // what the run left, in the same rows.
    void aRunFillsTheListedRows() {
        const QString folder = folderWith(QStringLiteral("three"), {"a.JPG", "b.jpeg", "c.jpg"});
        auto session = sessionOn(folder);
        PhotoListModel& model = *session->model();
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(namesIn(model), namesOf(DirectoryHelper::readPublicFilesInDirectory(folder)));
        QCOMPARE(session->paths(), DirectoryHelper::readPublicFilesInDirectory(folder));
        for (int row = 0; row < 3; ++row)
            QVERIFY(!model.index(row).data(PhotoListModel::TouchedRole).toBool());

        bool sameRecords = false;
        connect(session.get(), &UploadSession::photoUploading, this, [&](int row) {
            const QList<PhotoItem>& engine = session->engine().photos();
            const PhotoItem* record = &session->photo(row);
            sameRecords =
                record >= engine.constData() && record < engine.constData() + engine.size();
        });
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        const UploadSession::Summary summary = waitForTask(session->run());
        QCOMPARE(summary.stored, 3);
        QVERIFY(sameRecords);
        QCOMPARE(inserted.size(), 0); // the run's list is the session's
        QCOMPARE(model.rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(stateAt(model, row), PhotoState::Stored);
            QVERIFY(model.index(row).data(PhotoListModel::TouchedRole).toBool());
            QCOMPARE(model.index(row).data(PhotoListModel::BytesSentRole).toLongLong(), 0);
        }
        QCOMPARE(session->account().stored, 3);
        QCOMPARE(session->account().done, 3);
        QCOMPARE(session->account().total, 3);
        QVERIFY(session->account().bytes > 0);
        QVERIFY(!session->account().watched);
        QCOMPARE(session->fraction(), 0.0);
    }

    // A later run that takes only some of the photos (the failed ones again, a photo copied
    // in) changes only theirs: every other row keeps what its own run left. A photo the
    // folder gained since it was listed joins at the end.
    void aRunOfSomePhotosLeavesTheOthers_data() {
        QTest::addColumn<bool>("onlyTheFailed");
        QTest::newRow("the failed one again") << true;
        QTest::newRow("the whole folder again") << false;
    }

    void aRunOfSomePhotosLeavesTheOthers() {
        QFETCH(bool, onlyTheFailed);
        const QString folder = folderWith(QStringLiteral("some"), {"p1.jpg", "p3.jpg"});
        const QString damaged = folder + QStringLiteral("/p2.jpg");
        const QByteArray whole = photo();
        photo_factory::writeFile(damaged, whole.left(whole.size() / 2));
        auto session = sessionOn(folder);
        PhotoListModel& model = *session->model();
        QCOMPARE(waitForTask(session->run()).failed, 1);
        const int failedRow = session->rowOf(damaged);
        QCOMPARE(stateAt(model, failedRow), PhotoState::Failed);
        QVERIFY(!model.index(failedRow).data(PhotoListModel::CauseRole).toString().isEmpty());

        photo_factory::writeFile(damaged, whole);
        const QString added = folder + QStringLiteral("/p4.jpg");
        photo_factory::writeFile(added, photo());
        UploadEngine::RunOptions options;
        if (onlyTheFailed)
            options.only = QStringList{damaged};
        const UploadSession::Summary again = waitForTask(session->run(options));
        QCOMPARE(again.stored, onlyTheFailed ? 1 : 4); // each run has a record of its own
        QCOMPARE(stateAt(model, failedRow), PhotoState::Stored);
        QCOMPARE(stateAt(model, session->rowOf(folder + QStringLiteral("/p1.jpg"))),
                 PhotoState::Stored);
        QCOMPARE(stateAt(model, session->rowOf(folder + QStringLiteral("/p3.jpg"))),
                 PhotoState::Stored);
        QCOMPARE(session->inLastRun(session->rowOf(folder + QStringLiteral("/p1.jpg"))),
                 !onlyTheFailed);
        if (onlyTheFailed) {
            QCOMPARE(model.rowCount(), 3);
        } else {
            QCOMPARE(model.rowCount(), 4);
            QCOMPARE(session->rowOf(added), 3);
            QCOMPARE(stateAt(model, 3), PhotoState::Stored);
        }
    }

    // Photos copied into a watched folder become rows of the session and go up in runs of the
    // watch's; the rows before them keep their state.
    void watchedArrivalsJoinTheSession() {
        const QString folder = folderWith(QStringLiteral("watched"), {"w1.jpg"});
        auto session = sessionOn(folder);
        PhotoListModel& model = *session->model();
        session->setKeepWatching(true);
        QVERIFY(!session->isWatching()); // after a run
        QSignalSpy activity(session.get(), &UploadSession::activityChanged);
        QCOMPARE(waitForTask(session->run()).stored, 1);
        QVERIFY(session->isWatching());
        QVERIFY(session->isWorking());
        QVERIFY(!activity.isEmpty());

        QSignalSpy runs(session.get(), &UploadSession::runStarted);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        photo_factory::writeFile(folder + QStringLiteral("/w2.jpg"), photo());
        photo_factory::writeFile(folder + QStringLiteral("/w3.jpg"), photo());
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 3, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!session->isRunning() && stateAt(model, 1) == PhotoState::Stored &&
                                     stateAt(model, 2) == PhotoState::Stored,
                                 20000);
        QVERIFY(!inserted.isEmpty());
        QCOMPARE(stateAt(model, 0), PhotoState::Stored);
        QCOMPARE(session->watchedArrived(), 2);
        QVERIFY(!runs.isEmpty());
        QCOMPARE(runs.first().first().toBool(), true); // the watch's run
        QVERIFY(session->account().watched);
        QCOMPARE(namesIn(model).first(), QStringLiteral("w1.jpg"));
        QStringList arrived = namesIn(model).mid(1);
        arrived.sort();
        QCOMPARE(arrived, QStringList({"w2.jpg", "w3.jpg"}));

        session->setKeepWatching(false);
        QVERIFY(!session->isWatching());
        QVERIFY(!session->isWorking());
    }

    // A camera shooting RAW+JPEG into a watched folder: the JPEG goes and its row names the
    // RAW, whether the RAW is written after it or with it; the RAW never becomes a row of its
    // own.
    void watchedRawPairs() {
        const QString folder = folderWith(QStringLiteral("tethered"), {"w1.jpg"});
        auto session = sessionOn(folder);
        PhotoListModel& model = *session->model();
        session->setKeepWatching(true);
        QCOMPARE(waitForTask(session->run()).stored, 1);
        QVERIFY(session->isWatching());

        raw_factory::Dng raw;
        raw.previewJpeg = photo_factory::jpeg(photo_factory::texture(2400, 1600, 91), 90);
        // The JPEG first, its RAW a little later; then a RAW whose JPEG comes later.
        photo_factory::writeFile(folder + QStringLiteral("/w2.jpg"), photo());
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 2, 20000);
        photo_factory::writeFile(folder + QStringLiteral("/W2.CR2"), raw_factory::dng(raw));
        const auto pairAt = [&model](int row) {
            return model.index(row).data(PhotoListModel::RawPairRole).toString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(pairAt(1), QStringLiteral("W2.CR2"), 20000);
        photo_factory::writeFile(folder + QStringLiteral("/w3.jpg"), photo());
        photo_factory::writeFile(folder + QStringLiteral("/w3.nef"), raw_factory::dng(raw));
        QTRY_VERIFY_WITH_TIMEOUT(model.rowCount() == 3 && pairAt(2) == QLatin1String("w3.nef"),
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!session->isRunning() && stateAt(model, 1) == PhotoState::Stored &&
                                     stateAt(model, 2) == PhotoState::Stored,
                                 20000);
        // Long enough for the RAWs' quiet periods: still no row of their own.
        QTest::qWait(1500);
        QCOMPARE(namesIn(model), QStringList({"w1.jpg", "w2.jpg", "w3.jpg"}));
        QCOMPARE(pairAt(0), QString());
        session->setKeepWatching(false);
    }

    // A photo that arrives while the watch's run goes on joins that run's schedule: no second
    // run (no new listing, no new reading of the event's count), one account for both.
    void arrivalsJoinTheRunUnderWay() {
        // A distant service: each answer takes long enough for the next photo to arrive.
        LocalService::Options options;
        options.extraArguments = {QStringLiteral("--reply-latency"), QStringLiteral("1500")};
        LocalService far(options);
        QVERIFY2(far.isReady(), qPrintable(far.errorString()));
        auto client = signedInClient(far);
        EventService events(*client);
        const QList<Event> listed = waitForTask(events.fetchEvents());
        QVERIFY(!listed.isEmpty());
        const UploadSession::Target target{listed.first().etkinlikId,
                                           listed.first().etkinlikDizini};

        const qsizetype before = far.photoNames(target.eventId).size();
        const QString folder = folderWith(QStringLiteral("joined"), {"j1.jpg"});
        UploadSession session(events, target, folder, quick());
        waitForTask(session.list());
        session.setKeepWatching(true);
        QCOMPARE(waitForTask(session.run()).stored, 1);
        QVERIFY(session.isWatching());

        QSignalSpy runs(&session, &UploadSession::runStarted);
        QSignalSpy ended(&session, &UploadSession::runFinished);
        photo_factory::writeFile(folder + QStringLiteral("/j2.jpg"), photo());
        QTRY_VERIFY_WITH_TIMEOUT(session.isRunning() && session.engine().isRunning(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(
            session.photo(session.rowOf(folder + QStringLiteral("/j2.jpg"))).state ==
                PhotoState::Uploading,
            20000);
        photo_factory::writeFile(folder + QStringLiteral("/j3.jpg"), photo());
        QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), 30000);
        QTest::qWait(500); // a second run would begin at once
        QCOMPARE(runs.size(), 1);
        QCOMPARE(ended.size(), 1);
        QVERIFY(!session.isRunning());
        QCOMPARE(session.model()->rowCount(), 3);
        for (int row = 0; row < 3; ++row)
            QCOMPARE(stateAt(*session.model(), row), PhotoState::Stored);
        QCOMPARE(session.account().total, 2);
        QCOMPARE(session.account().stored, 2);
        QCOMPARE(far.photoNames(target.eventId).size(), before + 3);
        session.setKeepWatching(false);
    }

    // A row changed a thousand times in a moment is told once: a run reports a photo's bytes
    // every few kilobytes, and a view redraws what it is told. Neighbouring rows are told
    // together; nothing is lost.
    void rowChangesAreToldInBatches() {
        const QString folder =
            folderWith(QStringLiteral("batch"), {"b0.jpg", "b1.jpg", "b2.jpg", "b3.jpg", "b4.jpg"});
        auto session = sessionOn(folder);
        PhotoListModel& model = *session->model();
        QSignalSpy told(&model, &QAbstractItemModel::dataChanged);
        for (int i = 0; i < 1000; ++i) {
            model.noteChanged(0);
            model.noteChanged(1);
            model.noteChanged(4);
        }
        QCOMPARE(told.size(), 0);
        QVERIFY(model.hasPending());
        QTRY_VERIFY(!model.hasPending());
        QCOMPARE(told.size(), 2);
        QCOMPARE(rowsTold(told), QList<int>({0, 1, 4}));

        // A whole run: every row is told, and no row more often than its batches allow.
        told.clear();
        waitForTask(session->run());
        QTRY_VERIFY(!model.hasPending());
        const QList<int> rows = rowsTold(told);
        for (int row = 0; row < 5; ++row)
            QVERIFY(rows.contains(row));
    }

    // The application's sessions: one per event; a new folder for the event replaces its
    // session; closing one that uploads cancels it, lets the photo on the wire finish, and
    // lets the session go only then; while it works, leaving would stop it.
    void sessionsOnePerEvent() {
        UploadSessions sessions(*events_);
        sessions.setRetryOptions(*quick().retry);
        const QString first = folderWith(QStringLiteral("first"), {"f1.jpg", "f2.jpg", "f3.jpg"});
        const QString second = folderWith(QStringLiteral("second"), {"s1.jpg"});
        QSignalSpy changed(&sessions, &UploadSessions::changed);

        auto made = sessions.make(target_, first);
        waitForTask(made->list());
        QPointer<UploadSession> one = sessions.adopt(std::move(made));
        QCOMPARE(sessions.sessionFor(target_.eventId), one.data());
        QVERIFY(!sessions.anyWorking());

        // Progress of the runs under way, and a close during the run.
        bool closed = false;
        UploadSessions::Progress during;
        connect(one, &UploadSession::photoUploading, this, [&] {
            if (closed)
                return;
            during = sessions.progress();
            QVERIFY(sessions.anyWorking());
            closed = true;
            sessions.close(target_.eventId);
        });
        QSignalSpy finished(one, &UploadSession::runFinished);
        auto task = one->run();
        QVERIFY(waitForEmissions(finished));
        QVERIFY(closed);
        QVERIFY(during.running);
        QCOMPARE(during.total, 3);
        QCOMPARE(sessions.sessionFor(target_.eventId), nullptr);
        const UploadSession::Summary summary =
            finished.first().first().value<UploadSession::Summary>();
        QCOMPARE(summary.end, UploadSession::Summary::End::Cancelled);
        QCOMPARE(summary.stored, 1); // the one on the wire finished
        QTRY_VERIFY(one.isNull());
        QVERIFY(!changed.isEmpty());

        // A second folder for the event: a session of its own, in place of the first.
        auto next = sessions.make(target_, first);
        waitForTask(next->list());
        QPointer<UploadSession> a = sessions.adopt(std::move(next));
        auto other = sessions.make(target_, second);
        waitForTask(other->list());
        QPointer<UploadSession> b = sessions.adopt(std::move(other));
        QCOMPARE(sessions.sessionFor(target_.eventId), b.data());
        QCOMPARE(sessions.sessions().size(), 1);
        QTRY_VERIFY(a.isNull());
        QCOMPARE(b->photoCount(), 1);
        QVERIFY(!sessions.progress().running);
    }
};

QTEST_MAIN(TestUploadSession)
#include "tst_upload_session.moc"
