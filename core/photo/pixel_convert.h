#pragma once

#include <cstdint>

// How wider or other colour models become 8-bit RGBA, shared by our own readers.
namespace pixel_convert {

// 16-bit to 8-bit: nearest value, 65535 maps to 255 (v / 257 rounded).
inline std::uint8_t from16(std::uint16_t v) {
    return std::uint8_t((std::uint32_t(v) * 255 + 32767) / 65535);
}

// One of R, G, B from a CMYK pair (colour ink, black ink), no colour management:
// R = (1 - C)(1 - K). Photoshop and Adobe-marked JPEGs store the inks inverted (255 = no ink).
inline std::uint8_t fromCmyk(std::uint8_t ink, std::uint8_t black, bool inverted) {
    const unsigned c = inverted ? ink : 255u - ink;
    const unsigned k = inverted ? black : 255u - black;
    return std::uint8_t((c * k + 127) / 255);
}

// Linear light (OpenEXR) to 8-bit sRGB: clamp to 0..1, sRGB transfer curve, rounded.
std::uint8_t fromLinearFloat(float v);
// Alpha is not gamma-encoded: clamp to 0..1 and round.
inline std::uint8_t fromUnitFloat(float v) {
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    return std::uint8_t(v * 255.0f + 0.5f);
}

} // namespace pixel_convert
