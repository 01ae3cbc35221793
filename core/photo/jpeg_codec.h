#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <cstdint>

class QIODevice;

// libjpeg-turbo behind a small interface. Every libjpeg warning but a few about harmless
// header oddities is an error here: a JPEG cut short is damaged, not a photo with a grey
// bottom. Errors are thrown as FormatError.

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
// size of the whole photo.
QImage decodeJpegPrepared(JpegInput input, QSize* uprightSize);

// Decodes the whole image as stored (not turned), Format_RGBA8888, at the largest libjpeg
// scale 1/1, 1/2, 1/4 or 1/8 whose longer side is still >= `minLongSide` (0: full size).
// `orientation` receives the EXIF orientation 1..8.
QImage decodeJpegWhole(JpegInput input, int minLongSide, int* orientation);

// Baseline encoding as libjpeg writes it: quality 90 tables, 4:4:4, standard Huffman
// tables, JFIF APP0 and nothing else; alpha ignored. The table segments are still split.
QByteArray encodeJpegRaw(const QImage& image, int quality);
