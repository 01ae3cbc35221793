/*
 * Decodes an OpenEXR image from memory or a device into 8-bit RGBA. The memory form wraps its
 * bytes in a buffer and calls the device form, which feeds the library through a small stream
 * adapter. Size limits are checked from the header before the image is allocated, then rows are
 * read and converted slab by slab. Library errors leave as FormatError. The result covers the
 * file's data window, whose corner need not be at 0,0.
 */
#include "core/photo/exr_reader.h"

#include "core/errors.h"
#include "core/photo/pixel_convert.h"

#include <Iex.h>
#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <QBuffer>
#include <algorithm>
#include <cstring>

namespace {

// OpenEXR reads through this view of a device, only as far as it needs; a read past the end
// throws like a short file would.
class DeviceStream : public Imf::IStream {
  public:
    // The device is borrowed: it must be open, seekable and outlive the stream.
    explicit DeviceStream(QIODevice* device) : Imf::IStream("photo"), device_(device) {}

    // The result tells the library whether more data follows; a short read is reported by the
    // exception instead.
    bool read(char c[], int n) override {
        if (n < 0 || device_->read(c, n) != qint64(n))
            throw IEX_NAMESPACE::InputExc("Unexpected end of file.");
        return !device_->atEnd();
    }
    uint64_t tellg() override { return uint64_t(device_->pos()); }
    void seekg(uint64_t pos) override {
        // A position past the end makes the next read fail.
        if (pos > uint64_t(device_->size()) || !device_->seek(qint64(pos)))
            device_->seek(device_->size());
    }
    void clear() override {}

  private:
    QIODevice* device_;
};

} // namespace

QImage readExr(const char* data, std::size_t size, std::uint64_t maxPixels) {
    // fromRawData() does not copy, so `data` has to stay valid until the call returns; the decoded
    // image holds pixels of its own.
    QByteArray bytes = QByteArray::fromRawData(data, qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return readExr(&buffer, maxPixels);
}

QImage readExr(QIODevice* device, std::uint64_t maxPixels) {
    try {
        DeviceStream stream(device);
        Imf::RgbaInputFile file(stream, 1);
        const Imath::Box2i window = file.dataWindow();
        // Widened before subtracting, because the corners are signed ints and their difference may
        // not fit in one. Both corners are inside the window: 10 to 109 is 100 pixels.
        const std::int64_t width = std::int64_t(window.max.x) - window.min.x + 1;
        const std::int64_t height = std::int64_t(window.max.y) - window.min.y + 1;
        // These bounds also keep the casts to int and the product below within range.
        if (width < 1 || height < 1 || width > 65535 || height > 65535)
            throw FormatError(QStringLiteral("Damaged OpenEXR: impossible data window"));
        if (std::uint64_t(width) * std::uint64_t(height) > maxPixels)
            throw FormatError(
                QStringLiteral("Photo too large: %1 x %2 pixels").arg(width).arg(height));

        QImage image(int(width), int(height), QImage::Format_RGBA8888);
        if (image.isNull())
            throw FormatError(
                QStringLiteral("Not enough memory for a %1 x %2 photo").arg(width).arg(height));
        // A slab of rows at a time keeps the half-float buffer small.
        constexpr int kSlab = 64;
        Imf::Array<Imf::Rgba> slab(std::size_t(width) * kSlab);
        for (int y0 = window.min.y; y0 <= window.max.y; y0 += kSlab) {
            // The last slab may be shorter: 100 rows from 0 are read as 0 to 63 and 64 to 99.
            const int y1 = std::min(window.max.y, y0 + kSlab - 1);
            // The frame buffer is addressed by absolute data-window coordinates.
            Imf::Rgba* origin =
                &slab[0] - std::ptrdiff_t(window.min.x) - std::ptrdiff_t(y0) * width;
            // The library finds a pixel at origin + x + y * width, so the origin must move with
            // each slab. With min.x 10, width 100 and y0 64, pixel (10, 64) lands at -10 - 6400 +
            // 10 + 6400 = 0, the slab's first element.
            file.setFrameBuffer(origin, 1, std::size_t(width));
            file.readPixels(y0, y1);
            for (int y = y0; y <= y1; ++y) {
                const Imf::Rgba* in = &slab[0] + std::ptrdiff_t(y - y0) * width;
                // Image rows count from 0 while `y` starts at the window's top, which may be
                // negative.
                std::uint8_t* out = image.scanLine(y - window.min.y);
                for (std::int64_t x = 0; x < width; ++x, ++in, out += 4) {
                    out[0] = pixel_convert::fromLinearFloat(float(in->r));
                    out[1] = pixel_convert::fromLinearFloat(float(in->g));
                    out[2] = pixel_convert::fromLinearFloat(float(in->b));
                    // OpenEXR colour is linear light but alpha is a plain fraction, so alpha goes
                    // through a different converter.
                    out[3] = pixel_convert::fromUnitFloat(float(in->a));
                }
            }
        }
        return image;
    } catch (const KestrovaError&) {
        // Must come before the general handler, which would put "Damaged OpenEXR" in front of
        // messages such as the one for a photo that is too large.
        throw;
    } catch (const std::exception& e) {
        throw FormatError(
            QStringLiteral("Damaged OpenEXR: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}
