/*
 * Checks the decoding side: from a file, a device or bytes in memory to an upright RGBA image,
 * with JPEGs scaled to their final size while they are read. The main proof is comparison: the
 * streaming decoder must match a plain path that decodes whole, turns and then resizes. Other
 * tests feed in each supported format, damaged files, tolerated oddities and oversized input, and
 * separate three outcomes: an empty result for content that is no photo, FormatError for a damaged
 * one and FileSystemError for a file that cannot be read. Inputs are generated and written to a
 * temporary folder or streamed.
 */
#include "core/errors.h"
#include "core/photo/image_helper.h"
#include "core/photo/jpeg_codec.h"
#include "core/photo/thumbnail.h"
#include "support/photo_factory.h"

#include <QTemporaryDir>
#include <QtTest>
#include <sys/resource.h>

using photo_factory::JpegColor;
using photo_factory::Sampling;

namespace {

// The returned path is valid for as long as `dir` lives; a second call with the same name replaces
// the file.
QString put(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    photo_factory::writeFile(path, bytes);
    return path;
}

// 0 stands for no EXIF block at all, which is not the same input as a block that says 1. Values
// outside 1..8 are written as given, so unknown orientations can be tested.
QByteArray oriented(const QByteArray& jpeg, int orientation) {
    return orientation == 0 ? jpeg
                            : photo_factory::withSegment(
                                  jpeg, 0xE1, photo_factory::exifOrientation(orientation));
}

// Each channel is either 20 or 230, so two different colours are 210 apart in at least one
// channel. That is far beyond the tolerance of 12 in checkLayout(), so JPEG loss cannot turn one
// letter into another.
const QColor kA(230, 20, 20), kB(20, 230, 20), kC(20, 20, 230), kD(230, 230, 20), kE(230, 20, 230),
    kF(20, 230, 230);

QColor letterColor(QChar c) {
    switch (c.toLatin1()) {
    case 'A':
        return kA;
    case 'B':
        return kB;
    case 'C':
        return kC;
    case 'D':
        return kD;
    case 'E':
        return kE;
    default:
        return kF;
    }
}

// The tolerance is inclusive and applies to each channel by itself. Alpha is not compared, so
// tests that care about it check it separately.
bool near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Checks the centre of every cell of a grid layout such as "DA/EB/FC" (rows split by "/").
void checkLayout(const QImage& image, const QString& layout) {
    const QStringList rows = layout.split(QLatin1Char('/'));
    const int cols = int(rows.first().size());
    // Compares width / cols with height / rows without dividing, and leaves room for a truncated
    // side: 2000 x 1333 in 3 x 2 cells gives |4000 - 3999| = 1, within 6. A failure here leaves
    // this helper alone; the caller goes on, with the test already marked as failed.
    QVERIFY(qAbs(image.width() * rows.size() - image.height() * cols) <=
            rows.size() * cols); // square cells
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < cols; ++c) {
            // The centre of cell c is (2c + 1) / (2 * cols) of the width: for 2000 pixels and 3
            // columns that is 333, 1000 and 1666. Centres keep clear of cell borders, where
            // scaling and JPEG blur mix colours.
            const int x = (2 * c + 1) * image.width() / (2 * cols);
            const int y = (2 * r + 1) * image.height() / (2 * int(rows.size()));
            const QColor got = image.pixelColor(x, y);
            QVERIFY2(near(got, letterColor(rows[r][c]), 12),
                     qPrintable(QStringLiteral("cell %1,%2 of %3 is %4")
                                    .arg(c)
                                    .arg(r)
                                    .arg(layout, got.name())));
        }
}

