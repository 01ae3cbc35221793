#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/upload/photo_list_model.h"
#include "core/upload/upload_session.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>

// What the photographer culled goes, against the local service: a run is handed the selected
// photos only, a watch sends a photo once its marks select it, and one whose marks leave it out
// while it waits for its turn stays behind.

using namespace upload_test;
using namespace std::chrono_literals;
using photo_factory::writeFile;

namespace {

QByteArray xmp(const QByteArray& attributes) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:photomechanic=\"http://ns.camerabits.com/photomechanic/1.0/\" " +
           attributes + "/></rdf:RDF></x:xmpmeta>";
}

QByteArray rated(int stars) {
    return xmp("xmp:Rating=\"" + QByteArray::number(stars) + "\"");
}

// A photo of its own bytes carrying an XMP packet inside.
QByteArray photoWith(const QByteArray& packet) {
    return photo_factory::withSegment(photo_factory::distinctPhoto(), 0xE1,
                                      QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
}

// APP1 EXIF whose IFD0 holds only the in-camera Rating (0x4746).
QByteArray exifRating(int stars) {
    QByteArray b("Exif\0\0II\x2A\0\x08\0\0\0\x01\0\x46\x47\x03\0\x01\0\0\0", 24);
    b.append(char(stars));
    b.append(QByteArray(7, '\0'));
    return b;
}

// Writes by renaming a finished file over the name, as editors and culling tools save.
void replaceFile(const QString& path, const QByteArray& bytes) {
    writeFile(path + QStringLiteral(".tmp-write"), bytes);
    QFile::remove(path);
    QVERIFY(QFile::rename(path + QStringLiteral(".tmp-write"), path));
}

PhotoState stateOf(UploadSession& session, const QString& path) {
    return session.photo(session.rowOf(path)).state;
}

} // namespace

