#include "core/upload/sidecar_watch.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

QByteArray rated(int stars) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"" +
           QByteArray::number(stars) + "\"/></rdf:RDF></x:xmpmeta>";
}

// Sets a file's access and modification times to exactly those of `stamp` (as a tool that
// keeps a sidecar's time when it changes only a mark).
bool keepTimes(const QString& path, const struct stat& stamp) {
    const struct timespec times[2] = {stamp.st_atim, stamp.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

// The watch of a folder's sidecars, as a culling tool writes them: every new writing of a
// sidecar is reported, however alike it looks to the last, and nothing else is.
class TestSidecarWatch : public QObject {
    Q_OBJECT

  private slots:
    void everyWritingIsTold_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("rewritten at its size, its time kept") << "in place";
        QTest::newRow("replaced by a rename, its time kept") << "rename";
        QTest::newRow("left alone") << "untouched";
    }
    void everyWritingIsTold() {
        QFETCH(QString, how);
        QTemporaryDir tmp;
        const QString sidecar = tmp.filePath(QStringLiteral("IMG_0001.xmp"));
        photo_factory::writeFile(tmp.filePath(QStringLiteral("IMG_0001.JPG")),
                                 photo_factory::distinctPhoto());
        photo_factory::writeFile(sidecar, rated(3));
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(sidecar).constData(), &before), 0);

        SidecarWatch watch;
        QSignalSpy told(&watch, &SidecarWatch::changed);
        watch.start(tmp.path());
        // The first look tells what is there.
        QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 10000);
        QCOMPARE(told.takeFirst().at(0).toStringList(), QStringList{sidecar});
        // Looks that find nothing new tell nothing.
        QTest::qWait(3 * SidecarWatch::kIntervalMs);
        QCOMPARE(told.size(), 0);

        if (how == QLatin1String("in place")) {
            photo_factory::writeFile(sidecar, rated(4));
            QVERIFY(keepTimes(sidecar, before));
        } else if (how == QLatin1String("rename")) {
            const QString fresh = tmp.filePath(QStringLiteral(".IMG_0001.xmp.new"));
            photo_factory::writeFile(fresh, rated(5));
            QVERIFY(keepTimes(fresh, before));
            QCOMPARE(std::rename(QFile::encodeName(fresh).constData(),
                                 QFile::encodeName(sidecar).constData()),
                     0);
        }
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(sidecar).constData(), &after), 0);
        // What the last look saw and what is there now agree in size and time to the
        // millisecond: only the finer stamp tells them apart.
        QCOMPARE(after.st_size, before.st_size);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec / 1000000, before.st_mtim.tv_nsec / 1000000);

        if (how == QLatin1String("untouched")) {
            QTest::qWait(3 * SidecarWatch::kIntervalMs);
            QCOMPARE(told.size(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 10000);
            QCOMPARE(told.takeFirst().at(0).toStringList(), QStringList{sidecar});
        }
        watch.stop();
    }
};

QTEST_GUILESS_MAIN(TestSidecarWatch)
#include "tst_sidecar_watch.moc"
