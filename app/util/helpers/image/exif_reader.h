#pragma once

#include <cstddef>
#include <cstdint>

// Reads the orientation (tag 274) from the payload of an APP1 segment that starts with
// "Exif\0\0". Returns 1..8; 1 when the block is not EXIF, holds no orientation or an
// unknown value. Every offset is checked against the block: an IFD that points outside it
// throws FormatError rather than reading past the end.
int readExifOrientation(const std::uint8_t* data, std::size_t size);
