#include "core/errors.h"
#include "core/upload/ledger.h"
#include "core/upload/photo_identity.h"
#include "support/small_disk.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The ledger on disk: what it keeps across reopening (a new run, a crash), how it names its
// files, and what happens to a file it cannot read.
class TestLedger : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;

    QString ledgerPath() const { return tmp_->filePath(QStringLiteral("l/one.sqlite")); }

    static Ledger::Identity identity(const QString& name, qint64 size = 1000,
                                     QByteArray hash = {}) {
        return Ledger::Identity{name, size, 1700000000000, std::move(hash)};
    }

    // Photos recorded as stored; long folder names spread them over many pages.
    static void storePhotos(Ledger& ledger, int count) {
        for (int i = 0; i < count; ++i) {
            const qint64 id = ledger.recordSending(
                identity(QStringLiteral("p%1.jpg").arg(i), 1000 + i, QByteArray(32, char(i))),
                QStringLiteral("/photos/%1/").arg(i) + QString(200, QLatin1Char('f')));
            ledger.markStored(id, 100 + i);
        }
    }

    // The files set aside beside the ledger.
    QStringList setAside() const {
        return QDir(QFileInfo(ledgerPath()).absolutePath())
            .entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
    }

    static int modeOf(const QString& path) {
        struct stat st = {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return -1;
        return int(st.st_mode & 07777);
    }

    // Runs `open` and returns why it failed; fails the test when it did not.
    template <typename Open> static std::optional<LedgerError::Reason> failure(Open&& open) {
        try {
            open();
        } catch (const LedgerError& e) {
            return e.reason();
        }
        return std::nullopt;
    }

    // Another process tries the lock file's lock at once: 0 when it got it, else its errno.
    static int lockInAnotherProcess(const QString& lockFile) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(QFile::encodeName(lockFile).constData(), O_RDWR);
            if (fd < 0)
                ::_exit(100);
            ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private slots:
    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    // Every change is committed on its own: a second handle (the next run, or the run after a
    // crash) sees each state as it was left, the count reading and the uploads confirmed since.
    void keepsEveryChangeAcrossReopening() {
        qint64 stored = 0, refused = 0, uncertain = 0, sending = 0, gone = 0;
        {
            auto ledger = Ledger::open(ledgerPath());
            QVERIFY(ledger->setAsideAs().isEmpty());
            ledger->setCountReading(7);
            stored = ledger->recordSending(identity(QStringLiteral("a.jpg"), 10, "h1"), "/f");
            ledger->markStored(stored, 41);
            refused = ledger->recordSending(identity(QStringLiteral("b.jpg")), "/f");
            ledger->markRefused(refused, QStringLiteral("kredi yetersiz"));
            uncertain = ledger->recordSending(identity(QStringLiteral("c.jpg")), "/f");
            ledger->markUncertain(uncertain);
            gone = ledger->recordSending(identity(QStringLiteral("d.jpg")), "/f");
            ledger->remove(gone);
            sending = ledger->recordSending(identity(QStringLiteral("e.jpg")), "/f");
            QCOMPARE(ledger->confirmedSinceReading(), qint64(1));
            // Stays open: like a process that was killed, it never closes cleanly.
            auto second = Ledger::open(ledgerPath());
            QCOMPARE(second->entries().size(), 4);
            QCOMPARE(second->entriesIn(Ledger::State::Sending).size(), 1);
        }
        auto ledger = Ledger::open(ledgerPath());
        QCOMPARE(ledger->countReading(), std::optional<qint64>(7));
        QCOMPARE(ledger->confirmedSinceReading(), qint64(1));
        const auto a = ledger->entry(stored);
        QVERIFY(a);
        QVERIFY(a->state == Ledger::State::Stored);
        QCOMPARE(a->recordNumber, qint64(41));
        QCOMPARE(a->identity, identity(QStringLiteral("a.jpg"), 10, "h1"));
        QCOMPARE(a->folder, QStringLiteral("/f"));
        QVERIFY(a->changedAt.isValid());
        QVERIFY(ledger->entry(refused)->state == Ledger::State::Refused);
        QCOMPARE(ledger->entry(refused)->message, QStringLiteral("kredi yetersiz"));
        QVERIFY(ledger->entry(uncertain)->state == Ledger::State::Uncertain);
        QVERIFY(!ledger->entry(gone));
        QCOMPARE(ledger->entriesIn(Ledger::State::Sending).first().id, sending);

        // Settled by the count: stored without counting it as confirmed again.
        ledger->markStoredByCount(sending);
        QCOMPARE(ledger->confirmedSinceReading(), qint64(1));
        ledger->setCountReading(9);
        QCOMPARE(ledger->confirmedSinceReading(), qint64(0));
        // A photo found under another name is recorded as stored under that name too.
        const qint64 alias =
            ledger->recordAlias(identity(QStringLiteral("renamed.jpg"), 10, "h1"), "/g", 41);
        QVERIFY(ledger->entry(alias)->state == Ledger::State::Stored);
        QCOMPARE(ledger->entry(alias)->recordNumber, qint64(41));
    }

    void damagedLedgerIsSetAsideAndANewOneStarted_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not a database") << QByteArray("this is no SQLite file at all\n", 30);
        QTest::newRow("header only") << QByteArray("SQLite format 3\0", 16) + QByteArray(84, 'x');
    }

    void damagedLedgerIsSetAsideAndANewOneStarted() {
        QFETCH(QByteArray, content);
        QVERIFY(QDir().mkpath(QFileInfo(ledgerPath()).absolutePath()));
        QFile file(ledgerPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        std::unique_ptr<Ledger> ledger;
        try {
            ledger = Ledger::open(ledgerPath());
        } catch (const StorageError& e) {
            QFAIL(qPrintable(e.message()));
        }
        QVERIFY(!ledger->setAsideAs().isEmpty());
        QVERIFY(ledger->setAsideAs().startsWith(ledgerPath() + QStringLiteral(".damaged-")));
        QVERIFY(ledger->replacesDamaged());
        // The damaged file is kept as it was, for whoever looks into it.
        QFile aside(ledger->setAsideAs());
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), content);
        // The new ledger works.
        const qint64 id = ledger->recordSending(identity(QStringLiteral("x.jpg")), "/f");
        ledger->markStored(id, 3);
        QCOMPARE(ledger->entriesIn(Ledger::State::Stored).size(), 1);
    }

    // A ledger of a later version, or with a state this one does not know, is not guessed at.
    void unknownContentIsSetAside() {
        {
            auto ledger = Ledger::open(ledgerPath());
            ledger->recordSending(identity(QStringLiteral("x.jpg")), "/f");
        }
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "raw");
            db.setDatabaseName(ledgerPath());
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("UPDATE photos SET state = 'lost in space'")));
            db.close();
        }
        QSqlDatabase::removeDatabase("raw");
        auto ledger = Ledger::open(ledgerPath());
        QVERIFY(!ledger->setAsideAs().isEmpty());
        QVERIFY(ledger->entries().isEmpty());
    }

    // Another connection holding the ledger makes it busy, not damaged: opening says so and
    // leaves the file as it is; once let go, it opens with everything it held.
    void busyLedgerIsNotDamaged_data() {
        QTest::addColumn<bool>("exclusiveMode");
        QTest::newRow("a write transaction elsewhere") << false;
        QTest::newRow("held in exclusive locking mode elsewhere") << true;
    }

    void busyLedgerIsNotDamaged() {
        QFETCH(bool, exclusiveMode);
        storePhotos(*Ledger::open(ledgerPath()), 4);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "holder");
            db.setDatabaseName(ledgerPath());
            QVERIFY(db.open());
            QSqlQuery q(db);
            if (exclusiveMode)
                QVERIFY(q.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")));
            QVERIFY(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            QVERIFY(q.exec(QStringLiteral("UPDATE meta SET value = value")));
            try {
                Ledger::open(ledgerPath());
                QFAIL("a ledger another connection holds was opened");
            } catch (const LedgerError& e) {
                QVERIFY2(e.reason() == LedgerError::Reason::Busy, qPrintable(e.message()));
                QVERIFY2(e.message().contains(ledgerPath()), qPrintable(e.message()));
            }
            QCOMPARE(setAside(), QStringList());
            QVERIFY(q.exec(QStringLiteral("COMMIT")));
            db.close();
        }
        QSqlDatabase::removeDatabase("holder");
        auto ledger = Ledger::open(ledgerPath());
        QVERIFY(ledger->setAsideAs().isEmpty());
        QVERIFY(!ledger->replacesDamaged());
        QCOMPARE(ledger->entriesIn(Ledger::State::Stored).size(), 4);
    }

    // One holder at a time, across processes, through one lock file: a second holder in this
    // process (another window) or one in another process (another instance, the headless
    // uploader) is turned away as busy until the first lets go.
    void oneHolderAtATime() {
        auto first = Ledger::openExclusive(ledgerPath());
        QCOMPARE(failure([&] { Ledger::openExclusive(ledgerPath()); }),
                 std::optional(LedgerError::Reason::Busy));
        QCOMPARE(lockInAnotherProcess(Ledger::lockPathFor(ledgerPath())), EWOULDBLOCK);
        first.reset();
        QCOMPARE(lockInAnotherProcess(Ledger::lockPathFor(ledgerPath())), 0);

        // A process that holds it turns this one away until it ends.
        int ready[2], release[2];
        QVERIFY(::pipe(ready) == 0 && ::pipe(release) == 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(release[1]);
            ::close(ready[0]);
            const int fd =
                ::open(QFile::encodeName(Ledger::lockPathFor(ledgerPath())).constData(), O_RDWR);
            const char took = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            [[maybe_unused]] ssize_t n = ::write(ready[1], &took, 1);
            char c;
            n = ::read(release[0], &c, 1);
            ::_exit(0);
        }
        char took = 0;
        QCOMPARE(::read(ready[0], &took, 1), ssize_t(1));
        QCOMPARE(took, char(1));
        QCOMPARE(failure([&] { Ledger::openExclusive(ledgerPath()); }),
                 std::optional(LedgerError::Reason::Busy));
        ::close(release[1]);
        ::waitpid(holder, nullptr, 0);
        for (int fd : {ready[0], ready[1], release[0]})
            ::close(fd);
        auto again = Ledger::openExclusive(ledgerPath());
        QVERIFY(again);
    }

    // The ledger, its -wal and -shm and its lock are the user's alone, its folders too; those
    // an earlier version left open to others are closed at the next opening.
    void filesAreTheUsersOwn() {
        const mode_t before = ::umask(022);
        const auto restore = qScopeGuard([before] { ::umask(before); });
        const QString path = Ledger::pathFor(tmp_->filePath(QStringLiteral("data")),
                                             QStringLiteral("https://a.example/api/"), 1, 2);
        const QString folder = QFileInfo(path).absolutePath();
        const QString ledgers = QFileInfo(folder).absolutePath();
        const QStringList files = {path, path + QStringLiteral("-wal"),
                                   path + QStringLiteral("-shm"), Ledger::lockPathFor(path)};
        {
            auto ledger = Ledger::openExclusive(path);
            storePhotos(*ledger, 1);
            for (const QString& f : files)
                QCOMPARE(modeOf(f), 0600);
            QCOMPARE(modeOf(folder), 0700);
            QCOMPARE(modeOf(ledgers), 0700);
        }
        for (const QString& f : {path, Ledger::lockPathFor(path)})
            QVERIFY(::chmod(QFile::encodeName(f).constData(), 0644) == 0);
        for (const QString& f : {folder, ledgers})
            QVERIFY(::chmod(QFile::encodeName(f).constData(), 0755) == 0);
        {
            auto ledger = Ledger::openExclusive(path);
            for (const QString& f : files)
                QCOMPARE(modeOf(f), 0600);
            QCOMPARE(modeOf(folder), 0700);
            QCOMPARE(modeOf(ledgers), 0700);
        }
    }

    // A full disk is no damage: the write fails with "The disk is full" and the ledger's name,
    // nothing is set aside, and a ledger that could not be made is not left behind empty
    // (it would pass for an event nothing was sent to). With room again, all is there.
    void fullDiskSetsNothingAside() {
        SmallDisk disk(tmp_->filePath(QStringLiteral("disk")), 1 << 20);
        if (!disk.isMounted())
            QSKIP("a small file system cannot be mounted here (it needs root)");
        const QString path = tmp_->filePath(QStringLiteral("disk/ledgers/x/1-2.sqlite"));
        const QString fresh = tmp_->filePath(QStringLiteral("disk/ledgers/x/1-3.sqlite"));
        auto ledger = Ledger::openExclusive(path);
        storePhotos(*ledger, 4);
        disk.fill();
        try {
            ledger->recordSending(identity(QStringLiteral("late.jpg")), "/f");
            QFAIL("a write on a full disk passed");
        } catch (const LedgerError& e) {
            QVERIFY2(e.reason() == LedgerError::Reason::Full, qPrintable(e.message()));
            QVERIFY2(e.message().startsWith(QStringLiteral("The disk is full")),
                     qPrintable(e.message()));
            QVERIFY2(e.message().contains(path), qPrintable(e.message()));
        }
        ledger.reset();
        const auto reopened = failure([&] { Ledger::openExclusive(path); });
        QVERIFY(!reopened || *reopened == LedgerError::Reason::Full);
        QCOMPARE(failure([&] { Ledger::openExclusive(fresh); }),
                 std::optional(LedgerError::Reason::Full));
        QVERIFY(!QFileInfo::exists(fresh));
        QVERIFY(!QFileInfo::exists(fresh + QStringLiteral("-wal")));
        QCOMPARE(QDir(QFileInfo(path).absolutePath())
                     .entryList({QStringLiteral("*.damaged-*")}, QDir::Files),
                 QStringList());

        disk.free();
        ledger = Ledger::openExclusive(path);
        QVERIFY(ledger->setAsideAs().isEmpty());
        QVERIFY(!ledger->replacesDamaged());
        QCOMPARE(ledger->entriesIn(Ledger::State::Stored).size(), 4);
        QVERIFY(ledger->entriesIn(Ledger::State::Sending).isEmpty());
    }

    // A page overwritten in the middle of the file: SQLite's own check finds it, the file is
    // set aside as it was, and the new ledger remembers that it replaced a damaged one
    // (across reopening) until that is accepted.
    void corruptPageIsSetAsideAndRemembered() {
        storePhotos(*Ledger::open(ledgerPath()), 300);
        QFile file(ledgerPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        const qint64 pages = file.size() / 4096;
        QVERIFY(pages >= 8);
        QVERIFY(file.seek(pages / 2 * 4096));
        file.write(QByteArray(64, char(0x5A)));
        file.close();
        const QByteArray damagedBytes = [&] {
            QFile f(ledgerPath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        auto ledger = Ledger::openExclusive(ledgerPath());
        QVERIFY(!ledger->setAsideAs().isEmpty());
        QFile aside(ledger->setAsideAs());
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), damagedBytes);
        QVERIFY(ledger->replacesDamaged());
        QVERIFY(ledger->entries().isEmpty());
        QCOMPARE(modeOf(ledgerPath()), 0600);
        ledger.reset();

        ledger = Ledger::openExclusive(ledgerPath());
        QVERIFY(ledger->setAsideAs().isEmpty());
        QVERIFY(ledger->replacesDamaged());
        ledger->acceptDamage();
        ledger.reset();
        QVERIFY(!Ledger::openExclusive(ledgerPath())->replacesDamaged());
        QCOMPARE(setAside().size(), 1);
    }

    // The file removed, or another put in its place, while open: the next change says so and
    // names the file. A removed ledger is written back with every change made to it, the last
    // one included; a replacing one is left as it was put.
    void removedOrReplacedWhileOpen_data() {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("removed") << false;
        QTest::newRow("replaced") << true;
    }

    void removedOrReplacedWhileOpen() {
        QFETCH(bool, replaced);
        const QString other = tmp_->filePath(QStringLiteral("other.sqlite"));
        {
            auto put = Ledger::open(other);
            put->recordSending(identity(QStringLiteral("theirs.jpg")), "/g");
        }
        auto ledger = Ledger::openExclusive(ledgerPath());
        storePhotos(*ledger, 2);
        if (replaced)
            QVERIFY(::rename(QFile::encodeName(other).constData(),
                             QFile::encodeName(ledgerPath()).constData()) == 0);
        else
            QVERIFY(QFile::remove(ledgerPath()));
        try {
            ledger->recordSending(identity(QStringLiteral("late.jpg")), "/f");
            QFAIL("a change to a ledger no longer in place passed");
        } catch (const LedgerError& e) {
            QVERIFY2(e.reason() == LedgerError::Reason::Gone, qPrintable(e.message()));
            QVERIFY2(e.message().contains(ledgerPath()), qPrintable(e.message()));
            QVERIFY2(e.message().contains(replaced ? QStringLiteral("replaced")
                                                   : QStringLiteral("removed")),
                     qPrintable(e.message()));
        }
        ledger.reset();

        auto again = Ledger::openExclusive(ledgerPath());
        QVERIFY(again->setAsideAs().isEmpty());
        QStringList names;
        for (const Ledger::Entry& e : again->entries())
            names << e.identity.name;
        const QStringList expected =
            replaced ? QStringList{"theirs.jpg"} : QStringList{"p0.jpg", "p1.jpg", "late.jpg"};
        QCOMPARE(names, expected);
        if (!replaced)
            QCOMPARE(modeOf(ledgerPath()), 0600);
        QVERIFY(!QFileInfo::exists(ledgerPath() + QStringLiteral(".restore")));
    }

    // Account and event are numbers; the service address enters the path only as a hash.
    void pathNamesServiceAccountAndEvent() {
        const QString a = Ledger::pathFor("/data", "https://a.example/api/", 5, 12);
        QVERIFY(a.startsWith(QStringLiteral("/data/ledgers/")));
        QVERIFY(a.endsWith(QStringLiteral("/5-12.sqlite")));
        QVERIFY(!a.contains(QStringLiteral("example")));
        QVERIFY(a != Ledger::pathFor("/data", "https://b.example/api/", 5, 12));
        const QString hostile = Ledger::pathFor("/data", "../../etc/x", 5, 12);
        QCOMPARE(QFileInfo(hostile).absolutePath().section('/', 0, 2),
                 QStringLiteral("/data/ledgers"));
        QVERIFY(!hostile.contains(QStringLiteral("..")));
    }

    void identityAndHashOfAFile() {
        const QString path = tmp_->filePath(QStringLiteral("p.jpg"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("abc");
        f.close();
        const Ledger::Identity id = Ledger::identityOf(path);
        QCOMPARE(id.name, QStringLiteral("p.jpg"));
        QCOMPARE(id.size, qint64(3));
        QCOMPARE(id.modifiedMs, QFileInfo(path).lastModified().toMSecsSinceEpoch());
        QVERIFY(id.contentHash.isEmpty());
        QCOMPARE(Ledger::hashOf(path).toHex(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, Ledger::hashOf(tmp_->filePath("none")));
    }

    // The content hash is SHA-256 of the whole file whatever its length (files are read in
    // chunks, so lengths around a chunk's end matter), and the same from a file already open
    // and read from: photos recorded by earlier versions must still be known.
    void contentHashIsSha256OfTheWholeFile_data() {
        QTest::addColumn<qint64>("length");
        for (const qint64 length :
             {qint64(0), qint64(1), qint64(64 * 1024 - 1), qint64(256 * 1024 - 1),
              qint64(256 * 1024), qint64(256 * 1024 + 1), qint64(3 * 1024 * 1024 + 17)})
            QTest::addRow("%lld bytes", length) << length;
    }
    void contentHashIsSha256OfTheWholeFile() {
        QFETCH(qint64, length);
        QByteArray bytes(length, Qt::Uninitialized);
        for (qint64 i = 0; i < length; ++i)
            bytes[i] = char((i * 2654435761u) >> 13);
        const QString path = tmp_->filePath(QStringLiteral("p.jpg"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), length);
        f.close();
        const QByteArray expected = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        QCOMPARE(Ledger::hashOf(path).toHex(), expected.toHex());
        QFile open;
        PhotoIdentity::open(open, path);
        open.read(length / 2);
        QCOMPARE(PhotoIdentity::hashOf(open, path).toHex(), expected.toHex());
    }
};

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"
