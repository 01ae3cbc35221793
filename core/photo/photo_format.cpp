#include "core/photo/photo_format.h"

#include <cstring>

namespace {

std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t be16(const std::uint8_t* p) {
    return std::uint16_t(p[0] << 8 | p[1]);
}

bool startsWith(const std::uint8_t* head, std::size_t size, const char* magic, std::size_t n) {
    return size >= n && std::memcmp(head, magic, n) == 0;
}

bool looksLikeBmp(const std::uint8_t* h, std::size_t size, std::uint64_t fileSize) {
    if (size < 26 || h[0] != 'B' || h[1] != 'M')
        return false;
    const std::uint32_t dataOffset = le32(h + 10);
    const std::uint32_t dibSize = le32(h + 14);
    const bool knownDib = dibSize == 12 || dibSize == 40 || dibSize == 52 || dibSize == 56 ||
                          dibSize == 64 || dibSize == 108 || dibSize == 124;
    return knownDib && dataOffset >= 14 + dibSize && dataOffset <= fileSize;
}

// TGA has no magic number, so the whole header must be consistent before we accept it.
bool looksLikeTga(const std::uint8_t* h, std::size_t size, std::uint64_t fileSize) {
    if (size < 18)
        return false;
    const std::uint8_t idLength = h[0];
    const std::uint8_t colorMapType = h[1];
    const std::uint8_t imageType = h[2];
    const std::uint16_t mapLength = le16(h + 5);
    const std::uint8_t mapEntryBits = h[7];
    const std::uint16_t width = le16(h + 12);
    const std::uint16_t height = le16(h + 14);
    const std::uint8_t depth = h[16];
    const std::uint8_t descriptor = h[17];
    const bool mapped = imageType == 1 || imageType == 9;
    const bool truecolor = imageType == 2 || imageType == 10;
    const bool grey = imageType == 3 || imageType == 11;
    if (!mapped && !truecolor && !grey)
        return false;
    if (mapped != (colorMapType == 1) || colorMapType > 1)
        return false;
    if (width == 0 || height == 0 || (descriptor & 0xC0) != 0)
        return false;
    if (mapped &&
        (depth != 8 || mapLength == 0 ||
         (mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32)))
        return false;
    if (truecolor && depth != 15 && depth != 16 && depth != 24 && depth != 32)
        return false;
    if (grey && depth != 8)
        return false;
    std::uint64_t minimum = 18 + std::uint64_t(idLength);
    if (mapped)
        minimum += std::uint64_t(mapLength) * ((mapEntryBits + 7) / 8);
    return fileSize > minimum;
}

bool looksLikeIco(const std::uint8_t* h, std::size_t size, std::uint64_t fileSize) {
    if (size < 22 || le16(h) != 0 || le16(h + 2) != 1 || le16(h + 4) == 0)
        return false;
    const std::uint8_t* entry = h + 6;
    const std::uint16_t bits = le16(entry + 6);
    const std::uint32_t bytes = le32(entry + 8);
    const std::uint32_t offset = le32(entry + 12);
    return entry[3] == 0 && le16(entry + 4) <= 1 && bits <= 32 && bytes > 0 && offset >= 6 &&
           std::uint64_t(offset) + bytes <= fileSize;
}

} // namespace

PhotoFormat sniffPhotoFormat(const std::uint8_t* head, std::size_t size, std::uint64_t fileSize) {
    if (!head)
        return PhotoFormat::none;
    if (size > fileSize)
        size = std::size_t(fileSize);
    if (size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
        return PhotoFormat::jpeg;
    if (startsWith(head, size, "\x89PNG\r\n\x1a\n", 8))
        return PhotoFormat::png;
    if (startsWith(head, size, "GIF87a", 6) || startsWith(head, size, "GIF89a", 6))
        return PhotoFormat::gif;
    if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return PhotoFormat::webp;
    if (startsWith(head, size, "II*\0", 4) || startsWith(head, size, "MM\0*", 4))
        return PhotoFormat::tiff;
    if (size >= 26 && std::memcmp(head, "8BPS", 4) == 0 && be16(head + 4) == 1)
        return PhotoFormat::psd;
    if (startsWith(head, size, "\x76\x2f\x31\x01", 4))
        return PhotoFormat::exr;
    if (looksLikeBmp(head, size, fileSize))
        return PhotoFormat::bmp;
    if (looksLikeTga(head, size, fileSize))
        return PhotoFormat::tga;
    if (looksLikeIco(head, size, fileSize))
        return PhotoFormat::ico;
    return PhotoFormat::none;
}

const char* photoFormatName(PhotoFormat format) {
    switch (format) {
    case PhotoFormat::jpeg:
        return "jpeg";
    case PhotoFormat::png:
        return "png";
    case PhotoFormat::gif:
        return "gif";
    case PhotoFormat::webp:
        return "webp";
    case PhotoFormat::tiff:
        return "tiff";
    case PhotoFormat::psd:
        return "psd";
    case PhotoFormat::exr:
        return "exr";
    case PhotoFormat::bmp:
        return "bmp";
    case PhotoFormat::tga:
        return "tga";
    case PhotoFormat::ico:
        return "ico";
    case PhotoFormat::none:
        break;
    }
    return "none";
}
