#include "support/out_layouts.h"
#include "support/photo_factory.h"
#include "support/raw_factory.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// kestrova-prepare as a user runs it, on real folders: it writes only inside a real "out".

namespace {

struct Ran {
    int exitCode = -1;
    QString out;
    QString err;
};

Ran prepare(const QString& folder) {
    QProcess tool;
    tool.start(QStringLiteral(KESTROVA_PREPARE_BIN), {folder});
    Ran ran;
    if (!tool.waitForFinished(120000)) {
        tool.kill();
        tool.waitForFinished();
        ran.err = QStringLiteral("kestrova-prepare did not finish");
        return ran;
    }
    ran.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    ran.out = QString::fromUtf8(tool.readAllStandardOutput());
    ran.err = QString::fromUtf8(tool.readAllStandardError());
    return ran;
}

// Runs the tool on `folder` with its output thrown away and gives its peak resident memory in
// KiB, as the system counted it for that one process; -1 when it did not end with `exitCode`.
long peakOfRun(const QString& folder, int exitCode = 0) {
    const QByteArray tool = QByteArrayLiteral(KESTROVA_PREPARE_BIN);
    const QByteArray argument = QFile::encodeName(folder);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>(tool.constData()),
                          const_cast<char*>(argument.constData()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, tool.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != exitCode)
        return -1;
    return usage.ru_maxrss;
}

// A segment as long as one may be: its header, then filler.
QByteArray fullSegment(quint8 marker, const QByteArray& header) {
    const QByteArray payload = header + QByteArray(65533 - header.size(), char(0x5A));
    return photo_factory::withSegment(QByteArray("\xFF\xD8", 2), marker, payload).mid(2);
}

} // namespace

class TestPrepareTool : public QObject {
    Q_OBJECT

  private slots:
    // Links and files where the copies go: the originals keep their bytes and another folder
    // its files; an "out" that is not a real folder is refused with what to do. An entry of the
    // user's named like a copy (a link, an exported edit, a folder) is kept as it is and named,
    // that photo gets no copy, and the exit code says so; the other photos get theirs.
    void outFolderNeverReachesBeyondItself_data() { out_layouts::addRows(); }
    void outFolderNeverReachesBeyondItself() {
        QFETCH(out_layouts::Layout, layout);
        QTemporaryDir tmp;
        out_layouts::Made made;
        out_layouts::make(tmp.path(), QStringLiteral("shoot"), layout, made);
        if (QTest::currentTestFailed())
            return;

        const Ran ran = prepare(made.folder);
        out_layouts::checkUntouched(made, layout);
        if (QTest::currentTestFailed())
            return;
        if (out_layouts::refuses(layout)) {
            QCOMPARE(ran.exitCode, 1);
            QVERIFY2(ran.err.contains(QStringLiteral("Remove or rename it")), qPrintable(ran.err));
            return;
        }
        const QStringList inTheWay = out_layouts::usersEntries(layout);
        QStringList written;
        for (const QString& name : out_layouts::photoNames()) {
            if (inTheWay.contains(name)) {
                QVERIFY2(ran.out.contains(name + QStringLiteral("\t")) &&
                             ran.out.contains(QStringLiteral("kept: ") + made.outPath +
                                              QLatin1Char('/') + name),
                         qPrintable(ran.out));
            } else {
                written << name;
            }
        }
        QVERIFY2(ran.exitCode == (written.size() < out_layouts::photoNames().size() ? 1 : 0),
                 qPrintable(ran.out + ran.err));
        QMap<QString, QByteArray> copies = out_layouts::filesOf(made.outPath);
        for (const QString& name : inTheWay)
            copies.remove(name);
        QCOMPARE(copies.keys(), written);
        for (const QByteArray& copy : copies)
            QCOMPARE(copy.left(2), QByteArray("\xFF\xD8", 2));

        // Prepared again: the copies it wrote are there already and stay; still nothing else.
        const QMap<QString, QByteArray> afterFirst = out_layouts::filesOf(made.outPath);
        const Ran again = prepare(made.folder);
        QCOMPARE(again.exitCode, ran.exitCode);
        for (const QString& name : written)
            QVERIFY2(again.out.contains(name + QStringLiteral("\t")) &&
                         again.out.contains(QStringLiteral("already in out")),
                     qPrintable(again.out));
        QCOMPARE(out_layouts::filesOf(made.outPath), afterFirst);
        out_layouts::checkUntouched(made, layout);
    }

