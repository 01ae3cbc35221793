#pragma once

#include <QImage>
#include <cstddef>
#include <cstdint>

// Reads the merged composite of a Photoshop document: 8 or 16 bits per channel, RGB, grey
// or CMYK, raw or RLE (PackBits). Extra channels (alpha, saved selections) are ignored, so
// the result is opaque Format_RGBA8888. Every length is checked against the data; a
// document that lies about them throws FormatError. Documents above `maxPixels` are refused
// before any pixel memory is taken.
QImage readPsd(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels);
