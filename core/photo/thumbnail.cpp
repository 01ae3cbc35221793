#include "core/photo/thumbnail.h"

#include "core/errors.h"
#include "core/photo/colour_profile.h"
#include "core/photo/directory_helper.h"
#include "core/photo/exif_reader.h"
#include "core/photo/image_helper.h"
#include "core/photo/jpeg_codec.h"
#include "core/photo/photo_format.h"
#include "core/photo/raw_photo.h"

#include <QFile>
#include <cmath>
#include <cstring>

namespace {

// What the first bytes of a JPEG tell without decoding: the EXIF block, the ICC profile and
// the frame size.
struct JpegHead {
    QByteArray exif; // APP1 payload starting with "Exif\0\0"
    QByteArray icc;  // the APP2 chunks put together; empty when there are none or they do not fit
    QSize size;      // as stored; empty when the frame header lies beyond the bytes read
};

// The profile of "ICC_PROFILE\0", sequence number, count, data chunks; empty when any chunk is
// missing, repeated or out of range (as the decoder of the copies takes them).
QByteArray joinIccChunks(const QList<QByteArray>& chunks) {
    if (chunks.isEmpty())
        return {};
    const int count = std::uint8_t(chunks.first().at(13));
    QList<QByteArray> ordered(count);
    for (const QByteArray& chunk : chunks) {
        const int sequence = std::uint8_t(chunk.at(12));
        if (std::uint8_t(chunk.at(13)) != count || sequence == 0 || sequence > count ||
            !ordered[sequence - 1].isNull())
            return {};
        ordered[sequence - 1] = chunk.mid(14);
    }
    QByteArray profile;
    for (const QByteArray& part : ordered) {
        if (part.isNull())
            return {};
        profile += part;
    }
    return profile;
}

JpegHead scanJpegHead(const QByteArray& head) {
    JpegHead found;
    const auto* b = reinterpret_cast<const std::uint8_t*>(head.constData());
    const qsizetype n = head.size();
    qsizetype at = 2;
    QList<QByteArray> iccChunks;
    while (at + 4 <= n && b[at] == 0xFF) {
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const qsizetype length = qsizetype(b[at + 2]) << 8 | b[at + 3];
        if (length < 2 || marker == 0xDA)
            break;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && at + 9 <= n) {
            found.size = QSize(int(b[at + 7]) << 8 | b[at + 8], int(b[at + 5]) << 8 | b[at + 6]);
            // Every APP2 chunk comes before the frame, so the profile is whole here.
            found.icc = joinIccChunks(iccChunks);
            break;
        }
        if (marker == 0xE2 && at + 2 + length <= n && length >= 2 + 14 &&
            std::memcmp(b + at + 4, "ICC_PROFILE\0", 12) == 0)
            iccChunks.append(head.mid(at + 4, length - 2));
        if (marker == 0xE1 && found.exif.isEmpty() && at + 2 + length <= n && length >= 8 &&
            std::memcmp(b + at + 4, "Exif\0\0", 6) == 0)
            found.exif = head.mid(at + 4, length - 2);
        at += 2 + length;
    }
    return found;
}

// Whether the strip of the preview is a letterbox bar: dark throughout. A picture that was cut
// away there (a cropped photo whose camera preview still shows the whole frame) is not.
bool isBar(const QImage& preview, const QRect& strip) {
    if (strip.isEmpty())
        return true;
    const QImage rgb = preview.copy(strip).convertToFormat(QImage::Format_RGB888);
    qint64 sum = 0;
    int brightest = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar* line = rgb.constScanLine(y);
        for (int x = 0; x < rgb.width(); ++x) {
            const int v = std::max({line[3 * x], line[3 * x + 1], line[3 * x + 2]});
            sum += v;
            brightest = std::max(brightest, v);
        }
    }
    // JPEG ringing lightens the bar next to the picture a little; a picture is brighter.
    const qint64 pixels = qint64(rgb.width()) * rgb.height();
    return sum <= 24 * pixels && brightest <= 96;
}

// Whether two edges facing each other are letterbox bars `depth` pixels deep.
bool hasBars(const QImage& preview, bool aboveAndBelow, int depth) {
    const int w = preview.width();
    const int h = preview.height();
    if (aboveAndBelow)
        return depth * 4 < h && isBar(preview, QRect(0, 0, w, depth)) &&
               isBar(preview, QRect(0, h - depth, w, depth));
    return depth * 4 < w && isBar(preview, QRect(0, 0, depth, h)) &&
           isBar(preview, QRect(w - depth, 0, depth, h));
}

