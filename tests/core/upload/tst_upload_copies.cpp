#include "core/api/event_service.h"
#include "core/photo/out_folder.h"
#include "core/upload/upload_engine.h"
#include "support/local_service.h"
#include "support/out_layouts.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Where an upload run keeps its prepared copies, against the local service: only files it
// made, under names of its own, in the photo folder's "out" or, where the photo folder cannot
// be written, in a spare folder of ours; never in place of a file of the user's, never one of
// another run's.

using namespace upload_test;

namespace {

// Every entry under `folder` (links not followed), with bytes, link targets and times.
QMap<QString, out_layouts::Entry> everythingIn(const QString& folder) {
    return out_layouts::entriesOf(folder);
}

// A photo folder made read-only as a user meets one (a write-protected card, a read-only
// share): its mode where the test runs as a user; a read-only bind mount of it on itself where
// it runs as root, whom no mode stops. `reason` says why it could not be made so.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(QString path) : path_(std::move(path)) {
        const QByteArray native = QFile::encodeName(path_);
        if (::geteuid() != 0) {
            for (const QString& sub : {path_ + QStringLiteral("/out"), path_}) {
                if (QFileInfo(sub).isDir())
                    ::chmod(QFile::encodeName(sub).constData(), 0555);
            }
            moded_ = true;
            return;
        }
        if (::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr) != 0) {
            reason_ = QStringLiteral("cannot bind-mount %1: %2").arg(path_, qt_error_string(errno));
            return;
        }
        mounted_ = true;
        if (::mount(nullptr, native.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                    nullptr) != 0)
            reason_ = QStringLiteral("cannot remount %1 read-only: %2")
                          .arg(path_, qt_error_string(errno));
    }
    ~ReadOnlyFolder() {
        if (mounted_)
            ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
        if (moded_) {
            for (const QString& sub : {path_, path_ + QStringLiteral("/out")}) {
                if (QFileInfo(sub).isDir())
                    ::chmod(QFile::encodeName(sub).constData(), 0755);
            }
        }
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    QString reason() const { return reason_; }
    // Whether a file can be made in it after all (a test run as root without a mount).
    bool writable() const {
        const QByteArray probe = QFile::encodeName(path_ + QStringLiteral("/.probe"));
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        ::unlink(probe.constData());
        return true;
    }

  private:
    QString path_;
    QString reason_;
    bool mounted_ = false;
    bool moded_ = false;
};

// What "out" is before a run.
enum class Before { Nothing, EmptyOut, UsersOut };

void makeOut(const QString& folder, Before before) {
    if (before == Before::Nothing)
        return;
    QVERIFY(QDir(folder).mkpath(QStringLiteral("out")));
    if (before == Before::UsersOut) {
        // An export of an edit named like a photo, and notes: the photographer's own.
        photo_factory::writeFile(folder + QStringLiteral("/out/a1.jpg"),
                                 photo_factory::jpeg(photo_factory::texture(320, 240, 61), 95));
        photo_factory::writeFile(folder + QStringLiteral("/out/notes.txt"), "print a1 large");
        const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        for (const char* name : {"/out/a1.jpg", "/out/notes.txt"})
            QVERIFY(::utimensat(AT_FDCWD,
                                QFile::encodeName(folder + QLatin1String(name)).constData(), times,
                                0) == 0);
    }
}

} // namespace

Q_DECLARE_METATYPE(Before)

