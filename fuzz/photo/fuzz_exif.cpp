// EXIF orientation reader: any block gives 1..8 or a FormatError, never a read outside it.
// The preview finder never throws and never gives a range outside the block.
#include "core/errors.h"
#include "core/photo/exif_reader.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy so ASan sees any read past the block.
    std::vector<std::uint8_t> block(data, data + size);
    try {
        const int orientation = readExifOrientation(block.data(), block.size());
        if (orientation < 1 || orientation > 8)
            std::abort();
    } catch (const FormatError&) {
    }
    if (const auto preview = findExifPreview(block.data(), block.size())) {
        if (preview->offset > block.size() || preview->length > block.size() - preview->offset)
            std::abort();
    }
    return 0;
}
