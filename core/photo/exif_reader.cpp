/*
 * Finds two things in an EXIF payload: the main image's orientation and the place of the embedded
 * preview JPEG. Both functions check the "Exif" prefix, then read the TIFF structure behind it
 * through a bounds-checked view whose byte order is set from the first two bytes. They differ on
 * damage: the orientation reader lets FormatError reach its caller, while the preview search turns
 * it into an empty result. Offsets inside the structure count from the TIFF header, six bytes
 * after the start of the payload.
 */
#include "core/photo/exif_reader.h"

#include "core/errors.h"

#include <cstring>

namespace {

// A view of bytes owned by the caller. Each read tests `at > size` first, because `size - at` is
// unsigned and would wrap to a huge number. The bytes 01 12 read as 274 when bigEndian is set and
// as 4609 when it is not.
struct TiffView {
    const std::uint8_t* base;
    std::size_t size;
    bool bigEndian;

    std::uint16_t u16(std::size_t at) const {
        if (at > size || size - at < 2)
            throw FormatError(QStringLiteral("EXIF data points outside its block"));
        return bigEndian ? std::uint16_t(base[at] << 8 | base[at + 1])
                         : std::uint16_t(base[at + 1] << 8 | base[at]);
    }
    std::uint32_t u32(std::size_t at) const {
        if (at > size || size - at < 4)
            throw FormatError(QStringLiteral("EXIF data points outside its block"));
        const std::uint8_t* p = base + at;
        return bigEndian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                               std::uint32_t(p[2]) << 8 | p[3]
                         : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 |
                               std::uint32_t(p[1]) << 8 | p[0];
    }
};

constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kTypeShort = 3;

} // namespace

int readExifOrientation(const std::uint8_t* data, std::size_t size) {
    static const char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (!data || size < 6 || std::memcmp(data, kExifId, 6) != 0)
        return 1;
    TiffView tiff{data + 6, size - 6, false};
    if (tiff.size < 8)
        throw FormatError(QStringLiteral("EXIF block too short"));
    if (tiff.base[0] == 'M' && tiff.base[1] == 'M')
        tiff.bigEndian = true;
    else if (!(tiff.base[0] == 'I' && tiff.base[1] == 'I'))
        throw FormatError(QStringLiteral("EXIF block has no byte order mark"));
    if (tiff.u16(2) != 42)
        throw FormatError(QStringLiteral("EXIF block has a bad TIFF header"));

    // Only IFD0 carries the orientation of the main image.
    const std::uint32_t ifd = tiff.u32(4);
    // The header takes 8 bytes, so no directory starts earlier. The size was checked to be at
    // least 8, so `size - 2` cannot wrap.
    if (ifd < 8 || ifd > tiff.size - 2)
        throw FormatError(QStringLiteral("EXIF data points outside its block"));
    const std::uint16_t count = tiff.u16(ifd);
    // Entries take 12 bytes each after the 2-byte count. With 40 bytes and a directory at 8, 30
    // remain: two entries fit, three throw.
    if (std::size_t(count) * 12 > tiff.size - ifd - 2)
        throw FormatError(QStringLiteral("EXIF directory runs past its block"));
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + std::size_t(i) * 12;
        if (tiff.u16(entry) != kOrientationTag)
            continue;
        // A short fits the entry's value field; anything else is not an orientation.
        if (tiff.u16(entry + 2) != kTypeShort || tiff.u32(entry + 4) < 1)
            return 1;
        // A short sits at the start of the 4-byte value field in either byte order, so it is read
        // as 16 bits at +8. The first orientation entry decides; later ones are not looked at.
        const int value = tiff.u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

std::optional<ExifPreview> findExifPreview(const std::uint8_t* data, std::size_t size) {
    static const char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (!data || size < 6 + 8 || std::memcmp(data, kExifId, 6) != 0)
        return std::nullopt;
    TiffView tiff{data + 6, size - 6, false};
    if (tiff.base[0] == 'M' && tiff.base[1] == 'M')
        tiff.bigEndian = true;
    else if (!(tiff.base[0] == 'I' && tiff.base[1] == 'I'))
        return std::nullopt;
    try {
        if (tiff.u16(2) != 42)
            return std::nullopt;
        const std::uint32_t ifd0 = tiff.u32(4);
        if (ifd0 < 8 || ifd0 > tiff.size - 2)
            return std::nullopt;
        const std::size_t count0 = tiff.u16(ifd0);
        // The link to the next directory follows the last entry: with IFD0 at 8 and 5 entries it
        // is at 8 + 2 + 60 = 70. A count too large for the block makes this read throw, which ends
        // in an empty result.
        const std::uint32_t ifd1 = tiff.u32(ifd0 + 2 + count0 * 12);
        // A link of 0 means there is no further directory and is caught by the lower bound.
        if (ifd1 < 8 || ifd1 > tiff.size - 2 || ifd1 == ifd0)
            return std::nullopt;
        const std::size_t count1 = tiff.u16(ifd1);
        if (count1 * 12 > tiff.size - ifd1 - 2)
            return std::nullopt;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        // Entries may come in any order, and a repeated tag overwrites the earlier value.
        for (std::size_t i = 0; i < count1; ++i) {
            const std::size_t entry = ifd1 + 2 + i * 12;
            const std::uint16_t tag = tiff.u16(entry);
            if (tag != 513 && tag != 514)
                continue;
            const std::uint16_t type = tiff.u16(entry + 2);
            const std::uint32_t value =
                type == kTypeShort ? tiff.u16(entry + 8) : tiff.u32(entry + 8);
            (tag == 513 ? offset : length) = value;
        }
        // A missing tag leaves its value at 0 and fails here. The offset is compared with the size
        // before the subtraction, which would otherwise wrap.
        if (offset < 8 || length < 4 || offset > tiff.size || length > tiff.size - offset)
            return std::nullopt;
        // Adds the prefix back, so that offset 200 in the TIFF data becomes 206 from `data`.
        return ExifPreview{std::size_t(offset) + 6, std::size_t(length)};
    } catch (const FormatError&) {
        return std::nullopt;
    }
}
