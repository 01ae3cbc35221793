#include "core/photo/colour_profile.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QtEndian>
#include <algorithm>
#include <array>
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
// A profile that moves no colour by more than this (CIE76 delta E) counts as sRGB too: sRGB
// written as lookup tables (as version-4 sRGB profiles are) is off by its interpolation,
// which near black is several 8-bit steps yet invisible. Converting would only add those
// errors; a space of other primaries or another tone curve moves colours far more.
constexpr double kSrgbLookalikeDeltaE = 1.5;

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

// The largest colour difference (CIE76 delta E) that converting through `source` makes over
// a spread of colours finer than the tables of a profile (every grey step of 1/64 and an
// 11 x 11 x 11 grid); infinity when anything cannot be computed.
double largestShiftFromSrgb(cmsHPROFILE source, cmsHPROFILE srgb, bool grey) {
    const cmsUInt32Number inFormat = grey ? kGreyInRgbaFloat : TYPE_RGB_FLT;
    Transform probe(cmsCreateTransform(source, inFormat, srgb, TYPE_RGB_FLT, kIntent,
                                       kFlags | cmsFLAGS_NOOPTIMIZE));
    Profile lab(cmsCreateLab4Profile(nullptr));
    if (!probe.handle || !lab.handle)
        return INFINITY;
    Transform toLab(cmsCreateTransform(srgb, TYPE_RGB_FLT, lab.handle, TYPE_Lab_DBL, kIntent,
                                       cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
    if (!toLab.handle)
        return INFINITY;
    std::vector<float> rgb; // what the samples mean when they are sRGB
    for (int i = 0; i <= 64; ++i) {
        const float v = float(i) / 64.0f;
        rgb.insert(rgb.end(), {v, v, v});
    }
    if (!grey) {
        for (int r = 0; r <= 10; ++r)
            for (int g = 0; g <= 10; ++g)
                for (int b = 0; b <= 10; ++b)
                    rgb.insert(rgb.end(), {float(r) / 10, float(g) / 10, float(b) / 10});
    }
    const size_t count = rgb.size() / 3;
    std::vector<float> in;
    if (grey) {
        for (size_t i = 0; i < count; ++i)
            in.push_back(rgb[i * 3]);
    }
    std::vector<float> out(count * 3);
    cmsDoTransform(probe.handle, grey ? in.data() : rgb.data(), out.data(), cmsUInt32Number(count));
    for (float& v : out) {
        if (!std::isfinite(v))
            return INFINITY;
        v = std::clamp(v, 0.0f, 1.0f);
    }
    std::vector<cmsCIELab> meant(count);
    std::vector<cmsCIELab> converted(count);
    cmsDoTransform(toLab.handle, rgb.data(), meant.data(), cmsUInt32Number(count));
    cmsDoTransform(toLab.handle, out.data(), converted.data(), cmsUInt32Number(count));
    double worst = 0;
    for (size_t i = 0; i < count; ++i) {
        const double e = cmsDeltaE(&meant[i], &converted[i]);
        if (!std::isfinite(e))
            return INFINITY;
        worst = std::max(worst, e);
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

std::shared_ptr<const ColourConversion> ColourConversion::toSrgb(const QByteArray& icc,
                                                                 ColourSamples samples) {
    if (icc.isEmpty())
        return nullptr;
    // Keyed by a digest: the profiles themselves may be large, and one that is not sRGB is
    // kept as its conversion, one that is (or cannot be used) as nothing.
    static QMutex mutex;
    static QHash<QByteArray, std::shared_ptr<const ColourConversion>> known;
    constexpr qsizetype kMaxKnown = 64; // far more profiles than one shoot holds
    QByteArray key = QCryptographicHash::hash(icc, QCryptographicHash::Sha256);
    key.append(char(samples));
    {
        QMutexLocker lock(&mutex);
        const auto it = known.constFind(key);
        if (it != known.constEnd())
            return it.value();
    }
    // Built outside the lock: two workers meeting a new profile at once both build it, which
    // is cheaper than making every other photo wait.
    std::shared_ptr<const ColourConversion> built = build(icc, samples);
    QMutexLocker lock(&mutex);
    if (known.size() >= kMaxKnown)
        known.clear();
    known.insert(key, built);
    return built;
}

std::unique_ptr<ColourConversion> ColourConversion::build(const QByteArray& icc,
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
    const bool grey = samples == ColourSamples::grey;
    // Only measured when the exact comparison found a difference: most sRGB profiles are
    // matrix/TRC ones and settle there.
    auto looksLikeSrgb = [&] {
        return !(largestShiftFromSrgb(source.handle, srgb.handle, grey) > kSrgbLookalikeDeltaE);
    };
    // A matrix/TRC profile is measured and applied by its own curves and matrix; lcms2
    // builds no transform for it at all.
    if (samples == ColourSamples::rgb && cmsIsMatrixShaper(source.handle)) {
        auto conversion = std::unique_ptr<ColourConversion>(new ColourConversion(nullptr, samples));
        if (conversion->buildMatrixShaper(source.handle, srgb.handle)) {
            if (!(conversion->matrixShaperDistanceFromSrgb() > kSrgbTolerance) || looksLikeSrgb())
                return nullptr;
            return conversion;
        }
    }
    const bool cmyk = samples == ColourSamples::cmyk || samples == ColourSamples::cmykInverted;
    if (!cmyk) {
        const double distance = distanceFromSrgb(source.handle, srgb.handle, grey);
        if (!(distance > kSrgbTolerance) || !std::isfinite(distance))
            return nullptr; // sRGB itself, or values lcms2 cannot compute
        if (looksLikeSrgb())
            return nullptr;
    }
    cmsHTRANSFORM transform = cmsCreateTransform(source.handle, inputFormatFor(samples),
                                                 srgb.handle, TYPE_RGBA_8, kIntent, kFlags);
    if (!transform)
        return nullptr;
    return std::unique_ptr<ColourConversion>(new ColourConversion(transform, samples));
}

bool ColourConversion::buildMatrixShaper(void* sourceProfile, void* srgbProfile) {
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                          cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    double source[3][3];
    double srgb[3][3];
    linear_.resize(3 * 256);
    for (int c = 0; c < 3; ++c) {
        const auto* a = static_cast<const cmsCIEXYZ*>(cmsReadTag(sourceProfile, colorants[c]));
        const auto* b = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgbProfile, colorants[c]));
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(sourceProfile, curves[c]));
        if (!a || !b || !curve)
            return false;
        source[0][c] = a->X, source[1][c] = a->Y, source[2][c] = a->Z;
        srgb[0][c] = b->X, srgb[1][c] = b->Y, srgb[2][c] = b->Z;
        for (int v = 0; v < 256; ++v) {
            const float l = cmsEvalToneCurveFloat(curve, float(v) / 255.0f);
            if (!std::isfinite(l))
                return false;
            linear_[size_t(c) * 256 + size_t(v)] = l;
        }
        // A curve that does not start at black needs black-point compensation: lcms2's.
        if (linear_[size_t(c) * 256] != 0.0f)
            return false;
    }
    // linear sRGB = inverse(sRGB colorants) x source colorants x linear source
    const double det = srgb[0][0] * (srgb[1][1] * srgb[2][2] - srgb[1][2] * srgb[2][1]) -
                       srgb[0][1] * (srgb[1][0] * srgb[2][2] - srgb[1][2] * srgb[2][0]) +
                       srgb[0][2] * (srgb[1][0] * srgb[2][1] - srgb[1][1] * srgb[2][0]);
    if (!(std::abs(det) > 1e-9))
        return false;
    double inverse[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Cofactor of (c, r) over the determinant.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inverse[r][c] = (srgb[r1][c1] * srgb[r2][c2] - srgb[r1][c2] * srgb[r2][c1]) / det;
        }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += inverse[r][k] * source[k][c];
            if (!std::isfinite(sum))
                return false;
            matrix_[r][c] = float(sum);
        }
    encode_.resize(kEncodeSteps + 1);
    for (int i = 0; i <= kEncodeSteps; ++i) {
        const double l = double(i) / kEncodeSteps;
        const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
        encode_[size_t(i)] = std::uint8_t(std::lround(std::clamp(e, 0.0, 1.0) * 255.0));
    }
    columns_.resize(3 * 256 * 3);
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            for (int k = 0; k < 3; ++k)
                columns_[size_t((c * 256 + v) * 3 + k)] = std::int32_t(
                    std::lround(double(matrix_[k][c]) * linear_[size_t(c) * 256 + size_t(v)] *
                                kEncodeSteps * kMatrixFraction));
    return true;
}

