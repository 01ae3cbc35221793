#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/photo/directory_helper.h"
#include "core/upload/folder_watcher.h"
#include "core/upload/upload_engine.h"
#include "core/upload/watched_uploads.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

// A watched folder uploading to the real local service: photos copied in while watching are
// stored once each, the photos known at the start never, and stopping stops.

using namespace upload_test;
using namespace std::chrono_literals;

namespace {

QByteArray photo(quint32 seed) {
    return photo_factory::jpeg(photo_factory::texture(60, 40, seed), 90);
}

void append(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Writes `bytes` to `path` in `pieces` parts, waiting `pauseMs` between them, as a slow copy
// does; like a copy, it goes on to what comes next as soon as the last part is written.
void writeInPieces(const QString& path, const QByteArray& bytes, int pieces, int pauseMs) {
    const qsizetype piece = bytes.size() / pieces + 1;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        if (at > 0)
            QTest::qWait(pauseMs);
        append(path, bytes.mid(at, piece));
    }
}

// What happens to a photo of the folder while it is watched.
enum Change { Untouched, CompletedLater, FilledInLater, NewPhotoSameName, SameBytesAgain };

// The photos the watch sent: in runs of their own, or joining the run under way.
// When a photo the watch was told of is told of again.
enum Twice { AfterStored, WhileSent, Changed };

QStringList started(const QSignalSpy& runs, const QSignalSpy& joined) {
    QStringList all;
    for (const QSignalSpy* spy : {&runs, &joined}) {
        for (const QList<QVariant>& emission : *spy)
            all << emission.at(0).toStringList();
    }
    return all;
}

} // namespace

