#include "core/errors.h"
#include "core/upload/ledger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"
