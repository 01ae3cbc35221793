#include "core/photo/psd_reader.h"

#include "core/errors.h"
#include "core/photo/pixel_convert.h"

#include <QBuffer>
#include <cstring>
#include <vector>

namespace {

// Profiles larger than this are not read (real ones stay far below it).
constexpr std::uint64_t kMaxIccBytes = 8 * 1024 * 1024;

[[noreturn]] void fail(const char* what) {
    throw FormatError(QStringLiteral("Damaged PSD: %1").arg(QLatin1String(what)));
}

// Reads the document in order; every length is checked against what the device still holds.
class Cursor {
  public:
    explicit Cursor(QIODevice* device) : device_(device) {}
    std::uint64_t left() const {
        const qint64 size = device_->size();
        const qint64 pos = device_->pos();
        return size > pos ? std::uint64_t(size - pos) : 0;
    }
    void skip(std::uint64_t n) {
        if (n > left() || !device_->seek(device_->pos() + qint64(n)))
            fail("section runs past the end");
    }
    void read(void* out, std::uint64_t n, const char* what) {
        if (n > left() || device_->read(static_cast<char*>(out), qint64(n)) != qint64(n))
            fail(what);
    }
    std::uint16_t u16() {
        std::uint8_t p[2];
        read(p, 2, "header runs past the end");
        return std::uint16_t(p[0] << 8 | p[1]);
    }
    std::uint32_t u32() {
        std::uint8_t p[4];
        read(p, 4, "header runs past the end");
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
               p[3];
    }

  private:
    QIODevice* device_;
};

constexpr std::uint16_t kIccResource = 1039;

// Unpacks one PackBits row into exactly `out.size()` bytes; the packed row must use
// exactly `packedLength` bytes' worth of input without reading past it.
void unpackBits(const std::uint8_t* in, std::size_t packedLength, std::uint8_t* out,
                std::size_t outLength) {
    std::size_t i = 0;
    std::size_t o = 0;
    while (o < outLength) {
        if (i >= packedLength)
            fail("RLE row shorter than its width");
        const int n = std::int8_t(in[i++]);
        if (n >= 0) {
            const std::size_t count = std::size_t(n) + 1;
            if (count > packedLength - i || count > outLength - o)
                fail("RLE literal run too long");
            std::memcpy(out + o, in + i, count);
            i += count;
            o += count;
        } else if (n != -128) {
            const std::size_t count = std::size_t(1 - n);
            if (i >= packedLength || count > outLength - o)
                fail("RLE repeat run too long");
            std::memset(out + o, in[i++], count);
            o += count;
        }
    }
}

} // namespace

PsdReader::PsdReader(QIODevice* device, std::uint64_t maxPixels) : device_(device) {
    Cursor in(device);
    char signature[4];
    in.read(signature, 4, "no signature");
    if (std::memcmp(signature, "8BPS", 4) != 0)
        fail("no signature");
    if (in.u16() != 1)
        fail("unsupported version");
    in.skip(6);
    channels_ = in.u16();
    height_ = in.u32();
    width_ = in.u32();
    depth_ = in.u16();
    const std::uint16_t mode = in.u16();
    if (channels_ < 1 || channels_ > 56 || width_ < 1 || height_ < 1 || width_ > 30000 ||
        height_ > 30000)
        fail("impossible dimensions");
    if (depth_ != 8 && depth_ != 16)
        fail("only 8 and 16 bits per channel are read");
    if (mode != grey && mode != rgb && mode != cmyk)
        fail("only RGB, grey and CMYK documents are read");
    mode_ = Mode(mode);
    const int colourChannels = mode_ == grey ? 1 : mode_ == rgb ? 3 : 4;
    if (channels_ < colourChannels)
        fail("fewer channels than its colour mode needs");
    if (std::uint64_t(width_) * height_ > maxPixels)
        throw FormatError(
            QStringLiteral("Photo too large: %1 x %2 pixels").arg(width_).arg(height_));

    in.skip(in.u32()); // colour mode data
    // Image resources: "8BIM" (or another four-letter tag), id, padded Pascal name, length,
    // data padded to even. Only the ICC profile is kept; a resource that does not fit ends
    // the walk without failing the document, which is then read as it always was.
    const std::uint64_t resources = in.u32();
    if (resources > in.left())
        fail("section runs past the end");
    const qint64 resourcesEnd = device->pos() + qint64(resources);
    std::uint64_t left = resources;
    while (left >= 12) {
        char tag[4];
        std::uint8_t idAndName[3];
        in.read(tag, 4, "resource runs past the end");
        in.read(idAndName, 3, "resource runs past the end");
        const std::uint16_t id = std::uint16_t(idAndName[0] << 8 | idAndName[1]);
        const std::uint64_t namePadded = (std::uint64_t(idAndName[2]) + 2) & ~std::uint64_t(1);
        const std::uint64_t header = 4 + 2 + namePadded + 4;
        if (header > left)
            break;
        in.skip(namePadded - 1);
        const std::uint64_t length = in.u32();
        const std::uint64_t padded = (length + 1) & ~std::uint64_t(1);
        if (padded > left - header)
            break;
        if (id == kIccResource && length <= kMaxIccBytes && icc_.isEmpty()) {
            icc_.resize(qsizetype(length));
            in.read(icc_.data(), length, "resource runs past the end");
            in.skip(padded - length);
        } else {
            in.skip(padded);
        }
        left -= header + padded;
    }
    if (!device->seek(resourcesEnd))
        fail("section runs past the end");
    in.skip(in.u32()); // layers and masks, never read
}

