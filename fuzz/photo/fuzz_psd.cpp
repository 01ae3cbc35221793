// PSD reader: lying lengths and dimensions must end in FormatError, never a bad read.
#include "core/errors.h"
#include "core/photo/psd_reader.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file(data, data + size);
    try {
        // A small pixel budget keeps each run fast; the limit itself is what is exercised.
        const QImage image = readPsd(file.data(), file.size(), 4'000'000);
        if (image.isNull())
            __builtin_trap();
    } catch (const FormatError&) {
    }
    return 0;
}