class TestWatchedUploads : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    std::unique_ptr<QTemporaryDir> tmp_;
    UploadEngine::Target target_;
    qint64 eventId_ = 0;

    static FolderWatcher::Options fast() {
        FolderWatcher::Options o;
        o.settle = 150ms;
        o.scanInterval = 50ms;
        return o;
    }

    // How often each name was stored since `before` (the service's list then).
    QMap<QString, int> storedSince(const QStringList& before) const {
        QStringList now = storedNames(*service_, eventId_);
        QMap<QString, int> counts;
        for (int i = int(before.size()); i < now.size(); ++i)
            ++counts[now[i]];
        return counts;
    }

  private slots:
    void initTestCase() {
        service_ = std::make_unique<LocalService>();
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        client_ = signedInClient(*service_);
        events_ = std::make_unique<EventService>(*client_);
        const QList<Event> listed = waitForTask(events_->fetchEvents());
        QVERIFY(!listed.isEmpty());
        eventId_ = listed.first().etkinlikId;
        target_ = UploadEngine::Target{eventId_, listed.first().etkinlikDizini};
    }

    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    void cleanupTestCase() {
        events_.reset();
        client_.reset();
        service_.reset();
    }

    // After a run of the folder, photos copied in (some at once, some slowly in pieces, some
    // while a run of earlier arrivals is on its way) are each stored exactly once, whole;
    // the photos of the first run and the files a run would not list never leave.
    void photosCopiedInAreStoredOnce() {
        const QString folder = tmp_->filePath(QStringLiteral("shoot"));
        QDir().mkpath(folder);
        append(folder + QStringLiteral("/first-1.jpg"), photo(1));
        append(folder + QStringLiteral("/first-2.jpg"), photo(2));
        UploadEngine engine(*events_);
        const QStringList before = storedNames(*service_, eventId_);
        QCOMPARE(waitForTask(engine.run(folder, target_)).stored, 2);
        const QStringList known = DirectoryHelper::readPublicFilesInDirectory(folder);

        FolderWatcher watcher;
        watcher.setOptions(fast());
        WatchedUploads watched(engine, watcher);
        QSignalSpy runs(&watched, &WatchedUploads::runStarting);
        QSignalSpy joined(&watched, &WatchedUploads::photosJoined);
        watched.start(folder, target_, known);
        QVERIFY(watched.isActive());
        QVERIFY(watcher.isWatching());

        QStringList arrivals;
        for (int i = 0; i < 3; ++i) {
            const QString path = folder + QStringLiteral("/quick-%1.jpg").arg(i);
            append(path, photo(10 + i));
            arrivals << path;
        }
        append(folder + QStringLiteral("/.hidden.jpg"), photo(20));
        QDir(folder).mkpath(QStringLiteral("edits"));
        append(folder + QStringLiteral("/edits/e.jpg"), photo(21));
        // Slow copies, one after another, while the quick ones are sent.
        for (int i = 0; i < 3; ++i) {
            const QString path = folder + QStringLiteral("/slow-%1.jpg").arg(i);
            writeInPieces(path, photo(30 + i), 4, 250); // pauses longer than the settle time
            arrivals << path;
        }

        QMap<QString, int> expected;
        for (const QString& path : arrivals)
            expected.insert(QFileInfo(path).fileName(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(storedSince(before).size(), 2 + expected.size(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isRunning() && watched.queued().isEmpty(), 10000);
        QTest::qWait(500);
        QMap<QString, int> got = storedSince(before);
        QCOMPARE(got.take(QStringLiteral("first-1.jpg")), 1);
        QCOMPARE(got.take(QStringLiteral("first-2.jpg")), 1);
        QCOMPARE(got, expected);
        QStringList startedPaths = started(runs, joined);
        QCOMPARE(startedPaths.size(), arrivals.size());
        startedPaths.sort();
        arrivals.sort();
        QCOMPARE(startedPaths, arrivals);
        // The slow ones came later: in runs of their own, or joining the one under way.
        QVERIFY(runs.size() + joined.size() >= 2);

        // Every stored photo is whole: it decodes.
        for (const QString& name : service_->photoNames(eventId_)) {
            QImage image;
            QVERIFY2(image.loadFromData(service_->photoBytes(eventId_, name)), qPrintable(name));
        }
        watched.stop();
        QVERIFY(!watched.isActive());
        QVERIFY(!watcher.isWatching());
    }

    // A card copied in one photo after another: each is sent sooner than the next one is
    // written, yet they go as one run, the later ones joining it, since the next one is always
    // on its way. Once nothing more is, the run ends.
    void aCardBeingCopiedGoesAsOneRun() {
        const QString folder = tmp_->filePath(QStringLiteral("card"));
        QDir().mkpath(folder);
        UploadEngine engine(*events_);
        const QStringList before = storedNames(*service_, eventId_);
        FolderWatcher watcher;
        watcher.setOptions(fast());
        WatchedUploads watched(engine, watcher);
        QSignalSpy runs(&watched, &WatchedUploads::runStarting);
        QSignalSpy joined(&watched, &WatchedUploads::photosJoined);
        QSignalSpy ends(&engine, &UploadEngine::runFinished);
        watched.start(folder, target_, {});
        QStringList arrivals;
        for (int i = 0; i < 5; ++i) {
            const QString path = folder + QStringLiteral("/IMG_%1.jpg").arg(i);
            writeInPieces(path, photo(40 + i), 3, 100); // pauses shorter than the settle time
            arrivals << path;
        }
        QTRY_COMPARE_WITH_TIMEOUT(storedSince(before).size(), int(arrivals.size()), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 1, 20000);
        QCOMPARE(runs.size(), 1);
        QStringList startedPaths = started(runs, joined);
        startedPaths.sort();
        QCOMPARE(startedPaths, arrivals);
        for (int count : storedSince(before))
            QCOMPARE(count, 1);
        watched.stop();
    }

    // A photo is known by its path, size and modification time, and the ledger decides what
    // the event already holds: one that the folder's run could not read whole, or that a run
    // of the watch tried too early, goes once it is written; a second card's photo under a
    // name already sent goes too; the same bytes copied again are left out by the ledger; an
    // untouched photo is never queued again. The folder's run is made with a photo beside it,
    // and its every listed photo is known to the watch, the failed one too.
    void aChangedPhotoIsSentAgain_data() {
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("queuedAgain");
        QTest::addColumn<bool>("storedAgain");
        QTest::newRow("untouched") << int(Untouched) << false << false;
        QTest::newRow("half-written for the run, completed while watching")
            << int(CompletedLater) << true << true;
        QTest::newRow("tried while preallocated, then written")
            << int(FilledInLater) << true << true;
        QTest::newRow("a second card's photo under the same name")
            << int(NewPhotoSameName) << true << true;
        QTest::newRow("the same bytes copied again") << int(SameBytesAgain) << true << false;
    }

    void aChangedPhotoIsSentAgain() {
        QFETCH(int, change);
        QFETCH(bool, queuedAgain);
        QFETCH(bool, storedAgain);
        const QString folder = tmp_->filePath(QStringLiteral("card"));
        const QString ledgers = tmp_->filePath(QStringLiteral("ledgers"));
        QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/IMG_0001.JPG");
        const QString name = QFileInfo(path).fileName();
        const QByteArray first = photo(quint32(80 + change));
        const QByteArray second = photo(quint32(90 + change));
        append(folder + QStringLiteral("/IMG_0000.JPG"), photo(quint32(70 + change)));
        if (change == CompletedLater)
            append(path, first.left(first.size() / 2));
        else if (change != FilledInLater)
            append(path, first);

        UploadEngine engine(*events_);
        engine.setLedgerFolder(ledgers);
        const QStringList before = storedNames(*service_, eventId_);
        const UploadEngine::Summary folderRun = waitForTask(engine.run(folder, target_));
        const int storedFirst = change == CompletedLater || change == FilledInLater ? 0 : 1;
        QCOMPARE(folderRun.stored, 1 + storedFirst);
        QCOMPARE(folderRun.failed + folderRun.notPhotos, change == CompletedLater ? 1 : 0);

        FolderWatcher watcher;
        watcher.setOptions(fast());
        WatchedUploads watched(engine, watcher);
        QSignalSpy runs(&watched, &WatchedUploads::runStarting);
        QSignalSpy joined(&watched, &WatchedUploads::photosJoined);
        QList<UploadEngine::Summary> ends;
        connect(&engine, &UploadEngine::runFinished, this,
                [&](const UploadEngine::Summary& s) { ends << s; });
        watched.start(folder, target_, DirectoryHelper::readPublicFilesInDirectory(folder));
        // Once a photo copied now has gone, the watch has looked at the folder since it began
        // and taken the known photos' versions.
        const QString early = folder + QStringLiteral("/early.jpg");
        append(early, photo(quint32(110 + change)));
        QTRY_VERIFY_WITH_TIMEOUT(started(runs, joined).contains(early), 10000);

        switch (change) {
        case CompletedLater:
            append(path, first.mid(first.size() / 2));
            break;
        case FilledInLater: {
            // A copy that sets the file's length first and fills it in later.
            append(path, QByteArray(first.size(), '\0'));
            QTRY_VERIFY_WITH_TIMEOUT(
                started(runs, joined).contains(path) && ends.size() == runs.size(), 10000);
            // Tried in a run of its own or joined to early.jpg's: nothing of it was stored.
            QCOMPARE(storedSince(before).value(name), 0);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write(first), first.size());
            break;
        }
        case NewPhotoSameName:
            QVERIFY(QFile::remove(path));
            append(path, second);
            break;
        case SameBytesAgain:
            QVERIFY(QFile::remove(path));
            append(path, first);
            break;
        default:
            break;
        }
        // A photo copied after the change: once it is stored, a run of the changed one has
        // been made, if any is.
        append(folder + QStringLiteral("/IMG_0002.JPG"), photo(quint32(100 + change)));
        QTRY_COMPARE_WITH_TIMEOUT(storedSince(before).value(QStringLiteral("IMG_0002.JPG")), 1,
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isRunning() && watched.queued().isEmpty(), 10000);
        QTest::qWait(500);
        QCOMPARE(int(started(runs, joined).count(path)),
                 (change == FilledInLater ? 1 : 0) + (queuedAgain ? 1 : 0));
        QCOMPARE(storedSince(before).value(name), storedFirst + (storedAgain ? 1 : 0));
        QCOMPARE(storedSince(before).value(QStringLiteral("IMG_0000.JPG")), 1);
        QCOMPARE(storedSince(before).value(QStringLiteral("early.jpg")), 1);

        // What went is whole, and a second card's photo is not the first one sent again.
        QList<QByteArray> sent;
        for (const QString& stored : service_->photoNames(eventId_)) {
            if (stored.section(QLatin1Char('_'), 1) == name)
                sent << service_->photoBytes(eventId_, stored);
        }
        for (const QByteArray& bytes : std::as_const(sent)) {
            QImage image;
            QVERIFY(image.loadFromData(bytes));
        }
        if (change == NewPhotoSameName)
            QVERIFY(sent.at(sent.size() - 1) != sent.at(sent.size() - 2));
        watched.stop();
    }

    // A photo the watch is told of twice (its marks made it wanted, and its file arrived) goes
    // once, whichever report comes second and whenever, even for an engine that keeps no record
    // of the event's uploads beyond each run; a photo that changed since goes again.
    void aPhotoToldOfTwiceGoesOnce_data() {
        QTest::addColumn<int>("when");
        QTest::addColumn<int>("stored");
        QTest::newRow("told again after its run stored it") << int(AfterStored) << 1;
        QTest::newRow("told again while its run sends it") << int(WhileSent) << 1;
        QTest::newRow("told again after it changed") << int(Changed) << 2;
    }

    void aPhotoToldOfTwiceGoesOnce() {
        QFETCH(int, when);
        QFETCH(int, stored);
        const QString folder = tmp_->filePath(QStringLiteral("twice"));
        QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/IMG_0007.JPG");
        UploadEngine engine(*events_); // no record folder: a record for each run only
        FolderWatcher watcher;
        watcher.setOptions(fast());
        WatchedUploads watched(engine, watcher);
        QSignalSpy runs(&watched, &WatchedUploads::runStarting);
        QSignalSpy joined(&watched, &WatchedUploads::photosJoined);
        const QStringList before = storedNames(*service_, eventId_);
        if (when == WhileSent) {
            // From the worker that read it for its copy: the run has taken it.
            const auto told = std::make_shared<std::atomic_bool>(false);
            engine.setAfterReadHook([&watched, path, told](const QString& read) {
                if (read == path && !told->exchange(true))
                    QMetaObject::invokeMethod(
                        &watched, [&watched, path] { watched.offer({path}); },
                        Qt::QueuedConnection);
            });
        }
        watched.start(folder, target_, {});
        append(path, photo(140 + quint32(when)));
        const auto idle = [&] { return !engine.isRunning() && watched.queued().isEmpty(); };
        QTRY_VERIFY_WITH_TIMEOUT(storedSince(before).value(QStringLiteral("IMG_0007.JPG")) == 1,
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 10000);
        engine.setAfterReadHook({});
        if (when == Changed) {
            QVERIFY(QFile::remove(path));
            append(path, photo(150));
        }
        if (when != WhileSent)
            watched.offer({path});
        QTest::qWait(500);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 10000);
        QTest::qWait(300);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 10000);
        QCOMPARE(storedSince(before).value(QStringLiteral("IMG_0007.JPG")), stored);
        QVERIFY(started(runs, joined).count(path) >= 1);
        watched.stop();
    }

    // Stopped while a run of the queue is on the wire: the run finishes (or, when asked, is
    // cancelled like the user's cancel), and nothing that arrives later leaves.
    void stopStops_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("the run under way finishes") << false;
        QTest::newRow("the run under way is cancelled") << true;
    }

    void stopStops() {
        QFETCH(bool, cancel);
        const QString folder = tmp_->path();
        UploadEngine engine(*events_);
        FolderWatcher watcher;
        watcher.setOptions(fast());
        WatchedUploads watched(engine, watcher);
        const QStringList before = storedNames(*service_, eventId_);
        const QString tag = cancel ? QStringLiteral("c") : QStringLiteral("f");
        // In the folder before the start: one report, one run of all three.
        for (int i = 0; i < 3; ++i)
            append(folder + QStringLiteral("/%1-%2.jpg").arg(tag).arg(i), photo(40 + i));
        watched.start(folder, target_, {});
        bool stopped = false;
        connect(&engine, &UploadEngine::uploadStarted, this, [&] {
            if (!stopped) {
                stopped = true;
                watched.stop(cancel ? WatchedUploads::RunningRun::Cancel
                                    : WatchedUploads::RunningRun::Finish);
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
        QVERIFY(!watched.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isRunning(), 10000);
        append(folder + QStringLiteral("/%1-late.jpg").arg(tag), photo(50));
        QTest::qWait(600);
        QVERIFY(!engine.isRunning());
        const QMap<QString, int> got = storedSince(before);
        QVERIFY(!got.contains(tag + QStringLiteral("-late.jpg")));
        QCOMPARE(got.size(), cancel ? 1 : 3);
        for (int n : got)
            QCOMPARE(n, 1);
        QVERIFY(watched.queued().isEmpty());
    }

    // Photos that arrive while another run holds the engine wait for it, then go.
    // "Newest photos first": with a backlog waiting, a photo that arrives is the next to
    // leave (the first place that frees is its), the backlog still goes in name order, and
    // every photo goes once.
    void aNewArrivalLeavesNext_data() {
        QTest::addColumn<int>("inFlight");
        QTest::newRow("one at a time") << 1;
        QTest::newRow("two at a time") << 2;
    }

    void aNewArrivalLeavesNext() {
        QFETCH(int, inFlight);
        // A distant service: the backlog is still waiting when the new photo is ready.
        LocalService::Options options;
        options.extraArguments = {QStringLiteral("--reply-latency"), QStringLiteral("500")};
        LocalService far(options);
        QVERIFY2(far.isReady(), qPrintable(far.errorString()));
        auto client = signedInClient(far);
        EventService events(*client);
        const QList<Event> listed = waitForTask(events.fetchEvents());
        QVERIFY(!listed.isEmpty());
        const UploadEngine::Target target{listed.first().etkinlikId, listed.first().etkinlikDizini};
        const qsizetype before = far.photoNames(target.eventId).size();

        const QString folder = tmp_->filePath(QStringLiteral("backlog"));
        QDir().mkpath(folder);
        QStringList backlog;
        for (int i = 0; i < 6; ++i) {
            backlog << folder + QStringLiteral("/b%1.jpg").arg(i);
            append(backlog.last(), photo(80 + i));
        }
        UploadEngine engine(events);
        engine.setInFlight(inFlight);
        FolderWatcher watcher;
        // The watcher's reports are made by hand below.
        FolderWatcher::Options o = fast();
        o.systemNotices = false;
        o.scanInterval = std::chrono::hours(1);
        watcher.setOptions(o);
        WatchedUploads watched(engine, watcher);
        watched.setNewestFirst(true);
        QStringList left; // names, in the order their requests left
        connect(&engine, &UploadEngine::uploadStarted, this,
                [&](int row) { left << engine.photos().at(row).name; });
        const QString arrival = folder + QStringLiteral("/a-new.jpg");
        // Known to the watcher, which then reports none of them by itself.
        watched.start(folder, target, backlog + QStringList{arrival});
        emit watcher.photosArrived(backlog);
        // Every place taken by the backlog.
        QTRY_VERIFY_WITH_TIMEOUT(left.size() >= inFlight, 20000);
        append(arrival, photo(90));
        const qsizetype leftBefore = left.size();
        emit watcher.photosArrived({arrival});
        QTRY_VERIFY_WITH_TIMEOUT(left.size() > leftBefore, 20000);
        QCOMPARE(left.at(leftBefore), QStringLiteral("a-new.jpg"));
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isRunning() && watched.queued().isEmpty(), 30000);

        QCOMPARE(left.count(QStringLiteral("a-new.jpg")), 1);
        left.removeAll(QStringLiteral("a-new.jpg"));
        QCOMPARE(left, QStringList({"b0.jpg", "b1.jpg", "b2.jpg", "b3.jpg", "b4.jpg", "b5.jpg"}));
        QCOMPARE(far.photoNames(target.eventId).size(), before + 7);
        watched.stop();
    }

    void arrivalsWaitForAnotherRun() {
        const QString folder = tmp_->filePath(QStringLiteral("watched"));
        const QString other = tmp_->filePath(QStringLiteral("other"));
        QDir().mkpath(folder);
        QDir().mkpath(other);
        for (int i = 0; i < 3; ++i)
            append(other + QStringLiteral("/other-%1.jpg").arg(i), photo(60 + i));
        UploadEngine engine(*events_);
        FolderWatcher watcher;
        // The watcher finds nothing by itself here: its report is made by hand below.
        FolderWatcher::Options o = fast();
        o.systemNotices = false;
        o.scanInterval = std::chrono::hours(1);
        watcher.setOptions(o);
        WatchedUploads watched(engine, watcher);
        QSignalSpy runs(&watched, &WatchedUploads::runStarting);
        QSignalSpy joined(&watched, &WatchedUploads::photosJoined);
        watched.start(folder, target_, {});
        QTest::qWait(100);
        const QString arrived = folder + QStringLiteral("/arrived.jpg");
        append(arrived, photo(70));

        QList<UploadEngine::Summary> ends;
        connect(&engine, &UploadEngine::runFinished, this,
                [&](const UploadEngine::Summary& s) { ends << s; });
        auto otherRun = engine.run(other, target_);
        QVERIFY(engine.isRunning());
        emit watcher.photosArrived({arrived});
        emit watcher.photosArrived({arrived}); // told twice, sent once
        QCOMPARE(runs.size(), 0);
        QCOMPARE(watched.queued(), QStringList{arrived});
        QCOMPARE(waitForTask(std::move(otherRun)).stored, 3);
        QTRY_COMPARE_WITH_TIMEOUT(runs.size(), 1, 5000);
        QCOMPARE(started(runs, joined), QStringList{arrived});
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 2, 10000);
        QCOMPARE(ends.last().stored, 1);
        QCOMPARE(ends.last().listed, 1);
        QTest::qWait(200);
        QCOMPARE(runs.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestWatchedUploads)
#include "tst_watched_uploads.moc"
