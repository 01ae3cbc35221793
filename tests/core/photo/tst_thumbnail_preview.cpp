#include "core/photo/thumbnail.h"
#include "support/photo_factory.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray jpegOf(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

QImage filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A camera-like JPEG: SOI, an EXIF APP1 with the orientation and a preview, then the
// photo's own segments.
QByteArray photoWithPreview(const QImage& photo, const QByteArray& preview, int orientation,
                            qint64 previewOffsetDelta = 0) {
    return photo_factory::withSegment(
        jpegOf(photo), 0xE1,
        photo_factory::exifWithPreview(orientation, preview, previewOffsetDelta));
}

QColor centre(const QImage& image) {
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

} // namespace

// Camera previews make the grid's thumbnails cheap; they must show the same picture, upright
// and without letterbox bars, and a broken, tiny or mismatched preview (of a photo cropped
// after the camera wrote it) must fall back to the photo itself.
class TestThumbnailPreview : public QObject {
    Q_OBJECT
  private slots:
    void previewOrPhoto_data();
    void previewOrPhoto();
};

void TestThumbnailPreview::previewOrPhoto_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("fromPreview");
    const QImage photo = filled(1200, 800, Qt::blue);
    const QByteArray goodPreview = jpegOf(filled(180, 120, Qt::red));
    QTest::newRow("preview used") << photoWithPreview(photo, goodPreview, 1) << QSize(180, 120)
                                  << true;
    QTest::newRow("preview turned upright")
        << photoWithPreview(photo, goodPreview, 6) << QSize(120, 180) << true;
    // A 3:2 photo letterboxed into a 4:3 preview: black bars above and below the picture.
    QImage letterboxed = filled(160, 120, Qt::black);
    for (int y = 7; y < 113; ++y)
        for (int x = 0; x < 160; ++x)
            letterboxed.setPixelColor(x, y, Qt::red);
    QTest::newRow("letterboxed preview cut to the photo's shape")
        << photoWithPreview(photo, jpegOf(letterboxed), 1) << QSize(160, 106) << true;
    QTest::newRow("preview one pixel off the photo's shape")
        << photoWithPreview(photo, jpegOf(filled(180, 121, Qt::red)), 1) << QSize(180, 121) << true;
    // Cropped or edited after the camera wrote its preview: the preview shows something else.
    QTest::newRow("photo cropped square, preview 3:2")
        << photoWithPreview(filled(900, 900, Qt::blue), goodPreview, 1) << QSize(180, 180) << false;
    QTest::newRow("photo cropped square, preview letterboxed")
        << photoWithPreview(filled(900, 900, Qt::blue), jpegOf(letterboxed), 1) << QSize(180, 180)
        << false;
    QTest::newRow("photo cropped to 4:3, preview letterboxed 4:3")
        << photoWithPreview(filled(1200, 900, Qt::blue), jpegOf(letterboxed), 1) << QSize(180, 135)
        << false;
    // Both are stored the same way round; the orientation turns both.
    QTest::newRow("preview stored upright, photo turned by its orientation")
        << photoWithPreview(photo, jpegOf(filled(120, 180, Qt::red)), 6) << QSize(120, 180)
        << false;
    QTest::newRow("tiny preview ignored")
        << photoWithPreview(photo, jpegOf(filled(30, 20, Qt::red)), 1) << QSize(180, 120) << false;
    QTest::newRow("preview offset outside the block")
        << photoWithPreview(photo, goodPreview, 1, 1 << 20) << QSize(180, 120) << false;
    QTest::newRow("preview offset into the directory")
        << photoWithPreview(photo, goodPreview, 1, -20) << QSize(180, 120) << false;
    QTest::newRow("damaged preview")
        << photoWithPreview(photo, goodPreview.left(goodPreview.size() / 2), 1) << QSize(180, 120)
        << false;
}

void TestThumbnailPreview::previewOrPhoto() {
    QFETCH(QByteArray, file);
    QFETCH(QSize, size);
    QFETCH(bool, fromPreview);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("IMG_1.JPG"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();
    const QImage thumb = decodeThumbnail(path, 180);
    QVERIFY(!thumb.isNull());
    QCOMPARE(thumb.size(), size);
    const QColor c = centre(thumb);
    if (fromPreview) {
        QVERIFY2(c.red() > 200 && c.blue() < 60, qPrintable(c.name()));
        // No bar of the letterbox survives along the edges.
        for (int x = 0; x < thumb.width(); x += 7) {
            QVERIFY(thumb.pixelColor(x, 1).red() > 150);
            QVERIFY(thumb.pixelColor(x, thumb.height() - 2).red() > 150);
        }
    } else {
        QVERIFY2(c.blue() > 200 && c.red() < 60, qPrintable(c.name()));
    }
}

QTEST_GUILESS_MAIN(TestThumbnailPreview)
#include "tst_thumbnail_preview.moc"