class TestUploadSelection : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    std::unique_ptr<QTemporaryDir> tmp_;
    UploadSession::Target target_;

    static UploadSession::Settings quick() {
        UploadSession::Settings settings;
        RetryPolicy::Options retry;
        retry.base = 5ms;
        settings.retry = retry;
        settings.watch.settle = 150ms;
        settings.watch.scanInterval = 50ms;
        return settings;
    }

    // Names the event got since `before`.
    QStringList storedSince(const QStringList& before) {
        const QSet<QString> had(before.begin(), before.end());
        QStringList fresh;
        for (const QString& n : service_->photoNames(target_.eventId)) {
            if (!had.contains(n))
                fresh << n.section(QLatin1Char('_'), 1);
        }
        fresh.sort();
        return fresh;
    }

    // A culled card: every way a mark reaches us.
    QString culledFolder(const QString& name) {
        const QString folder = tmp_->filePath(name);
        QDir().mkpath(folder);
        writeFile(folder + "/a.jpg", photo_factory::distinctPhoto());
        writeFile(folder + "/a.xmp", rated(3));
        writeFile(folder + "/b.jpg", photo_factory::distinctPhoto());
        writeFile(folder + "/b.jpg.xmp", xmp("xmp:Rating=\"5\" xmp:Label=\"Red\""));
        writeFile(folder + "/c.jpg", photoWith(rated(-1)));
        writeFile(folder + "/d.jpg",
                  photo_factory::withSegment(photo_factory::distinctPhoto(), 0xE1, exifRating(2)));
        writeFile(folder + "/e.jpg", photo_factory::distinctPhoto());
        writeFile(folder + "/f.jpg", photoWith(xmp("photomechanic:Tagged=\"True\"")));
        return folder;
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

    void aRunSendsTheSelectedOnly_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("all") << "all"
                             << QStringList{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"};
        QTest::newRow("2 stars and up (EXIF rating counts)")
            << "rating:2" << QStringList{"a.jpg", "b.jpg", "d.jpg"};
        QTest::newRow("5 stars") << "rating:5" << QStringList{"b.jpg"};
        QTest::newRow("red label") << "label:Red" << QStringList{"b.jpg"};
        QTest::newRow("picked") << "picked" << QStringList{"f.jpg"};
        QTest::newRow("not rejected")
            << "not-rejected" << QStringList{"a.jpg", "b.jpg", "d.jpg", "e.jpg", "f.jpg"};
        QTest::newRow("a label nobody used") << "label:Purple" << QStringList{};
    }

    // Left out: listed, dimmed by the screen, untouched by the run and never on the event.
    void aRunSendsTheSelectedOnly() {
        QFETCH(QString, filter);
        QFETCH(QStringList, sent);
        const QString folder = culledFolder(QStringLiteral("card"));
        UploadSession session(*events_, target_, folder, quick());
        session.setSelection(*SelectionFilter::fromText(filter));
        waitForTask(session.list());
        QCOMPARE(session.photoCount(), 6);
        QCOMPARE(session.notSelectedCount(), 6 - int(sent.size()));
        const QStringList before = service_->photoNames(target_.eventId);
        const UploadSession::Summary summary = waitForTask(session.run());
        QCOMPARE(summary.end, UploadSession::Summary::End::Completed);
        QCOMPARE(storedSince(before), sent);
        for (int row = 0; row < session.photoCount(); ++row) {
            const QString name = session.photo(row).name;
            QCOMPARE(session.isSelected(row), sent.contains(name));
            QCOMPARE(session.model()->index(row).data(PhotoListModel::TouchedRole).toBool(),
                     sent.contains(name));
        }
        // Nothing of the photographer's changed.
        QCOMPARE(photo_factory::readFile(folder + "/a.xmp"), rated(3));
        QVERIFY(!QFileInfo::exists(folder + "/e.xmp"));
    }

    // A card chosen at its DCIM folder with "Include subfolders": one row per photo, the same
    // name in two folders both sent, each shown with its folder; the selection holds there too.
    void aCardsSubfoldersAreListedAndSent() {
        const QString root = tmp_->filePath(QStringLiteral("DCIM"));
        QDir().mkpath(root + "/100CANON");
        QDir().mkpath(root + "/101CANON");
        writeFile(root + "/100CANON/IMG_0001.JPG", photo_factory::distinctPhoto());
        writeFile(root + "/101CANON/IMG_0001.JPG", photo_factory::distinctPhoto());
        writeFile(root + "/101CANON/IMG_0002.JPG", photo_factory::distinctPhoto());
        writeFile(root + "/101CANON/IMG_0002.xmp", rated(-1));
        UploadSession session(*events_, target_, root, quick());
        session.setIncludeSubfolders(true);
        session.setSelection(*SelectionFilter::fromText(QStringLiteral("not-rejected")));
        waitForTask(session.list());
        QCOMPARE(session.photoCount(), 3);
        QCOMPARE(session.subfolderOf(0), QStringLiteral("100CANON"));
        QCOMPARE(session.subfolderOf(1), QStringLiteral("101CANON"));
        QCOMPARE(session.notSelectedCount(), 1);
        const QStringList before = service_->photoNames(target_.eventId);
        const UploadSession::Summary summary = waitForTask(session.run());
        QCOMPARE(summary.end, UploadSession::Summary::End::Completed);
        QCOMPARE(summary.stored, 2);
        QCOMPARE(storedSince(before), QStringList({"IMG_0001.JPG", "IMG_0001.JPG"}));
        QCOMPARE(session.photoCount(), 3);
        QCOMPARE(session.photo(0).state, PhotoState::Stored);
        QCOMPARE(session.photo(1).state, PhotoState::Stored);
        // Off, the same folder lists nothing of its subfolders.
        UploadSession flat(*events_, target_, root, quick());
        waitForTask(flat.list());
        QCOMPARE(flat.photoCount(), 0);
    }

    // A watch of a card's folder with "Include subfolders": photos copied into a camera folder
    // go, and so do those of a camera folder made later; a folder linked in is not followed.
    void aWatchCoversTheSubfolders() {
        const QString root = tmp_->filePath(QStringLiteral("DCIM"));
        QDir().mkpath(root + "/100CANON");
        writeFile(root + "/100CANON/IMG_0001.JPG", photo_factory::distinctPhoto());
        const QString elsewhere = tmp_->filePath(QStringLiteral("elsewhere"));
        QDir().mkpath(elsewhere);
        UploadSession session(*events_, target_, root, quick());
        session.setIncludeSubfolders(true);
        waitForTask(session.list());
        session.setKeepWatching(true);
        const QStringList before = service_->photoNames(target_.eventId);
        QCOMPARE(waitForTask(session.run()).stored, 1);
        QVERIFY(session.isWatching());
        QVERIFY(QFile::link(elsewhere, root + "/102LINK"));
        writeFile(root + "/100CANON/IMG_0002.JPG", photo_factory::distinctPhoto());
        QDir().mkpath(root + "/101CANON");
        writeFile(root + "/101CANON/IMG_0001.JPG", photo_factory::distinctPhoto());
        writeFile(elsewhere + "/far.jpg", photo_factory::distinctPhoto());
        QTRY_COMPARE_WITH_TIMEOUT(storedSince(before),
                                  QStringList({"IMG_0001.JPG", "IMG_0001.JPG", "IMG_0002.JPG"}),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(!session.isRunning(), 20000);
        QCOMPARE(session.photoCount(), 3);
        QCOMPARE(session.rowOf(root + "/102LINK/far.jpg"), -1);
        session.setKeepWatching(false);
        QCOMPARE(storedSince(before).size(), 3);
    }

    // A watch of a card's folder with "Include subfolders" and a selection: a photo copied into
    // a camera folder unrated waits, and its sidecar written there after it sends it then.
    void aSidecarInASubfolderSendsItsPhoto() {
        const QString root = tmp_->filePath(QStringLiteral("DCIM-culled"));
        QDir().mkpath(root + "/100CANON");
        QDir().mkpath(root + "/101CANON");
        writeFile(root + "/100CANON/IMG_0001.JPG", photo_factory::distinctPhoto());
        writeFile(root + "/100CANON/IMG_0001.xmp", rated(4));
        UploadSession session(*events_, target_, root, quick());
        session.setIncludeSubfolders(true);
        session.setSelection(*SelectionFilter::fromText(QStringLiteral("rating:3")));
        waitForTask(session.list());
        session.setKeepWatching(true);
        const QStringList before = service_->photoNames(target_.eventId);
        QCOMPARE(waitForTask(session.run()).stored, 1);
        QVERIFY(session.isWatching());

        const QString later = root + "/101CANON/IMG_0002.JPG";
        writeFile(later, photo_factory::distinctPhoto());
        QTRY_VERIFY_WITH_TIMEOUT(session.rowOf(later) >= 0 && session.marks(session.rowOf(later)),
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!session.isRunning(), 20000);
        QTest::qWait(300);
        QCOMPARE(storedSince(before), QStringList{"IMG_0001.JPG"});
        QVERIFY(!session.isSelected(session.rowOf(later)));

        writeFile(root + "/101CANON/IMG_0002.JPG.xmp", rated(5));
        QTRY_COMPARE_WITH_TIMEOUT(storedSince(before),
                                  QStringList({"IMG_0001.JPG", "IMG_0002.JPG"}), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!session.isRunning(), 20000);
        QCOMPARE(stateOf(session, later), PhotoState::Stored);
        QCOMPARE(session.marks(session.rowOf(later))->rating, std::optional<int>(5));
        session.setKeepWatching(false);
    }

    // A photo whose marks leave it out after the run took it (a sidecar saved while it was
    // being prepared) does not leave; the others go on.
    void unselectedBeforeItLeavesStays_data() {
        QTest::addColumn<bool>("watched");
        QTest::newRow("the user's run") << false;
        QTest::newRow("a watch's run") << true;
    }

    void unselectedBeforeItLeavesStays() {
        QFETCH(bool, watched);
        const QString folder = tmp_->filePath(QStringLiteral("late"));
        QDir().mkpath(folder);
        writeFile(folder + "/first.jpg", photo_factory::distinctPhoto());
        writeFile(folder + "/first.xmp", rated(4));
        const QString changing = folder + (watched ? "/w.jpg" : "/u.jpg");
        const QString sidecar = folder + (watched ? "/w.xmp" : "/u.xmp");
        if (!watched) {
            writeFile(sidecar, rated(5));
            writeFile(changing, photo_factory::distinctPhoto());
        }
        UploadSession session(*events_, target_, folder, quick());
        session.setSelection(*SelectionFilter::fromText(QStringLiteral("rating:3")));
        waitForTask(session.list());
        // Set on the worker that read the photo for its copy: the run took it.
        const auto prepared = std::make_shared<std::atomic_bool>(false);
        session.engine().setAfterReadHook([changing, sidecar, prepared](const QString& path) {
            if (path == changing) {
                *prepared = true;
                writeFile(sidecar, rated(1));
            }
        });
        const QStringList before = service_->photoNames(target_.eventId);
        if (!watched) {
            QVERIFY(session.isSelected(session.rowOf(changing)));
            const UploadSession::Summary summary = waitForTask(session.run());
            QCOMPARE(summary.end, UploadSession::Summary::End::Completed);
        } else {
            session.setKeepWatching(true);
            QCOMPARE(waitForTask(session.run()).stored, 1);
            QVERIFY(session.isWatching());
            writeFile(sidecar, rated(5));
            writeFile(changing, photo_factory::distinctPhoto());
            QTRY_VERIFY_WITH_TIMEOUT(session.rowOf(changing) >= 0 &&
                                         session.marks(session.rowOf(changing)) &&
                                         session.marks(session.rowOf(changing))->rating == 1,
                                     20000);
            QTRY_VERIFY_WITH_TIMEOUT(!session.isRunning(), 20000);
        }
        // Taken by a run (prepared) and kept back at its turn; the run over, it reads as no
        // run's (not "waiting" for one).
        QVERIFY(prepared->load());
        QVERIFY(!session.model()
                     ->index(session.rowOf(changing))
                     .data(PhotoListModel::TouchedRole)
                     .toBool());
        QCOMPARE(storedSince(before), QStringList{"first.jpg"});
        QVERIFY(stateOf(session, changing) != PhotoState::Stored);
        QVERIFY(!session.isSelected(session.rowOf(changing)));
        QCOMPARE(photo_factory::readFile(sidecar), rated(1));
        session.setKeepWatching(false);
    }

    // In a watch: a photo that arrives unrated waits; its sidecar written later sends it, as
    // does its own XMP rewritten; one rated too low never goes; a stored one is never taken back.
    // A photo the watch is told of twice (its marks, then its file, or the other way round)
    // goes once, whether the event's record of uploads is kept on disk (as the application
    // keeps it) or only for each run.
    void aWatchSendsWhatBecomesSelected_data() {
        QTest::addColumn<bool>("recordOnDisk");
        QTest::newRow("the event's record on disk") << true;
        QTest::newRow("a record for each run") << false;
    }

    void aWatchSendsWhatBecomesSelected() {
        QFETCH(bool, recordOnDisk);
        const QString folder =
            tmp_->filePath(recordOnDisk ? QStringLiteral("live") : QStringLiteral("live-kept"));
        QDir().mkpath(folder);
        writeFile(folder + "/s1.jpg", photo_factory::distinctPhoto());
        writeFile(folder + "/s1.xmp", rated(3));
        UploadSession::Settings settings = quick();
        if (recordOnDisk)
            settings.ledgerFolder = tmp_->filePath(QStringLiteral("records"));
        UploadSession session(*events_, target_, folder, settings);
        session.setSelection(*SelectionFilter::fromText(QStringLiteral("rating:3")));
        waitForTask(session.list());
        session.setKeepWatching(true);
        const QStringList before = service_->photoNames(target_.eventId);
        QCOMPARE(waitForTask(session.run()).stored, 1);
        QVERIFY(session.isWatching());

        // Rated too low before it arrives: seen, marked, left out.
        writeFile(folder + "/low.xmp", rated(2));
        writeFile(folder + "/low.jpg", photo_factory::distinctPhoto());
        // Arrives unrated; rated a moment later in the culling tool.
        writeFile(folder + "/later.jpg", photo_factory::distinctPhoto());
        // Its own XMP first says 1 star, then is rewritten with 4.
        writeFile(folder + "/inside.jpg", photoWith(rated(1)));
        const auto markedAs = [&](const QString& name, int stars) {
            const int row = session.rowOf(folder + "/" + name);
            return row >= 0 && session.marks(row) && session.marks(row)->rating == stars;
        };
        const auto readButNotRated = [&](const QString& name) {
            const int row = session.rowOf(folder + "/" + name);
            return row >= 0 && session.marks(row) && !session.marks(row)->rating;
        };
        QTRY_VERIFY_WITH_TIMEOUT(markedAs("low.jpg", 2) && readButNotRated("later.jpg") &&
                                     markedAs("inside.jpg", 1),
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!session.isRunning(), 20000);
        QCOMPARE(storedSince(before), QStringList{"s1.jpg"});

        writeFile(folder + "/later.xmp", rated(5));
        replaceFile(folder + "/inside.jpg", photoWith(rated(4)));
        const QStringList selected{"inside.jpg", "later.jpg", "s1.jpg"};
        QTRY_VERIFY2_WITH_TIMEOUT(storedSince(before) == selected,
                                  qPrintable(storedSince(before).join(QLatin1Char(' '))), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!session.isRunning(), 20000);

        // Unrated after it was stored: it stays stored, and nothing is sent or removed.
        replaceFile(folder + "/s1.xmp", rated(0));
        QTRY_VERIFY_WITH_TIMEOUT(markedAs("s1.jpg", 0), 20000);
        QCOMPARE(stateOf(session, folder + "/s1.jpg"), PhotoState::Stored);
        QCOMPARE(stateOf(session, folder + "/low.jpg"), PhotoState::Waiting);
        QCOMPARE(storedSince(before), QStringList({"inside.jpg", "later.jpg", "s1.jpg"}));
        QCOMPARE(session.notSelectedCount(), 2); // low.jpg and s1.jpg now
        session.setKeepWatching(false);
    }
};

QTEST_GUILESS_MAIN(TestUploadSelection)
#include "tst_upload_selection.moc"
