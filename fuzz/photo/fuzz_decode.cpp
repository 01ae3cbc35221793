// The whole decoder choice and decoding from bytes: nothing, a photo, or a KestrovaError.
#include "core/errors.h"
#include "core/photo/image_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const std::optional<DecodedPhoto> photo = decodePhotoData(bytes);
        if (photo && photo->image.isNull())
            __builtin_trap();
    } catch (const KestrovaError&) {
    }
    return 0;
}
