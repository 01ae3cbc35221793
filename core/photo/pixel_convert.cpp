#include "core/photo/pixel_convert.h"

#include <array>
#include <cmath>

namespace pixel_convert {

std::uint8_t fromLinearFloat(float v) {
    // NaN and negatives are black, everything above 1 is clipped white.
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    const double encoded =
        v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(double(v), 1.0 / 2.4) - 0.055;
    return std::uint8_t(encoded * 255.0 + 0.5);
}

} // namespace pixel_convert