// A JPEG body made as it is read: `junk` (whole segments) `count` times, then `tail`. A file
// of any size whose bytes are neither in memory nor on disk.
class SegmentStream : public QIODevice {
  public:
    SegmentStream(QByteArray junk, qint64 count, QByteArray tail)
        : junk_(std::move(junk)), count_(count), tail_(std::move(tail)) {
        // Opened here, so the object can be handed over at once. Unbuffered keeps QIODevice from
        // reading ahead, so readData() is asked for what the decoder wants.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // A sequential device has no usable size and cannot seek, so a decoder that passes these tests
    // reads strictly forwards.
    bool isSequential() const override { return true; }

  protected:
    qint64 readData(char* data, qint64 max) override {
        const qint64 junkBytes = junk_.size() * count_;
        qint64 done = 0;
        while (done < max) {
            // at_ is the position in the virtual file. With 10 bytes of junk three times, at_ 25
            // reads junk from offset 5 and at_ 30 starts the tail. With no junk bytes the first
            // branch is not taken, so there is no division by zero.
            const QByteArray& part = at_ < junkBytes ? junk_ : tail_;
            const qint64 offset = at_ < junkBytes ? at_ % junk_.size() : at_ - junkBytes;
            // This can only happen at the end of the tail, because the junk offset is a remainder.
            // The count so far is returned, 0 once nothing is left.
            if (offset >= part.size())
                break;
            // One step never crosses from one copy of the junk to the next or into the tail, so a
            // request that spans several parts is filled by further turns of the loop.
            const qint64 n = std::min(max - done, part.size() - offset);
            std::memcpy(data + done, part.constData() + offset, size_t(n));
            done += n;
            at_ += n;
        }
        return done;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    QByteArray junk_;
    qint64 count_;
    QByteArray tail_;
    qint64 at_ = 0;
};

// One marker segment (marker byte, payload, length added).
QByteArray segment(quint8 marker, const QByteArray& payload) {
    // Adds the segment to a bare SOI and cuts those two bytes off again, so marker and length are
    // written by the same code as in whole files.
    return photo_factory::withSegment(QByteArray("\xFF\xD8", 2), marker, payload).mid(2);
}

} // namespace

class TestPhotoDecoding : public QObject {
    Q_OBJECT

  private slots:
    // Stored as ABC/DEF; each EXIF orientation must come out upright as shown.
    void exifOrientation_data() {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QString>("layout");
        QTest::newRow("none") << 0 << "ABC/DEF";
        QTest::newRow("1") << 1 << "ABC/DEF";
        QTest::newRow("2 mirror left-right") << 2 << "CBA/FED";
        QTest::newRow("3 turn 180") << 3 << "FED/CBA";
        QTest::newRow("4 mirror top-bottom") << 4 << "DEF/ABC";
        QTest::newRow("5 transpose") << 5 << "AD/BE/CF";
        QTest::newRow("6 turn clockwise") << 6 << "DA/EB/FC";
        QTest::newRow("7 transverse") << 7 << "FC/EB/DA";
        QTest::newRow("8 turn counter-clockwise") << 8 << "CF/BE/AD";
        QTest::newRow("unknown value 9") << 9 << "ABC/DEF";
    }
    void exifOrientation() {
        QFETCH(int, orientation);
        QFETCH(QString, layout);
        QTemporaryDir tmp;
        // Six blocks of 16 pixels, 48 x 32 in all, each a different colour, so no two of the eight
        // orientations give the same picture.
        const QImage stored = photo_factory::blocks({{kA, kB, kC}, {kD, kE, kF}}, 16);
        const QString path = put(tmp, QStringLiteral("o.jpg"),
                                 oriented(photo_factory::jpeg(stored, 100), orientation));

        const std::optional<DecodedPhoto> whole = decodePhotoWhole(path);
        QVERIFY(whole);
        checkLayout(whole->image, layout);

        const std::optional<DecodedPhoto> streamed = decodePhoto(path);
        QVERIFY(streamed);
        // Orientations 5 to 8 swap width and height; 1 to 4 and the unknown 9 keep them.
        const bool turned = orientation >= 5 && orientation <= 8;
        QCOMPARE(streamed->uprightSize, turned ? QSize(32, 48) : QSize(48, 32));
        // uprightSize is the photo's own size after turning, while the streamed image is already
        // enlarged to its target: 32 * 2000 / 48 = 1333.
        QCOMPARE(streamed->image.size(), turned ? QSize(1333, 2000) : QSize(2000, 1333));
        checkLayout(streamed->image, layout);
    }