class TestUploadCopies : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    std::unique_ptr<QTemporaryDir> tmp_;
    QList<UploadEngine::Target> targets_;

    QStringList newlyStored(int event, const QStringList& before) const {
        return sorted(storedNames(*service_, targets_[event].eventId).mid(before.size()));
    }

  private slots:
    void initTestCase() {
        service_ = std::make_unique<LocalService>();
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        client_ = signedInClient(*service_);
        events_ = std::make_unique<EventService>(*client_, EventService::ReplyEcho::None);
        for (const Event& e : waitForTask(events_->fetchEvents()))
            targets_ << UploadEngine::Target{e.etkinlikId, e.etkinlikDizini, e.etkinlikSahibiId};
        QVERIFY(targets_.size() >= 2);
    }

    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    void cleanupTestCase() {
        events_.reset();
        client_.reset();
        service_.reset();
    }

    // Every photo goes, whatever "out" held; what the user had there stays as it was (bytes
    // and times), and the run leaves nothing of its own: an "out" it made goes with it, one
    // that was there stays. A photo that fails and a cancelled run leave nothing either.
    void outIsAsTheUserLeftIt_data() {
        QTest::addColumn<Before>("before");
        QTest::addColumn<bool>("cancel");
        QTest::newRow("no out") << Before::Nothing << false;
        QTest::newRow("an empty out") << Before::EmptyOut << false;
        QTest::newRow("the user's files in out") << Before::UsersOut << false;
        QTest::newRow("no out, cancelled") << Before::Nothing << true;
        QTest::newRow("the user's files in out, cancelled") << Before::UsersOut << true;
    }
    void outIsAsTheUserLeftIt() {
        QFETCH(Before, before);
        QFETCH(bool, cancel);
        const QStringList names{QStringLiteral("a1.jpg"), QStringLiteral("a2.jpg"),
                                QStringLiteral("a3.jpg"), QStringLiteral("a4.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("s")), names);
        const QByteArray whole = photo_factory::jpeg(photo_factory::texture(60, 40, 9), 90);
        photo_factory::writeFile(folder + QStringLiteral("/cut.jpg"), whole.left(whole.size() / 2));
        makeOut(folder, before);
        if (QTest::currentTestFailed())
            return;
        const QMap<QString, out_layouts::Entry> outBefore =
            everythingIn(folder + QStringLiteral("/out"));
        const QStringList storedBefore = storedNames(*service_, targets_[0].eventId);

        UploadEngine engine(*events_);
        engine.setInFlight(1);
        QStringList copiesSeen; // the run's own files in "out" while a photo is sent
        connect(&engine, &UploadEngine::uploadStarted, this, [&](int) {
            const QMap<QString, out_layouts::Entry> now =
                everythingIn(folder + QStringLiteral("/out"));
            for (auto it = now.cbegin(); it != now.cend(); ++it) {
                if (!outBefore.contains(it.key()))
                    copiesSeen << it.key();
            }
            if (cancel)
                engine.cancel();
        });
        const UploadEngine::Summary summary = waitForTask(engine.run(folder, targets_[0]));

        if (cancel) {
            QVERIFY(summary.end == UploadEngine::Summary::End::Cancelled);
            QVERIFY(summary.stored >= 1);
        } else {
            QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
            QCOMPARE(summary.stored, int(names.size()));
            QCOMPARE(summary.failed, 1);
            QCOMPARE(newlyStored(0, storedBefore), names);
        }
        // The run's copies were hidden files of its own, never a name of the user's.
        QVERIFY(!copiesSeen.isEmpty());
        for (const QString& copy : std::as_const(copiesSeen))
            QVERIFY2(copy.startsWith(QStringLiteral(".kestrova-")), qPrintable(copy));
        if (before == Before::Nothing)
            QVERIFY2(!QFileInfo::exists(folder + QStringLiteral("/out")), "an empty out is left");
        else
            QCOMPARE(everythingIn(folder + QStringLiteral("/out")), outBefore);
    }

    // A photo folder that cannot be written (a write-protected card, a read-only share) still
    // uploads every photo: the copies live in a spare folder of ours, the user's only, and
    // nothing is left there or in the photo folder afterwards.
    void readOnlyFolderStillUploads_data() {
        QTest::addColumn<Before>("before");
        QTest::newRow("no out") << Before::Nothing;
        QTest::newRow("an out with the user's files") << Before::UsersOut;
    }
    void readOnlyFolderStillUploads() {
        QFETCH(Before, before);
        const QStringList names{QStringLiteral("a1.jpg"), QStringLiteral("a2.jpg"),
                                QStringLiteral("a3.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("card")), names);
        makeOut(folder, before);
        if (QTest::currentTestFailed())
            return;
        const QMap<QString, out_layouts::Entry> folderBefore = everythingIn(folder);
        const QString spare =
            OutFolder(folder, QLatin1Char('/'), OutFolder::defaultSpareRoot()).sparePath();
        QVERIFY(!spare.isEmpty());
        const QStringList storedBefore = storedNames(*service_, targets_[0].eventId);
        const ReadOnlyFolder readOnly(folder);
        if (!readOnly.reason().isEmpty())
            QSKIP(qPrintable(readOnly.reason()));
        if (readOnly.writable())
            QSKIP("the folder stays writable here (root without mounts)");

        UploadEngine engine(*events_);
        int copiesInSpare = 0;
        bool spareIsPrivate = true;
        connect(&engine, &UploadEngine::uploadStarted, this, [&](int) {
            copiesInSpare = std::max(copiesInSpare,
                                     int(QDir(spare).entryList(QDir::Files | QDir::Hidden).size()));
            struct stat info {};
            spareIsPrivate &= ::stat(QFile::encodeName(spare).constData(), &info) == 0 &&
                              (info.st_mode & 0777) == 0700 && info.st_uid == ::geteuid();
        });
        const UploadEngine::Summary summary = waitForTask(engine.run(folder, targets_[0]));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        for (const PhotoItem& item : engine.photos())
            QVERIFY2(item.state == PhotoState::Stored, qPrintable(item.name + u' ' + item.message));
        QCOMPARE(newlyStored(0, storedBefore), names);
        QVERIFY(copiesInSpare >= 1);
        QVERIFY(spareIsPrivate);
        QVERIFY2(!QFileInfo::exists(spare), qPrintable(spare + QStringLiteral(" is left")));
        QCOMPARE(everythingIn(folder), folderBefore);
    }

    // Two runs on one folder at once (two events, or the application beside kestrova-upload):
    // each stores every photo, neither takes or removes the other's copies, and the user's
    // files stay.
    void twoRunsOnOneFolderAtOnce_data() {
        QTest::addColumn<Before>("before");
        QTest::newRow("no out") << Before::Nothing;
        QTest::newRow("the user's files in out") << Before::UsersOut;
    }
    void twoRunsOnOneFolderAtOnce() {
        QFETCH(Before, before);
        QStringList names;
        for (int i = 1; i <= 8; ++i)
            names << QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("shared")), names);
        makeOut(folder, before);
        if (QTest::currentTestFailed())
            return;
        const QMap<QString, out_layouts::Entry> outBefore =
            everythingIn(folder + QStringLiteral("/out"));
        const QStringList storedBefore[2] = {storedNames(*service_, targets_[0].eventId),
                                             storedNames(*service_, targets_[1].eventId)};

        UploadEngine first(*events_);
        UploadEngine second(*events_);
        first.setInFlight(1);
        second.setInFlight(1);
        // The second starts once the first has copies waiting to be sent.
        QCoro::Task<UploadEngine::Summary> secondRun;
        bool secondStarted = false;
        connect(&first, &UploadEngine::uploadStarted, this, [&](int) {
            if (!std::exchange(secondStarted, true))
                secondRun = second.run(folder, targets_[1]);
        });
        const UploadEngine::Summary a = waitForTask(first.run(folder, targets_[0]));
        QVERIFY(secondStarted);
        const UploadEngine::Summary b = waitForTask(std::move(secondRun));
        for (const UploadEngine* engine : {&first, &second}) {
            for (const PhotoItem& item : engine->photos())
                QVERIFY2(item.state == PhotoState::Stored,
                         qPrintable(item.name + u' ' + photoStateName(item.state) + u' ' +
                                    item.message));
        }
        QCOMPARE(a.stored, int(names.size()));
        QCOMPARE(b.stored, int(names.size()));
        QCOMPARE(newlyStored(0, storedBefore[0]), names);
        QCOMPARE(newlyStored(1, storedBefore[1]), names);
        if (before == Before::Nothing)
            QVERIFY2(!QFileInfo::exists(folder + QStringLiteral("/out")), "an empty out is left");
        else
            QCOMPARE(everythingIn(folder + QStringLiteral("/out")), outBefore);
    }
};

QTEST_GUILESS_MAIN(TestUploadCopies)
#include "tst_upload_copies.moc"
