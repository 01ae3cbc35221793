#include "core/errors.h"
#include "core/photo/image_helper.h"
#include "core/photo/raw_reader.h"
#include "core/photo/thumbnail.h"
#include "support/fifo.h"
#include "support/photo_factory.h"
#include "support/raw_factory.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

QString put(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    photo_factory::writeFile(path, bytes);
    return path;
}

// The prepared copy's pixels, as the service receives them.
QImage preparedPixels(const DecodedPhoto& photo) {
    QByteArray bytes = ImageHelper::encodeJpg(ImageHelper::resizeImage(photo));
    ImageHelper::stampDensity(bytes);
    return QImage::fromData(bytes, "JPEG").convertToFormat(QImage::Format_RGBA8888);
}

// Four flat quarters, so that a turn or a mirror shows: red, green / blue, yellow.
QImage quarters(int width, int height) {
    const int block = std::min(width, height) / 2;
    QImage image = photo_factory::blocks(
        {{QColor(230, 20, 20), QColor(20, 230, 20)}, {QColor(20, 20, 230), QColor(230, 230, 20)}},
        block);
    return image.scaled(width, height);
}

bool near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

bool reddish(QColor c) {
    return c.red() > 150 && c.green() < 100 && c.blue() < 100;
}
bool bluish(QColor c) {
    return c.blue() > 150 && c.red() < 100 && c.green() < 100;
}

} // namespace

