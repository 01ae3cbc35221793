#pragma once

#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <memory>
#include <vector>

// Colour management of prepared copies and thumbnails with Little CMS 2. A photo tagged with an
// ICC profile other than sRGB is converted to sRGB (relative colorimetric, black-point
// compensation) after scaling, so the copy, which carries no metadata, shows the colours the
// photographer saw. Untagged photos, sRGB ones and photos whose profile cannot be used keep
// their numbers as decoded: no conversion is made for them, not even a near-identity one.
//
// sRGB is recognised by what a profile does, not by its name or layout: a matrix/TRC profile
// of version 2 or 4, or one built from lookup tables, counts as sRGB when converting through
// it would move no colour visibly.

// How the samples handed to a conversion sit in the bytes of a Format_RGBA8888 image.
enum class ColourSamples {
    rgb,          // R G B A
    grey,         // grey value in R (G and B hold copies), A
    cmyk,         // C M Y K, 255 is full ink
    cmykInverted, // C M Y K as Adobe and Photoshop store them, 255 is no ink
};

// Profiles larger than this are not read (real ones stay far below it).
constexpr qsizetype kMaxIccProfileBytes = 8 * 1024 * 1024;

class ColourConversion {
  public:
    // A conversion from `icc` to sRGB for samples laid out as `samples`. Nothing when there is
    // no profile, when it is damaged or of another colour model than the samples, when
    // lcms2 cannot build a transform from it, and (for RGB and grey) when it describes sRGB
    // itself: every colour stays within a fraction of an 8-bit step, or (a profile of tables,
    // whose interpolation rounds more) within a just-noticeable difference.
    // Conversions are kept per profile for the life of the process (a shoot has a handful of
    // profiles, each measured and built once, not per photo); thread-safe.
    static std::shared_ptr<const ColourConversion> toSrgb(const QByteArray& icc,
                                                          ColourSamples samples);

    ~ColourConversion();
    ColourConversion(const ColourConversion&) = delete;
    ColourConversion& operator=(const ColourConversion&) = delete;

    ColourSamples samples() const { return samples_; }

    // The sRGB form of `image` (Format_RGBA8888, samples as given at creation). Alpha is
    // kept for RGB and grey, 255 for CMYK.
    QImage apply(QImage image) const;

  private:
    ColourConversion(void* transform, ColourSamples samples)
        : transform_(transform), samples_(samples) {}
    static std::unique_ptr<ColourConversion> build(const QByteArray& icc, ColourSamples samples);
    bool buildMatrixShaper(void* sourceProfile, void* srgbProfile);
    double matrixShaperDistanceFromSrgb() const;
    void applyMatrixShaper(QImage& image) const;

    // Steps of linear light between 0 and 1 on the way out (fine enough near black, where
    // the sRGB curve is steepest, to stay within a quarter of an 8-bit step).
    static constexpr int kEncodeSteps = 16384;
    // Fractional steps of the curve's table in the fixed-point matrix sums.
    static constexpr int kMatrixFraction = 16;

    void* transform_; // cmsHTRANSFORM, kept out of this header; null for a matrix/TRC profile
    ColourSamples samples_;
    // A matrix/TRC RGB profile (nearly every camera and editor space) is applied here as
    // lcms2 defines it: curves to linear light, one matrix through the D50 connection space
    // into linear sRGB, the sRGB curve. lcms2's own 8-bit path costs several times more.
    std::vector<float> linear_; // 3 x 256, per channel
    float matrix_[3][3] = {};
    std::vector<std::uint8_t> encode_; // linear 0..1 in kEncodeSteps + 1 steps to sRGB
    // Each input byte's column of the matrix times its linear value, in fixed point.
    std::vector<std::int32_t> columns_; // 3 channels x 256 values x 3 outputs
};

// Where a profile sits in the formats Qt decodes: true when the PNG carries an iCCP chunk
// (Qt also builds colour spaces from gAMA/cHRM/sRGB chunks, which are not profiles).
bool pngHasIccChunk(const QByteArray& head);