ColourConversion::~ColourConversion() {
    if (transform_)
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

QImage ColourConversion::apply(QImage image) const {
    if (image.format() != QImage::Format_RGBA8888)
        image = image.convertToFormat(QImage::Format_RGBA8888);
    if (!transform_) {
        applyMatrixShaper(image);
        return image;
    }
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

// As distanceFromSrgb, through this conversion's own curves and matrix.
double ColourConversion::matrixShaperDistanceFromSrgb() const {
    std::vector<std::array<int, 3>> samples;
    for (int v = 0; v < 256; v += 8)
        samples.push_back({v, v, v});
    samples.push_back({255, 255, 255});
    for (int r : {0, 64, 128, 191, 255})
        for (int g : {0, 64, 128, 191, 255})
            for (int b : {0, 64, 128, 191, 255})
                samples.push_back({r, g, b});
    double worst = 0;
    for (const auto& rgb : samples) {
        const double lr = linear_[size_t(rgb[0])];
        const double lg = linear_[256 + size_t(rgb[1])];
        const double lb = linear_[512 + size_t(rgb[2])];
        for (int c = 0; c < 3; ++c) {
            const double l =
                std::clamp(matrix_[c][0] * lr + matrix_[c][1] * lg + matrix_[c][2] * lb, 0.0, 1.0);
            const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
            worst = std::max(worst, std::abs(e - rgb[size_t(c)] / 255.0));
        }
    }
    return worst;
}

// In place; alpha stays. Each input byte's column of the matrix times its linear value is
// taken from a table, so a pixel costs nine table reads, six additions and three lookups of
// the sRGB curve, in fixed point with 4 fractional bits of the curve's steps.
void ColourConversion::applyMatrixShaper(QImage& image) const {
    constexpr int kFraction = kMatrixFraction;
    const std::int32_t* red = columns_.data();
    const std::int32_t* green = red + 256 * 3;
    const std::int32_t* blue = green + 256 * 3;
    const std::uint8_t* encode = encode_.data();
    auto toByte = [encode](std::int32_t v) {
        v = std::min(std::max(v, std::int32_t(0)), std::int32_t(kEncodeSteps * kFraction));
        return encode[(v + kFraction / 2) / kFraction];
    };
    for (int y = 0; y < image.height(); ++y) {
        uchar* px = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x, px += 4) {
            const std::int32_t* r = red + px[0] * 3;
            const std::int32_t* g = green + px[1] * 3;
            const std::int32_t* b = blue + px[2] * 3;
            px[0] = toByte(r[0] + g[0] + b[0]);
            px[1] = toByte(r[1] + g[1] + b[1]);
            px[2] = toByte(r[2] + g[2] + b[2]);
        }
    }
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
