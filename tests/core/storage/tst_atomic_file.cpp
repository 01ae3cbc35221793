#include "core/errors.h"
#include "core/storage/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Whole-file writes and private folders on real files: links in the way, a full disk (a
// small tmpfs), names as long as a folder allows, permissions.

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writePlain(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

unsigned modeOf(const QString& path) {
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 07777)
                                                                  : 0;
}

// The cause of a failed write; empty when it succeeded.
QString written(const QString& path, const QByteArray& bytes,
                std::optional<unsigned> mode = std::nullopt) {
    try {
        writeFileAtomically(path, bytes, mode);
        return {};
    } catch (const FileSystemError& e) {
        return e.message();
    }
}

// Entries a write may have left behind in `folder`.
QStringList leftovers(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".kestrova-*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System);
}

// A small tmpfs mounted on a temporary folder for as long as it lives (needs root).
class SmallDisk {
  public:
    explicit SmallDisk(const char* size) {
        const QByteArray options = QByteArray("size=") + size;
        mounted_ = dir_.isValid() && ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(),
                                             "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    QString filePath(const QString& name) const { return dir_.filePath(name); }
    QString path() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

} // namespace

class TestAtomicFile : public QObject {
    Q_OBJECT
  private slots:
    void linkAtTheTargetIsReplaced_data();
    void linkAtTheTargetIsReplaced();
    void fullDiskGivesTheSystemsReason();
    void failuresCarryTheSystemsReason_data();
    void failuresCarryTheSystemsReason();
    void longestNameFits_data();
    void longestNameFits();
    void permissions_data();
    void permissions();
    void privateFolders_data();
    void privateFolders();
};

void TestAtomicFile::linkAtTheTargetIsReplaced_data() {
    QTest::addColumn<QString>("linkTo"); // relative to the target's folder
    QTest::newRow("link to a file in another folder") << "../elsewhere/original.jpg";
    QTest::newRow("link to a file beside it") << "original.jpg";
    QTest::newRow("dangling link") << "../elsewhere/missing.jpg";
    QTest::newRow("link to a folder") << "../elsewhere";
}

void TestAtomicFile::linkAtTheTargetIsReplaced() {
    QFETCH(QString, linkTo);
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("out")));
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("elsewhere")));
    const QString out = root.filePath(QStringLiteral("out"));
    const QByteArray original = "the photographer's only copy";
    writePlain(root.filePath(QStringLiteral("elsewhere/original.jpg")), original);
    writePlain(root.filePath(QStringLiteral("out/original.jpg")), original);
    const QString target = out + QStringLiteral("/p1.jpg");
    QVERIFY(QFile::link(linkTo, target));

    const QString error = written(target, "the prepared copy");
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The entry is now a file of its own; whatever the link pointed at is as it was.
    QVERIFY(!QFileInfo(target).isSymLink());
    QVERIFY(QFileInfo(target).isFile());
    QCOMPARE(readAll(target), QByteArray("the prepared copy"));
    QCOMPARE(readAll(root.filePath(QStringLiteral("elsewhere/original.jpg"))), original);
    QCOMPARE(readAll(root.filePath(QStringLiteral("out/original.jpg"))), original);
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("elsewhere/missing.jpg"))));
    QVERIFY(leftovers(out).isEmpty());
}

void TestAtomicFile::fullDiskGivesTheSystemsReason() {
    SmallDisk disk("64k");
    if (!disk.mounted())
        QSKIP("mounting a tmpfs needs root");
    const QString path = disk.filePath(QStringLiteral("preferences.json"));
    QCOMPARE(written(path, "old"), QString());
    try {
        writeFileAtomically(path, QByteArray(256 * 1024, 'x'));
        QFAIL("256 KiB fitted on a 64 KiB disk");
    } catch (const FileSystemError& e) {
        QCOMPARE(e.systemError(), ENOSPC);
        QVERIFY2(e.message().endsWith(QStringLiteral(": No space left on device")),
                 qPrintable(e.message()));
        QVERIFY2(e.message().contains(path), qPrintable(e.message()));
    }
    // The old file is whole and nothing half-written stays to fill the disk.
    QCOMPARE(readAll(path), QByteArray("old"));
    QVERIFY(leftovers(disk.path()).isEmpty());
}

void TestAtomicFile::failuresCarryTheSystemsReason_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing folder")
        << "no/such/folder/a.json" << ENOENT << "No such file or directory";
    QTest::newRow("a file where the folder should be")
        << "plain/a.json" << ENOTDIR << "Not a directory";
    QTest::newRow("a folder at the target") << "folder" << EISDIR << "Is a directory";
    QTest::newRow("name longer than a folder allows")
        << QString(256, QLatin1Char('n')) << ENAMETOOLONG << "File name too long";
}