    // A photo carrying 192 MiB of segments the copy does not need (junk ICC chunks past the
    // bound and APP1 packets behind the EXIF block) is prepared in about the memory of the
    // same photo without them, and as if it had no profile; its orientation still counts.
    void savedSegmentsDoNotFillTheMemory() {
        QTemporaryDir tmp;
        const QString plainFolder = tmp.filePath(QStringLiteral("plain"));
        const QString junkFolder = tmp.filePath(QStringLiteral("junk"));
        QVERIFY(QDir().mkpath(plainFolder) && QDir().mkpath(junkFolder));
        const QByteArray base = photo_factory::jpeg(photo_factory::texture(2400, 1600, 31), 90);
        const QByteArray upright = photo_factory::withSegment(
            base, 0xE1, photo_factory::exifOrientation(6)); // EXIF right after SOI
        const QByteArray exif = upright.mid(2, upright.size() - base.size());
        const QByteArray tagged = photo_factory::withIccProfile(
            base, photo_factory::iccRgb(photo_factory::RgbSpace::adobeRgb));
        const QByteArray profile = tagged.mid(2, tagged.size() - base.size());
        photo_factory::writeFile(plainFolder + QStringLiteral("/a.jpg"), upright);

        QFile junk(junkFolder + QStringLiteral("/a.jpg"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(base.left(2) + exif + profile);
        const QByteArray icc = fullSegment(0xE2, QByteArray("ICC_PROFILE\0\x01\x01", 14));
        const QByteArray xmp = fullSegment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29));
        for (int i = 0; i < 96 * 16; ++i)
            QCOMPARE(junk.write(icc), icc.size());
        for (int i = 0; i < 96 * 16; ++i)
            QCOMPARE(junk.write(xmp), xmp.size());
        junk.write(base.mid(2));
        junk.close();

        const long plainKiB = peakOfRun(plainFolder);
        const long junkKiB = peakOfRun(junkFolder);
        QVERIFY(plainKiB > 0 && junkKiB > 0);
        QVERIFY2(junkKiB - plainKiB < 64 * 1024,
                 qPrintable(QStringLiteral("%1 MiB against %2 MiB without the segments")
                                .arg(junkKiB / 1024)
                                .arg(plainKiB / 1024)));
        QCOMPARE(photo_factory::readFile(junkFolder + QStringLiteral("/out/a.jpg")),
                 photo_factory::readFile(plainFolder + QStringLiteral("/out/a.jpg")));
    }

    // A card of RAW files: the pair's JPEG gets its copy and the RAW none, a lone RAW gets a
    // JPEG copy under a JPEG's name, and a RAW whose header declares a sensor of 3.6 gigapixels
    // in a file of kilobytes fails alone, refused before anything is allocated for it.
    void rawFilesAndAHostileHeader() {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("card"));
        QVERIFY(QDir().mkpath(folder));
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0001.JPG"),
                                 photo_factory::jpeg(photo_factory::texture(600, 400, 5), 90));
        raw_factory::Dng made;
        made.previewJpeg = photo_factory::jpeg(photo_factory::texture(2400, 1600, 6), 90);
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0001.CR3"), raw_factory::dng(made));
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0002.nef"), raw_factory::dng(made));
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0003.DNG"),
                                 raw_factory::dngDeclaringSensor(raw_factory::Dng{}, 60000, 60000));

        const Ran ran = prepare(folder);
        QCOMPARE(ran.exitCode, 1);
        const QStringList lines = ran.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].startsWith(QStringLiteral("IMG_0001.JPG\t")), qPrintable(ran.out));
        QVERIFY2(lines[1].startsWith(QStringLiteral("IMG_0002.nef\t")), qPrintable(ran.out));
        QVERIFY2(lines[2].contains(QStringLiteral("1 failed")), qPrintable(ran.out));
        QVERIFY2(ran.err.contains(QStringLiteral("IMG_0003.DNG")) &&
                     ran.err.contains(QStringLiteral("Photo too large: 60000 x 60000 pixels")),
                 qPrintable(ran.err));
        QCOMPARE(QDir(folder + QStringLiteral("/out")).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.jpg")}));
        QCOMPARE(QImage(folder + QStringLiteral("/out/IMG_0002.jpg")).size(), QSize(2000, 1333));

        // Alone in a folder, the hostile file costs what a small photo costs.
        const QString hostile = tmp.filePath(QStringLiteral("hostile"));
        QVERIFY(QDir().mkpath(hostile));
        QVERIFY(QFile::copy(folder + QStringLiteral("/IMG_0003.DNG"),
                            hostile + QStringLiteral("/IMG_0003.DNG")));
        const long peakKiB = peakOfRun(hostile, 1);
        QVERIFY(peakKiB > 0);
        QVERIFY2(peakKiB < 512 * 1024, qPrintable(QString::number(peakKiB / 1024)));
    }
};

QTEST_GUILESS_MAIN(TestPrepareTool)
#include "tst_prepare_tool.moc"