class TestRawPhotos : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

  private slots:
    // A RAW with a preview of at least the prepared long side is prepared from it by the JPEG
    // path, turned by the RAW's orientation: the very pixels of the same preview sent as a JPEG
    // whose EXIF carries that orientation.
    void largePreviewIsPreparedUpright_data() {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QSize>("prepared");
        QTest::newRow("1") << 1 << QSize(2000, 1333);
        QTest::newRow("3") << 3 << QSize(2000, 1333);
        QTest::newRow("6") << 6 << QSize(1333, 2000);
        QTest::newRow("8") << 8 << QSize(1333, 2000);
        QTest::newRow("5 (mirrored)") << 5 << QSize(1333, 2000);
    }
    void largePreviewIsPreparedUpright() {
        QFETCH(int, orientation);
        QFETCH(QSize, prepared);
        // The preview's own EXIF says nothing of the orientation, as cameras write it.
        const QByteArray preview = photo_factory::jpeg(quarters(3000, 2000), 92);
        raw_factory::Dng made;
        made.previewJpeg = preview;
        made.orientation = orientation;
        const QString path =
            put(dir_, QStringLiteral("IMG_%1.DNG").arg(orientation), raw_factory::dng(made));

        const std::optional<DecodedPhoto> photo = decodePhoto(path);
        QVERIFY(photo);
        QCOMPARE(ImageHelper::resizeImage(*photo).size(), prepared);
        QCOMPARE(photo->uprightSize, orientation >= 5 ? QSize(2000, 3000) : QSize(3000, 2000));

        const QString asJpeg = put(
            dir_, QStringLiteral("preview_%1.jpg").arg(orientation),
            photo_factory::withSegment(preview, 0xE1, photo_factory::exifOrientation(orientation)));
        const std::optional<DecodedPhoto> reference = decodePhoto(asJpeg);
        QVERIFY(reference);
        QCOMPARE(preparedPixels(*photo), preparedPixels(*reference));
    }

    // A preview's ICC profile is honoured as a JPEG's is.
    void previewProfileIsHonoured() {
        const QByteArray preview =
            photo_factory::withIccProfile(photo_factory::jpeg(quarters(2400, 1600), 92),
                                          photo_factory::iccRgb(photo_factory::RgbSpace::proPhoto));
        raw_factory::Dng made;
        made.previewJpeg = preview;
        const std::optional<DecodedPhoto> photo =
            decodePhoto(put(dir_, QStringLiteral("wide.dng"), raw_factory::dng(made)));
        const std::optional<DecodedPhoto> reference =
            decodePhoto(put(dir_, QStringLiteral("wide.jpg"), preview));
        QVERIFY(photo && reference);
        QCOMPARE(photo->image, reference->image);
        // Not the numbers as stored: ProPhoto's red is far redder than sRGB can show.
        const std::optional<DecodedPhoto> untagged = decodePhoto(
            put(dir_, QStringLiteral("plain.jpg"), photo_factory::jpeg(quarters(2400, 1600), 92)));
        QVERIFY(photo->image != untagged->image);
    }

    // A RAW whose preview is too small, or that has none, is rendered from its sensor data
    // (camera white balance, sRGB) and turned upright; so is its thumbnail.
    void smallOrNoPreviewIsRendered_data() {
        QTest::addColumn<QSize>("preview");
        QTest::addColumn<int>("orientation");
        QTest::newRow("small preview") << QSize(1200, 800) << 1;
        QTest::newRow("no preview") << QSize() << 1;
        QTest::newRow("small preview, turned") << QSize(1200, 800) << 6;
    }
    void smallOrNoPreviewIsRendered() {
        QFETCH(QSize, preview);
        QFETCH(int, orientation);
        raw_factory::Dng made;
        made.orientation = orientation;
        // A preview of other colours: what is prepared must not come from it.
        if (preview.isValid()) {
            QImage green(preview, QImage::Format_RGBA8888);
            green.fill(QColor(20, 230, 20));
            made.previewJpeg = photo_factory::jpeg(green, 90);
        }
        const QString path = put(dir_, QStringLiteral("render_%1.nef").arg(QTest::currentDataTag()),
                                 raw_factory::dng(made));
        const std::optional<DecodedPhoto> photo = decodePhoto(path);
        QVERIFY(photo);
        const QImage copy = preparedPixels(*photo);
        const bool turned = orientation == 6;
        QCOMPARE(copy.size(), turned ? QSize(1333, 2000) : QSize(2000, 1333));
        // The sensor's left half is red, its right half blue, its top eighth white; turned
        // clockwise, its left comes to the top and its top to the right.
        const QColor first = turned ? copy.pixelColor(copy.width() / 3, copy.height() / 4)
                                    : copy.pixelColor(copy.width() / 4, copy.height() * 2 / 3);
        const QColor second = turned ? copy.pixelColor(copy.width() / 3, copy.height() * 3 / 4)
                                     : copy.pixelColor(copy.width() * 3 / 4, copy.height() * 2 / 3);
        const QColor white = turned ? copy.pixelColor(copy.width() - 20, copy.height() / 4)
                                    : copy.pixelColor(copy.width() / 4, 20);
        QVERIFY2(reddish(first), qPrintable(first.name()));
        QVERIFY2(bluish(second), qPrintable(second.name()));
        QVERIFY2(white.lightness() > 200, qPrintable(white.name()));

        const QImage thumb = decodeThumbnail(path, 48);
        QVERIFY(!thumb.isNull());
        QCOMPARE(std::max(thumb.width(), thumb.height()), 48);
        QCOMPARE(thumb.width() > thumb.height(), !turned);
    }

    // A preview that cannot be decoded (cut short, not a JPEG at all) does not fail the photo
    // while its sensor data is whole: it is rendered.
    void brokenPreviewIsRendered_data() {
        QTest::addColumn<QByteArray>("preview");
        const QByteArray whole = photo_factory::jpeg(quarters(2400, 1600), 92);
        QTest::newRow("cut short") << whole.left(whole.size() / 2);
        QTest::newRow("not a JPEG") << QByteArray(4096, 'x');
    }
    void brokenPreviewIsRendered() {
        QFETCH(QByteArray, preview);
        raw_factory::Dng made;
        made.previewJpeg = preview;
        made.previewSize = QSize(2400, 1600);
        const std::optional<DecodedPhoto> photo = decodePhoto(put(
            dir_, QStringLiteral("broken_%1.dng").arg(QTest::currentDataTag()).replace(' ', '_'),
            raw_factory::dng(made)));
        QVERIFY(photo);
        const QImage copy = preparedPixels(*photo);
        QCOMPARE(copy.size(), QSize(2000, 1333));
        QVERIFY(reddish(copy.pixelColor(copy.width() / 4, copy.height() * 2 / 3)));
    }

    // The grid's thumbnail of a RAW with a preview: upright and the preview's picture.
    void thumbnailFromPreview() {
        raw_factory::Dng made;
        made.previewJpeg = photo_factory::jpeg(quarters(3000, 2000), 92);
        made.orientation = 8;
        const QString path = put(dir_, QStringLiteral("thumb.CR2"), raw_factory::dng(made));
        const QImage thumb = decodeThumbnail(path, 100);
        QCOMPARE(thumb.height(), 100);
        QVERIFY(qAbs(thumb.width() - 67) <= 1);
        // Turned counter-clockwise: the stored top right (green) comes to the top left.
        QVERIFY(near(thumb.pixelColor(15, 20), QColor(20, 230, 20), 30));
        QVERIFY(near(thumb.pixelColor(15, 80), QColor(230, 20, 20), 30));
    }

    // The name plays no part: a DNG named like a JPEG is prepared as a RAW, a JPEG named like a
    // RAW as a JPEG, text named like a RAW is not a photo, and a plain TIFF stays a TIFF.
    void knownByContent() {
        raw_factory::Dng made;
        made.previewJpeg = photo_factory::jpeg(quarters(2400, 1600), 92);
        const std::optional<DecodedPhoto> dngAsJpeg =
            decodePhoto(put(dir_, QStringLiteral("camera.jpg"), raw_factory::dng(made)));
        QVERIFY(dngAsJpeg);
        QCOMPARE(dngAsJpeg->uprightSize, QSize(2400, 1600));

        const std::optional<DecodedPhoto> jpegAsRaw = decodePhoto(
            put(dir_, QStringLiteral("edit.CR3"), photo_factory::jpeg(quarters(300, 200), 92)));
        QVERIFY(jpegAsRaw);
        QCOMPARE(jpegAsRaw->uprightSize, QSize(300, 200));

        QVERIFY(!decodePhoto(put(dir_, QStringLiteral("notes.ARW"), "not a raw file at all\n")));

        const QImage rgb = quarters(120, 80);
        const std::optional<DecodedPhoto> tiff = decodePhoto(
            put(dir_, QStringLiteral("scan.tif"), photo_factory::encodeWithQt(rgb, "tiff")));
        QVERIFY(tiff);
        QCOMPARE(tiff->uprightSize, QSize(120, 80));
    }

    // A RAW LibRaw cannot read fails with its reason; one whose header asks for a sensor over
    // the limit is refused before anything is allocated for it.
    void damagedRawFailsWithReason_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        raw_factory::Dng made;
        const QByteArray whole = raw_factory::dng(made);
        QTest::newRow("sensor data cut short")
            << whole.left(whole.size() - whole.size() / 3) << QStringLiteral("Damaged RAW: ");
        QTest::newRow("huge sensor")
            << raw_factory::dngDeclaringSensor(made, 60000, 60000) << QStringLiteral("too large");
    }
    void damagedRawFailsWithReason() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        const QString path = put(dir_, QStringLiteral("damaged.dng"), bytes);
        try {
            decodePhoto(path);
            QFAIL("a damaged RAW was decoded");
        } catch (const FormatError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(reason), e.what());
        }
        QVERIFY(decodeThumbnail(path, 64).isNull());
    }

    // What the upload's hash sees is the whole file, once and in order, for a RAW as for any
    // photo: the ledger knows the RAW by its bytes.
    void observerSeesTheWholeRaw() {
        raw_factory::Dng made;
        made.previewJpeg = photo_factory::jpeg(quarters(2400, 1600), 92);
        const QByteArray bytes = raw_factory::dng(made);
        const QString path = put(dir_, QStringLiteral("seen.dng"), bytes);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        QByteArray seen;
        const std::optional<DecodedPhoto> photo = decodePhoto(
            file, [&seen](const char* data, qint64 size) { seen.append(data, qsizetype(size)); });
        QVERIFY(photo);
        QCOMPARE(seen.size(), bytes.size());
        QVERIFY(seen == bytes);
    }

    // A FIFO named like a RAW is never opened for LibRaw to wait on.
    void fifoIsNotRead() {
        const QString path = dir_.filePath(QStringLiteral("pipe.dng"));
        QVERIFY(fifo::put(path));
        fifo::Janitor janitor{path};
        QVERIFY_THROWS_EXCEPTION(FileSystemError, decodePhoto(path));
        QVERIFY(decodeThumbnail(path, 64).isNull());
    }

    void orientationOfFlip() {
        // dcraw's flip codes for EXIF 1..8, as LibRaw reads the orientation tag.
        const int flips[] = {0, 1, 3, 2, 4, 6, 7, 5};
        for (int exif = 1; exif <= 8; ++exif)
            QCOMPARE(RawReader::orientationOfFlip(flips[exif - 1]), exif);
    }
};

QTEST_GUILESS_MAIN(TestRawPhotos)
#include "tst_raw_photos.moc"
