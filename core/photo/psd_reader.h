#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <cstddef>
#include <cstdint>

class QIODevice;

// Reads the merged composite of a Photoshop document: 8 or 16 bits per channel, RGB, grey
// or CMYK, raw or RLE (PackBits). Extra channels (alpha, saved selections) are ignored, so
// the result is opaque Format_RGBA8888. Every length is checked against the data; a
// document that lies about them throws FormatError.
//
// The document is read from a device in order: the header first (a document above
// `maxPixels` is refused before anything else is read), the image resources (only the ICC
// profile is kept), the layers are skipped without being read, then the composite plane by
// plane. Memory stays at the image plus one row.
class PsdReader {
  public:
    enum Mode : std::uint16_t { grey = 1, rgb = 3, cmyk = 4 };

    // Reads everything up to the composite. `device` is positioned at the document's start.
    PsdReader(QIODevice* device, std::uint64_t maxPixels);

    Mode mode() const { return mode_; }
    QSize size() const { return QSize(int(width_), int(height_)); }
    // The document's ICC profile (image resource 1039); empty when it has none.
    const QByteArray& iccProfile() const { return icc_; }

    // The composite. CMYK becomes RGB by the plain formula, or, with `keepInks`, stays as
    // C M Y K in the four bytes of each pixel (255 = no ink) for a profile to convert.
    QImage readComposite(bool keepInks);

  private:
    QIODevice* device_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint16_t channels_ = 0;
    std::uint16_t depth_ = 0;
    Mode mode_ = rgb;
    QByteArray icc_;
};

// The composite of a document held in memory, as PsdReader gives it with CMYK converted.
QImage readPsd(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels);
