/*
 * Checks how a photo becomes the JPEG copy placed in the "out" folder: target size, box resize,
 * encoded bytes, density stamp and the write to disk. Expected segments are built here from the
 * published tables, and a small parser splits the encoder's output so each segment can be compared
 * in full. Plain libjpeg decodes the results, so the project's own decoder does not vouch for its
 * own encoder. The disk tests work in temporary folders and look at what is left after success,
 * repetition and failure. The tests share no state, so their order does not matter.
 */
#include "core/errors.h"
#include "core/photo/image_helper.h"
#include "core/photo/jpeg_codec.h"
#include "support/photo_factory.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <jpeglib.h>

namespace {

// ITU-T T.81 Annex K.1 and K.2, natural (row-major) order.
const int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                              24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// The index is the position in the file, the value the row-major position: kZigzag[2] is 8, so the
// third entry written is row 1, column 0. Swapping the two directions gives a table that is right
// at both ends and wrong in between.
const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// T.81 Annex K.3: bit counts then values.
const unsigned char kDcLumBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// Entry i counts the codes of length i + 1, so the sum must equal the number of values that
// follow: 3 plus nine ones gives the 12 DC values.
const unsigned char kDcChromBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// The sum is 162, of which 0x7d = 125 codes are 16 bits long. huffman() takes that many bytes from
// kAcLumValues, so counts and values have to change together.
const unsigned char kAcLumBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const unsigned char kAcChromBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const unsigned char kAcLumValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const unsigned char kAcChromValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The length stored in the file is body.size() + 2, because it counts its own two bytes. SOI has
// no length field and is kept with an empty body, which makes APP0 index 1 in the tests.
struct Segment {
    quint8 marker;
    QByteArray body; // without marker and length
};

// The marker segments from SOI up to and including SOS, then whatever follows SOS.
std::vector<Segment> segmentsOf(const QByteArray& jpeg, QByteArray* entropyAndEnd) {
    std::vector<Segment> out;
    const auto* p = reinterpret_cast<const quint8*>(jpeg.constData());
    // SOI has no length to step over, so it is added by hand and the walk starts behind it. The
    // input must hold at least these two bytes.
    out.push_back({p[1], {}});
    qsizetype pos = 2;
    while (pos + 4 <= jpeg.size()) {
        const quint8 marker = p[pos + 1];
        // Big-endian, counting its own two bytes but not the marker. An APP0 of length 16 at pos 2
        // gives a 14-byte body from offset 6 and moves pos to 20. Segments must follow one another
        // without fill bytes.
        const int length = p[pos + 2] << 8 | p[pos + 3];
        out.push_back({marker, jpeg.mid(pos + 4, length - 2)});
        pos += 2 + length;
        // Entropy-coded data follows SOS and has no length fields, so the walk has to stop here.
        // pos has already moved on and is the first byte of that data, which is what the caller
        // gets as the tail.
        if (marker == 0xDA)
            break;
    }
    if (entropyAndEnd)
        *entropyAndEnd = jpeg.mid(pos);
    return out;
}

// Scales an Annex K table to 20 percent, which is what libjpeg's rule 200 - 2 * q gives for
// quality 90, and writes it in zigzag order. Adding 50 rounds to nearest; the lower clamp keeps a
// divisor from becoming 0. For example 16 gives 370 / 100 = 3 and 99 gives 2030 / 100 = 20.
QByteArray scaledTable(const int* base) {
    QByteArray table;
    for (int k = 0; k < 64; ++k)
        table.append(char(std::clamp((base[kZigzag[k]] * 20 + 50) / 100, 1, 255)));
    return table;
}

// One table as it stands in a DHT segment: class in the high half of the first byte (0 for DC, 1
// for AC) and table id in the low half, then 16 counts, then the values. The number of values is
// summed from the counts, so `values` must be at least that long.
QByteArray huffman(int classAndId, const unsigned char* bits, const unsigned char* values) {
    QByteArray t;
    t.append(char(classAndId));
    int count = 0;
    for (int i = 0; i < 16; ++i) {
        t.append(char(bits[i]));
        count += bits[i];
    }
    t.append(reinterpret_cast<const char*>(values), count);
    return t;
}

// For streams that are expected to decode: the standard error manager ends the process on a fatal
// error instead of returning to the test.
QImage decodeWithLibjpeg(const QByteArray& bytes) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager must be in place before the decompressor is created, since creation itself
    // already reports problems through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 (unsigned long)bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // An extension of libjpeg-turbo. It writes R, G, B and an opaque fourth byte, the byte order
    // of Format_RGBA8888, so rows can go straight into the image without a conversion.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    QImage image(int(cinfo.output_width), int(cinfo.output_height), QImage::Format_RGBA8888);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image.scanLine(int(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

QByteArray sha(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

// QtTest calls the private slots one after another. A slot ending in _data fills a table, and the
// slot of the same name without the ending then runs once per row, reading it with QFETCH.
class TestImageHelper : public QObject {
    Q_OBJECT

  private slots:
    // The long side becomes 2000 and the other follows in proportion, with the fraction dropped:
    // 4000 * 2000 / 6000 = 1333. Smaller photos are enlarged by the same rule, and a square counts
    // as landscape.
    void targetSizes_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<ImageOrientation>("orientation");
        QTest::newRow("landscape")
            << QSize(6000, 4000) << QSize(2000, 1333) << ImageOrientation::landscape;
        QTest::newRow("portrait") << QSize(4000, 6000) << QSize(1333, 2000)
                                  << ImageOrientation::portrait;
        QTest::newRow("square") << QSize(3000, 3000) << QSize(2000, 2000)
                                << ImageOrientation::landscape;
        QTest::newRow("enlarged") << QSize(1000, 500) << QSize(2000, 1000)
                                  << ImageOrientation::landscape;
        QTest::newRow("already right")
            << QSize(2000, 1500) << QSize(2000, 1500) << ImageOrientation::landscape;
        // 2000 * 2000 / 2999 is 1333.8, so rounding to nearest would give 1334 and fail here.
        QTest::newRow("trunc not round")
            << QSize(2999, 2000) << QSize(2000, 1333) << ImageOrientation::landscape;
        // 7 * 2000 / 3001 is 4.66 and becomes 4, the same truncation on the other axis.
        QTest::newRow("thin portrait")
            << QSize(7, 3001) << QSize(4, 2000) << ImageOrientation::portrait;
    }
    void targetSizes() {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(ImageOrientation, orientation);
        QCOMPARE(ImageHelper::targetSize(source), target);
        QCOMPARE(ImageHelper::orientationOf(source), orientation);
    }

    void zeroSideIsRefused() {
        // 1 * 2000 / 5000 truncates to 0 columns. Such a size is an error and is not raised to 1;
        // the resize below must refuse the same shape lying on its side.
        QVERIFY_THROWS_EXCEPTION(FormatError, ImageHelper::checkedTargetSize(QSize(1, 5000)));
        QVERIFY_THROWS_EXCEPTION(
            FormatError, ImageHelper::resizeImage(QImage(5000, 1, QImage::Format_RGBA8888)));
    }

    void enlargementRepeatsPixelsAsBlocks() {
        const QImage source = photo_factory::texture(1000, 500, 3);
        const QImage result = ImageHelper::resizeImage(source);
        QCOMPARE(result.size(), QSize(2000, 1000));
        for (int y = 0; y < 1000; ++y) {
            const quint32* out = reinterpret_cast<const quint32*>(result.constScanLine(y));
            // The factor is exactly 2 on both axes, so output row y comes from source row y / 2
            // and column x from x / 2, with no blending between neighbours.
            const quint32* in = reinterpret_cast<const quint32*>(source.constScanLine(y / 2));
            for (int x = 0; x < 2000; ++x)
                if (out[x] != in[x / 2])
                    QFAIL(qPrintable(
                        QStringLiteral("pixel %1,%2 is not its source pixel").arg(x).arg(y)));
        }
    }

    void rightSizeIsAnUnchangedCopy() {
        const QImage source = photo_factory::texture(2000, 1500, 4);
        QImage result = ImageHelper::resizeImage(source);
        QCOMPARE(result, source);
        // A copy: writing to it leaves the photo as it was.
        const QImage before = source.copy();
        // `before` had to be a deep copy made ahead of this write. A plain assignment would share
        // its pixels with `source` and compare equal even if they had been changed through the
        // result.
        result.setPixelColor(0, 0, Qt::black);
        QCOMPARE(source, before);
    }

    // 3000 x 3 -> 2000 x 2: dx = dy = 1.5, so boxes along either axis are [0,1), [1,3), [3,4),
    // [4,6) ...: alternately 1 and 2 pixels; sums divide with the fraction dropped.
    void boxAverageToThePixel() {
        QImage source(3000, 3, QImage::Format_RGBA8888);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3000; ++x) {
                uchar* p = source.scanLine(y) + x * 4;
                // The channels test different things: red changes with both axes, green is set in
                // the last row alone, blue alternates by column, and alpha is 0 in column 1 alone.
                p[0] = uchar((x * 7 + y * 50) % 256);
                p[1] = uchar(y == 2 ? 255 : 0);
                p[2] = uchar(x % 2);
                p[3] = uchar(x == 1 ? 0 : 255);
            }
        const QImage r = ImageHelper::resizeImage(source);
        QCOMPARE(r.size(), QSize(2000, 2));
        auto px = [&](int x, int y) { return r.constScanLine(y) + x * 4; };
        // (0,0): one pixel.
        QCOMPARE(int(px(0, 0)[0]), 0);
        // (1,0): source x 1..2, y 0: red (7 + 14) / 2 = 10, blue (1 + 0) / 2 = 0, alpha (0 + 255) /
        // 2 = 127.
        QCOMPARE(int(px(1, 0)[0]), 10);
        QCOMPARE(int(px(1, 0)[2]), 0);
        // Alpha is averaged like any other channel and does not weight the colours: with
        // weighting, the transparent pixel at x 1 would drop out and red above would be 14, not
        // 10.
        QCOMPARE(int(px(1, 0)[3]), 127);
        // (1,1): x 1..2, y 1..2: red (57 + 64 + 107 + 114) / 4 = 85, green (0 + 0 + 255 + 255) / 4
        // = 127.
        QCOMPARE(int(px(1, 1)[0]), 85);
        QCOMPARE(int(px(1, 1)[1]), 127);
        // (2,1): x 3, y 1..2: red (71 + 121) / 2 = 96.
        QCOMPARE(int(px(2, 1)[0]), 96);
    }

