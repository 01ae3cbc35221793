// A photo's culling marks as the photographer's tools and camera wrote them: sidecars under
// both names, embedded XMP, the in-camera EXIF rating, and what a hostile file may try.
#include "core/photo/selection_reader.h"
#include "core/upload/selection_filter.h"
#include "support/fifo.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>
#include <unistd.h>

using namespace photo_factory;
using Flag = PhotoMarks::Flag;
using Source = PhotoMarks::Source;
Q_DECLARE_METATYPE(PhotoMarks)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// An XMP packet as the common tools write it: attributes on one rdf:Description.
QByteArray xmp(const QByteArray& attributes) {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:xmpDM=\"http://ns.adobe.com/xmp/1.0/DynamicMedia/\" "
           "xmlns:photomechanic=\"http://ns.camerabits.com/photomechanic/1.0/\" "
           "xmlns:digiKam=\"http://www.digikam.org/ns/1.0/\" " +
           attributes + "/></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// APP1 "Exif\0\0" + little-endian TIFF whose IFD0 holds the Rating tag (0x4746, SHORT).
QByteArray exifRating(int stars) {
    QByteArray b("Exif\0\0II\x2A\0\x08\0\0\0", 14);
    const auto u16 = [&](int v) {
        b.append(char(v & 0xFF));
        b.append(char(v >> 8));
    };
    u16(1);
    u16(0x4746);
    u16(3);
    b.append(QByteArray("\x01\0\0\0", 4));
    u16(stars);
    u16(0);
    b.append(QByteArray(4, '\0'));
    return b;
}

QByteArray photo() {
    static const QByteArray bytes = jpeg(texture(16, 12));
    return bytes;
}

QByteArray embedded(const QByteArray& packet) {
    return withSegment(photo(), 0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
}

PhotoMarks marks(std::optional<int> rating, QString label = {}, Flag flag = Flag::None,
                 Source source = Source::Sidecar) {
    PhotoMarks m;
    m.rating = rating;
    m.label = std::move(label);
    m.flag = flag;
    m.source = source;
    return m;
}

} // namespace

class TestSelectionReader : public QObject {
    Q_OBJECT
  private slots:
    void readsFromEachSource_data();
    void readsFromEachSource();
    void packetsOfTheCommonTools_data();
    void packetsOfTheCommonTools();
    void hostileFilesCostLittle_data();
    void hostileFilesCostLittle();
    void fifoAsSidecarDoesNotBlock();
    void readsOnManyThreadsAtOnce();
    void filterChoosesAsThePhotographerMeant_data();
    void filterChoosesAsThePhotographerMeant();
    void filterTextRoundTrips();
};

void TestSelectionReader::readsFromEachSource_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    QTest::addColumn<QByteArray>("photoBytes");
    QTest::addColumn<PhotoMarks>("expected");

    const QByteArray three = xmp("xmp:Rating=\"3\" xmp:Label=\"Red\"");
    QTest::newRow("NAME.xmp") << QStringList{"IMG_0001.xmp"} << QList<QByteArray>{three} << photo()
                              << marks(3, "Red");
    QTest::newRow("NAME.EXT.xmp") << QStringList{"IMG_0001.JPG.xmp"} << QList<QByteArray>{three}
                                  << photo() << marks(3, "Red");
    QTest::newRow("NAME.XMP, upper case")
        << QStringList{"IMG_0001.XMP"} << QList<QByteArray>{three} << photo() << marks(3, "Red");
    QTest::newRow("NAME.xmp before NAME.EXT.xmp")
        << QStringList{"IMG_0001.JPG.xmp", "IMG_0001.xmp"}
        << QList<QByteArray>{xmp("xmp:Rating=\"1\""), xmp("xmp:Rating=\"4\"")} << photo()
        << marks(4);
    QTest::newRow("sidecar whole before embedded: cleared rating stays cleared")
        << QStringList{"IMG_0001.xmp"} << QList<QByteArray>{xmp("xmp:Label=\"Green\"")}
        << withSegment(embedded(xmp("xmp:Rating=\"5\"")), 0xE1, exifRating(5))
        << marks(std::nullopt, "Green");
    QTest::newRow("damaged sidecar: the photo's own XMP")
        << QStringList{"IMG_0001.xmp"} << QList<QByteArray>{"<x:xmpmeta><rdf:RDF"}
        << embedded(xmp("xmp:Rating=\"2\"")) << marks(2, {}, Flag::None, Source::Embedded);
    QTest::newRow("embedded XMP") << QStringList{} << QList<QByteArray>{}
                                  << embedded(xmp("xmp:Rating=\"5\" xmp:Label=\"Blue\""))
                                  << marks(5, "Blue", Flag::None, Source::Embedded);
    QTest::newRow("in-camera EXIF rating")
        << QStringList{} << QList<QByteArray>{} << withSegment(photo(), 0xE1, exifRating(2))
        << marks(2, {}, Flag::None, Source::Embedded);
    QTest::newRow("EXIF rating where the XMP names none")
        << QStringList{} << QList<QByteArray>{}
        << withSegment(embedded(xmp("xmp:Label=\"Red\"")), 0xE1, exifRating(4))
        << marks(4, "Red", Flag::None, Source::Embedded);
    QTest::newRow("XMP rating over EXIF rating")
        << QStringList{} << QList<QByteArray>{}
        << withSegment(embedded(xmp("xmp:Rating=\"1\"")), 0xE1, exifRating(4))
        << marks(1, {}, Flag::None, Source::Embedded);
    QTest::newRow("nothing anywhere") << QStringList{} << QList<QByteArray>{} << photo()
                                      << marks(std::nullopt, {}, Flag::None, Source::None);
    QTest::newRow("not a JPEG inside")
        << QStringList{} << QList<QByteArray>{} << QByteArray("not a photo at all")
        << marks(std::nullopt, {}, Flag::None, Source::None);
    QTest::newRow("sidecar of another photo")
        << QStringList{"IMG_0002.xmp", "IMG_0001.CR3.xmp"} << QList<QByteArray>{three, three}
        << photo() << marks(std::nullopt, {}, Flag::None, Source::None);
}

