#include "core/api/event_service.h"
#include "core/api/upload_outcome.h"
#include "core/errors.h"
#include "core/model/photo/photo_request.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "core/photo/out_folder.h"
#include "core/upload/ledger.h"
#include "core/upload/upload_engine.h"
#include "support/fifo.h"
#include "support/local_service.h"
#include "support/out_layouts.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The upload engine on its own, without widgets: real photos in temporary folders, sent to
// the local service over TLS with a token the service issued.

using namespace upload_test;

namespace {

int modeOf(const QString& path) {
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

int countIn(const UploadEngine& engine, std::initializer_list<PhotoState> states) {
    int n = 0;
    for (const PhotoItem& item : engine.photos())
        n += std::find(states.begin(), states.end(), item.state) != states.end() ? 1 : 0;
    return n;
}

} // namespace

class TestUploadEngine : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    std::unique_ptr<QTemporaryDir> tmp_;
    UploadEngine::Target target_;
    qint64 eventId_ = 0;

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

    void storesEveryPhotoInFolderOrderWithABoundedQueue() {
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("run")),
                                       {QStringLiteral("a.jpg"), QStringLiteral("b.JPG"),
                                        QStringLiteral("c.jpeg"), QStringLiteral("d.jpg")});
        photo_factory::writeFile(folder + QStringLiteral("/e.jpg"), "not a photo at all");
        const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(folder);
        const QStringList before = storedNames(*service_, eventId_);

        UploadEngine engine(*events_);
        QList<int> uploadOrder;
        int mostAhead = 0;
        bool progressSeen = false;
        connect(&engine, &UploadEngine::uploadStarted, this,
                [&](int index) { uploadOrder << index; });
        connect(&engine, &UploadEngine::photoChanged, this, [&] {
            mostAhead =
                std::max(mostAhead, countIn(engine, {PhotoState::Preparing, PhotoState::Prepared}));
        });
        connect(&engine, &UploadEngine::uploadProgress, this,
                [&](int, qint64 sent, qint64 total) { progressSeen |= sent == total; });

        const UploadEngine::Summary summary = waitForTask(engine.run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(summary.listed, 5);
        QCOMPARE(summary.stored, 4);
        QCOMPARE(summary.notPhotos, 1);
        QVERIFY(!summary.error);
        QVERIFY(!engine.isRunning());

        QStringList photos = namesOf(listed);
        photos.removeAll(QStringLiteral("e.jpg"));
        // Several go at once: they leave in folder order, and may arrive in any order.
        QStringList storedNow = storedNames(*service_, eventId_).mid(before.size());
        QCOMPARE(storedNames(*service_, eventId_).mid(0, before.size()), before);
        storedNow.sort();
        QStringList expectedStored = photos;
        expectedStored.sort();
        QCOMPARE(storedNow, expectedStored);
        QList<int> expectedOrder;
        for (const QString& name : photos)
            expectedOrder << int(namesOf(listed).indexOf(name));
        QCOMPARE(uploadOrder, expectedOrder);
        QVERIFY(mostAhead <= engine.preparedAhead());
        QVERIFY(progressSeen);
        for (const PhotoItem& item : engine.photos()) {
            const PhotoState want =
                item.name == QStringLiteral("e.jpg") ? PhotoState::NotAPhoto : PhotoState::Stored;
            QVERIFY2(item.state == want, qPrintable(item.name + u' ' + photoStateName(item.state)));
            if (item.state == PhotoState::Stored)
                QVERIFY(item.recordNumber > 0);
        }
        QCOMPARE(outFiles(folder), QStringList());
        // The source photos are never touched.
        QCOMPARE(DirectoryHelper::readPublicFilesInDirectory(folder), listed);
    }

    // Cancel while the second photo is on the wire: it is still stored; nothing else leaves;
    // the photos prepared ahead are dropped with their copies.
    void cancelDropsThePhotosPreparedAhead() {
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("cancel")),
            {QStringLiteral("k1.jpg"), QStringLiteral("k2.jpg"), QStringLiteral("k3.jpg"),
             QStringLiteral("k4.jpg"), QStringLiteral("k5.jpg")});
        UploadEngine engine(*events_);
        int started = 0;
        connect(&engine, &UploadEngine::uploadStarted, this, [&] {
            if (++started == 2)
                engine.cancel();
        });
        const UploadEngine::Summary summary = waitForTask(engine.run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Cancelled);
        QCOMPARE(started, 2);
        QCOMPARE(summary.stored, 2);
        QCOMPARE(countIn(engine, {PhotoState::Stored}), 2);
        QCOMPARE(countIn(engine, {PhotoState::Waiting}), 3);
        QVERIFY(!engine.isCancelRequested());
        QCOMPARE(outFiles(folder), QStringList());

        // The next run starts at the first photo again.
        started = 10;
        const UploadEngine::Summary again = waitForTask(engine.run(folder, target_));
        QVERIFY(again.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(again.stored, 5);
    }

    // Paused, a run starts nothing new: what is on the wire finishes and is stored, the photos
    // prepared ahead wait; resumed, it goes on where it stopped, each photo sent once, and a
    // pause before a run holds that run from its start.
    void pauseAndResume_data() {
        QTest::addColumn<bool>("beforeTheRun");
        QTest::newRow("paused mid-run") << false;
        QTest::newRow("paused before the run") << true;
    }
    void pauseAndResume() {
        QFETCH(bool, beforeTheRun);
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("pause")),
            {QStringLiteral("p1.jpg"), QStringLiteral("p2.jpg"), QStringLiteral("p3.jpg"),
             QStringLiteral("p4.jpg"), QStringLiteral("p5.jpg"), QStringLiteral("p6.jpg")});
        const qsizetype before = service_->photoNames(eventId_).size();
        UploadEngine engine(*events_);
        engine.setInFlight(2);
        QSignalSpy paused(&engine, &UploadEngine::pausedChanged);
        QStringList started;
        connect(&engine, &UploadEngine::uploadStarted, this, [&](int row) {
            started << engine.photos().at(row).name;
            if (started.size() == 2 && !beforeTheRun)
                engine.setPaused(true);
        });
        if (beforeTheRun)
            engine.setPaused(true);
        auto run = engine.run(folder, target_);
        const int onWireAtPause = beforeTheRun ? 0 : 2;
        // What was on the wire is settled; the photos prepared ahead wait for their turn.
        QTRY_VERIFY_WITH_TIMEOUT(countIn(engine, {PhotoState::Stored}) == onWireAtPause &&
                                     countIn(engine, {PhotoState::Prepared}) > 0 &&
                                     countIn(engine, {PhotoState::Uploading}) == 0,
                                 20000);
        QTest::qWait(300); // a window in which a start would show
        QVERIFY(engine.isPaused());
        QCOMPARE(started.size(), onWireAtPause);
        QVERIFY(engine.isRunning());
        QCOMPARE(service_->photoNames(eventId_).size(), before + onWireAtPause);

        engine.setPaused(false);
        QCOMPARE(paused.size(), 2);
        const UploadEngine::Summary summary = waitForTask(std::move(run));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(summary.stored, 6);
        QCOMPARE(started,
                 QStringList({"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "p5.jpg", "p6.jpg"}));
        QCOMPARE(service_->photoNames(eventId_).size(), before + 6);
        QCOMPARE(outFiles(folder), QStringList());
    }

    // A run killed while it wrote a copy leaves its temporary file in "out"; the next run
    // removes what a dead writer of this machine left, and nothing else.
    void leftoversOfADeadWriterAreRemoved() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("crash")),
                                                          {QStringLiteral("c1.jpg")});
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        QVERIFY(child > 0);
        QCOMPARE(::waitpid(child, nullptr, 0), child);
        QVERIFY(QDir(folder).mkpath(QStringLiteral("out")));
        const QByteArray deadWriter = OutFolder::temporaryName(child, "1f2e");
        const QByteArray livingWriter = OutFolder::temporaryName(::getppid(), "3c4d");
        const QStringList kept{QString::fromLatin1(livingWriter),
                               QStringLiteral(".kestrova-otherhost-%1-5e6f.part").arg(child),
                               QStringLiteral(".kestrova-7a8b.part"), QStringLiteral("notes.txt")};
        const QStringList written = QStringList(kept) << QString::fromLatin1(deadWriter);
        for (const QString& name : written)
            photo_factory::writeFile(folder + QStringLiteral("/out/") + name, "partial");

        UploadEngine engine(*events_);
        QCOMPARE(waitForTask(engine.run(folder, target_)).stored, 1);
        QStringList left = outFiles(folder);
        left.sort();
        QStringList expected = kept;
        expected.sort();
        QCOMPARE(left, expected);
    }

    // A photo that cannot be decoded fails alone, with its cause; the run goes on.
    void damagedPhotoFailsAloneAndTheRunGoesOn() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("damaged")),
                                                          {QStringLiteral("only.jpg")});
        const QByteArray whole = photo_factory::jpeg(photo_factory::texture(60, 40, 5), 90);
        photo_factory::writeFile(folder + QStringLiteral("/cut.jpg"), whole.left(whole.size() / 2));
        UploadEngine engine(*events_);
        const UploadEngine::Summary summary = waitForTask(engine.run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(summary.failed, 1);
        QCOMPARE(summary.stored, 1);
        QVERIFY(!summary.error);
        for (const PhotoItem& item : engine.photos()) {
            if (item.name == QStringLiteral("cut.jpg"))
                QVERIFY(item.state == PhotoState::Failed && !item.message.isEmpty());
            else
                QVERIFY(item.state == PhotoState::Stored);
        }
        QCOMPARE(outFiles(folder), QStringList());
    }

    // The window closed mid-run: the engine goes at once, the photo on the wire still
    // arrives, and no copy is left in "out".
    void destroyedMidRunLeavesNothingBehind() {
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("closed")),
                                       {QStringLiteral("w1.jpg"), QStringLiteral("w2.jpg"),
                                        QStringLiteral("w3.jpg"), QStringLiteral("w4.jpg")});
        const int before = int(service_->photoNames(eventId_).size());
        auto engine = std::make_unique<UploadEngine>(*events_);
        bool destroyed = false;
        int started = 0; // every photo that left before the engine went still arrives
        connect(engine.get(), &UploadEngine::uploadStarted, this, [&](int) {
            ++started;
            if (!destroyed) {
                destroyed = true;
                QMetaObject::invokeMethod(
                    this, [&] { engine.reset(); }, Qt::QueuedConnection);
            }
        });
        auto task = engine->run(folder, target_);
        QTRY_VERIFY_WITH_TIMEOUT(!engine, 30000);
        QVERIFY(started >= 1);
        QTRY_COMPARE_WITH_TIMEOUT(int(service_->photoNames(eventId_).size()), before + started,
                                  30000);
        QTRY_COMPARE_WITH_TIMEOUT(outFiles(folder), QStringList(), 30000);
        QTest::qWait(300);
        QCOMPARE(int(service_->photoNames(eventId_).size()), before + started);
    }

    // The run holds its event's record for its whole life (no other holder gets it while a
    // photo is on the wire) and lets go at its end; the record is the user's alone.
    void recordIsTheRunsAloneAndTheUsersOwn() {
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("held")),
                                       {QStringLiteral("r1.jpg"), QStringLiteral("r2.jpg")});
        const QString data = tmp_->filePath(QStringLiteral("data"));
        const QString path =
            Ledger::pathFor(data, client_->options().baseUrl, target_.accountId, target_.eventId);
        UploadEngine engine(*events_);
        engine.setLedgerFolder(data);
        QStringList whileSending;
        connect(&engine, &UploadEngine::uploadStarted, this, [&] {
            try {
                Ledger::openExclusive(path);
                whileSending << QStringLiteral("taken");
            } catch (const LedgerError& e) {
                whileSending << (e.reason() == LedgerError::Reason::Busy ? QStringLiteral("busy")
                                                                         : e.message());
            }
            for (const QString& f : {path, path + QStringLiteral("-wal"),
                                     path + QStringLiteral("-shm"), Ledger::lockPathFor(path)})
                whileSending << QString::number(modeOf(f), 8);
            whileSending << QString::number(modeOf(QFileInfo(path).absolutePath()), 8);
        });
        const UploadEngine::Summary summary = waitForTask(engine.run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        const QStringList each = {"busy", "600", "600", "600", "600", "700"};
        QCOMPARE(whileSending, each + each);
        QVERIFY(Ledger::openExclusive(path));
        QCOMPARE(modeOf(data + QStringLiteral("/ledgers")), 0700);
    }

    // A photo saved over while it is read for its preparation (an editor's save, by renaming
    // a new file over it or by writing it in place): it is read again, and the ledger records
    // the identity of the version whose copy was sent. One that changes at every reading
    // fails with its cause, and nothing of it is sent.
    void fileChangedWhileRead_data() {
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<int>("changes"); // readings that see a new version
        QTest::newRow("replaced by a new file") << false << 1;
        QTest::newRow("written in place") << true << 1;
        QTest::newRow("changed at every reading") << false << 1000;
    }

    void fileChangedWhileRead() {
        QFETCH(bool, inPlace);
        QFETCH(int, changes);
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("edited")),
                                                          {QStringLiteral("a.jpg")});
        const QString path = folder + QStringLiteral("/a.jpg");
        const QString appData = tmp_->filePath(QStringLiteral("appdata"));
        const int before = int(service_->photoNames(eventId_).size());
        UploadEngine engine(*events_);
        engine.setLedgerFolder(appData);
        int reads = 0;
        QByteArray last;
        // On the worker, after the photo was read and before it is looked at again.
        engine.setAfterReadHook([&](const QString&) {
            if (reads++ >= changes)
                return;
            last = photo_factory::jpeg(photo_factory::texture(80 + reads, 50, quint32(90 + reads)),
                                       90);
            if (inPlace) {
                photo_factory::writeFile(path, last);
            } else {
                photo_factory::writeFile(path + QStringLiteral(".new"), last);
                // rename(2) over the name, as an editor's save does.
                ::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                         QFile::encodeName(path).constData());
            }
        });
        const UploadEngine::Summary summary = waitForTask(engine.run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(outFiles(folder), QStringList());
        auto ledger = Ledger::open(Ledger::pathFor(appData, client_->options().baseUrl,
                                                   target_.accountId, target_.eventId));
        if (changes > 1) {
            QCOMPARE(summary.failed, 1);
            QCOMPARE(engine.photos().first().message, QStringLiteral("the file kept changing"));
            QCOMPARE(int(service_->photoNames(eventId_).size()), before);
            QVERIFY(ledger->entries().isEmpty());
            QCOMPARE(reads, 3);
            return;
        }
        QCOMPARE(summary.stored, 1);
        // What the service holds is the new version's prepared copy.
        const QString scratch = tmp_->filePath(QStringLiteral("scratch"));
        QVERIFY(QDir().mkpath(scratch));
        photo_factory::writeFile(scratch + QStringLiteral("/a.jpg"), last);
        const std::optional<DecodedPhoto> decoded = decodePhoto(scratch + QStringLiteral("/a.jpg"));
        QVERIFY(decoded);
        const PreparedCopy expected =
            placePreparedCopy(scratch, scratch + QStringLiteral("/a.jpg"), *decoded);
        const QStringList names = service_->photoNames(eventId_);
        QCOMPARE(int(names.size()), before + 1);
        QCOMPARE(service_->photoBytes(eventId_, names.last()), expected.bytes);
        // And the ledger records that version: the next run knows it by name.
        const QList<Ledger::Entry> entries = ledger->entries();
        QCOMPARE(entries.size(), 1);
        const QFileInfo info(path);
        QCOMPARE(entries.first().identity.size, qint64(last.size()));
        QCOMPARE(entries.first().identity.modifiedMs, info.lastModified().toMSecsSinceEpoch());
        QCOMPARE(entries.first().identity.contentHash,
                 QCryptographicHash::hash(last, QCryptographicHash::Sha256));
        QCOMPARE(reads, 2);
    }

    // The same bytes under two names (a link, a copy) are one photo: in the first run as in
    // the next, the one listed first is uploaded and the other skipped as the same photo.
    void sameBytesUnderTwoNames_data() {
        QTest::addColumn<bool>("link");
        QTest::newRow("a link to it") << true;
        QTest::newRow("a copy of it") << false;
    }

    void sameBytesUnderTwoNames() {
        QFETCH(bool, link);
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("twice")),
                                                          {QStringLiteral("a.JPG")});
        const QString a = folder + QStringLiteral("/a.JPG");
        const QString other = folder + QStringLiteral("/link.jpg");
        QVERIFY(link ? QFile::link(a, other) : QFile::copy(a, other));
        const QStringList listed = namesOf(DirectoryHelper::readPublicFilesInDirectory(folder));
        QCOMPARE(listed.size(), 2);
        const QString first = listed[0];
        const QString second = listed[1];
        const QString appData = tmp_->filePath(QStringLiteral("appdata"));
        const int before = int(service_->photoNames(eventId_).size());

        for (int run = 0; run < 2; ++run) {
            UploadEngine engine(*events_);
            engine.setLedgerFolder(appData);
            const UploadEngine::Summary summary = waitForTask(engine.run(folder, target_));
            QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
            QCOMPARE(summary.stored, run == 0 ? 1 : 0);
            QCOMPARE(summary.skipped, run == 0 ? 1 : 2);
            for (const PhotoItem& item : engine.photos()) {
                if (item.name == first && run == 0) {
                    QVERIFY(item.state == PhotoState::Stored);
                } else {
                    QVERIFY2(item.state == PhotoState::Skipped, qPrintable(item.name));
                    QCOMPARE(item.message, item.name == second
                                               ? QStringLiteral("same photo as %1").arg(first)
                                               : QString());
                }
            }
            QCOMPARE(int(service_->photoNames(eventId_).size()), before + 1);
            QCOMPARE(outFiles(folder), QStringList());
        }
    }

    // Links and files where the copies go: the originals keep their bytes, another folder
    // keeps its files, and an "out" that is not a real folder fails each photo with a cause
    // that says what to do (nothing of it is followed). What the user keeps in a real "out",
    // named like the photos or not, stays as it was, and every photo is still sent.
    void outFolderNeverReachesBeyondItself_data() { out_layouts::addRows(); }
    void outFolderNeverReachesBeyondItself() {
        QFETCH(out_layouts::Layout, layout);
        out_layouts::Made made;
        out_layouts::make(tmp_->path(), QStringLiteral("links"), layout, made);
        if (QTest::currentTestFailed())
            return;
        const QStringList before = storedNames(*service_, eventId_);

        UploadEngine engine(*events_);
        const UploadEngine::Summary summary = waitForTask(engine.run(made.folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        out_layouts::checkUntouched(made, layout);
        if (QTest::currentTestFailed())
            return;
        const int photos = int(out_layouts::photoNames().size());
        if (out_layouts::refuses(layout)) {
            QCOMPARE(summary.failed, photos);
            for (const PhotoItem& item : engine.photos()) {
                QVERIFY(item.state == PhotoState::Failed);
                QVERIFY2(item.message.contains(QStringLiteral("Remove or rename it")),
                         qPrintable(item.message));
            }
            QCOMPARE(storedNames(*service_, eventId_), before);
        } else {
            QCOMPARE(summary.stored, photos);
            QCOMPARE(sorted(storedNames(*service_, eventId_).mid(before.size())),
                     out_layouts::photoNames());
            QCOMPARE(QDir(made.outPath)
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                        QDir::NoDotAndDotDot,
                                    QDir::Name),
                     out_layouts::usersEntries(layout));
        }
    }

    // A FIFO put in place of a listed photo fails that photo with a cause at once; opening
    // it does not wait for a writer, and the run goes on with the others.
    void photoSwappedForAFifoFailsAlone() {
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("fifo")),
                                       {QStringLiteral("f1.jpg"), QStringLiteral("f2.jpg")});
        const QString swapped = folder + QStringLiteral("/f1.jpg");
        UploadEngine engine(*events_);
        const fifo::Janitor janitor{swapped};
        bool made = false;
        connect(&engine, &UploadEngine::runStarted, this, [&] { made = fifo::put(swapped); });
        UploadEngine::Summary summary;
        try {
            summary = waitForTask(engine.run(folder, target_), 20000);
        } catch (const std::runtime_error& e) {
            QFAIL(e.what()); // still waiting on the FIFO
        }
        QVERIFY(made);
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(summary.failed, 1);
        QCOMPARE(summary.stored, 1);
        for (const PhotoItem& item : engine.photos()) {
            if (item.name == QStringLiteral("f1.jpg"))
                QVERIFY2(item.state == PhotoState::Failed &&
                             item.message.contains(QStringLiteral("not a regular file")),
                         qPrintable(item.message));
            else
                QVERIFY(item.state == PhotoState::Stored);
        }
    }

    void outcomeOfAReply_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("message");

        const auto kind = [](UploadOutcome::Kind k) { return int(k); };
        const auto failure = [](UploadOutcome::Failure f) { return int(f); };
        using K = UploadOutcome::Kind;
        using F = UploadOutcome::Failure;
        const QString ok = QStringLiteral(R"({"BasariDurumu":true,"Mesaj":"","KayitNo":41})");
        const QString no =
            QStringLiteral(R"({"BasariDurumu":false,"Mesaj":"kredi yetersiz","KayitNo":0})");
        QTest::newRow("stored") << 200 << ok << kind(K::Stored) << failure(F::None) << QString();
        QTest::newRow("refused") << 400 << no << kind(K::Refused) << failure(F::None)
                                 << QStringLiteral("kredi yetersiz");
        QTest::newRow("refused with a server status")
            << 500 << no << kind(K::Refused) << failure(F::None)
            << QStringLiteral("kredi yetersiz");
        QTest::newRow("error page")
            << 502 << QStringLiteral("<html>Bad Gateway</html>") << kind(K::Failed)
            << failure(F::HttpStatus) << QStringLiteral("HTTP 502: <html>Bad Gateway</html>");
        QTest::newRow("empty error") << 413 << QString() << kind(K::Failed)
                                     << failure(F::HttpStatus) << QStringLiteral("HTTP 413");
        QTest::newRow("success claimed with an error status")
            << 503 << ok << kind(K::Failed) << failure(F::HttpStatus) << QString();
        QTest::newRow("malformed") << 200 << QStringLiteral("{\"BasariDurumu\":true}")
                                   << kind(K::Failed) << failure(F::MalformedReply) << QString();
    }

    void outcomeOfAReply() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(int, kind);
        QFETCH(int, failure);
        QFETCH(QString, message);
        const UploadOutcome outcome = uploadOutcomeOf(status, body);
        QCOMPARE(int(outcome.kind), kind);
        QCOMPARE(int(outcome.failure), failure);
        QCOMPARE(outcome.httpStatus, status);
        if (!message.isEmpty())
            QCOMPARE(outcome.message, message);
        if (outcome.kind == UploadOutcome::Kind::Stored)
            QCOMPARE(outcome.recordNumber, qint64(41));
        if (outcome.kind == UploadOutcome::Kind::Failed)
            QVERIFY(!outcome.message.isEmpty());
    }

    // The body built straight from the copy is the very text of the record's own writer.
    void bodyFromCopyMatchesTheRecord_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("copySize");
        QTest::newRow("empty copy") << QStringLiteral("a.jpg") << 0;
        QTest::newRow("one byte left") << QStringLiteral("b.jpg") << 1;
        QTest::newRow("two bytes left") << QStringLiteral("c.jpg") << 2;
        QTest::newRow("whole groups") << QStringLiteral("d.jpg") << 3000;
        QTest::newRow("escaped name") << QStringLiteral("\"ResimByte\":\"x\\\t.jpg") << 1001;
        QTest::newRow("non-ASCII name") << QStringLiteral("Düğün çiçeği.JPG") << 4097;
    }

    void bodyFromCopyMatchesTheRecord() {
        QFETCH(QString, name);
        QFETCH(int, copySize);
        QByteArray copy(copySize, Qt::Uninitialized);
        for (int i = 0; i < copySize; ++i)
            copy[i] = char((i * 131 + 7) & 0xFF);
        const PhotoRequest full = PhotoRequest::fromBase64(
            12, name, copySize, QStringLiteral("jpg"), copy.toBase64(), QStringLiteral("e/12"));
        PhotoRequest fields = full;
        fields.resimByte.clear();
        fields.dosyaBase64.clear();
        const QByteArray body = photoRequestBodyFromCopy(fields, copy);
        QCOMPARE(body, photoRequestToJson(full));
        const auto parsed = nlohmann::json::parse(body.toStdString());
        QCOMPARE(QByteArray::fromStdString(parsed.at("DosyaBase64").get<std::string>()),
                 copy.toBase64());
    }
};

QTEST_GUILESS_MAIN(TestUploadEngine)
#include "tst_upload_engine.moc"
