// Signature check: any head and any claimed file length.
#include "core/photo/photo_format.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> head(data, data + size);
    (void)sniffPhotoFormat(head.data(), head.size(), head.size());
    // The first eight bytes become the claimed length, so a 20-byte input tests a 12-byte head
    // with a length that need not match it.
    if (size >= 8) {
        std::uint64_t claimed;
        std::memcpy(&claimed, data, 8);
        (void)sniffPhotoFormat(head.data() + 8, head.size() - 8, claimed);
    }
    return 0;
}