    // The streaming decoder must give, to the pixel, what decoding whole, turning upright
    // and box-averaging gives.
    void streamingEqualsPlainPath_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("orientation");
        QTest::addColumn<int>(
            "kind"); // 0 colour 4:2:0, 1 colour 4:4:4, 2 grey, 3 CMYK, 4 progressive
        // 2017 to 2000 is barely a reduction, so most boxes are one pixel wide and a few are two.
        // An error in where a box starts shows up in each of the eight orientations.
        for (int o = 1; o <= 8; ++o)
            QTest::addRow("shrink %d", o) << QSize(2017, 1011) << o << 0;
        // Enlarging: one plain, one mirrored, one turned, one turned and mirrored.
        for (int o : {1, 3, 6, 7})
            QTest::addRow("enlarge %d", o) << QSize(133, 217) << o << 1;
        // 4503 / 2000 = 2.25, so boxes two and three pixels wide alternate, and with orientation 6
        // the stored columns become the output rows.
        QTest::newRow("shrink 2.25x turned") << QSize(4503, 601) << 6 << 0;
        // Boxes four columns wide, and wider than four (stored columns become rows here).
        QTest::newRow("shrink 4x") << QSize(8003, 400) << 1 << 0;
        QTest::newRow("shrink 6x turned") << QSize(613, 12011) << 8 << 1;
        // Shrunk by whole factors: every box equally wide, as for a 24 MP photo.
        QTest::newRow("shrink 3x") << QSize(6000, 300) << 1 << 0;
        QTest::newRow("shrink 3x turned") << QSize(300, 6000) << 6 << 0;
        QTest::newRow("shrink 2x mirrored") << QSize(4000, 402) << 2 << 1;
        QTest::newRow("shrink 4x turned half") << QSize(8000, 200) << 3 << 0;
        QTest::newRow("shrink 3x turned and mirrored") << QSize(900, 6000) << 7 << 1;
        QTest::newRow("tall odd") << QSize(597, 2213) << 7 << 1;
        QTest::newRow("grey") << QSize(2201, 901) << 3 << 2;
        QTest::newRow("cmyk") << QSize(2203, 799) << 8 << 3;
        QTest::newRow("progressive") << QSize(2057, 1043) << 5 << 4;
        // The long side is already 2000, so no scaling takes place and the two paths must agree on
        // the decoded pixels themselves.
        QTest::newRow("exact size") << QSize(2000, 1000) << 1 << 0;
    }
    void streamingEqualsPlainPath() {
        QFETCH(QSize, size);
        QFETCH(int, orientation);
        QFETCH(int, kind);
        QTemporaryDir tmp;
        // The seed depends on width and orientation, so a row gets the same texture in each run
        // and a failure can be repeated.
        const QImage texture = photo_factory::texture(size.width(), size.height(),
                                                      quint32(size.width() + orientation));
        // Kind 4, progressive, counts as colour here; it differs in the last argument of the call
        // below. Kind 0 alone uses 4:2:0, the others have full chroma.
        const JpegColor color = kind == 2   ? JpegColor::grey
                                : kind == 3 ? JpegColor::cmykAdobe
                                            : JpegColor::rgb;
        const QByteArray jpeg = photo_factory::jpeg(
            texture, 92, kind == 0 ? Sampling::s420 : Sampling::s444, color, kind == 4);
        const QString path = put(tmp, QStringLiteral("p.jpg"), oriented(jpeg, orientation));

        const std::optional<DecodedPhoto> streamed = decodePhoto(path);
        const std::optional<DecodedPhoto> whole = decodePhotoWhole(path);
        QVERIFY(streamed && whole);
        QCOMPARE(streamed->uprightSize, whole->image.size());
        const QImage plain = ImageHelper::resizeImage(whole->image);
        // Takes the streamed photo together with its upright size, where the line above takes a
        // bare image. Both must end with the same size and format before the bytes are compared,
        // since the loop assumes four bytes per pixel.
        const QImage prepared = ImageHelper::resizeImage(*streamed);
        QCOMPARE(prepared.size(), plain.size());
        QCOMPARE(prepared.format(), plain.format());
        for (int y = 0; y < plain.height(); ++y)
            if (std::memcmp(prepared.constScanLine(y), plain.constScanLine(y),
                            size_t(plain.width()) * 4) != 0)
                QFAIL(qPrintable(QStringLiteral("row %1 differs").arg(y)));
    }

