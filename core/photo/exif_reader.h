#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Reads the orientation (tag 274) from the payload of an APP1 segment that starts with
// "Exif\0\0". Returns 1..8; 1 when the block is not EXIF, holds no orientation or an
// unknown value. Every offset is checked against the block: an IFD that points outside it
// throws FormatError rather than reading past the end.
int readExifOrientation(const std::uint8_t* data, std::size_t size);

// Where the preview JPEG that cameras store in IFD1 (tags 513 and 514) lies in the same
// payload: {offset from `data`, length}. Nothing when there is none or when any offset or
// length does not fit inside the block.
struct ExifPreview {
    std::size_t offset;
    std::size_t length;
};
std::optional<ExifPreview> findExifPreview(const std::uint8_t* data, std::size_t size);
