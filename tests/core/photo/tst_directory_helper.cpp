#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

class TestDirectoryHelper : public QObject {
    Q_OBJECT

  private:
    static void touch(const QString& path) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    // The names in the order readdir gives them, to compare against without sorting.
    static QStringList osOrder(const QString& folder) {
        QStringList names;
        DIR* dir = ::opendir(QFile::encodeName(folder).constData());
        while (const dirent* e = ::readdir(dir)) {
            const QString name = QFile::decodeName(e->d_name);
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                names << name;
        }
        ::closedir(dir);
        return names;
    }

  private slots:
    void listsPhotosInNameOrder() {
        QTemporaryDir tmp;
        const QString root = tmp.path();
        for (const char* name : {"a.JPG", "b.jpeg", "c.png", ".hidden.jpg", "notes.jpg.txt", "jpg"})
            touch(root + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(QDir(root).mkpath(QStringLiteral("sub.jpg")));
        touch(root + QStringLiteral("/sub.jpg/inner.jpg"));
        // A link to a photo elsewhere counts; a dangling one does not.
        QTemporaryDir elsewhere;
        touch(elsewhere.filePath(QStringLiteral("target.jpg")));
        QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("target.jpg")),
                            root + QStringLiteral("/linked.jpg")));
        QVERIFY(QFile::link(root + QStringLiteral("/missing.jpg"),
                            root + QStringLiteral("/dangling.jpg")));

        const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(root);

        QStringList expected;
        for (const char* name : {"a.JPG", "b.jpeg", "jpg", "linked.jpg"})
            expected << root + QLatin1Char('/') + QLatin1String(name);
        QCOMPARE(listed, expected);
    }

    // The camera's numbering, whatever order the disk keeps: a card's names written in a
    // shuffled order come back as the camera counted them.
    void listsInTheCamerasNumbering() {
        QTemporaryDir tmp;
        const QStringList camera{"DSC_0002.JPG", "DSC_0019.JPG", "DSC_0024.JPG", "DSC_0027.JPG",
                                 "IMG_2.jpg",    "IMG_10.jpg",   "img_11.jpg",   "IMG_100.jpg"};
        QStringList shuffled = camera;
        std::reverse(shuffled.begin(), shuffled.end());
        std::swap(shuffled[1], shuffled[5]);
        for (const QString& name : shuffled)
            touch(tmp.filePath(name));
        QVERIFY(osOrder(tmp.path()) != camera); // else the folder proves nothing
        QStringList expected;
        for (const QString& name : camera)
            expected << tmp.filePath(name);
        QCOMPARE(DirectoryHelper::readPublicFilesInDirectory(tmp.path()), expected);
    }

    void namesInOrder_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("numbers by value") << "IMG_2.jpg"
                                          << "IMG_10.jpg";
        QTest::newRow("zero padded") << "DSC_0099.JPG"
                                     << "DSC_0100.JPG";
        QTest::newRow("padding against none") << "IMG_99.jpg"
                                              << "IMG_0100.jpg";
        QTest::newRow("same value, fewer zeros first") << "IMG_1.jpg"
                                                       << "IMG_01.jpg";
        QTest::newRow("letters without case") << "alpha.jpg"
                                              << "Beta.jpg";
        QTest::newRow("same letters, capital first") << "IMG_1.JPG"
                                                     << "IMG_1.jpg";
        QTest::newRow("a prefix first") << "IMG_1.jpg"
                                        << "IMG_1a.jpg";
        QTest::newRow("digits before letters") << "2024.jpg"
                                               << "a.jpg";
        QTest::newRow("numbers beyond 64 bits") << "P_99999999999999999999.jpg"
                                                << "P_100000000000000000000.jpg";
        QTest::newRow("non-Latin letters") << "ağaç_2.jpg"
                                           << "ağaç_10.jpg";
    }

    void namesInOrder() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QVERIFY(DirectoryHelper::namesInOrder(first, second));
        QVERIFY(!DirectoryHelper::namesInOrder(second, first));
        QVERIFY(!DirectoryHelper::namesInOrder(first, first));
    }

    void emptyFolderGivesEmptyList() {
        QTemporaryDir tmp;
        QVERIFY(DirectoryHelper::readPublicFilesInDirectory(tmp.path()).isEmpty());
    }

    void unreadableFolderThrows_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("a file") << "file";
        QTest::newRow("no permission") << "noperm";
    }
    void unreadableFolderThrows() {
        QFETCH(QString, kind);
        QTemporaryDir tmp;
        QString folder = tmp.filePath(QStringLiteral("x"));
        if (kind == QLatin1String("file"))
            touch(folder);
        if (kind == QLatin1String("noperm")) {
            if (::geteuid() == 0)
                QSKIP("root reads every folder");
            QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("x")));
            QFile::setPermissions(folder, QFileDevice::Permissions());
        }
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 DirectoryHelper::readPublicFilesInDirectory(folder));
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    }

    // Names that are not UTF-8 (Latin-1 from an old card, a cut multi-byte letter) are
    // listed, open, prepare, and their copies carry the best decoding of the name.
    void namesThatAreNotUtf8_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("latin-1") << QByteArray("caf\xE9.jpg") << QStringLiteral("caf\u00E9.jpg");
        QTest::newRow("cut sequence")
            << QByteArray("\xC3\xBC-\xE2\x82.JPG") << QStringLiteral("\u00FC-\u00E2\uFFFD.JPG");
        QTest::newRow("control range")
            << QByteArray("x\x81.jpeg") << QStringLiteral("x\uFFFD.jpeg");
    }
    void namesThatAreNotUtf8() {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        QTemporaryDir tmp;
        const QByteArray photo = photo_factory::jpeg(photo_factory::texture(40, 30, 3));
        const QByteArray native = QFile::encodeName(tmp.path()) + '/' + name;
        const int fd = ::open(native.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, photo.constData(), size_t(photo.size())), ssize_t(photo.size()));
        ::close(fd);
        touch(tmp.filePath(QStringLiteral("plain.jpg")));

        const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(tmp.path());
        QCOMPARE(listed.size(), 2);
        const auto kept = std::find_if(listed.begin(), listed.end(), DirectoryHelper::hasKeptBytes);
        QVERIFY(kept != listed.end());
        QCOMPARE(DirectoryHelper::nativePath(*kept), native);
        QCOMPARE(DirectoryHelper::displayName(QFileInfo(*kept).fileName()), shown);
        QVERIFY(!DirectoryHelper::hasKeptBytes(tmp.filePath(QStringLiteral("plain.jpg"))));
        QCOMPARE(DirectoryHelper::nativePath(tmp.filePath(QStringLiteral("plain.jpg"))),
                 QFile::encodeName(tmp.filePath(QStringLiteral("plain.jpg"))));

        QFile file;
        QVERIFY(DirectoryHelper::openFile(file, *kept));
        QCOMPARE(file.readAll(), photo);
        const std::optional<DecodedPhoto> decoded = decodePhoto(*kept);
        QVERIFY(decoded);
        const PreparedCopy copy = placePreparedCopy(tmp.path(), *kept, *decoded, QChar('/'));
        QCOMPARE(copy.path, tmp.path() + QStringLiteral("/out/") + shown);
        QVERIFY(QFileInfo(copy.path).isFile());
        // The source is untouched.
        QFile again;
        QVERIFY(DirectoryHelper::openFile(again, *kept));
        QCOMPARE(again.readAll(), photo);
    }

    void photoNameRule_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("kept");
        QTest::newRow("upper case") << "/p/IMG_1.JPG" << true;
        QTest::newRow("jpeg mixed") << "/p/x.JpEg" << true;
        QTest::newRow("bare name jpg") << "/p/jpg" << true;
        QTest::newRow("bare name other") << "/p/photo" << false;
        QTest::newRow("hidden") << "/p/.a.jpg" << false;
        QTest::newRow("double extension") << "/p/a.jpg.txt" << false;
        QTest::newRow("jpe") << "/p/a.jpe" << false;
        QTest::newRow("dot in folder only") << "/p.jpg/a" << false;
    }
    void photoNameRule() {
        QFETCH(QString, path);
        QFETCH(bool, kept);
        QCOMPARE(DirectoryHelper::isPublicPhotoPath(path), kept);
    }
};

QTEST_GUILESS_MAIN(TestDirectoryHelper)
#include "tst_directory_helper.moc"
