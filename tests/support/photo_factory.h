#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>
#include <vector>

// Test photos made in code: textured images, JPEGs with chosen sampling and metadata,
// and small files of the other formats a photo folder may hold.
namespace photo_factory {

// Opaque Format_RGBA8888 image with gradients and deterministic noise (never flat).
QImage texture(int width, int height, quint32 seed = 1);
// A grid of flat colour blocks, `colors` row by row, each block `block` pixels square.
QImage blocks(const std::vector<std::vector<QColor>>& colors, int block);

enum class Sampling { s444, s420 };
enum class JpegColor { rgb, grey, cmykAdobe };
QByteArray jpeg(const QImage& image, int quality = 95, Sampling sampling = Sampling::s444,
                JpegColor color = JpegColor::rgb, bool progressive = false);

// Inserts a marker segment (marker byte and payload, length added) right after SOI.
QByteArray withSegment(const QByteArray& jpeg, quint8 marker, const QByteArray& payload);
// APP1 payload "Exif\0\0" + TIFF with IFD0 holding only the orientation.
QByteArray exifOrientation(int orientation, bool bigEndian = false);
// The same with a camera preview JPEG behind IFD1 (tags 513/514), as cameras write it;
// `previewOffsetDelta` moves the stored offset away from the preview to make it lie.
QByteArray exifWithPreview(int orientation, const QByteArray& previewJpeg,
                           qint64 previewOffsetDelta = 0);
QByteArray xmpPacket();
// An APP2 payload that starts like an ICC chunk but holds no usable profile.
QByteArray iccProfile();

// Real ICC profiles, made with lcms2. RGB ones are matrix/TRC spaces of the published
// primaries, white points and curves.
enum class RgbSpace { srgb, adobeRgb, proPhoto, displayP3 };
QByteArray iccRgb(RgbSpace space);
// The same space written other ways, as other programs write it: built from its primaries
// with a version 2 or 4 header, its tone curve as the formula or as a 1024-entry table, or as
// lookup tables only (version 4, Lab connection space, perceptual and colorimetric tables
// from device values through a grid of `grid` points a side, no matrix or curve tags).
enum class IccLayout { formulaV2, formulaV4, tabulatedV2, tablesV4 };
QByteArray iccRgb(RgbSpace space, IccLayout layout, int grid = 15);
// sRGB's primaries and white with a plain power curve instead of sRGB's own.
QByteArray iccSrgbPrimariesWithGamma(double gamma);
// A CMYK output profile (CLUT from inks to Lab) whose inks mix in linear light: with inks
// c, k in 0..1, red = sRGB-encoded (1 - c)(1 - k), likewise green from m, blue from y. So
// it gives colours the plain formula does not.
QByteArray iccCmyk();
// A grey profile (D50 white) whose tone curve is a plain power `gamma`.
QByteArray iccGrey(double gamma);
// The profile split into "ICC_PROFILE" APP2 chunks right after SOI.
QByteArray withIccProfile(const QByteArray& jpeg, const QByteArray& icc);

QByteArray encodeWithQt(const QImage& image, const char* format);
// The same carrying an ICC profile (PNG iCCP, TIFF tag, WebP chunk, as Qt writes them).
QByteArray encodeWithQt(const QImage& image, const char* format, const QByteArray& icc);
// Photoshop document of one flat composite: mode 1 grey, 3 RGB, 4 CMYK (inks inverted as
// Photoshop stores them, C' = R, M' = G, Y' = B, no black); depth 8 or 16; with `icc`, an
// ICC profile resource among the image resources.
QByteArray psd(const QImage& image, int mode, int depth, bool rle, const QByteArray& icc = {});
// One-colour GIF (Qt has no GIF writer).
QByteArray flatGif(int width, int height, QColor color);
// Uncompressed 24-bit true-colour TGA with the 2.0 footer.
QByteArray tga(const QImage& image);
// OpenEXR, half RGBA, linear values = (sRGB byte / 255) decoded to linear.
QByteArray exr(const QImage& image);

void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// A small textured JPEG (48 x 32, so its prepared copy is small too) whose content no other
// call in this process gives: a run leaves out a photo the event already holds under any name,
// so photos meant to be new must differ from every one written before.
QByteArray distinctPhoto();
// Makes `folder` (and its parents) and writes a distinct photo under each name. Returns `folder`.
QString photoFolder(const QString& folder, const QStringList& names);

} // namespace photo_factory
