#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <cstdint>
#include <memory>

class QIODevice;

// libjpeg-turbo behind a small interface. Every libjpeg warning but a few that viewers show
// past (stray bytes before a marker, odd header fields) is an error here: a JPEG cut short
// is damaged, not a photo with a grey bottom. Errors are thrown as FormatError.

// Where compressed bytes come from: `head` first, then (when set) the rest of `device` in
// 64 KiB chunks, so a photo never has to be read whole.
struct JpegInput {
    QByteArray head;
    QIODevice* device = nullptr;
};

// Refused before any pixel work; large enough for medium-format cameras.
constexpr std::uint64_t kMaxPhotoPixels = 120'000'000;

// Decodes scanline by scanline and box-averages straight into the upright prepared size
// that ImageHelper::targetSize gives for the upright photo. Orientation is applied by
// mapping the boxes, so no full-size image ever exists. `uprightSize` receives the upright
// size of the whole photo. A photo with an ICC profile other than sRGB (APP2) comes back
// converted to sRGB after scaling; CMYK inks are then averaged as stored and converted
// through the profile instead of the plain formula. An EXIF block that cannot be read
// counts as orientation 1. A non-zero `orientation` (1..8) stands in for the EXIF one: a camera
// RAW's preview is turned by the RAW's orientation, not by its own.
QImage decodeJpegPrepared(JpegInput input, QSize* uprightSize, int orientation = 0);

class ColourConversion;

// Decodes the whole image as stored (not turned), Format_RGBA8888, at the largest libjpeg
// scale 1/1, 1/2, 1/4 or 1/8 whose longer side is still >= `minLongSide` (0: full size).
// `orientation` receives the EXIF orientation 1..8. No colour management unless `colour` is
// set: it then receives the photo's conversion to sRGB (nothing when it needs none), for the
// caller to apply after scaling, and CMYK that the conversion takes comes back as inks (C M Y
// K in the four bytes of a pixel).
QImage decodeJpegWhole(JpegInput input, int minLongSide, int* orientation,
                       std::shared_ptr<const ColourConversion>* colour = nullptr);

// Baseline encoding as libjpeg writes it: quality 90 tables, 4:4:4, standard Huffman
// tables, JFIF APP0 and nothing else; alpha ignored. The table segments are still split.
QByteArray encodeJpegRaw(const QImage& image, int quality);

// The same encoder fed one row at a time (4 bytes a pixel, the fourth ignored). Writing into
// a buffer it owns, it leaves nothing behind when it fails; finish() before every row was
// written is an error.
class JpegWriter {
  public:
    JpegWriter(int width, int height, int quality);
    ~JpegWriter();
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;

    void writeRow(const std::uint8_t* rgbx);
    QByteArray finish();

  private:
    struct State;
    std::unique_ptr<State> s_;
};
