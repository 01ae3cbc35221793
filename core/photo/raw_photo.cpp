#include "core/photo/raw_photo.h"

#include "core/errors.h"
#include "core/photo/colour_profile.h"
#include "core/photo/jpeg_codec.h"
#include "core/photo/raw_reader.h"

#include <algorithm>

namespace {

bool previewIsLargeEnough(const RawReader::Preview& preview) {
    return std::max(preview.size.width(), preview.size.height()) >= ImageHelper::kLongSide;
}

// A preview that cannot be decoded (cut short, a format LibRaw mislabelled) leaves the
// rendering to decide: the sensor data may be whole.
std::optional<DecodedPhoto> fromPreview(const RawReader::Preview& preview, int orientation) {
    try {
        QSize upright;
        QImage prepared =
            decodeJpegPrepared(JpegInput{preview.jpeg, nullptr}, &upright, orientation);
        return DecodedPhoto{std::move(prepared), upright};
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<DecodedPhoto> decodeRawPhoto(QIODevice* device) {
    RawReader raw(device);
    if (!raw.isRaw())
        return std::nullopt;
    if (!raw.failure().isEmpty())
        raw.throwFailure();
    if (const std::optional<RawReader::Preview> preview = raw.jpegPreview();
        preview && previewIsLargeEnough(*preview)) {
        if (std::optional<DecodedPhoto> photo = fromPreview(*preview, raw.orientation()))
            return photo;
    }
    QImage rendered = raw.render(ImageHelper::kLongSide);
    const QSize size = rendered.size();
    ImageHelper::checkedTargetSize(size);
    return DecodedPhoto{std::move(rendered), size};
}

std::optional<DecodedPhoto> decodeRawPhotoWhole(QIODevice* device) {
    RawReader raw(device);
    if (!raw.isRaw())
        return std::nullopt;
    if (!raw.failure().isEmpty())
        raw.throwFailure();
    if (const std::optional<RawReader::Preview> preview = raw.jpegPreview();
        preview && previewIsLargeEnough(*preview)) {
        QImage stored = decodeJpegWhole(JpegInput{preview->jpeg, nullptr}, 0, nullptr);
        QImage upright = ImageHelper::orientImage(stored, raw.orientation());
        const QSize size = upright.size();
        return DecodedPhoto{std::move(upright), size};
    }
    QImage rendered = raw.render(0);
    const QSize size = rendered.size();
    return DecodedPhoto{std::move(rendered), size};
}

QImage rawThumbnail(QIODevice* device, int maxSide, bool* isRaw) {
    if (isRaw)
        *isRaw = false;
    try {
        RawReader raw(device);
        if (!raw.isRaw())
            return {};
        if (isRaw)
            *isRaw = true;
        if (!raw.failure().isEmpty())
            return {};
        QImage image;
        if (const std::optional<RawReader::Preview> preview = raw.jpegPreview();
            preview && std::max(preview->size.width(), preview->size.height()) >= maxSide) {
            try {
                std::shared_ptr<const ColourConversion> colour;
                QImage stored =
                    decodeJpegWhole(JpegInput{preview->jpeg, nullptr}, maxSide, nullptr, &colour);
                if (colour && colour->samples() != ColourSamples::rgb &&
                    colour->samples() != ColourSamples::grey) {
                    stored = colour->apply(std::move(stored));
                    colour.reset();
                }
                image = ImageHelper::orientImage(stored, raw.orientation());
                if (image.width() > maxSide || image.height() > maxSide)
                    image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio,
                                         Qt::SmoothTransformation);
                if (colour)
                    image = colour->apply(std::move(image));
            } catch (const FormatError&) {
                image = QImage();
            }
        }
        if (image.isNull()) {
            image = raw.render(maxSide);
            if (image.width() > maxSide || image.height() > maxSide)
                image =
                    image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        return image;
    } catch (const KestrovaError&) {
        return {};
    }
}
