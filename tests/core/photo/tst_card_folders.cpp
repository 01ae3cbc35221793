// A camera card's folders: the photos of every subfolder, links to folders not followed, "out"
// and hidden folders left out, the same name in two folders kept apart.
#include "core/errors.h"
#include "core/photo/card_folders.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using photo_factory::writeFile;

class TestCardFolders : public QObject {
    Q_OBJECT

    QTemporaryDir tmp_;

    // DCIM/100CANON and DCIM/101CANON, both with an IMG_0001.JPG; a folder of prepared copies,
    // a hidden folder, a link to a folder elsewhere and one to the card's own DCIM.
    QString card() {
        const QString root = tmp_.filePath(QStringLiteral("card/DCIM"));
        const QByteArray photo = photo_factory::distinctPhoto();
        for (const char* path :
             {"100CANON/IMG_0001.JPG", "100CANON/IMG_0002.JPG", "101CANON/IMG_0001.JPG",
              "101CANON/sub/deep.jpg", "out/IMG_0001.JPG", ".thumbnails/t.jpg",
              "100CANON/out/copy.jpg", "100CANON/.hidden/h.jpg"}) {
            const QString file = root + QLatin1Char('/') + QLatin1String(path);
            QDir().mkpath(QFileInfo(file).path());
            writeFile(file, photo);
        }
        const QString elsewhere = tmp_.filePath(QStringLiteral("elsewhere"));
        QDir().mkpath(elsewhere);
        writeFile(elsewhere + QStringLiteral("/far.jpg"), photo);
        QFile::link(elsewhere, root + QStringLiteral("/102LINK"));
        QFile::link(root, root + QStringLiteral("/101CANON/loop"));
        // A link to a photo is a photo, as in any listing.
        QFile::link(elsewhere + QStringLiteral("/far.jpg"),
                    root + QStringLiteral("/101CANON/linked.jpg"));
        return root;
    }

  private slots:
    void listsEverySubfolderOnce() {
        const QString root = card();
        const QStringList photos = CardFolders::readPhotosBelow(root);
        QStringList relative;
        for (const QString& p : photos)
            relative << p.mid(root.size() + 1);
        QCOMPARE(relative, QStringList({"100CANON/IMG_0001.JPG", "100CANON/IMG_0002.JPG",
                                        "101CANON/IMG_0001.JPG", "101CANON/linked.jpg",
                                        "101CANON/sub/deep.jpg"}));
        QCOMPARE(CardFolders::subfolderOf(root, photos[2]), QStringLiteral("101CANON"));
        QCOMPARE(CardFolders::subfolderOf(root, photos[4]), QStringLiteral("101CANON/sub"));
        QCOMPARE(CardFolders::subfolderOf(root, root + QStringLiteral("/top.jpg")), QString());
    }

    void offeredOnlyWhereSubfoldersHoldPhotos() {
        const QString root = card();
        QVERIFY(CardFolders::hasPhotosBelow(root));
        QVERIFY(CardFolders::hasPhotosBelow(QFileInfo(root).path())); // the card itself
        QVERIFY(!CardFolders::hasPhotosBelow(root + QStringLiteral("/100CANON"))); // out, hidden
        QVERIFY(!CardFolders::hasPhotosBelow(root + QStringLiteral("/101CANON/sub")));
    }

    void theChosenFolderMustList() {
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 CardFolders::readPhotosBelow(tmp_.filePath("missing")));
    }
};

QTEST_GUILESS_MAIN(TestCardFolders)
#include "tst_card_folders.moc"