void TestSelectionReader::readsFromEachSource() {
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, contents);
    QFETCH(QByteArray, photoBytes);
    QFETCH(PhotoMarks, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("IMG_0001.JPG"));
    writeFile(path, photoBytes);
    for (int i = 0; i < names.size(); ++i)
        writeFile(dir.filePath(names[i]), contents[i]);
    const PhotoMarks got = SelectionReader::read(path);
    QCOMPARE(got.rating, expected.rating);
    QCOMPARE(got.label, expected.label);
    QCOMPARE(got.flag, expected.flag);
    QCOMPARE(got.source, expected.source);
    // Reading never writes: the photo and every sidecar are as they were.
    QCOMPARE(readFile(path), photoBytes);
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(readFile(dir.filePath(names[i])), contents[i]);
}

void TestSelectionReader::packetsOfTheCommonTools_data() {
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<std::optional<int>>("rating");
    QTest::addColumn<Flag>("flag");
    QTest::newRow("rejected as rating -1")
        << xmp("xmp:Rating=\"-1\"") << std::optional<int>(-1) << Flag::None;
    QTest::newRow("rating as a real")
        << xmp("xmp:Rating=\"4.0\"") << std::optional<int>(4) << Flag::None;
    QTest::newRow("rating out of range")
        << xmp("xmp:Rating=\"9\"") << std::optional<int>() << Flag::None;
    QTest::newRow("xmpDM:pick 1") << xmp("xmpDM:pick=\"1\"") << std::optional<int>()
                                  << Flag::Picked;
    QTest::newRow("xmpDM:pick -1")
        << xmp("xmpDM:pick=\"-1\"") << std::optional<int>() << Flag::Rejected;
    QTest::newRow("xmpDM:good") << xmp("xmpDM:good=\"True\"") << std::optional<int>()
                                << Flag::Picked;
    QTest::newRow("tagged") << xmp("photomechanic:Tagged=\"True\" xmp:Rating=\"2\"")
                            << std::optional<int>(2) << Flag::Picked;
    QTest::newRow("not tagged") << xmp("photomechanic:Tagged=\"False\"") << std::optional<int>()
                                << Flag::None;
    QTest::newRow("PickLabel accepted")
        << xmp("digiKam:PickLabel=\"3\"") << std::optional<int>() << Flag::Picked;
    QTest::newRow("PickLabel rejected")
        << xmp("digiKam:PickLabel=\"1\"") << std::optional<int>() << Flag::Rejected;
    QTest::newRow("picked and rejected: rejected")
        << xmp("photomechanic:Tagged=\"True\" xmpDM:pick=\"-1\"") << std::optional<int>()
        << Flag::Rejected;
    QTest::newRow("rating as an element")
        << QByteArray("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                      "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"><xmp:Rating>5</"
                      "xmp:Rating></rdf:Description></rdf:RDF></x:xmpmeta>")
        << std::optional<int>(5) << Flag::None;
}

void TestSelectionReader::packetsOfTheCommonTools() {
    QFETCH(QByteArray, packet);
    QFETCH(std::optional<int>, rating);
    QFETCH(Flag, flag);
    const std::optional<PhotoMarks> got = SelectionReader::fromXmpPacket(packet);
    QVERIFY(got);
    QCOMPARE(got->rating, rating);
    QCOMPARE(got->flag, flag);
}