// The part of a camera preview that shows the photo, or nothing when the preview does not
// show it.
QImage previewMatchingPhoto(const QImage& preview, QSize photoSize) {
    if (preview.isNull() || photoSize.isEmpty())
        return {};
    // Both are stored the same way round (the orientation turns them alike), so their
    // proportions compare as stored. One pixel of rounding on the preview's shorter side, and
    // at least 1 %, is the same shape.
    const double photoAspect = double(photoSize.width()) / photoSize.height();
    const double previewAspect = double(preview.width()) / preview.height();
    const int shortSide = std::min(preview.width(), preview.height());
    const double tolerance = std::max(0.01, 1.0 / shortSide);
    if (std::abs(previewAspect / photoAspect - 1.0) <= tolerance) {
        // The same shape, yet framed by bars: the camera letterboxed a frame of other
        // proportions, so the photo was cut to this shape later and the preview shows what
        // was cut away.
        const int depth = std::max(2, shortSide / 20);
        if (hasBars(preview, true, depth) || hasBars(preview, false, depth))
            return {};
        return preview;
    }
    // Cameras letterbox a 3:2 photo into a 4:3 preview: the middle part has the photo's own
    // proportions when what lies outside it is bars. Anything else (a cropped or edited photo
    // whose preview was left as the camera wrote it) is not this photo.
    // Rounded inwards: a half-covered edge line of the bar must not show.
    QRect keep;
    QRect cutA;
    QRect cutB;
    if (previewAspect > photoAspect) {
        const int w = int(std::floor(preview.height() * photoAspect));
        keep = QRect((preview.width() - w + 1) / 2, 0, w, preview.height());
        cutA = QRect(0, 0, keep.left() - 1, preview.height());
        cutB = QRect(keep.right() + 2, 0, preview.width() - keep.right() - 2, preview.height());
    } else {
        const int h = int(std::floor(preview.width() / photoAspect));
        keep = QRect(0, (preview.height() - h + 1) / 2, preview.width(), h);
        cutA = QRect(0, 0, preview.width(), keep.top() - 1);
        cutB = QRect(0, keep.bottom() + 2, preview.width(), preview.height() - keep.bottom() - 2);
    }
    // The line next to the picture is left out of the test: it may hold half of a picture row.
    if (keep.isEmpty() || !isBar(preview, cutA) || !isBar(preview, cutB))
        return {};
    return preview.copy(keep);
}

// The camera's own preview, when it is at least half the asked size and shows this photo:
// cheap where a full decode of a 24-megapixel photo is not, even at 1/8 scale. Tiny, broken
// and mismatched previews are not used. The preview's numbers are in the photo's colour space.
QImage exifPreview(const JpegHead& head, int maxSide, int* orientation) {
    if (head.exif.isEmpty() || head.size.isEmpty())
        return {};
    const auto* data = reinterpret_cast<const std::uint8_t*>(head.exif.constData());
    const std::optional<ExifPreview> where = findExifPreview(data, std::size_t(head.exif.size()));
    if (!where)
        return {};
    const QImage stored = decodeJpegWhole(
        JpegInput{head.exif.mid(qsizetype(where->offset), qsizetype(where->length)), nullptr}, 0,
        nullptr);
    const QImage preview = previewMatchingPhoto(stored, head.size);
    if (preview.isNull() || std::max(preview.width(), preview.height()) * 2 < maxSide)
        return {};
    *orientation = readExifOrientation(data, std::size_t(head.exif.size()));
    return preview;
}

} // namespace

QImage decodeThumbnail(const QString& path, int maxSide) {
    return makeThumbnail(path, maxSide).image;
}

Thumbnail makeThumbnail(const QString& path, int maxSide) {
    Thumbnail made;
    if (maxSide < 1)
        return made;
    try {
        QFile file;
        if (!DirectoryHelper::openFile(file, path))
            return made;
        const QByteArray head = file.read(64 * 1024);
        const PhotoFormat format =
            sniffPhotoFormat(reinterpret_cast<const std::uint8_t*>(head.constData()),
                             size_t(head.size()), quint64(file.size()));
        QImage image;
        // A JPEG's conversion to sRGB, applied once the thumbnail is small (the other
        // decoders convert what they return).
        std::shared_ptr<const ColourConversion> colour;
        // A camera RAW, TIFF underneath or of no signature of ours, is known by LibRaw.
        if (format == PhotoFormat::none || format == PhotoFormat::tiff) {
            bool isRaw = false;
            QImage raw = rawThumbnail(&file, maxSide, &isRaw);
            // Not counted as a camera preview: reading a RAW's is dearer than the cache, and
            // a rendering far more so, so the thumbnail is always worth keeping.
            if (isRaw) {
                made.image = std::move(raw);
                return made;
            }
        }
        if (format == PhotoFormat::none)
            return made;
        if (format == PhotoFormat::jpeg) {
            int orientation = 1;
            QImage stored;
            const JpegHead jpegHead = scanJpegHead(head);
            try {
                stored = exifPreview(jpegHead, maxSide, &orientation);
            } catch (const KestrovaError&) {
                stored = QImage(); // a broken preview: the photo itself decides
            }
            made.fromPreview = !stored.isNull();
            if (made.fromPreview)
                colour = ColourConversion::toSrgb(jpegHead.icc, ColourSamples::rgb);
            else
                stored = decodeJpegWhole(JpegInput{head, &file}, maxSide, &orientation, &colour);
            // Inks are converted before anything averages them as colours.
            if (colour && colour->samples() != ColourSamples::rgb &&
                colour->samples() != ColourSamples::grey) {
                stored = colour->apply(std::move(stored));
                colour.reset();
            }
            image = ImageHelper::orientImage(stored, orientation);
        } else {
            // Read from the file as the decoder needs it, never taken into memory whole.
            const std::optional<DecodedPhoto> photo = decodePhoto(path);
            if (!photo)
                return made;
            image = photo->image;
        }
        if (image.width() > maxSide || image.height() > maxSide)
            image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (colour)
            image = colour->apply(std::move(image));
        made.image = image;
        return made;
    } catch (const KestrovaError&) {
        return {};
    }
}
