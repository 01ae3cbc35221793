#include "core/photo/thumbnail.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/photo/exif_reader.h"
#include "core/photo/image_helper.h"
#include "core/photo/jpeg_codec.h"
#include "core/photo/photo_format.h"

#include <QFile>
#include <cmath>
#include <cstring>

namespace {

// What the first bytes of a JPEG tell without decoding: the EXIF block and the frame size.
struct JpegHead {
    QByteArray exif; // APP1 payload starting with "Exif\0\0"
    QSize size;      // as stored; empty when the frame header lies beyond the bytes read
};

JpegHead scanJpegHead(const QByteArray& head) {
    JpegHead found;
    const auto* b = reinterpret_cast<const std::uint8_t*>(head.constData());
    const qsizetype n = head.size();
    qsizetype at = 2;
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
            break;
        }
        if (marker == 0xE1 && found.exif.isEmpty() && at + 2 + length <= n && length >= 8 &&
            std::memcmp(b + at + 4, "Exif\0\0", 6) == 0)
            found.exif = head.mid(at + 4, length - 2);
        at += 2 + length;
    }
    return found;
}

// The camera's own preview, when it is at least half the asked size: cheap where a full
// decode of a 24-megapixel photo is not, even at 1/8 scale. Tiny or broken previews are not
// used.
QImage exifPreview(const JpegHead& head, int maxSide, int* orientation) {
    if (head.exif.isEmpty() || head.size.isEmpty())
        return {};
    const auto* data = reinterpret_cast<const std::uint8_t*>(head.exif.constData());
    const std::optional<ExifPreview> where = findExifPreview(data, std::size_t(head.exif.size()));
    if (!where)
        return {};
    QImage preview = decodeJpegWhole(
        JpegInput{head.exif.mid(qsizetype(where->offset), qsizetype(where->length)), nullptr}, 0,
        nullptr);
    if (preview.isNull())
        return {};
    // Cameras letterbox a 3:2 photo into a 4:3 preview: keep the middle part that has the
    // photo's own proportions.
    const double photoAspect = double(head.size.width()) / head.size.height();
    const double previewAspect = double(preview.width()) / preview.height();
    if (std::abs(previewAspect / photoAspect - 1.0) > 0.02) {
        // Rounded inwards: a half-covered edge line of the bar must not show.
        QRect keep = preview.rect();
        if (previewAspect > photoAspect) {
            const int w = int(std::floor(preview.height() * photoAspect));
            keep = QRect((preview.width() - w + 1) / 2, 0, w, preview.height());
        } else {
            const int h = int(std::floor(preview.width() / photoAspect));
            keep = QRect(0, (preview.height() - h + 1) / 2, preview.width(), h);
        }
        preview = preview.copy(keep);
    }
    if (preview.isNull() || std::max(preview.width(), preview.height()) * 2 < maxSide)
        return {};
    *orientation = readExifOrientation(data, std::size_t(head.exif.size()));
    return preview;
}

} // namespace

QImage decodeThumbnail(const QString& path, int maxSide) {
    if (maxSide < 1)
        return {};
    try {
        QFile file;
        if (!DirectoryHelper::openFile(file, path))
            return {};
        const QByteArray head = file.read(64 * 1024);
        const PhotoFormat format =
            sniffPhotoFormat(reinterpret_cast<const std::uint8_t*>(head.constData()),
                             size_t(head.size()), quint64(file.size()));
        QImage image;
        if (format == PhotoFormat::none)
            return {};
        if (format == PhotoFormat::jpeg) {
            int orientation = 1;
            QImage stored;
            try {
                stored = exifPreview(scanJpegHead(head), maxSide, &orientation);
            } catch (const KestrovaError&) {
                stored = QImage(); // a broken preview: the photo itself decides
            }
            if (stored.isNull())
                stored = decodeJpegWhole(JpegInput{head, &file}, maxSide, &orientation);
            image = ImageHelper::orientImage(stored, orientation);
        } else {
            // Read from the file as the decoder needs it, never taken into memory whole.
            const std::optional<DecodedPhoto> photo = decodePhoto(path);
            if (!photo)
                return {};
            image = photo->image;
        }
        if (image.width() > maxSide || image.height() > maxSide)
            image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return image;
    } catch (const KestrovaError&) {
        return {};
    }
}
