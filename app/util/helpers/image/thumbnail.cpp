/*
 * Decodes a photo to fit a square of maxSide pixels, and answers an unreadable file, an unknown
 * format or a KestrovaError with a null image.
 */
#include "util/helpers/image/thumbnail.h"

#include "core/errors.h"
#include "util/helpers/image/image_helper.h"
#include "util/helpers/image/jpeg_codec.h"
#include "util/helpers/image/photo_format.h"

#include <QFile>

QImage decodeThumbnail(const QString& path, int maxSide)
{
    if (maxSide < 1)
        return {};
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Reading moves the file position past these 64 KiB, so the bytes are passed on together
        // with the rest of the file.
        const QByteArray head = file.read(64 * 1024);
        const PhotoFormat format = sniffPhotoFormat(reinterpret_cast<const std::uint8_t*>(head.constData()),
                                                    size_t(head.size()), quint64(file.size()));
        QImage image;
        if (format == PhotoFormat::none)
            return {};
        if (format == PhotoFormat::jpeg) {
            int orientation = 1;
            const QImage stored = decodeJpegWhole(JpegInput{head, &file}, maxSide, &orientation);
            image = ImageHelper::orientImage(stored, orientation);
        } else {
            const std::optional<DecodedPhoto> photo = decodePhotoData(head + file.readAll());
            if (!photo)
                return {};
            image = photo->image;
        }
        // Only shrinks: with maxSide 200, 4000 x 3000 becomes 200 x 150, while 120 x 90 stays as
        // it is.
        if (image.width() > maxSide || image.height() > maxSide)
            image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return image;
    } catch (const KestrovaError&) {
        return {};
    }
}
