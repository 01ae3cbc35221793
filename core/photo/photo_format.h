#pragma once

#include <cstddef>
#include <cstdint>

// The formats a photo may hold, in the order they are tried. The file's name plays no part.
enum class PhotoFormat { none, jpeg, png, gif, webp, tiff, psd, exr, bmp, tga, ico };

// The bytes a sniff wants to see (the rest of the file is not needed to choose).
constexpr std::size_t kSniffBytes = 64;

// Picks the format by signature and header structure. `head` is the start of the file
// (at most its first kSniffBytes are looked at), `fileSize` the whole file's length, used
// to reject headers whose lengths cannot fit the file.
PhotoFormat sniffPhotoFormat(const std::uint8_t* head, std::size_t headSize,
                             std::uint64_t fileSize);

const char* photoFormatName(PhotoFormat format);