void TestSelectionReader::hostileFilesCostLittle_data() {
    QTest::addColumn<QByteArray>("sidecar");
    QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 1; i < 10; ++i)
        laughs += QStringLiteral("<!ENTITY %1 \"&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;\">")
                      .arg(QChar('a' + i))
                      .arg(QChar('a' + i - 1))
                      .toLatin1();
    laughs += "]>" + xmp("xmp:Rating=\"5\" xmp:Label=\"&j;\"");
    QTest::newRow("entity expansion") << laughs;
    QByteArray deep = QByteArray("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">");
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    QTest::newRow("nested 200000 deep") << deep;
    QByteArray big = xmp("xmp:Rating=\"5\"");
    big.append(QByteArray(SelectionReader::kSidecarLimit, ' '));
    QTest::newRow("larger than a sidecar can be") << big;
    QTest::newRow("binary noise") << QByteArray(4096, '\xFF');
}

void TestSelectionReader::hostileFilesCostLittle() {
    QFETCH(QByteArray, sidecar);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.jpg"));
    writeFile(path, embedded(xmp("xmp:Rating=\"1\"")));
    writeFile(dir.filePath(QStringLiteral("a.xmp")), sidecar);
    // Refused whole: the photo's own marks stand.
    const PhotoMarks got = SelectionReader::read(path);
    QCOMPARE(got.rating, std::optional<int>(1));
    QCOMPARE(got.source, Source::Embedded);
}

void TestSelectionReader::fifoAsSidecarDoesNotBlock() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.jpg"));
    writeFile(path, embedded(xmp("xmp:Rating=\"3\"")));
    const QString sidecar = dir.filePath(QStringLiteral("a.xmp"));
    QVERIFY(fifo::put(sidecar));
    fifo::Janitor janitor{sidecar};
    // A directory under the other name is no sidecar either.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("a.jpg.xmp")));
    QCOMPARE(SelectionReader::read(path).rating, std::optional<int>(3));
    // A FIFO under the photo's own name holds nothing up.
    const QString fifoPhoto = dir.filePath(QStringLiteral("b.jpg"));
    QVERIFY(fifo::put(fifoPhoto));
    fifo::Janitor photoJanitor{fifoPhoto};
    QCOMPARE(SelectionReader::read(fifoPhoto).source, Source::None);
}

void TestSelectionReader::readsOnManyThreadsAtOnce() {
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < 64; ++i) {
        const QString path = dir.filePath(QStringLiteral("p%1.jpg").arg(i));
        writeFile(path, photo());
        writeFile(dir.filePath(QStringLiteral("p%1.xmp").arg(i)),
                  xmp("xmp:Rating=\"" + QByteArray::number(i % 6) + "\""));
        paths << path;
    }
    const QList<PhotoMarks> got = QtConcurrent::blockingMapped(
        paths, [](const QString& path) { return SelectionReader::read(path); });
    for (int i = 0; i < 64; ++i)
        QCOMPARE(got[i].rating, std::optional<int>(i % 6));
}

void TestSelectionReader::filterChoosesAsThePhotographerMeant_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<PhotoMarks>("marks");
    QTest::addColumn<bool>("selected");
    QTest::newRow("all takes the rejected") << "all" << marks(-1) << true;
    QTest::newRow("3 and up: 3") << "rating:3" << marks(3) << true;
    QTest::newRow("3 and up: 2") << "rating:3" << marks(2) << false;
    QTest::newRow("3 and up: unrated") << "rating:3" << marks(std::nullopt) << false;
    QTest::newRow("3 and up: 5 but rejected flag")
        << "rating:3" << marks(5, {}, Flag::Rejected) << false;
    QTest::newRow("label: other case") << "label:red" << marks(std::nullopt, "Red") << true;
    QTest::newRow("label: another") << "label:Red" << marks(std::nullopt, "Green") << false;
    QTest::newRow("picked") << "picked" << marks(std::nullopt, {}, Flag::Picked) << true;
    QTest::newRow("picked: rated only") << "picked" << marks(5) << false;
    QTest::newRow("not rejected: unmarked") << "not-rejected" << marks(std::nullopt) << true;
    QTest::newRow("not rejected: -1") << "not-rejected" << marks(-1) << false;
    QTest::newRow("not rejected: flag") << "not-rejected" << marks(2, {}, Flag::Rejected) << false;
}

void TestSelectionReader::filterChoosesAsThePhotographerMeant() {
    QFETCH(QString, filter);
    QFETCH(PhotoMarks, marks);
    QFETCH(bool, selected);
    const std::optional<SelectionFilter> f = SelectionFilter::fromText(filter);
    QVERIFY(f);
    QCOMPARE(f->selects(marks), selected);
}

void TestSelectionReader::filterTextRoundTrips() {
    for (const QString& text :
         QStringList{"all", "rating:1", "rating:5", "label:Winner", "picked", "not-rejected"}) {
        const std::optional<SelectionFilter> f = SelectionFilter::fromText(text);
        QVERIFY2(f, qPrintable(text));
        QCOMPARE(f->toText(), text);
    }
    for (const QString& text :
         QStringList{"", "rating:0", "rating:6", "rating:x", "label:", "everything"})
        QVERIFY2(!SelectionFilter::fromText(text), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestSelectionReader)
#include "tst_selection_reader.moc"
