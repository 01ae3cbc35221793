#include "core/photo/psd_reader.h"

#include "core/errors.h"
#include "core/photo/pixel_convert.h"

#include <cstring>
#include <vector>

namespace {

enum ColorMode : std::uint16_t { kGrey = 1, kRgb = 3, kCmyk = 4 };

[[noreturn]] void fail(const char* what) {
    throw FormatError(QStringLiteral("Damaged PSD: %1").arg(QLatin1String(what)));
}

class Cursor {
  public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return size_ - pos_; }
    const std::uint8_t* here() const { return data_ + pos_; }
    void skip(std::uint64_t n) {
        if (n > left())
            fail("section runs past the end");
        pos_ += std::size_t(n);
    }
    std::uint16_t u16() {
        need(2);
        const std::uint16_t v = std::uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        need(4);
        const std::uint8_t* p = data_ + pos_;
        pos_ += 4;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
               p[3];
    }

  private:
    void need(std::size_t n) const {
        if (n > left())
            fail("header runs past the end");
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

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

QImage readPsd(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) {
    Cursor in(data, size);
    if (size < 26 || std::memcmp(data, "8BPS", 4) != 0)
        fail("no signature");
    in.skip(4);
    if (in.u16() != 1)
        fail("unsupported version");
    in.skip(6);
    const std::uint16_t channels = in.u16();
    const std::uint32_t height = in.u32();
    const std::uint32_t width = in.u32();
    const std::uint16_t depth = in.u16();
    const std::uint16_t mode = in.u16();
    if (channels < 1 || channels > 56 || width < 1 || height < 1 || width > 30000 || height > 30000)
        fail("impossible dimensions");
    if (depth != 8 && depth != 16)
        fail("only 8 and 16 bits per channel are read");
    const int colourChannels = mode == kGrey ? 1 : mode == kRgb ? 3 : mode == kCmyk ? 4 : 0;
    if (colourChannels == 0)
        fail("only RGB, grey and CMYK documents are read");
    if (channels < colourChannels)
        fail("fewer channels than its colour mode needs");
    if (std::uint64_t(width) * height > maxPixels)
        throw FormatError(QStringLiteral("Photo too large: %1 x %2 pixels").arg(width).arg(height));

    in.skip(in.u32()); // colour mode data
    in.skip(in.u32()); // image resources
    in.skip(in.u32()); // layers and masks
    const std::uint16_t compression = in.u16();
    if (compression != 0 && compression != 1)
        fail("unsupported compression");

    const std::size_t bytesPerSample = depth / 8;
    const std::size_t rowBytes = std::size_t(width) * bytesPerSample;
    const std::size_t planeRows = std::size_t(height);

    // Where each (channel, row) of the colour channels starts and how long it is packed.
    std::vector<const std::uint8_t*> rowStart(std::size_t(colourChannels) * planeRows);
    std::vector<std::uint32_t> rowLength(rowStart.size());
    if (compression == 0) {
        const std::uint64_t needed =
            std::uint64_t(rowBytes) * planeRows * std::uint64_t(colourChannels);
        if (needed > in.left())
            fail("pixel data shorter than its dimensions");
        for (std::size_t i = 0; i < rowStart.size(); ++i) {
            rowStart[i] = in.here() + i * rowBytes;
            rowLength[i] = std::uint32_t(rowBytes);
        }
    } else {
        // The byte-count table covers every channel, colour or not.
        const std::uint64_t tableBytes = std::uint64_t(channels) * planeRows * 2;
        if (tableBytes > in.left())
            fail("RLE table runs past the end");
        const std::uint8_t* table = in.here();
        in.skip(tableBytes);
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < rowStart.size(); ++i) {
            const std::uint32_t length = std::uint32_t(table[2 * i] << 8 | table[2 * i + 1]);
            if (offset + length > in.left())
                fail("RLE rows run past the end");
            // PackBits needs at least 2 bytes for every 128 output bytes; a shorter row is a
            // lie, found here before the pixel memory is taken.
            if (std::uint64_t(length) < 2 * ((std::uint64_t(rowBytes) + 127) / 128))
                fail("RLE row shorter than its width");
            rowStart[i] = in.here() + offset;
            rowLength[i] = length;
            offset += length;
        }
    }

    QImage image(int(width), int(height), QImage::Format_RGBA8888);
    if (image.isNull())
        throw FormatError(
            QStringLiteral("Not enough memory for a %1 x %2 photo").arg(width).arg(height));
    std::vector<std::uint8_t> unpacked(std::size_t(colourChannels) * rowBytes);
    std::vector<std::uint8_t> samples(std::size_t(colourChannels) * width);
    for (std::size_t y = 0; y < planeRows; ++y) {
        for (int c = 0; c < colourChannels; ++c) {
            const std::size_t index = std::size_t(c) * planeRows + y;
            std::uint8_t* dst = unpacked.data() + std::size_t(c) * rowBytes;
            if (compression == 0)
                std::memcpy(dst, rowStart[index], rowBytes);
            else
                unpackBits(rowStart[index], rowLength[index], dst, rowBytes);
            std::uint8_t* out8 = samples.data() + std::size_t(c) * width;
            if (depth == 8) {
                std::memcpy(out8, dst, width);
            } else {
                for (std::size_t x = 0; x < width; ++x)
                    out8[x] =
                        pixel_convert::from16(std::uint16_t(dst[2 * x] << 8 | dst[2 * x + 1]));
            }
        }
        std::uint8_t* out = image.scanLine(int(y));
        const std::uint8_t* s0 = samples.data();
        for (std::size_t x = 0; x < width; ++x, out += 4) {
            if (mode == kGrey) {
                out[0] = out[1] = out[2] = s0[x];
            } else if (mode == kRgb) {
                out[0] = s0[x];
                out[1] = s0[width + x];
                out[2] = s0[2 * width + x];
            } else {
                const std::uint8_t k = s0[3 * width + x];
                out[0] = pixel_convert::fromCmyk(s0[x], k, true);
                out[1] = pixel_convert::fromCmyk(s0[width + x], k, true);
                out[2] = pixel_convert::fromCmyk(s0[2 * width + x], k, true);
            }
            out[3] = 255;
        }
    }
    return image;
}