void TestAtomicFile::failuresCarryTheSystemsReason() {
    QFETCH(QString, relative);
    QFETCH(int, error);
    QFETCH(QString, reason);
    QTemporaryDir root;
    writePlain(root.filePath(QStringLiteral("plain")), "x");
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("folder")));
    writePlain(root.filePath(QStringLiteral("folder/inside")), "kept");
    try {
        writeFileAtomically(root.filePath(relative), "bytes");
        QFAIL("the write succeeded");
    } catch (const FileSystemError& e) {
        QCOMPARE(e.systemError(), error);
        QVERIFY2(e.message().endsWith(QStringLiteral(": ") + reason), qPrintable(e.message()));
    }
    QCOMPARE(readAll(root.filePath(QStringLiteral("folder/inside"))), QByteArray("kept"));
    QVERIFY(leftovers(root.path()).isEmpty());
}

void TestAtomicFile::longestNameFits_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("255 ASCII letters") << QString(251, QLatin1Char('a')) + QStringLiteral(".jpg");
    QTest::newRow("255 bytes of Turkish letters")
        << QString(125, QChar(0x015F)) + QStringLiteral("x.jpg"); // ş: two bytes each
}

void TestAtomicFile::longestNameFits() {
    QFETCH(QString, name);
    QCOMPARE(QFile::encodeName(name).size(), 255);
    QTemporaryDir root;
    const QString path = root.filePath(name);
    QCOMPARE(written(path, "first"), QString());
    QCOMPARE(written(path, "second"), QString());
    QCOMPARE(readAll(path), QByteArray("second"));
    QVERIFY(leftovers(root.path()).isEmpty());
}

void TestAtomicFile::permissions_data() {
    QTest::addColumn<unsigned>("existing"); // 0: no file yet
    QTest::addColumn<int>("asked");         // -1: none
    QTest::addColumn<unsigned>("expected"); // 0: what the umask gives a new file
    QTest::newRow("private, new") << 0u << 0600 << 0600u;
    QTest::newRow("private over a readable file") << 0644u << 0600 << 0600u;
    QTest::newRow("none asked: a replaced file keeps its own") << 0640u << -1 << 0640u;
    QTest::newRow("none asked, new: the umask decides") << 0u << -1 << 0u;
}

void TestAtomicFile::permissions() {
    QFETCH(unsigned, existing);
    QFETCH(int, asked);
    QFETCH(unsigned, expected);
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("preferences.json"));
    if (existing != 0) {
        writePlain(path, "old");
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(existing)), 0);
    }
    QCOMPARE(
        written(path, "{}", asked < 0 ? std::nullopt : std::optional<unsigned>(unsigned(asked))),
        QString());
    if (expected == 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        expected = 0666u & ~unsigned(mask);
    }
    QCOMPARE(modeOf(path), expected);
    QCOMPARE(readAll(path), QByteArray("{}"));
}

void TestAtomicFile::privateFolders_data() {
    QTest::addColumn<bool>("parentExists");
    QTest::addColumn<unsigned>("parentMode"); // when it exists
    QTest::newRow("all new") << false << 0u;
    QTest::newRow("parent already there, 0755") << true << 0755u;
}

void TestAtomicFile::privateFolders() {
    QFETCH(bool, parentExists);
    QFETCH(unsigned, parentMode);
    QTemporaryDir root;
    const QString parent = root.filePath(QStringLiteral("share/Kestrova"));
    const QString child = parent + QStringLiteral("/Kestrova");
    if (parentExists) {
        QVERIFY(QDir().mkpath(parent));
        QCOMPARE(::chmod(QFile::encodeName(parent).constData(), mode_t(parentMode)), 0);
    }
    for (int i = 0; i < 2; ++i) { // the second time it is there already: nothing to do
        try {
            makePrivateFolder(child);
        } catch (const FileSystemError& e) {
            QFAIL(qPrintable(e.message()));
        }
    }
    QCOMPARE(modeOf(child), 0700u);
    // What was there is left as it was; what was made is private.
    QCOMPARE(modeOf(parent), parentExists ? parentMode : 0700u);
    if (!parentExists)
        QCOMPARE(modeOf(root.filePath(QStringLiteral("share"))), 0700u);

    // A file in the way is an error with the system's reason.
    writePlain(root.filePath(QStringLiteral("plain")), "x");
    try {
        makePrivateFolder(root.filePath(QStringLiteral("plain/sub")));
        QFAIL("a folder was made under a file");
    } catch (const FileSystemError& e) {
        QCOMPARE(e.systemError(), ENOTDIR);
        QVERIFY2(e.message().endsWith(QStringLiteral(": Not a directory")),
                 qPrintable(e.message()));
    }
}

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomic_file.moc"
