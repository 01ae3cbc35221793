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

QStringList started(const QSignalSpy& spy) {
    QStringList all;
    for (const QList<QVariant>& emission : spy)
        all << emission.at(0).toStringList();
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
            const QByteArray bytes = photo(30 + i);
            const qsizetype piece = bytes.size() / 4 + 1;
            for (qsizetype at = 0; at < bytes.size(); at += piece) {
                append(path, bytes.mid(at, piece));
                QTest::qWait(250); // longer than the settle time
            }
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
        QStringList startedPaths = started(runs);
        QCOMPARE(startedPaths.size(), arrivals.size());
        startedPaths.sort();
        arrivals.sort();
        QCOMPARE(startedPaths, arrivals);
        QVERIFY(runs.size() >= 2); // the slow ones came in later runs

        // Every stored photo is whole: it decodes.
        for (const QString& name : service_->photoNames(eventId_)) {
            QImage image;
            QVERIFY2(image.loadFromData(service_->photoBytes(eventId_, name)), qPrintable(name));
        }
        watched.stop();
        QVERIFY(!watched.isActive());
        QVERIFY(!watcher.isWatching());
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
        QCOMPARE(started(runs), QStringList{arrived});
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 2, 10000);
        QCOMPARE(ends.last().stored, 1);
        QCOMPARE(ends.last().listed, 1);
        QTest::qWait(200);
        QCOMPARE(runs.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestWatchedUploads)
#include "tst_watched_uploads.moc"
