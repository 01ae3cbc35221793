#include "core/photo/colour_profile.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <lcms2.h>
#include <vector>

namespace {

// Grey with three bytes after it: reads R of an RGBA pixel as the grey value.
constexpr cmsUInt32Number kGreyInRgba =
    COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(3);
constexpr cmsUInt32Number kGreyInRgbaFloat =
    FLOAT_SH(1) | COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(4);

// A profile closer to sRGB than this everywhere (on a 0..1 scale) counts as sRGB: converting
// would move no 8-bit value by more than rounding does.
constexpr double kSrgbTolerance = 0.75 / 255.0;

struct Profile {
    cmsHPROFILE handle = nullptr;
    explicit Profile(cmsHPROFILE h) : handle(h) {}
    ~Profile() {
        if (handle)
            cmsCloseProfile(handle);
    }
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
};

struct Transform {
    cmsHTRANSFORM handle = nullptr;
    explicit Transform(cmsHTRANSFORM h) : handle(h) {}
    ~Transform() {
        if (handle)
            cmsDeleteTransform(handle);
    }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
};

constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
// No one-pixel cache: a transform may be used from another worker thread than its maker.
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE;

cmsColorSpaceSignature colourSpaceFor(ColourSamples samples) {
    switch (samples) {
    case ColourSamples::rgb:
        return cmsSigRgbData;
    case ColourSamples::grey:
        return cmsSigGrayData;
    case ColourSamples::cmyk:
    case ColourSamples::cmykInverted:
        break;
    }
    return cmsSigCmykData;
}

cmsUInt32Number inputFormatFor(ColourSamples samples) {
    switch (samples) {
    case ColourSamples::rgb:
        return TYPE_RGBA_8;
    case ColourSamples::grey:
        return kGreyInRgba;
    case ColourSamples::cmyk:
        return TYPE_CMYK_8;
    case ColourSamples::cmykInverted:
        break;
    }
    return TYPE_CMYK_8_REV;
}

// Converts a spread of values (every grey step of 1/32 and a 5 x 5 x 5 grid) in floating
// point and tells how far sRGB output lies from the input at most; infinity when the profile
// gives anything but finite values.
double distanceFromSrgb(cmsHPROFILE source, cmsHPROFILE srgb, bool grey) {
    const cmsUInt32Number inFormat = grey ? kGreyInRgbaFloat : TYPE_RGB_FLT;
    Transform probe(cmsCreateTransform(source, inFormat, srgb, TYPE_RGB_FLT, kIntent,
                                       kFlags | cmsFLAGS_NOOPTIMIZE));
    if (!probe.handle)
        return INFINITY;
    std::vector<float> in;
    for (int i = 0; i <= 32; ++i) {
        const float v = float(i) / 32.0f;
        in.insert(in.end(), grey ? 1 : 3, v);
    }
    if (!grey) {
        for (int r = 0; r <= 4; ++r)
            for (int g = 0; g <= 4; ++g)
                for (int b = 0; b <= 4; ++b)
                    in.insert(in.end(), {float(r) / 4, float(g) / 4, float(b) / 4});
    }
    const size_t channels = grey ? 1 : 3;
    const size_t count = in.size() / channels;
    std::vector<float> out(count * 3);
    cmsDoTransform(probe.handle, in.data(), out.data(), cmsUInt32Number(count));
    double worst = 0;
    for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < 3; ++c) {
            const double o = out[i * 3 + c];
            const double v = in[i * channels + (grey ? 0 : c)];
            if (!std::isfinite(o))
                return INFINITY;
            worst = std::max(worst, std::abs(o - v));
        }
    }
    return worst;
}

bool usableClass(cmsHPROFILE profile) {
    switch (cmsGetDeviceClass(profile)) {
    case cmsSigInputClass:
    case cmsSigDisplayClass:
    case cmsSigOutputClass:
    case cmsSigColorSpaceClass:
        return true;
    default:
        return false;
    }
}

} // namespace

std::unique_ptr<ColourConversion> ColourConversion::toSrgb(const QByteArray& icc,
                                                           ColourSamples samples) {
    if (icc.size() < 132 || icc.size() > kMaxIccProfileBytes)
        return nullptr;
    // The header's own length must agree with the bytes we hold; a cut profile is damaged.
    const quint32 declared = qFromBigEndian<quint32>(icc.constData());
    if (declared != quint32(icc.size()))
        return nullptr;
    Profile source(cmsOpenProfileFromMem(icc.constData(), cmsUInt32Number(icc.size())));
    if (!source.handle || !usableClass(source.handle) ||
        cmsGetColorSpace(source.handle) != colourSpaceFor(samples))
        return nullptr;
    Profile srgb(cmsCreate_sRGBProfile());
    if (!srgb.handle)
        return nullptr;
    const bool cmyk = samples == ColourSamples::cmyk || samples == ColourSamples::cmykInverted;
    if (!cmyk) {
        const double distance =
            distanceFromSrgb(source.handle, srgb.handle, samples == ColourSamples::grey);
        if (!(distance > kSrgbTolerance) || !std::isfinite(distance))
            return nullptr; // sRGB itself, or values lcms2 cannot compute
    }
    cmsHTRANSFORM transform = cmsCreateTransform(source.handle, inputFormatFor(samples),
                                                 srgb.handle, TYPE_RGBA_8, kIntent, kFlags);
    if (!transform)
        return nullptr;
    return std::unique_ptr<ColourConversion>(new ColourConversion(transform, samples));
}

ColourConversion::~ColourConversion() {
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

QImage ColourConversion::apply(const QImage& source) const {
    const QImage image = source.format() == QImage::Format_RGBA8888
                             ? source
                             : source.convertToFormat(QImage::Format_RGBA8888);
    QImage out(image.size(), QImage::Format_RGBA8888);
    if (out.isNull())
        return image;
    cmsDoTransformLineStride(static_cast<cmsHTRANSFORM>(transform_), image.constBits(), out.bits(),
                             cmsUInt32Number(image.width()), cmsUInt32Number(image.height()),
                             cmsUInt32Number(image.bytesPerLine()),
                             cmsUInt32Number(out.bytesPerLine()), 0, 0);
    // lcms2 leaves the extra byte alone; alpha comes from the source (none for CMYK).
    const bool cmyk = samples_ == ColourSamples::cmyk || samples_ == ColourSamples::cmykInverted;
    for (int y = 0; y < out.height(); ++y) {
        uchar* o = out.scanLine(y);
        const uchar* i = image.constScanLine(y);
        for (int x = 0; x < out.width(); ++x)
            o[x * 4 + 3] = cmyk ? 255 : i[x * 4 + 3];
    }
    return out;
}

bool pngHasIccChunk(const QByteArray& head) {
    const auto* p = reinterpret_cast<const uchar*>(head.constData());
    const qsizetype n = head.size();
    qsizetype at = 8; // signature
    while (at + 8 <= n) {
        const quint32 length = qFromBigEndian<quint32>(p + at);
        if (std::memcmp(p + at + 4, "iCCP", 4) == 0)
            return true;
        // The profile comes before the palette and the image data or not at all.
        if (std::memcmp(p + at + 4, "IDAT", 4) == 0 || std::memcmp(p + at + 4, "PLTE", 4) == 0)
            return false;
        if (length > quint32(0x7FFFFFFF))
            return false;
        at += 12 + qsizetype(length);
    }
    return false;
}
