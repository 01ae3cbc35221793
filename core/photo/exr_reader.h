#pragma once

#include <QImage>
#include <cstddef>
#include <cstdint>

class QIODevice;

// Reads the first part of an OpenEXR file through its RGBA interface (luminance-only files
// become grey). Linear half/float values become 8-bit sRGB: clamped to 0..1, the sRGB
// transfer curve, rounded; alpha clamped and rounded without the curve. Files above
// `maxPixels` are refused before pixel memory is taken. Errors throw FormatError.
// The file is read from `device` (at its start) only as far as the decoder asks.
QImage readExr(QIODevice* device, std::uint64_t maxPixels);
QImage readExr(const char* data, std::size_t size, std::uint64_t maxPixels);