    // Decoder chosen by content; every format ends as opaque 8-bit RGBA of the right colour.
    void formatsByContent_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QColor>("expected");
        QTest::addColumn<int>("tolerance");
        QImage flat(24, 16, QImage::Format_RGBA8888);
        flat.fill(QColor(200, 100, 50));
        const QColor colour(200, 100, 50);
        QTest::newRow("png") << photo_factory::encodeWithQt(flat, "png") << colour << 0;
        // qGray weighs the channels as (11r + 16g + 5b) / 32, so 200, 100, 50 becomes 4050 / 32 =
        // 126 in all three.
        QTest::newRow("png 16-bit grey")
            << photo_factory::encodeWithQt(flat.convertToFormat(QImage::Format_Grayscale16), "png")
            << QColor(qGray(colour.rgb()), qGray(colour.rgb()), qGray(colour.rgb())) << 1;
        QTest::newRow("gif") << photo_factory::flatGif(24, 16, colour) << colour << 0;
        QTest::newRow("webp") << photo_factory::encodeWithQt(flat, "webp") << colour << 8;
        QTest::newRow("tiff") << photo_factory::encodeWithQt(flat, "tiff") << colour << 0;
        QTest::newRow("bmp") << photo_factory::encodeWithQt(flat, "bmp") << colour << 0;
        QTest::newRow("tga") << photo_factory::tga(flat) << colour << 0;
        QTest::newRow("ico") << photo_factory::encodeWithQt(flat, "ico") << colour << 0;
        QTest::newRow("psd rgb raw") << photo_factory::psd(flat, 3, 8, false) << colour << 0;
        QTest::newRow("psd rgb rle") << photo_factory::psd(flat, 3, 8, true) << colour << 0;
        QTest::newRow("psd rgb 16-bit rle") << photo_factory::psd(flat, 3, 16, true) << colour << 0;
        // Here the expected grey is 200, the red value of the flat colour, and not the 126 that
        // qGray gives for the other grey rows.
        QTest::newRow("psd grey") << photo_factory::psd(flat, 1, 8, true) << QColor(200, 200, 200)
                                  << 0;
        QTest::newRow("psd cmyk") << photo_factory::psd(flat, 4, 8, false) << colour << 0;
        QTest::newRow("psd cmyk 16-bit") << photo_factory::psd(flat, 4, 16, true) << colour << 0;
        QTest::newRow("exr") << photo_factory::exr(flat) << colour << 1;
        QTest::newRow("jpeg grey")
            << photo_factory::jpeg(flat, 100, Sampling::s444, JpegColor::grey)
            << QColor(qGray(colour.rgb()), qGray(colour.rgb()), qGray(colour.rgb())) << 3;
        QTest::newRow("jpeg cmyk")
            << photo_factory::jpeg(flat, 100, Sampling::s444, JpegColor::cmykAdobe) << colour << 4;
    }
    void formatsByContent() {
        QFETCH(QByteArray, bytes);
        QFETCH(QColor, expected);
        QFETCH(int, tolerance);
        QTemporaryDir tmp;
        // Always named like a JPEG: the name plays no part.
        const std::optional<DecodedPhoto> photo =
            decodePhoto(put(tmp, QStringLiteral("photo.jpg"), bytes));
        QVERIFY(photo);
        QCOMPARE(photo->uprightSize, QSize(24, 16));
        QCOMPARE(photo->image.format(), QImage::Format_RGBA8888);
        // The image has one colour throughout, so this pixel stands for the rest, and its distance
        // from the edges does not matter.
        const QColor got = photo->image.pixelColor(12, 8);
        QVERIFY2(near(got, expected, tolerance), qPrintable(got.name()));
        QCOMPARE(got.alpha(), 255);
    }

    // A photo decoded from an open file shows its observer every byte of the file, once and
    // in order, whether the decoder stops at a JPEG's end or reads the file itself.
    void observerSeesTheWholeFile_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QImage texture = photo_factory::texture(900, 700, 5);
        const QByteArray jpeg = photo_factory::jpeg(texture, 95, Sampling::s420);
        // Without this the row could shrink to a single read, and the hand-over from the head to
        // later chunks would go untested.
        QVERIFY(jpeg.size() > 64 * 1024); // read in several chunks after the head
        QTest::newRow("jpeg") << jpeg;
        // The decoder is done at EOI, but the observer must still be shown the 200,000 bytes
        // behind it.
        QTest::newRow("jpeg with bytes after its end") << jpeg + QByteArray(200'000, 'x');
        QTest::newRow("small jpeg") << photo_factory::jpeg(photo_factory::texture(40, 30, 2));
        QTest::newRow("png") << photo_factory::encodeWithQt(texture, "png");
        QTest::newRow("tiff") << photo_factory::encodeWithQt(texture, "tiff");
        QTest::newRow("psd") << photo_factory::psd(texture, 3, 8, true);
    }
    void observerSeesTheWholeFile() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir tmp;
        const QString path = put(tmp, QStringLiteral("photo.jpg"), bytes);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray seen;
        // Holds `seen` by reference, so the array must outlive the decoding call. The data is
        // copied at once, because the pointer is used during the call and not after it.
        const ReadObserver collect = [&seen](const char* data, qint64 size) {
            seen.append(data, qsizetype(size));
        };
        const std::optional<DecodedPhoto> observed = decodePhoto(file, collect);
        QVERIFY(observed);
        // Comparing sizes first gives a readable number when bytes are missing or shown twice; the
        // next line then covers content and order.
        QCOMPARE(seen.size(), bytes.size());
        QVERIFY(seen == bytes);
        const std::optional<DecodedPhoto> plain = decodePhoto(path);
        QVERIFY(plain);
        // Watching the reads must not change the result: decoding by open file and by path give
        // the same pixels.
        QCOMPARE(observed->image, plain->image);
    }

    void notAPhotoIsNothing_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text") << QByteArray("Hello, this is not a photo at all.\n");
        QTest::newRow("empty") << QByteArray();
        // SOI alone is too little to count as a photo, so it gives an empty result and not the
        // FormatError that a longer, damaged JPEG gives.
        QTest::newRow("two bytes of jpeg") << QByteArray("\xFF\xD8", 2);
        QTest::newRow("zeros") << QByteArray(4096, '\0');
    }
    void notAPhotoIsNothing() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir tmp;
        QVERIFY(!decodePhoto(put(tmp, QStringLiteral("x.jpg"), bytes)));
    }

    void missingFileThrows() {
        // A file that cannot be opened is an error of the file system and must not be reported as
        // "not a photo".
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 decodePhoto(QStringLiteral("/nonexistent/x.jpg")));
    }

    // Damaged or hostile content gives a FormatError for that photo: no crash, no hang, no
    // gigabytes.
    void hostileInputIsAnError_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray good =
            photo_factory::jpeg(photo_factory::texture(64, 48, 9), 90, Sampling::s420);
        QTest::newRow("jpeg cut in the data") << good.left(good.size() * 2 / 3);
        QTest::newRow("jpeg cut in the header") << good.left(200);
        QTest::newRow("jpeg cut before EOI") << good.left(good.size() - 2);
        QByteArray huge = good;
        // From the SOF marker on: marker (2), length (2), precision (1), then height at +5 and
        // width at +7, both big-endian, with 0xEA60 = 60000. Four bytes for each of those pixels
        // would be 14.4 GB, so the size must be refused before an image is allocated.
        const qsizetype sof = huge.indexOf("\xFF\xC0");
        huge[sof + 5] = char(0xEA); // 60000
        huge[sof + 6] = char(0x60);
        huge[sof + 7] = char(0xEA);
        huge[sof + 8] = char(0x60);
        QTest::newRow("jpeg declaring 60000 x 60000") << huge;
        // Valid files, yet 1 * 2000 / 5000 truncates to a side of 0, so a photo this thin is
        // refused like a damaged one. The PNG row below takes the same case outside the JPEG
        // decoder.
        QTest::newRow("jpeg 1 x 5000") << photo_factory::jpeg(photo_factory::texture(1, 5000, 2));
        QTest::newRow("png 5000 x 1")
            << photo_factory::encodeWithQt(photo_factory::texture(5000, 1, 2), "png");

        QImage flat(40, 30, QImage::Format_RGBA8888);
        flat.fill(Qt::gray);
        const QByteArray psd = photo_factory::psd(photo_factory::texture(40, 30, 3), 3, 8, true);
        QByteArray psdLongRows = psd;
        psdLongRows[26 + 12] = char(0x7F); // first RLE row claims 32 KiB
        QTest::newRow("psd rle row past the end") << psdLongRows;
        QTest::newRow("psd cut short") << psd.left(psd.size() - 10);
        QByteArray psdWide = psd;
        psdWide[18] = char(0x75); // 30000 columns from rows packed for 40
        psdWide[19] = char(0x30);
        QTest::newRow("psd rle rows too short for their width") << psdWide;
        QByteArray psdHuge = photo_factory::psd(flat, 3, 8, false).left(200);
        psdHuge[14] = char(0x75); // 30000 rows
        psdHuge[15] = char(0x30);
        psdHuge[18] = char(0x75); // 30000 columns
        psdHuge[19] = char(0x30);
        QTest::newRow("psd declaring 30000 x 30000") << psdHuge;
        QByteArray psdSection = psd;
        // The highest byte of a big-endian 32-bit length, right behind the 26-byte header: the
        // section claims far more than the file holds.
        psdSection[26] = char(0x7F); // colour mode data of 2 GiB
        QTest::newRow("psd section past the end") << psdSection;
        QByteArray tgaShort = photo_factory::tga(flat);
        // TGA stores its width in little-endian order at offset 12: 0x1388 = 5000 columns, with
        // data for 40.
        tgaShort[12] = char(0x88); // 5000 columns
        tgaShort[13] = char(0x13);
        QTest::newRow("tga shorter than its size") << tgaShort;
        QByteArray pngHuge = photo_factory::encodeWithQt(flat, "png");
        // Eight signature bytes, four of length and four of chunk type put the IHDR width at 16
        // and the height at 20, both big-endian 32-bit.
        pngHuge[16] = char(0x00); // IHDR width and height 60000
        pngHuge[17] = char(0x00);
        pngHuge[18] = char(0xEA);
        pngHuge[19] = char(0x60);
        pngHuge[20] = char(0x00);
        pngHuge[21] = char(0x00);
        pngHuge[22] = char(0xEA);
        pngHuge[23] = char(0x60);
        QTest::newRow("png declaring 60000 x 60000") << pngHuge;
        const QByteArray exr = photo_factory::exr(flat);
        QTest::newRow("exr cut short") << exr.left(exr.size() / 2);
    }
    void hostileInputIsAnError() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir tmp;
        const QString path = put(tmp, QStringLiteral("h.jpg"), bytes);
        QVERIFY_THROWS_EXCEPTION(FormatError, decodePhoto(path));
        // Thumbnails never throw; a thin strip may still have one.
        (void)decodeThumbnail(path, 64);
    }

    // Oddities that every viewer shows past leave the photo as it would be without them;
    // a file cut short stays damaged (see hostileInputIsAnError).
    void toleratedOddities_data() {
        QTest::addColumn<QByteArray>("odd");
        const QByteArray good =
            photo_factory::jpeg(photo_factory::texture(2100, 700, 5), 90, Sampling::s420);
        QTest::newRow("clean") << good;
        // Stray bytes where a marker should follow (after APP0, and before EOI).
        const qsizetype afterApp0 = 2 + 2 + ((quint8(good[4]) << 8) | quint8(good[5]));
        // Offset 4 holds APP0's length, which counts itself, so 2 + 2 + 16 = 20 is the first byte
        // behind the segment. The length 10 is given because the stray bytes begin with a zero;
        // none of them is 0xFF, so a decoder has to skip them to find the next marker.
        QTest::newRow("extraneous bytes before a marker")
            << good.left(afterApp0) + QByteArray("\x00\x11\x22garbage", 10) + good.mid(afterApp0);
        QTest::newRow("extraneous bytes before EOI")
            << good.left(good.size() - 2) + QByteArray(7, '\x5A') + good.right(2);
        // A sequential scan whose spectral end is not 63 (some old encoders write 0).
        QByteArray sos = good;
        const qsizetype at = sos.indexOf("\xFF\xDA");
        const int components = quint8(sos[at + 4]);
        // Behind the component count come two bytes per component, then spectral start and
        // spectral end. With three components the end is at + 12, where a sequential scan normally
        // has 63.
        sos[at + 5 + 2 * components + 1] = char(0);
        QTest::newRow("invalid SOS fields of a sequential scan") << sos;
        QByteArray badExif = photo_factory::exifOrientation(6);
        // The first 6 bytes are "Exif" and two zeros; the TIFF block starts behind them, with the
        // offset of its first directory at 4. The block asks for orientation 6, so if it were
        // still obeyed the photo would come out as 700 x 2100.
        badExif[6 + 4] = char(0xF0); // IFD0 offset far outside the block
        QTest::newRow("exif pointing outside") << photo_factory::withSegment(good, 0xE1, badExif);
        QByteArray longExif = photo_factory::exifOrientation(6);
        longExif[6 + 8] = char(0x40); // 64 entries in a block that holds one
        QTest::newRow("exif directory too long")
            << photo_factory::withSegment(good, 0xE1, longExif);
        QByteArray noOrder = photo_factory::exifOrientation(6);
        // The first two bytes of the TIFF block say how its numbers are stored. Without them
        // nothing in it can be read, so the photo counts as having no orientation.
        noOrder[6] = 'X';
        QTest::newRow("exif without byte order") << photo_factory::withSegment(good, 0xE1, noOrder);
    }
    void toleratedOddities() {
        QFETCH(QByteArray, odd);
        QTemporaryDir tmp;
        // Must be made with the same arguments as `good` in the data function, since the odd photo
        // is compared with this one pixel for pixel.
        const QByteArray clean =
            photo_factory::jpeg(photo_factory::texture(2100, 700, 5), 90, Sampling::s420);
        const std::optional<DecodedPhoto> expected =
            decodePhoto(put(tmp, QStringLiteral("clean.jpg"), clean));
        const std::optional<DecodedPhoto> photo =
            decodePhoto(put(tmp, QStringLiteral("odd.jpg"), odd));
        QVERIFY(expected && photo);
        QCOMPARE(photo->uprightSize, QSize(2100, 700));
        QVERIFY(photo->image == expected->image);
        const std::optional<DecodedPhoto> whole =
            decodePhotoWhole(put(tmp, QStringLiteral("odd.jpg"), odd));
        QVERIFY(whole);
        QCOMPARE(whole->image.size(), QSize(2100, 700));
    }

    // A file is read only as far as its decoder needs: the header first (a photo over the
    // pixel limit is refused there), never the whole file into memory. Each file here is
    // 2 GiB (sparse) behind a small header; reading one whole would show in the peak memory.
    void largeFilesAreNotReadWhole_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("decodes");
        QImage flat(40, 30, QImage::Format_RGBA8888);
        flat.fill(QColor(10, 120, 200));
        QByteArray pngHuge = photo_factory::encodeWithQt(flat, "png");
        // The low two bytes of the big-endian width and height, 0x4E20 = 20000; the high ones are
        // already 0. That is 400 million pixels, so the header alone is enough to refuse the file.
        pngHuge[18] = char(0x4E); // IHDR 20000 x 20000
        pngHuge[19] = char(0x20);
        pngHuge[22] = char(0x4E);
        pngHuge[23] = char(0x20);
        QTest::newRow("png over the limit") << pngHuge << false;
        QByteArray psdHuge = photo_factory::psd(flat, 3, 8, false);
        psdHuge[14] = char(0x75); // 30000 x 30000
        psdHuge[15] = char(0x30);
        psdHuge[18] = char(0x75);
        psdHuge[19] = char(0x30);
        QTest::newRow("psd over the limit") << psdHuge << false;
        QTest::newRow("png with a long tail") << photo_factory::encodeWithQt(flat, "png") << true;
        QTest::newRow("psd with a long tail") << photo_factory::psd(flat, 3, 8, true) << true;
        QTest::newRow("tiff with a long tail") << photo_factory::encodeWithQt(flat, "tiff") << true;
        // Expected to fail although its head is a good picture: 2 GiB is out of proportion to 40 x
        // 30 pixels. The other long tails are accepted, because those decoders need no more than
        // the front of the file.
        QTest::newRow("webp far larger than its pixels")
            << photo_factory::encodeWithQt(flat, "webp") << false;
    }
    void largeFilesAreNotReadWhole() {
        QFETCH(QByteArray, head);
        QFETCH(bool, decodes);
        QTemporaryDir tmp;
        const QString path = put(tmp, QStringLiteral("big.jpg"), head);
        QFile file(path);
        // Extends the file with zeros. On a file system with sparse files the hole takes no disk
        // space, so the test stays cheap.
        QVERIFY(file.resize(qint64(2) << 30));
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        if (decodes) {
            const std::optional<DecodedPhoto> photo = decodePhoto(path);
            QVERIFY(photo);
            QCOMPARE(photo->uprightSize, QSize(40, 30));
        } else {
            QVERIFY_THROWS_EXCEPTION(FormatError, decodePhoto(path));
        }
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is the highest resident size the process has had, in KiB on Linux, so the
        // limit is 256 MiB against a file of 2 GiB. It is a peak, so memory that was freed again
        // still counts.
        QVERIFY2(
            after.ru_maxrss - before.ru_maxrss < 256 * 1024,
            qPrintable(
                QStringLiteral("peak grew by %1 KiB").arg(after.ru_maxrss - before.ru_maxrss)));
    }

    // The segments a decoder keeps are bounded: the first EXIF block, and ICC chunks up to
    // 8 MiB in all and 255 in number. Past the bound the photo comes out as one without a
    // profile; other segments are passed over and the profile and orientation before them
    // still count. (The memory this saves is checked on the tool, in a process of its own.)
    void savedMarkersAreBounded_data() {
        QTest::addColumn<QByteArray>("plain");     // the photo without any of them
        QTest::addColumn<QByteArray>("kept");      // segments right after SOI
        QTest::addColumn<QByteArray>("junk");      // a segment repeated after them
        QTest::addColumn<int>("count");            // how often
        QTest::addColumn<QByteArray>("reference"); // the same photo without the junk
        QTest::addColumn<bool>("tagged");          // whether the profile counts
        const QByteArray base = photo_factory::jpeg(photo_factory::texture(300, 200, 21), 95);
        const QByteArray adobe = photo_factory::iccRgb(photo_factory::RgbSpace::adobeRgb);
        const QByteArray withProfile = photo_factory::withIccProfile(base, adobe);
        // withIccProfile() inserts right after SOI, so the bytes from offset 2, as many as the
        // file grew by, are exactly the inserted segments. The EXIF block below is cut out in the
        // same way.
        const QByteArray profile = withProfile.mid(2, withProfile.size() - base.size());
        const QByteArray upright = oriented(base, 6);
        const QByteArray exif = upright.mid(2, upright.size() - base.size());
        // A segment as long as one may be: its header, then filler.
        const auto full = [](quint8 marker, const QByteArray& header) {
            // 65533 bytes of payload and the two length bytes make 65535, the most a 16-bit length
            // can say.
            return segment(marker, header + QByteArray(65533 - header.size(), char(0x5A)));
        };
        // "ICC_PROFILE" with its zero is 12 bytes, then the chunk number and the number of chunks:
        // each copy claims to be chunk 1 of 1.
        const QByteArray iccHeader("ICC_PROFILE\0\x01\x01", 14);
        const int many = 200; // 12.5 MiB of 64 KiB segments

        // A usable profile comes first, yet the reference is the untagged photo: once the bound is
        // passed the profile is dropped as a whole, and the chunks kept so far are not used.
        QTest::newRow("ICC chunks past 8 MiB")
            << base << profile << full(0xE2, iccHeader) << many << base << false;
        // Only about 6 KB in all, so the limit on the number of chunks is what stops it, not the
        // one on bytes.
        QTest::newRow("more than 255 ICC chunks")
            << base << QByteArray() << segment(0xE2, iccHeader + "tiny") << 300 << base << false;
        // The same marker as ICC chunks but another header, so these must not count towards the
        // bound: the profile before them still applies and the reference is the tagged photo.
        QTest::newRow("other APP2 segments after a profile")
            << base << profile << full(0xE2, QByteArray("FPXR\0", 5)) << many << withProfile
            << true;
        QTest::newRow("APP1 segments after the EXIF block")
            << base << exif << full(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29)) << many
            << upright << false;
    }
    void savedMarkersAreBounded() {
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, kept);
        QFETCH(QByteArray, junk);
        QFETCH(int, count);
        QFETCH(QByteArray, reference);
        QFETCH(bool, tagged);
        // The photo without its SOI follows the junk. SOI and the kept segments are passed
        // separately as bytes already read, so head and stream together form one JPEG.
        SegmentStream rest(junk, count, plain.mid(2));
        const QImage got = decodeJpegPrepared(JpegInput{plain.left(2) + kept, &rest}, nullptr);
        const std::optional<DecodedPhoto> expected = decodePhotoData(reference);
        QVERIFY(expected);
        QCOMPARE(got.size(), expected->image.size());
        QVERIFY2(got == expected->image, "the photo did not come out as its reference");
        // Guards the row itself: if the profile made no visible difference, matching the reference
        // would not show that it was applied.
        if (tagged)
            QVERIFY(got != decodePhotoData(plain)->image);
    }

    void thumbnails_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("expected");
        const QImage texture = photo_factory::texture(1600, 1200, 4);
        // The long side becomes 200 and 1200 * 200 / 1600 = 150; orientation 6 then swaps the
        // sides. The PNG row below has the same picture unturned.
        QTest::newRow("jpeg turned")
            << oriented(photo_factory::jpeg(texture, 85, Sampling::s420), 6) << QSize(150, 200);
        // Already within 200, so it keeps its size: thumbnails are not enlarged, unlike prepared
        // photos.
        QTest::newRow("jpeg small")
            << photo_factory::jpeg(photo_factory::texture(80, 60, 1)) << QSize(80, 60);
        QTest::newRow("png") << photo_factory::encodeWithQt(texture, "png") << QSize(200, 150);
        // For content that is no photo the result is a null image, whose size is 0 x 0, and not an
        // exception.
        QTest::newRow("text") << QByteArray("not a photo") << QSize(0, 0);
    }
    void thumbnails() {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, expected);
        QTemporaryDir tmp;
        const QImage thumb = decodeThumbnail(put(tmp, QStringLiteral("t.jpg"), bytes), 200);
        QCOMPARE(thumb.size(), expected);
    }
};

QTEST_GUILESS_MAIN(TestPhotoDecoding)
#include "tst_photo_decoding.moc"
