// A photo's culling marks as the photographer's tools and camera wrote them: sidecars under
// both names, embedded XMP, the in-camera EXIF rating, and what a hostile file may try.
#include "core/photo/directory_helper.h"
#include "core/photo/selection_reader.h"
#include "core/upload/selection_filter.h"
#include "support/fifo.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>
#include <fcntl.h>
#include <unistd.h>

using namespace photo_factory;
using Flag = PhotoMarks::Flag;
using Source = PhotoMarks::Source;
// QTest passes column values through Qt's meta-type system, so the types used in addColumn and
// QFETCH are declared to it. The macros have to stand at global scope, outside the unnamed
// namespace below.
Q_DECLARE_METATYPE(PhotoMarks)
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<PhotoMarks>)

namespace {

// An XMP packet as the common tools write it: attributes on one rdf:Description.
QByteArray xmp(const QByteArray& attributes) {
    // The attributes go unescaped into an open start tag that is closed here with "/>". A quote, &
    // or < in a value must therefore arrive escaped, and elements do not fit; those go through
    // rdf(). The xmpDM, photomechanic and digiKam prefixes are declared here but not there.
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:xmpDM=\"http://ns.adobe.com/xmp/1.0/DynamicMedia/\" "
           "xmlns:photomechanic=\"http://ns.camerabits.com/photomechanic/1.0/\" "
           "xmlns:digiKam=\"http://www.digikam.org/ns/1.0/\" " +
           attributes + "/></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// A packet around the given rdf:RDF content, namespaces declared on x:xmpmeta.
QByteArray rdf(const QByteArray& descriptions) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
           "xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\" "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:RDF>" +
           descriptions + "</rdf:RDF></x:xmpmeta>";
}

// `about` names the resource described: two calls with the default describe the same photo, while
// "a" and "b" put two resources into one packet.
QByteArray described(const QByteArray& body, const QByteArray& about = "") {
    return "<rdf:Description rdf:about=\"" + about + "\">" + body + "</rdf:Description>";
}

// APP1 "Exif\0\0" + little-endian TIFF whose IFD0 holds the Rating tag (0x4746, SHORT).
QByteArray exifRating(int stars) {
    // The length is given because the literal holds NULs, at which a plain conversion would stop:
    // 6 bytes of Exif signature and 8 of TIFF header make 14. "II" selects little-endian, and the
    // last four bytes say that IFD0 starts at offset 8, right behind the header.
    QByteArray b("Exif\0\0II\x2A\0\x08\0\0\0", 14);
    const auto u16 = [&](int v) {
        b.append(char(v & 0xFF));
        b.append(char(v >> 8));
    };
    // A reader finds these fields by position, so the calls cannot be reordered: one entry, made
    // of tag, type 3 (SHORT), a four-byte count of 1 and a four-byte value field. The stars fill
    // half of that field and a zero SHORT pads it; the four zero bytes at the end say that no
    // further IFD follows.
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

// 0xE1 is APP1. The 29 bytes are the 28 characters of the XMP namespace plus the NUL that ends the
// signature; without the explicit length that NUL would be lost and the packet would not be marked
// as XMP.
QByteArray embedded(const QByteArray& packet) {
    return withSegment(photo(), 0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
}

// The source defaults to Sidecar, so a row whose marks come from the photo has to name Embedded,
// and one that finds nothing has to name None.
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

// QTest runs the private slots in the order of declaration. A slot with a `_data` partner runs
// once for each row the partner adds, and the two are tied by name alone, so they are renamed
// together.
class TestSelectionReader : public QObject {
    Q_OBJECT
  private slots:
    void readsFromEachSource_data();
    void readsFromEachSource();
    void packetsOfTheCommonTools_data();
    void packetsOfTheCommonTools();
    void quickReaderAgreesWithExiv2_data();
    void quickReaderAgreesWithExiv2();
    void hostileFilesCostLittle_data();
    void hostileFilesCostLittle();
    void fifoAsSidecarDoesNotBlock();
    void sidecarOfANameNotInUtf8();
    void readsOnManyThreadsAtOnce();
    void filterChoosesAsThePhotographerMeant_data();
    void filterChoosesAsThePhotographerMeant();
    void filterTextRoundTrips();
};

void TestSelectionReader::readsFromEachSource_data() {
    // names[i] and contents[i] make one sidecar, so both lists need the same length. The photo is
    // written as IMG_0001.JPG in each row, and the sidecar names are chosen against that.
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
    // The sidecar has a label and no rating, while the photo's XMP and EXIF both say 5. Filling
    // the gap from the photo would bring back a rating the sidecar no longer has, so the expected
    // rating is empty.
    QTest::newRow("sidecar whole before embedded: cleared rating stays cleared")
        << QStringList{"IMG_0001.xmp"} << QList<QByteArray>{xmp("xmp:Label=\"Green\"")}
        << withSegment(embedded(xmp("xmp:Rating=\"5\"")), 0xE1, exifRating(5))
        << marks(std::nullopt, "Green");
    // The sidecar breaks off inside a tag. It then counts as absent, and the reader goes on to the
    // photo, as the source shows.
    QTest::newRow("damaged sidecar: the photo's own XMP")
        << QStringList{"IMG_0001.xmp"} << QList<QByteArray>{"<x:xmpmeta><rdf:RDF"}
        << embedded(xmp("xmp:Rating=\"2\"")) << marks(2, {}, Flag::None, Source::Embedded);
    QTest::newRow("embedded XMP") << QStringList{} << QList<QByteArray>{}
                                  << embedded(xmp("xmp:Rating=\"5\" xmp:Label=\"Blue\""))
                                  << marks(5, "Blue", Flag::None, Source::Embedded);
    // A JPEG segment's length field has 16 bits, so the filler comes as two segments of 60000
    // bytes instead of one of 120000. A reader that looks at a short first stretch of the file
    // would miss the packet.
    QTest::newRow("embedded XMP behind 120 KB of other segments")
        << QStringList{} << QList<QByteArray>{}
        << withSegment(withSegment(withSegment(photo(), 0xE1,
                                               QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) +
                                                   xmp("xmp:Rating=\"4\"")),
                                   0xE2, QByteArray(60000, 'a')),
                       0xE2, QByteArray(60000, 'b'))
        << marks(4, {}, Flag::None, Source::Embedded);
    QTest::newRow("in-camera EXIF rating")
        << QStringList{} << QList<QByteArray>{} << withSegment(photo(), 0xE1, exifRating(2))
        << marks(2, {}, Flag::None, Source::Embedded);
    // Inside the photo the two places complement each other: the label comes from the XMP and the
    // 4 from EXIF. A sidecar, by contrast, is not filled up from the photo.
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
    // IMG_0001.CR3.xmp shares the stem but belongs to the file IMG_0001.CR3. Matching by the
    // beginning of the name would give the JPG that file's 3 stars.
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
    // -1 stays a rating and leaves the flag at None, so code that asks about rejection has to look
    // at both, as the filter rows further down do.
    QTest::newRow("rejected as rating -1")
        << xmp("xmp:Rating=\"-1\"") << std::optional<int>(-1) << Flag::None;
    QTest::newRow("rating as a real")
        << xmp("xmp:Rating=\"4.0\"") << std::optional<int>(4) << Flag::None;
    // A value above 5 is dropped, not cut down to 5, and the packet still counts as read.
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
    // The two properties count differently: 1 means picked in xmpDM:pick but rejected in
    // digiKam:PickLabel, where 3 means accepted. One shared mapping would turn rejects into picks.
    QTest::newRow("PickLabel accepted")
        << xmp("digiKam:PickLabel=\"3\"") << std::optional<int>() << Flag::Picked;
    QTest::newRow("PickLabel rejected")
        << xmp("digiKam:PickLabel=\"1\"") << std::optional<int>() << Flag::Rejected;
    // Two properties contradict each other, and the rejection wins although the pick stands first.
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
    // A value here means that the packet was read, not that it held a mark: the row with rating 9
    // gives a value whose rating is empty. QVERIFY leaves the slot on failure, so an empty `got`
    // is not dereferenced below.
    const std::optional<PhotoMarks> got = SelectionReader::fromXmpPacket(packet);
    QVERIFY(got);
    QCOMPARE(got->rating, rating);
    QCOMPARE(got->flag, flag);
}

// The quick reader and Exiv2 read each packet alike: where the quick one answers its marks are
// Exiv2's, and where it is not sure it says nothing and Exiv2's answer stands.
void TestSelectionReader::quickReaderAgreesWithExiv2_data() {
    // `quick` says whether the quick reader answers, `expected` what Exiv2 gives, empty where it
    // gives nothing. Rows with `quick` true also have an expected value, which the body relies on
    // when it compares the two.
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("quick");
    QTest::addColumn<std::optional<PhotoMarks>>("expected");
    const auto m = [](std::optional<int> rating, QString label = {}, Flag flag = Flag::None) {
        return std::optional<PhotoMarks>(marks(rating, std::move(label), flag, Source::None));
    };

    QTest::newRow("attributes") << xmp("xmp:Rating=\"3\" xmp:Label=\"Red\" xmpDM:pick=\"1\"")
                                << true << m(3, "Red", Flag::Picked);
    QTest::newRow("elements") << rdf(described(
                                     "<xmp:Rating>4</xmp:Rating><xmp:Label> Green </xmp:Label>"))
                              << true << m(4, "Green");
    QTest::newRow("another prefix for xmp, declared on the property")
        << rdf(described("<xap:Rating xmlns:xap=\"http://ns.adobe.com/xap/1.0/\">2</xap:Rating>"))
        << true << m(2);
    // The binding of `xap` ends with dc:format, so the second element uses an undeclared prefix. A
    // reader that kept its bindings in one flat table would take the 2.
    QTest::newRow("prefix of an element out of scope after it")
        << rdf(described("<dc:format xmlns:xap=\"http://ns.adobe.com/xap/1.0/\">a</dc:format>"
                         "<xap:Rating>2</xap:Rating>"))
        << false << std::optional<PhotoMarks>();
    QTest::newRow("two Descriptions about the same photo")
        << rdf(described("<xmp:Rating>5</xmp:Rating>") + described("<xmp:Label>Winner</xmp:Label>"))
        << true << m(5, "Winner");
    // The rating comes last, behind nested arrays and structures, so finding it takes a reader
    // that tracks the depth and returns to the Description's own level after skipping.
    QTest::newRow("history, arrays and structures of other properties")
        << rdf(described("<dc:subject><rdf:Bag><rdf:li>wedding</rdf:li><rdf:li>first dance"
                         "</rdf:li></rdf:Bag></dc:subject><dc:title><rdf:Alt><rdf:li "
                         "xml:lang=\"x-default\">T</rdf:li></rdf:Alt></dc:title>"
                         "<xmpMM:History><rdf:Seq><rdf:li stEvt:action=\"saved\"/><rdf:li "
                         "rdf:parseType=\"Resource\"><stEvt:action>derived</stEvt:action>"
                         "</rdf:li></rdf:Seq></xmpMM:History><xmpMM:DerivedFrom "
                         "stEvt:action=\"x\"/><xmp:Rating>1</xmp:Rating>"))
        << true << m(1);
    // XML turns a tab or line end in an attribute into a space, and CR LF is one line end, hence a
    // single space before the B. In element text, the next row, CR LF becomes LF and stays in the
    // label.
    QTest::newRow("tab and line ends in a label attribute")
        << xmp("xmp:Label=\"Second\tChoice\r\nB\"") << true << m(std::nullopt, "Second Choice B");
    QTest::newRow("line ends in a label element")
        << rdf(described("<xmp:Label>Second\r\nChoice</xmp:Label>")) << true
        << m(std::nullopt, "Second\nChoice");
    QTest::newRow("single quotes, rdf:RDF alone")
        << QByteArray("<?xml version='1.0' encoding='UTF-8'?><rdf:RDF "
                      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                      "rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='-1'/>"
                      "</rdf:RDF>")
        << true << m(-1);
    QTest::newRow("label cut at 64 characters")
        << xmp("xmp:Label=\"" + QByteArray(80, 'L') + "\"") << true
        << m(std::nullopt, QString(64, QLatin1Char('L')));
    QTest::newRow("empty rating element")
        << rdf(described("<xmp:Rating/>")) << true << m(std::nullopt);

    // Shapes left to Exiv2, which reads them.
    QTest::newRow("label as a language alternative")
        << rdf(described("<xmp:Label><rdf:Alt><rdf:li xml:lang=\"x-default\">Red</rdf:li>"
                         "</rdf:Alt></xmp:Label>"))
        << false << m(std::nullopt, "lang=\"x-default\" Red");
    QTest::newRow("label as a bag")
        << rdf(described("<xmp:Label><rdf:Bag><rdf:li>Red</rdf:li></rdf:Bag></xmp:Label>")) << false
        << m(std::nullopt, "Red");
    QTest::newRow("CDATA label") << rdf(described("<xmp:Label><![CDATA[Red]]></xmp:Label>"))
                                 << false << m(std::nullopt, "Red");
    QTest::newRow("entity in a label")
        << xmp("xmp:Label=\"Black &amp; White\"") << false << m(std::nullopt, "Black & White");
    QTest::newRow("comment") << rdf("<!-- culled -->" + described("<xmp:Rating>3</xmp:Rating>"))
                             << false << m(3);
    QTest::newRow("unknown namespace")
        << xmp("xmlns:my=\"http://example.com/my/\" my:Rating=\"1\" xmp:Rating=\"4\"") << false
        << m(4);
    // Exiv2 reports 3 although `xmp` is bound to another namespace here. Going by the namespace
    // would give no rating, so the quick reader has to stay silent.
    QTest::newRow("prefix xmp bound to another namespace")
        << QByteArray("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                      "rdf:about=\"\" xmlns:xmp=\"http://example.com/other/\" xmp:Rating=\"3\"/>"
                      "</rdf:RDF></x:xmpmeta>")
        << false << m(3);
    QTest::newRow("Descriptions about different photos")
        << rdf(described("<xmp:Rating>5</xmp:Rating>", "a") +
               described("<xmp:Label>R</xmp:Label>", "b"))
        << false << std::optional<PhotoMarks>();
    // The same property says 5 and 1. No winner is chosen; the packet gives no marks.
    QTest::newRow("Descriptions disagreeing")
        << rdf(described("<xmp:Rating>5</xmp:Rating>") + described("<xmp:Rating>1</xmp:Rating>"))
        << false << std::optional<PhotoMarks>();
    QTest::newRow("a value the toolkit reads as typed")
        << xmp("xmp:Label=\"type=Other Red\"") << false << std::optional<PhotoMarks>();
    QTest::newRow("rating with a language")
        << rdf(described("<xmp:Rating xml:lang=\"en\">2</xmp:Rating>")) << false << m(2);
    QTest::newRow("not well-formed")
        << rdf(described("<xmp:Rating>2</xmp:Label>")) << false << std::optional<PhotoMarks>();
}

void TestSelectionReader::quickReaderAgreesWithExiv2() {
    QFETCH(QByteArray, packet);
    QFETCH(bool, quick);
    QFETCH(std::optional<PhotoMarks>, expected);
    const std::optional<PhotoMarks> full = SelectionReader::fromXmpPacketInFull(packet);
    const std::optional<PhotoMarks> fast = SelectionReader::fromXmpPacketQuickly(packet);
    // Checked both ways: an answer where silence is expected fails too, because the quick reader
    // would then be judging a form meant for Exiv2.
    QCOMPARE(bool(fast), quick);
    QCOMPARE(bool(full), bool(expected));
    if (expected) {
        QCOMPARE(full->rating, expected->rating);
        QCOMPARE(full->label, expected->label);
        QCOMPARE(full->flag, expected->flag);
    }
    // `full` holds a value here: rows with a quick answer expect one, and the check of its
    // presence above has passed. This compares the marks as a whole, beyond the three fields
    // above.
    if (fast)
        QVERIFY(*fast == *full);
    QCOMPARE(SelectionReader::fromXmpPacket(packet), full);
}

void TestSelectionReader::hostileFilesCostLittle_data() {
    QTest::addColumn<QByteArray>("sidecar");
    // Ten entities, a to j. The first is 10 letters and each later one repeats its predecessor ten
    // times, so the single &j; in the label stands for 10^10 characters.
    QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 1; i < 10; ++i)
        laughs += QStringLiteral("<!ENTITY %1 \"&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;\">")
                      .arg(QChar('a' + i))
                      .arg(QChar('a' + i - 1))
                      .toLatin1();
    laughs += "]>" + xmp("xmp:Rating=\"5\" xmp:Label=\"&j;\"");
    QTest::newRow("entity expansion") << laughs;
    // 600,000 bytes of start tags without one end tag. A parser that recurses for each element
    // could run out of stack here.
    QByteArray deep = QByteArray("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">");
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    QTest::newRow("nested 200000 deep") << deep;
    // A well-formed packet followed by kSidecarLimit spaces, so the file exceeds the limit by the
    // packet's own length. Its content gives no reason to refuse it; the size has to.
    QByteArray big = xmp("xmp:Rating=\"5\"");
    big.append(QByteArray(SelectionReader::kSidecarLimit, ' '));
    QTest::newRow("larger than a sidecar can be") << big;
    QTest::newRow("binary noise") << QByteArray(4096, '\xFF');
}

void TestSelectionReader::hostileFilesCostLittle() {
    QFETCH(QByteArray, sidecar);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.jpg"));
    // The photo's own rating is 1 while two of the sidecars say 5, so the result shows whether a
    // refused sidecar got through after all.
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
    // Opening a FIFO for reading normally waits until something opens it for writing, which
    // nothing does here. A reader that simply opened the sidecar would hang.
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

// An old card's name that is not UTF-8: its sidecar is found by the folder's listing of
// sidecars as by the listing of photos, whichever lists it.
void TestSelectionReader::sidecarOfANameNotInUtf8() {
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    // Files are made from raw bytes, with no QString in between that could change the name.
    // QVERIFY and QCOMPARE return without a value on failure, so the lambda has to stay void.
    const auto put = [&](const QByteArray& name, const QByteArray& bytes) {
        const int fd = ::open((folder + "/" + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(fd);
    };
    // 0xE9 before an ASCII letter and 0xC0 anywhere are invalid in UTF-8. In the literal, a hex
    // digit right after such an escape would be swallowed by it; J and the dot are not hex digits.
    put("D\xE9J\xC0.JPG", photo());
    put("D\xE9J\xC0.xmp", xmp("xmp:Rating=\"4\""));
    QSet<QString> listedNames;
    const QStringList photos =
        DirectoryHelper::readPublicFilesInDirectory(dir.path(), &listedNames);
    QCOMPARE(photos.size(), 1);
    QCOMPARE(listedNames.size(), 1);
    // The strings stand for bytes that are not UTF-8, so both listings have to spell the name
    // alike; otherwise a set from one of them would not lead read() to the sidecar.
    QCOMPARE(listedNames, SelectionReader::sidecarNamesIn(dir.path()));
    QCOMPARE(SelectionReader::read(photos[0], listedNames).rating, std::optional<int>(4));
    QCOMPARE(SelectionReader::read(photos[0]).rating, std::optional<int>(4));
}

void TestSelectionReader::readsOnManyThreadsAtOnce() {
    QTemporaryDir dir;
    QStringList paths;
    // Ratings run from 0 to 5 and start again, so p7 has 1. Neighbours differ, and marks mixed up
    // between threads would show.
    for (int i = 0; i < 64; ++i) {
        const QString path = dir.filePath(QStringLiteral("p%1.jpg").arg(i));
        writeFile(path, photo());
        writeFile(dir.filePath(QStringLiteral("p%1.xmp").arg(i)),
                  xmp("xmp:Rating=\"" + QByteArray::number(i % 6) + "\""));
        paths << path;
    }
    // blockingMapped returns results in the order of its input, so got[i] belongs to paths[i]. The
    // lambda settles on the call without sidecar names, where read() has to look for the sidecar
    // itself.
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
    // The rejected flag outweighs the stars: 5 passes the threshold of 3, yet the photo stays out.
    QTest::newRow("3 and up: 5 but rejected flag")
        << "rating:3" << marks(5, {}, Flag::Rejected) << false;
    QTest::newRow("label: other case") << "label:red" << marks(std::nullopt, "Red") << true;
    QTest::newRow("label: another") << "label:Red" << marks(std::nullopt, "Green") << false;
    QTest::newRow("picked") << "picked" << marks(std::nullopt, {}, Flag::Picked) << true;
    QTest::newRow("picked: rated only") << "picked" << marks(5) << false;
    QTest::newRow("not rejected: unmarked") << "not-rejected" << marks(std::nullopt) << true;
    // Rejection comes in two forms, rating -1 and the flag, and either is enough. The 2 stars in
    // the next row do not undo the flag.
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
    // An accepted text has to come back from toText() exactly as it went in. The ratings 1 and 5
    // are the ends of the range; 0 and 6 below lie just outside it.
    for (const QString& text :
         QStringList{"all", "rating:1", "rating:5", "label:Winner", "picked", "not-rejected"}) {
        const std::optional<SelectionFilter> f = SelectionFilter::fromText(text);
        QVERIFY2(f, qPrintable(text));
        QCOMPARE(f->toText(), text);
    }
    // Refusal is an empty optional and not a fallback to "all", so a mistyped filter does not
    // quietly select everything.
    for (const QString& text :
         QStringList{"", "rating:0", "rating:6", "rating:x", "label:", "everything"})
        QVERIFY2(!SelectionFilter::fromText(text), qPrintable(text));
}

// Runs without a GUI application, so no display is needed. The moc include behind it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSelectionReader)
#include "tst_selection_reader.moc"