QImage PsdReader::readComposite(bool keepInks) {
    Cursor in(device_);
    const std::uint16_t compression = in.u16();
    if (compression != 0 && compression != 1)
        fail("unsupported compression");
    const int colourChannels = mode_ == grey ? 1 : mode_ == rgb ? 3 : 4;
    const std::size_t bytesPerSample = depth_ / 8;
    const std::size_t rowBytes = std::size_t(width_) * bytesPerSample;
    const std::size_t planeRows = std::size_t(height_);
    const std::size_t colourRows = std::size_t(colourChannels) * planeRows;

    // How long each (channel, row) of the colour channels is packed; rows follow one another
    // channel by channel.
    std::vector<std::uint32_t> rowLength(colourRows, std::uint32_t(rowBytes));
    if (compression == 0) {
        if (std::uint64_t(rowBytes) * colourRows > in.left())
            fail("pixel data shorter than its dimensions");
    } else {
        // The byte-count table covers every channel, colour or not.
        const std::uint64_t tableBytes = std::uint64_t(channels_) * planeRows * 2;
        if (tableBytes > in.left())
            fail("RLE table runs past the end");
        std::vector<std::uint8_t> table(colourRows * 2);
        in.read(table.data(), table.size(), "RLE table runs past the end");
        in.skip(tableBytes - table.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < colourRows; ++i) {
            const std::uint32_t length = std::uint32_t(table[2 * i] << 8 | table[2 * i + 1]);
            total += length;
            if (total > in.left())
                fail("RLE rows run past the end");
            // PackBits needs at least 2 bytes for every 128 output bytes; a shorter row is a
            // lie, found here before the pixel memory is taken.
            if (std::uint64_t(length) < 2 * ((std::uint64_t(rowBytes) + 127) / 128))
                fail("RLE row shorter than its width");
            rowLength[i] = length;
        }
    }

    QImage image(int(width_), int(height_), QImage::Format_RGBA8888);
    if (image.isNull())
        throw FormatError(
            QStringLiteral("Not enough memory for a %1 x %2 photo").arg(width_).arg(height_));
    image.fill(Qt::white); // alpha 255 wherever no plane writes it
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> unpacked(rowBytes);
    for (int c = 0; c < colourChannels; ++c) {
        for (std::size_t y = 0; y < planeRows; ++y) {
            const std::uint32_t length = rowLength[std::size_t(c) * planeRows + y];
            if (compression == 0) {
                in.read(unpacked.data(), rowBytes, "pixel data shorter than its dimensions");
            } else {
                packed.resize(length);
                in.read(packed.data(), length, "RLE rows run past the end");
                unpackBits(packed.data(), length, unpacked.data(), rowBytes);
            }
            std::uint8_t* out = image.scanLine(int(y)) + c;
            for (std::size_t x = 0; x < width_; ++x, out += 4) {
                const std::uint8_t v =
                    depth_ == 8 ? unpacked[x]
                                : pixel_convert::from16(
                                      std::uint16_t(unpacked[2 * x] << 8 | unpacked[2 * x + 1]));
                if (mode_ == grey)
                    out[0] = out[1] = out[2] = v;
                else
                    *out = v;
            }
        }
    }
    if (mode_ == cmyk && !keepInks) {
        for (std::size_t y = 0; y < planeRows; ++y) {
            std::uint8_t* px = image.scanLine(int(y));
            for (std::size_t x = 0; x < width_; ++x, px += 4) {
                const std::uint8_t k = px[3];
                px[0] = pixel_convert::fromCmyk(px[0], k, true);
                px[1] = pixel_convert::fromCmyk(px[1], k, true);
                px[2] = pixel_convert::fromCmyk(px[2], k, true);
                px[3] = 255;
            }
        }
    }
    return image;
}

QImage readPsd(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) {
    QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    PsdReader reader(&buffer, maxPixels);
    return reader.readComposite(false);
}
