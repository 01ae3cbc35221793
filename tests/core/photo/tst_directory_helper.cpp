#include "core/errors.h"
#include "core/photo/directory_helper.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <dirent.h>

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
    void listsPhotosInOperatingSystemOrder() {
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
        for (const QString& name : osOrder(root))
            if (QStringList{"a.JPG", "b.jpeg", "jpg", "linked.jpg"}.contains(name))
                expected << root + QLatin1Char('/') + name;
        QCOMPARE(listed, expected);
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