    void encodedLayoutAndTables() {
        const QByteArray jpeg = ImageHelper::encodeJpg(photo_factory::texture(37, 21, 5));
        QByteArray tail;
        const std::vector<Segment> segments = segmentsOf(jpeg, &tail);
        QList<int> markers;
        for (const Segment& s : segments)
            markers << s.marker;
        // The list is exact: one DQT holding both quantisation tables, one DHT holding all four
        // Huffman tables, and no restart interval or further application segment.
        QCOMPARE(markers, (QList<int>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA}));
        // The explicit lengths here and below are needed because the literals contain zero bytes,
        // at which a plain C string would end.
        QCOMPARE(segments[1].body, QByteArray("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
        // DQT of length 132: table 0 then table 1, 8-bit entries, zigzag order.
        QCOMPARE(segments[2].body.size() + 2, 132);
        QCOMPARE(segments[2].body, QByteArray(1, '\0') + scaledTable(kLuminance) +
                                       QByteArray(1, '\1') + scaledTable(kChrominance));
        // A literal on purpose beside the computed table: it pins the first luminance entry
        // without going through scaledTable(), so an error in that formula cannot hide.
        QCOMPARE(int(uchar(segments[2].body[1])), 3);
        // SOF0 of length 17: 8 bits, 21 x 37, three components sampled 1 x 1.
        QCOMPARE(segments[3].body,
                 QByteArray("\x08\x00\x15\x00\x25\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 15));
        // DHT of length 418 with the four tables of Annex K.3.
        QCOMPARE(segments[4].body.size() + 2, 418);
        static const unsigned char dcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        // Each table is 1 + 16 bytes plus its values, so the length is 2 + 4 * 17 + 2 * 12 + 2 *
        // 162 = 418. The order DC 0, AC 0, DC 1, AC 1 is part of the check.
        QCOMPARE(segments[4].body, huffman(0x00, kDcLumBits, dcValues) +
                                       huffman(0x10, kAcLumBits, kAcLumValues) +
                                       huffman(0x01, kDcChromBits, dcValues) +
                                       huffman(0x11, kAcChromBits, kAcChromValues));
        // SOS of length 12.
        QCOMPARE(segments[5].body, QByteArray("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10));
        // Entropy-coded data without restart markers, then EOI.
        QVERIFY(tail.endsWith("\xFF\xD9"));
        // The bound leaves out the final EOI. Inside the data an 0xFF byte must be followed by a
        // stuffed 0x00; any other follower would make the pair a marker.
        for (qsizetype i = 0; i + 1 < tail.size() - 2; ++i)
            if (uchar(tail[i]) == 0xFF)
                QVERIFY2(uchar(tail[i + 1]) == 0x00, "a marker inside the entropy-coded data");
        // Still a JPEG any decoder reads, close to the source.
        const QImage back = decodeWithLibjpeg(jpeg);
        QCOMPARE(back.size(), QSize(37, 21));
    }

    void densityStamp() {
        QByteArray jpeg = ImageHelper::encodeJpg(photo_factory::texture(16, 16, 6));
        // Offset 13 is SOI (2), marker (2), length (2), "JFIF" with its zero (5) and version (2).
        // There stand the unit byte and two 16-bit densities, still 1 x 1 without a unit before
        // stamping.
        QCOMPARE(jpeg.mid(13, 5), QByteArray("\x00\x00\x01\x00\x01", 5));
        // Changes the array in place: the unit becomes 1, dots per inch, and both densities 0x012C
        // = 300. The other bytes of the header stay as they were.
        ImageHelper::stampDensity(jpeg);
        QCOMPARE(
            jpeg.left(20),
            QByteArray(
                "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\x00\x01\x01\x01\x01\x2C\x01\x2C\x00\x00",
                20));
        QByteArray notJfif(32, 'x');
        QVERIFY_THROWS_EXCEPTION(FormatError, ImageHelper::stampDensity(notJfif));
    }

    void copyPath_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QChar>("separator");
        QTest::addColumn<QString>("expected");
        QTest::newRow("posix") << "/Users/a/Shoot"
                               << "/Users/a/Shoot/IMG_1.JPG" << QChar('/')
                               << "/Users/a/Shoot/out/IMG_1.JPG";
        // The separator is an argument, so Windows paths can be checked on any platform.
        QTest::newRow("windows") << "C:\\Shoot"
                                 << "C:\\Shoot\\b.jpeg" << QChar('\\') << "C:\\Shoot\\out\\b.jpeg";
        QTest::newRow("name kept as is") << "/s"
                                         << "/s/Mixed.JpEg" << QChar('/') << "/s/out/Mixed.JpEg";
    }
    void copyPath() {
        QFETCH(QString, folder);
        QFETCH(QString, source);
        QFETCH(QChar, separator);
        QFETCH(QString, expected);
        QCOMPARE(ImageHelper::preparedCopyPath(folder, source, separator), expected);
    }

    // The whole chain on disk: metadata stripped, folders made, source intact; the same copy
    // again leaves the first as it is, and a file of the user's under the copy's name is kept.
    void writesTheCopy() {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("Shoot"));
        QVERIFY(QDir().mkpath(folder));
        const QString source = folder + QStringLiteral("/IMG_1.JPG");
        QByteArray original = photo_factory::jpeg(photo_factory::texture(300, 200, 7));
        // Each segment goes in right after SOI, so the one added last stands first: the finished
        // source has EXIF, then XMP, then the ICC profile.
        original = photo_factory::withSegment(original, 0xE2, photo_factory::iccProfile());
        original = photo_factory::withSegment(original, 0xE1, photo_factory::xmpPacket());
        original = photo_factory::withSegment(original, 0xE1, photo_factory::exifOrientation(1));
        photo_factory::writeFile(source, original);
        const QByteArray sourceHash = sha(original);

        // The second run starts again from the source and must report Unchanged, which relies on
        // decoding and encoding giving the same bytes each time.
        for (int run = 0; run < 2; ++run) {
            const std::optional<DecodedPhoto> photo = decodePhoto(source);
            QVERIFY(photo);
            const PreparedCopy copy = placePreparedCopy(folder, source, *photo, QChar('/'));
            QCOMPARE(copy.placed,
                     run == 0 ? OutFolder::Placed::Written : OutFolder::Placed::Unchanged);
            QCOMPARE(copy.path, folder + QStringLiteral("/out/IMG_1.JPG"));
            QCOMPARE(photo_factory::readFile(copy.path), copy.bytes);
            QCOMPARE(copy.bytes.mid(13, 5), QByteArray("\x01\x01\x2C\x01\x2C", 5));
            const std::vector<Segment> segments = segmentsOf(copy.bytes, nullptr);
            // Index 2 comes directly after SOI and APP0, so a DQT here shows that no metadata
            // segment was put between them.
            QCOMPARE(int(segments[2].marker), 0xDB);
            for (const Segment& s : segments)
                QVERIFY2(s.marker == 0xD8 || s.marker == 0xE0 || s.marker == 0xDB ||
                             s.marker == 0xC0 || s.marker == 0xC4 || s.marker == 0xDA,
                         "an unexpected segment reached the copy");
            QCOMPARE(decodeWithLibjpeg(copy.bytes).size(), QSize(2000, 1333));
        }
        QCOMPARE(sha(photo_factory::readFile(source)), sourceHash);
        // Hidden files are listed too, so a temporary file left behind under a dotted name would
        // make this fail.
        QCOMPARE(QDir(folder + QStringLiteral("/out")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"IMG_1.JPG"});

        // The photographer's own file under the copy's name (an export of an edit) stays.
        const QByteArray own(3'000'000, 'z');
        photo_factory::writeFile(folder + QStringLiteral("/out/IMG_1.JPG"), own);
        const std::optional<DecodedPhoto> photo = decodePhoto(source);
        QVERIFY(photo);
        const PreparedCopy copy = placePreparedCopy(folder, source, *photo, QChar('/'));
        // Kept means the existing file wins: its bytes are unchanged, and the listing below shows
        // that no second copy was put beside it under another name.
        QCOMPARE(copy.placed, OutFolder::Placed::Kept);
        QVERIFY(photo_factory::readFile(folder + QStringLiteral("/out/IMG_1.JPG")) == own);
        QCOMPARE(QDir(folder + QStringLiteral("/out")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"IMG_1.JPG"});
    }

    // The encoder grows its output several times over, then fails (finished before every row
    // was written): the error is a FormatError and nothing is freed twice or left behind
    // (the sanitizer build checks the memory).
    void encoderErrorAfterGrowth_data() {
        QTest::addColumn<int>("rowsWritten");
        QTest::newRow("no row") << 0;
        QTest::newRow("after growth") << 700;
    }
    void encoderErrorAfterGrowth() {
        QFETCH(int, rowsWritten);
        const QImage noise = photo_factory::texture(1500, 1000, 11);
        {
            // The inner scope destroys the failed writer before the next one is made, so its
            // clean-up after an error is part of the test.
            JpegWriter writer(noise.width(), noise.height(), 90);
            for (int y = 0; y < rowsWritten; ++y)
                writer.writeRow(noise.constScanLine(y));
            QVERIFY_THROWS_EXCEPTION(FormatError, writer.finish());
            // A failed writer stays failed: a further row must throw as well and must not go on
            // with the broken state.
            QVERIFY_THROWS_EXCEPTION(FormatError, writer.writeRow(noise.constScanLine(0)));
        }
        // A complete run of the same writer is what encodeJpegRaw gives.
        JpegWriter writer(noise.width(), noise.height(), 90);
        for (int y = 0; y < noise.height(); ++y)
            writer.writeRow(noise.constScanLine(y));
        const QByteArray bytes = writer.finish();
        QVERIFY(bytes.size() > 1024 * 1024); // grew well past its first buffer
        QCOMPARE(bytes, encodeJpegRaw(noise, 90));
        QCOMPARE(decodeWithLibjpeg(bytes).size(), noise.size());
    }

    void unwritableCopyThrows() {
        QTemporaryDir tmp;
        // "out" exists as a file, so the folder cannot be made.
        photo_factory::writeFile(tmp.filePath(QStringLiteral("out")), "x");
        // Built by hand, image and upright size, with no source file behind it: the error has to
        // come from making the folder.
        DecodedPhoto photo{photo_factory::texture(20, 10, 8), QSize(20, 10)};
        QVERIFY_THROWS_EXCEPTION(
            FileSystemError,
            placePreparedCopy(tmp.path(), tmp.filePath(QStringLiteral("a.jpg")), photo, '/'));
    }

    // A photo folder gone since it was listed (a card taken out) is not made again for the
    // copy; the cause is the system's.
    void missingPhotoFolderIsNotMade() {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("card"));
        const DecodedPhoto photo{photo_factory::texture(20, 10, 8), QSize(20, 10)};
        try {
            placePreparedCopy(folder, folder + QStringLiteral("/a.jpg"), photo, '/');
            QFAIL("the copy was written");
        } catch (const FileSystemError& e) {
            QCOMPARE(e.systemError(), ENOENT);
            // The text is the system's own wording for ENOENT, appended after a colon, so the user
            // sees the cause as well as the path.
            QVERIFY2(e.message().endsWith(QStringLiteral(": No such file or directory")),
                     qPrintable(e.message()));
        }
        QVERIFY(!QFileInfo::exists(folder));
    }
};

// No GUI application is needed, since QImage works without one. The .moc include has to stay last
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestImageHelper)
#include "tst_image_helper.moc"
