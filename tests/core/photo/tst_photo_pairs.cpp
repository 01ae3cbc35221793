#include "core/photo/directory_helper.h"
#include "core/photo/photo_pairs.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QStringList split(const char* text) {
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

// A folder's RAW+JPEG pairs: what the listing keeps, which RAW each JPEG has beside it, and which
// photo a file is the pair of.
class TestPhotoPairs : public QObject {
    Q_OBJECT

  private slots:
    void pairsInAFolder_data() {
        QTest::addColumn<QStringList>("files"); // "sub/" folders made as needed
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("pairs"); // JPEG=RAW
        QTest::newRow("a camera's pair")
            << split("IMG_0001.CR3 IMG_0001.JPG IMG_0002.JPG") << split("IMG_0001.JPG IMG_0002.JPG")
            << split("IMG_0001.JPG=IMG_0001.CR3");
        QTest::newRow("names differing in case")
            << split("dsc_0002.nef DSC_0002.JPG") << split("DSC_0002.JPG")
            << split("DSC_0002.JPG=dsc_0002.nef");
        QTest::newRow("RAW alone is a photo")
            << split("IMG_0003.ARW IMG_0004.JPG IMG_0005.raf")
            << split("IMG_0003.ARW IMG_0004.JPG IMG_0005.raf") << QStringList();
        QTest::newRow("two RAWs of one JPEG, the first named")
            << split("IMG_4.DNG IMG_4.CR2 IMG_4.jpeg") << split("IMG_4.jpeg")
            << split("IMG_4.jpeg=IMG_4.CR2");
        QTest::newRow("other base names")
            << split("IMG_5.CR3 IMG_5a.JPG IMG_5.JPG.CR3")
            << split("IMG_5.CR3 IMG_5.JPG.CR3 IMG_5a.JPG") << QStringList();
        QTest::newRow("hidden RAW, no extension, other kinds")
            << split(".IMG_6.CR3 IMG_6.JPG cr2 IMG_6.xmp IMG_6.tif") << split("IMG_6.JPG")
            << QStringList();
        QTest::newRow("a RAW in a subfolder pairs with nothing here")
            << split("sub/IMG_7.CR3 IMG_7.JPG") << split("IMG_7.JPG") << QStringList();
    }
    void pairsInAFolder() {
        QFETCH(QStringList, files);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, pairs);
        QTemporaryDir tmp;
        const QString root = tmp.path() + QLatin1Char('/');
        for (const QString& file : files) {
            QDir(tmp.path()).mkpath(QFileInfo(root + file).path());
            photo_factory::writeFile(root + file, "x");
        }
        QStringList expected;
        for (const QString& name : listed)
            expected << root + name;
        const QStringList got = DirectoryHelper::readPublicFilesInDirectory(tmp.path());
        QCOMPARE(got, expected);

        QHash<QString, QString> expectedPairs;
        for (const QString& pair : pairs)
            expectedPairs.insert(root + pair.section(QLatin1Char('='), 0, 0),
                                 root + pair.section(QLatin1Char('='), 1, 1));
        QCOMPARE(PhotoPairs::rawsBeside(got), expectedPairs);

        // Asked of either file, the pair names the other; every other file has none.
        for (const QString& file : files) {
            const QString path = root + file;
            QString other;
            for (auto it = expectedPairs.cbegin(); it != expectedPairs.cend(); ++it) {
                if (it.key() == path)
                    other = it.value();
                if (it.value() == path)
                    other = it.key();
            }
            if (other.isEmpty() && PhotoPairs::isRawPath(path) && !got.contains(path))
                continue; // the second RAW of a pair: it names the JPEG too
            QCOMPARE(PhotoPairs::pairOf(path), other);
        }
    }

    // In a watch, a RAW that arrives when its JPEG is already there is left out, whether the JPEG
    // came with it or before; a RAW alone and the JPEGs stay.
    void arrivalsPairedOnDisk() {
        QTemporaryDir tmp;
        const QString root = tmp.path() + QLatin1Char('/');
        for (const char* name : {"A.JPG", "A.CR3", "B.NEF", "C.jpg", "C.ORF"})
            photo_factory::writeFile(root + QLatin1String(name), "x");
        const QStringList arrivals{root + QStringLiteral("A.CR3"), root + QStringLiteral("B.NEF"),
                                   root + QStringLiteral("C.jpg"), root + QStringLiteral("C.ORF")};
        QCOMPARE(PhotoPairs::withoutRawsPairedOnDisk(arrivals),
                 QStringList({root + QStringLiteral("B.NEF"), root + QStringLiteral("C.jpg")}));
    }
};

QTEST_GUILESS_MAIN(TestPhotoPairs)
#include "tst_photo_pairs.moc"
