/*
 * Builds test images and metadata blocks byte by byte, so a test can ask for an exact format,
 * sampling, byte order or ICC layout without sample files on disk. Pixels start as a QImage from
 * texture or blocks, go through one of the encoders, and for JPEG may then get Exif, XMP or ICC
 * segments spliced in by withSegment and withIccProfile. The ICC builders create an lcms2 profile
 * in memory and end in saveProfile, which turns it into bytes and closes it. File helpers and
 * profile saving stop the test process with qFatal instead of returning an error. The one state
 * kept between calls is the seed counter in distinctPhoto.
 */
#include "support/photo_factory.h"

#include <ImfRgbaFile.h>
#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <lcms2.h>

namespace photo_factory {

// Same size and seed give the same pixels, because the noise comes from integer arithmetic on a
// 32-bit state that wraps and not from a random source. Red rises from left to right, green from
// top to bottom, and blue alternates between 40 and 200 in cells of 7 by 5 pixels.
QImage texture(int width, int height, quint32 seed) {
    QImage image(width, height, QImage::Format_RGBA8888);
    quint32 state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        uchar* p = image.scanLine(y);
        for (int x = 0; x < width; ++x, p += 4) {
            state = state * 1664525u + 1013904223u;
            // The top five bits give 0 to 31, so the noise runs from -16 to 15. The clamps below
            // are needed because the ramps reach 0 and 255 and the noise would otherwise wrap
            // around in a uchar.
            const int noise = int(state >> 27) - 16;
            // The max with 1 keeps a picture one pixel wide, or one pixel high on the next line,
            // from dividing by zero.
            p[0] = uchar(std::clamp(x * 255 / std::max(1, width - 1) + noise, 0, 255));
            p[1] = uchar(std::clamp(y * 255 / std::max(1, height - 1) - noise, 0, 255));
            p[2] = uchar(std::clamp(((x / 7 + y / 5) % 2) * 160 + 40 + noise, 0, 255));
            p[3] = 255;
        }
    }
    return image;
}

// The first row sets the column count, so colors must not be empty and no later row may be shorter
// than the first. Two rows of three colours with block 16 give a picture of 48 by 32 pixels.
QImage blocks(const std::vector<std::vector<QColor>>& colors, int block) {
    const int rows = int(colors.size());
    const int cols = int(colors.front().size());
    QImage image(cols * block, rows * block, QImage::Format_RGBA8888);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixelColor(x, y, colors[size_t(y / block)][size_t(x / block)]);
    return image;
}

// Compresses with libjpeg directly, since sampling factors, the YCCK colour space and progressive
// scans have to be set by hand. The sampling argument acts on JpegColor::rgb alone; grey has a
// single component and YCCK keeps the factors the library sets.
QByteArray jpeg(const QImage& source, int quality, Sampling sampling, JpegColor color,
                bool progressive) {
    const QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The standard error manager ends the process on a fatal libjpeg error, so no error path is
    // needed further down.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(image.width());
    cinfo.image_height = JDIMENSION(image.height());
    std::vector<uchar> row;
    if (color == JpegColor::cmykAdobe) {
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_CMYK;
    } else {
        cinfo.input_components = 4;
        // Four bytes per pixel with the last one ignored, which lets RGBA rows go in as they are
        // and drops alpha.
        cinfo.in_color_space = JCS_EXT_RGBX;
    }
    // The defaults depend on in_color_space, so this call must follow the choice of input. The
    // colour space calls after it reset the component table, and so the sampling factors have to
    // be written later still.
    jpeg_set_defaults(&cinfo);
    if (color == JpegColor::grey)
        jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    if (color == JpegColor::cmykAdobe)
        jpeg_set_colorspace(&cinfo, JCS_YCCK); // writes the Adobe marker, inverted inks
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (color == JpegColor::rgb) {
        // Luma at 2x2 against chroma at 1x1 halves the chroma in both directions (4:2:0). With 1
        // throughout, each pixel keeps its own chroma.
        const int f = sampling == Sampling::s420 ? 2 : 1;
        cinfo.comp_info[0].h_samp_factor = f;
        cinfo.comp_info[0].v_samp_factor = f;
        cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    }
    // The scan script is built from the components and colour space in force at this moment, so it
    // comes after both are settled.
    if (progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    row.resize(size_t(image.width()) * 4);
    while (cinfo.next_scanline < cinfo.image_height) {
        const uchar* in = image.constScanLine(int(cinfo.next_scanline));
        if (color == JpegColor::cmykAdobe) {
            // Inverted inks as Adobe stores them: C' = R, M' = G, Y' = B, K' = 255 (no black).
            for (int x = 0; x < image.width(); ++x) {
                row[size_t(x) * 4 + 0] = in[x * 4 + 0];
                row[size_t(x) * 4 + 1] = in[x * 4 + 1];
                row[size_t(x) * 4 + 2] = in[x * 4 + 2];
                row[size_t(x) * 4 + 3] = 255;
            }
        } else {
            std::memcpy(row.data(), in, row.size());
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes are copied before the buffer is released. libjpeg allocated that buffer with
    // malloc and jpeg_destroy_compress does not release it, hence the separate free.
    QByteArray out(reinterpret_cast<const char*>(buffer), qsizetype(size));
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// Puts the segment right after the two SOI bytes, ahead of segments that are already there, so of
// two calls the later one ends up first in the file. The input must start with SOI.
QByteArray withSegment(const QByteArray& jpeg, quint8 marker, const QByteArray& payload) {
    QByteArray segment;
    segment.append(char(0xFF));
    segment.append(char(marker));
    // The length field counts its own two bytes but not the marker: a payload of 300 bytes gives
    // 302, written as 01 2E. The field has 16 bits, so a payload may have at most 65533 bytes.
    const int length = int(payload.size()) + 2;
    segment.append(char(length >> 8));
    segment.append(char(length & 0xFF));
    segment.append(payload);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// Returns an APP1 payload for withSegment: the Exif signature, then a TIFF block of 26 bytes with
// a single directory entry. The orientation is written unchecked, so a test can also ask for
// values outside 1 to 8.
QByteArray exifOrientation(int orientation, bool bigEndian) {
    QByteArray tiff;
    auto u16 = [&](int v) {
        if (bigEndian) {
            tiff.append(char(v >> 8));
            tiff.append(char(v & 0xFF));
        } else {
            tiff.append(char(v & 0xFF));
            tiff.append(char(v >> 8));
        }
    };
    auto u32 = [&](quint32 v) {
        if (bigEndian) {
            u16(int(v >> 16));
            u16(int(v & 0xFFFF));
        } else {
            u16(int(v & 0xFFFF));
            u16(int(v >> 16));
        }
    };
    tiff.append(bigEndian ? "MM" : "II");
    u16(42);
    // Offset of the first directory, counted from the byte order mark; the header is 8 bytes long,
    // so the directory follows directly.
    u32(8);
    u16(1); // one entry
    u16(274);
    u16(3);
    u32(1);
    // A 16-bit value takes the first two bytes of the four-byte value field in either byte order.
    // Writing it with u32 would put it in the wrong half for big-endian.
    u16(orientation);
    u16(0);
    u32(0); // no next IFD
    return QByteArray("Exif\0\0", 6) + tiff;
}

QByteArray xmpPacket() {
    // The explicit length keeps the terminating NUL, which is part of the signature; built from
    // the plain literal, the array would end before it.
    return QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) +
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
}

QByteArray iccProfile() {
    // Signature with its NUL, then chunk 1 of 1, the same framing that withIccProfile writes for
    // real profiles.
    QByteArray payload("ICC_PROFILE\0", 12);
    payload.append(char(1));
    payload.append(char(1));
    payload.append(QByteArray(128, '\0')); // header only; never interpreted
    return payload;
}

namespace {

// Takes over the profile and closes it, so callers must not use or close the handle afterwards.
// The first save call has no buffer and just reports the size, the second fills the array.
QByteArray saveProfile(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    if (!profile || !cmsSaveProfileToMem(profile, nullptr, &size))
        qFatal("cannot save a test ICC profile");
    QByteArray bytes(qsizetype(size), '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// Inverse of srgbToneCurve for values from 0 to 1: linear 0.5 becomes about 0.735.
double srgbEncode(double linear) {
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

// CLUT sampler of iccCmyk: inks (16-bit) to Lab through sRGB.
int sampleCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    // Each ink dims linear light, and black dims all three channels. Half cyan without black
    // leaves 0.5 of linear red, which is then encoded to about 0.735 because the transform in
    // cargo expects sRGB-encoded values.
    const double k = in[3] / 65535.0;
    float rgb[3];
    for (int i = 0; i < 3; ++i)
        rgb[i] = float(srgbEncode((1.0 - in[i] / 65535.0) * (1.0 - k)));
    cmsCIELab lab;
    cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
}

} // namespace

namespace {

cmsToneCurve* srgbToneCurve() {
    // The order is gamma, a, b, c, d for lcms2's parametric type 4: (a*x + b)^gamma from d upwards
    // and c*x below it. The caller frees the curve.
    const double srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
}

// A matrix/TRC profile of `space` (the primaries, white and curve the space publishes);
// `gamma` > 0 puts a plain power curve in place of sRGB's.
cmsHPROFILE matrixProfile(RgbSpace space, double gamma = 0) {
    // The white point and primaries are xy chromaticities. lcms2 adapts them to the D50 white of
    // the profile connection space itself, so they go in unadapted.
    const cmsCIExyY d65{0.3127, 0.3290, 1.0};
    const cmsCIExyY d50{0.3457, 0.3585, 1.0};
    cmsCIExyY white = d65;
    cmsCIExyYTRIPLE primaries{};
    cmsToneCurve* curve = nullptr;
    switch (space) {
    case RgbSpace::adobeRgb:
        primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
        curve = cmsBuildGamma(nullptr, 563.0 / 256.0);
        break;
    case RgbSpace::proPhoto:
        white = d50;
        primaries = {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
        curve = cmsBuildGamma(nullptr, 1.8);
        break;
    case RgbSpace::displayP3:
        primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
        curve = srgbToneCurve();
        break;
    case RgbSpace::srgb:
        primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
        curve = srgbToneCurve();
        break;
    }
    // The curve picked in the switch is released before it is replaced, or it would leak.
    if (gamma > 0) {
        cmsFreeToneCurve(curve);
        curve = cmsBuildGamma(nullptr, gamma);
    }
    // One curve serves all three channels. The profile stores its own copies, so a single free
    // after creation is right, and iccRgb can rely on red, green and blue being equal.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return profile;
}

// CLUT sampler of the table layout: device values (16-bit) to Lab through a transform.
int sampleRgbToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    // The grid passes 0 to 65535 and the transform wants floats from 0 to 1. Returning TRUE tells
    // lcms2 to go on to the next node.
    const float rgb[3] = {in[0] / 65535.0f, in[1] / 65535.0f, in[2] / 65535.0f};
    cmsCIELab lab;
    cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
}

// Describes the same space as matrixProfile but with lookup tables in place of matrix and curves:
// each node of a grid x grid x grid table is sent through the formula profile to Lab. A grid of 17
// means 4913 nodes; colours between nodes are interpolated, so a coarse grid departs further from
// the formula.
cmsHPROFILE tablesProfile(RgbSpace space, int grid) {
    cmsHPROFILE matrix = matrixProfile(space);
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(matrix, TYPE_RGB_FLT, lab, TYPE_Lab_DBL,
                                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    // The version is set before the tags, because lcms2 chooses how a table is stored from the
    // version in force when the tag is written.
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigDisplayClass);
    cmsSetColorSpace(profile, cmsSigRgbData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    // Both rendering intents get the same table, so a reader sees the same colours whichever of
    // the two tags it picks.
    for (const cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag}) {
        cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
        cmsStage* clut = cmsStageAllocCLut16bit(nullptr, cmsUInt32Number(grid), 3, 3, nullptr);
        cmsStageSampleCLut16bit(clut, sampleRgbToLab, toLab, 0);
        // Null curves mean identity. They are there because a lutAtoB tag with a table needs a
        // curve set on each side of it.
        cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
        cmsPipelineInsertStage(pipeline, cmsAT_END, clut);
        cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
        cmsWriteTag(profile, tag, pipeline);
        // The pipeline owns the inserted stages and frees the table with them, while the profile
        // keeps its own copy of the tag.
        cmsPipelineFree(pipeline);
    }
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "Test space as lookup tables");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
    cmsMLUfree(description);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(matrix);
    return profile;
}

} // namespace

QByteArray iccRgb(RgbSpace space) {
    if (space == RgbSpace::srgb)
        return saveProfile(cmsCreate_sRGBProfile());
    return saveProfile(matrixProfile(space));
}

// The grid argument matters for IccLayout::tablesV4 alone; the other layouts ignore it.
QByteArray iccRgb(RgbSpace space, IccLayout layout, int grid) {
    switch (layout) {
    case IccLayout::formulaV2:
    case IccLayout::formulaV4: {
        cmsHPROFILE profile = matrixProfile(space);
        cmsSetProfileVersion(profile, layout == IccLayout::formulaV2 ? 2.1 : 4.3);
        return saveProfile(profile);
    }
    case IccLayout::tabulatedV2: {
        cmsHPROFILE formula = matrixProfile(space);
        // The curve belongs to the profile. It is sampled in full before the loop below overwrites
        // the red tag, after which the pointer must not be used.
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(formula, cmsSigRedTRCTag));
        // The 1024 entries spread over the whole 16-bit range: entry 1 samples input 64 and entry
        // 1023 samples 65535, so both ends are exact inputs.
        std::vector<cmsUInt16Number> table(1024);
        for (size_t i = 0; i < table.size(); ++i)
            table[i] = cmsEvalToneCurve16(curve, cmsUInt16Number(i * 65535 / (table.size() - 1)));
        cmsToneCurve* tabulated =
            cmsBuildTabulatedToneCurve16(nullptr, cmsUInt32Number(table.size()), table.data());
        for (const cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag})
            cmsWriteTag(formula, tag, tabulated);
        cmsFreeToneCurve(tabulated);
        cmsSetProfileVersion(formula, 2.1);
        return saveProfile(formula);
    }
    case IccLayout::tablesV4:
        break;
    }
    return saveProfile(tablesProfile(space, grid));
}

// The gamma must be above 0; with 0 or less, matrixProfile keeps the sRGB curve.
QByteArray iccSrgbPrimariesWithGamma(double gamma) {
    return saveProfile(matrixProfile(RgbSpace::srgb, gamma));
}

QByteArray iccGrey(double gamma) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return saveProfile(profile);
}

// Builds a CMYK profile from a simple ink model instead of press data, so tests can work out the
// expected colours. It holds the direction from inks to Lab alone, which suits it as a source
// profile.
QByteArray iccCmyk() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_FLT, lab, TYPE_Lab_DBL,
                                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
    // 17 steps for each of four inks make 83521 nodes with three 16-bit values, over 500000 bytes.
    // Such a profile does not fit in one JPEG segment, so embedding it also exercises the chunks
    // of withIccProfile.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 17, 4, 3, nullptr);
    cmsStageSampleCLut16bit(clut, sampleCmyk, toLab, 0);
    // Identity curves around the table, as the lutAtoB layout wants them.
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(pipeline, cmsAT_END, clut);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    cmsPipelineFree(pipeline);
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "Test inks in linear light");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
    cmsMLUfree(description);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return saveProfile(profile);
}

QByteArray withIccProfile(const QByteArray& jpeg, const QByteArray& icc) {
    // The largest segment length, 65535, less 2 length bytes and 14 bytes of signature and chunk
    // numbers. A profile of 65519 bytes takes one chunk and one of 65520 takes two; an empty one
    // takes none and the JPEG comes back unchanged. Count and index are single bytes, so 255
    // chunks is the limit.
    constexpr qsizetype kChunk = 65519;
    const int count = int((icc.size() + kChunk - 1) / kChunk);
    QByteArray out = jpeg;
    // Inserted last chunk first, so they end up in order right after SOI.
    for (int i = count - 1; i >= 0; --i) {
        QByteArray payload("ICC_PROFILE\0", 12);
        payload.append(char(i + 1));
        payload.append(char(count));
        payload.append(icc.mid(i * kChunk, kChunk));
        out = withSegment(out, 0xE2, payload);
    }
    return out;
}

QByteArray encodeWithQt(const QImage& source, const char* format, const QByteArray& icc) {
    QImage image = source;
    // This labels the pixels with the profile without converting them, so the file holds the
    // source values as given.
    image.setColorSpace(QColorSpace::fromIccProfile(icc));
    if (!image.colorSpace().isValid())
        qFatal("Qt does not take the test ICC profile");
    return encodeWithQt(image, format);
}

QByteArray encodeWithQt(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format))
        qFatal("cannot encode a test image as %s", format);
    return bytes;
}

namespace {
// The mask makes values up to 65535 fit whatever the sign of char.
void be16(QByteArray& out, int v) {
    out.append(char((v >> 8) & 0xFF));
    out.append(char(v & 0xFF));
}
void be32(QByteArray& out, quint32 v) {
    be16(out, int(v >> 16));
    be16(out, int(v & 0xFFFF));
}
// Encodes one row: a header byte of 1 - run before a repeated byte, or count - 1 before literals.
// A A A A B C becomes -3 A, 1 B C. Capping both at 128 keeps the headers within -127 to 127.
QByteArray packBits(const QByteArray& row) {
    QByteArray out;
    for (qsizetype i = 0; i < row.size();) {
        // Repeats of 3 or more become a run, the rest literals.
        qsizetype run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.append(char(1 - run));
            out.append(row[i]);
            i += run;
            continue;
        }
        // At least one literal is taken on each pass: had three equal bytes started here, the run
        // branch above would have handled them. So the outer loop moves forward every time.
        qsizetype lit = 0;
        while (i + lit < row.size() && lit < 128) {
            if (i + lit + 2 < row.size() && row[i + lit] == row[i + lit + 1] &&
                row[i + lit] == row[i + lit + 2])
                break;
            ++lit;
        }
        out.append(char(lit - 1));
        out.append(row.mid(i, lit));
        i += lit;
    }
    return out;
}
} // namespace

// Writes a flattened picture with big-endian numbers and planar data, all rows of one channel
// before the next. Mode 1 is grey, 3 is RGB, and any other value is written with four channels as
// inverted inks. The depth must be 8 or 16, since other values would go into the header while
// samples stay 8 bits wide.
QByteArray psd(const QImage& source, int mode, int depth, bool rle, const QByteArray& icc) {
    const QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    const int channels = mode == 1 ? 1 : mode == 3 ? 3 : 4;
    QByteArray out("8BPS");
    be16(out, 1);
    out.append(QByteArray(6, '\0'));
    be16(out, channels);
    be32(out, quint32(image.height()));
    be32(out, quint32(image.width()));
    be16(out, depth);
    be16(out, mode);
    be32(out, 0); // colour mode data
    if (icc.isEmpty()) {
        be32(out, 0); // image resources
    } else {
        // One resource: "8BIM", id 1039, empty name padded to two bytes, length, data.
        const qsizetype padded = icc.size() + (icc.size() & 1);
        // The section length includes the padding byte, but the resource's own length below does
        // not. A profile of 3145 bytes gives 3158 here and 3145 there.
        be32(out, quint32(4 + 2 + 2 + 4 + padded));
        out.append("8BIM");
        be16(out, 1039);
        be16(out, 0);
        be32(out, quint32(icc.size()));
        out.append(icc);
        if (icc.size() & 1)
            out.append(char(0));
    }
    be32(out, 0); // layers
    be16(out, rle ? 1 : 0);
    // Rows are collected first because the compressed form needs a table of all row lengths,
    // across all channels, ahead of the first row's data.
    std::vector<QByteArray> rows;
    for (int c = 0; c < channels; ++c) {
        for (int y = 0; y < image.height(); ++y) {
            const uchar* p = image.constScanLine(y);
            QByteArray row;
            for (int x = 0; x < image.width(); ++x) {
                int v;
                if (mode == 1)
                    v = p[x * 4]; // grey from red
                else if (mode == 3)
                    v = p[x * 4 + c];
                else
                    v = c < 3 ? p[x * 4 + c] : 255; // inverted inks, no black
                // Multiplying by 257 maps 0 to 255 onto the full 16-bit range: 255 becomes 65535,
                // where a shift by 8 would stop at 65280.
                if (depth == 16)
                    be16(row, v * 257);
                else
                    row.append(char(v));
            }
            rows.push_back(rle ? packBits(row) : row);
        }
    }
    if (rle)
        for (const QByteArray& row : rows)
            be16(out, int(row.size()));
    for (const QByteArray& row : rows)
        out.append(row);
    return out;
}

// Makes a GIF of one colour without a real LZW encoder. Index 0 is the colour asked for and index
// 1 is black, which no pixel uses.
QByteArray flatGif(int width, int height, QColor color) {
    QByteArray out("GIF89a");
    auto le16 = [&](int v) {
        out.append(char(v & 0xFF));
        out.append(char(v >> 8));
    };
    le16(width);
    le16(height);
    out.append(char(0x80)); // global table of 2 colours
    out.append(char(0));
    out.append(char(0));
    out.append(char(color.red()));
    out.append(char(color.green()));
    out.append(char(color.blue()));
    out.append(QByteArray(3, '\0'));
    out.append(',');
    le16(0);
    le16(0);
    le16(width);
    le16(height);
    out.append(char(0));
    // With a minimum size of 2, code 4 clears the table, code 5 ends the data and codes start at 3
    // bits. Clearing after every two pixels keeps the decoder's table too small to need a fourth
    // bit.
    out.append(char(2)); // LZW minimum code size
    // Clear, index 0, index 0, again and again: codes stay 3 bits wide.
    QByteArray data;
    quint32 bits = 0;
    int count = 0;
    // Packs codes from the lowest bit up and moves out whole bytes. A single pixel gives codes 4,
    // 0, 5, which are nine bits, stored as 44 01 in hex; the last bit is written by the flush
    // after the end code.
    auto code = [&](int c) {
        bits |= quint32(c) << count;
        count += 3;
        while (count >= 8) {
            data.append(char(bits & 0xFF));
            bits >>= 8;
            count -= 8;
        }
    };
    const int pixels = width * height;
    for (int i = 0; i < pixels; i += 2) {
        code(4);
        code(0);
        if (i + 1 < pixels)
            code(0);
    }
    code(5);
    if (count > 0)
        data.append(char(bits & 0xFF));
    // GIF data travels in blocks with a one-byte length, hence 255 at most; the zero length after
    // the loop ends the chain.
    for (qsizetype i = 0; i < data.size(); i += 255) {
        const QByteArray block = data.mid(i, 255);
        out.append(char(block.size()));
        out.append(block);
    }
    out.append(char(0));
    out.append(';');
    return out;
}

// Writes an uncompressed 24-bit picture. Sizes are stored low byte first, pixels go out as blue,
// green, red, and alpha is dropped.
QByteArray tga(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    QByteArray out(18, '\0');
    out[2] = 2;
    out[12] = char(image.width() & 0xFF);
    out[13] = char(image.width() >> 8);
    out[14] = char(image.height() & 0xFF);
    out[15] = char(image.height() >> 8);
    out[16] = 24;
    out[17] = 0x20; // top-left origin
    for (int y = 0; y < image.height(); ++y) {
        const uchar* p = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            out.append(char(p[x * 4 + 2]));
            out.append(char(p[x * 4 + 1]));
            out.append(char(p[x * 4 + 0]));
        }
    }
    // TGA 2.0 footer: no extension or developer area.
    out.append(QByteArray(8, '\0'));
    // The footer is 26 bytes: eight zero offset bytes, these 17 characters and a closing NUL.
    out.append("TRUEVISION-XFILE.", 17);
    out.append(char(0));
    return out;
}

// Converts to linear light, as EXR stores it, so 128 becomes about 0.216 before rounding to half
// floats. Alpha is just scaled, since it carries no transfer curve.
QByteArray exr(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    std::vector<Imf::Rgba> pixels(size_t(image.width()) * size_t(image.height()));
    auto linear = [](int v) {
        const double s = v / 255.0;
        return float(s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4));
    };
    for (int y = 0; y < image.height(); ++y) {
        const uchar* p = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            Imf::Rgba& px = pixels[size_t(y) * size_t(image.width()) + size_t(x)];
            px.r = linear(p[x * 4]);
            px.g = linear(p[x * 4 + 1]);
            px.b = linear(p[x * 4 + 2]);
            px.a = p[x * 4 + 3] / 255.0f;
        }
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.exr"));
    {
        // The inner scope destroys the writer before readFile runs, so the file is complete and
        // closed when it is read. The temporary folder goes away on return.
        Imf::RgbaOutputFile file(QFile::encodeName(path).constData(), image.width(), image.height(),
                                 Imf::WRITE_RGBA);
        file.setFrameBuffer(pixels.data(), 1, size_t(image.width()));
        file.writePixels(image.height());
    }
    return readFile(path);
}

// Replaces an existing file; the folder must already exist.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write test file %s", qPrintable(path));
}

// Each call takes the next seed, and the atomic counter keeps that true when threads call at once.
// The count starts again in a new process, so photos are distinct within one run of a test
// program.
QByteArray distinctPhoto() {
    // Far above the small seeds tests pick by hand for photos of their own.
    static std::atomic<quint32> next{1u << 20};
    return jpeg(texture(48, 32, next++), 90);
}

// Creates missing parent folders and returns the folder so that a call can be used in an
// expression. Files with the same names are overwritten.
QString photoFolder(const QString& folder, const QStringList& names) {
    if (!QDir().mkpath(folder))
        qFatal("cannot make test folder %s", qPrintable(folder));
    for (const QString& name : names)
        writeFile(folder + QLatin1Char('/') + name, distinctPhoto());
    return folder;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read test file %s", qPrintable(path));
    return file.readAll();
}

// Builds a little-endian Exif payload whose second directory points to an embedded thumbnail. The
// delta shifts the recorded offset but not the bytes, so a test can make the pointer wrong on
// purpose. To fit in one segment the preview may have at most 65471 bytes.
QByteArray exifWithPreview(int orientation, const QByteArray& previewJpeg,
                           qint64 previewOffsetDelta) {
    QByteArray tiff("II");
    auto u16 = [&](quint32 v) {
        tiff.append(char(v & 0xFF));
        tiff.append(char((v >> 8) & 0xFF));
    };
    auto u32 = [&](quint32 v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    u16(42);
    u32(8);
    // IFD0: the orientation, then where IFD1 starts.
    u16(1);
    u16(274);
    u16(3);
    u32(1);
    u16(quint32(orientation));
    u16(0);
    // The four bytes of this pointer are still to be written, hence the + 4: 22 bytes so far put
    // the second directory at 26.
    const quint32 ifd1 = quint32(tiff.size() + 4);
    u32(ifd1);
    // IFD1: the preview's offset and length; the preview follows the directory.
    const quint32 previewAt = ifd1 + 2 + 2 * 12 + 4;
    u16(2);
    u16(513);
    u16(4);
    u32(1);
    // Offsets count from the byte order mark, not from the Exif signature. The directory at 26
    // takes 30 bytes, so the preview lies at 56; a delta of 100 records 156 instead. The sum is
    // made in 64 bits so that a negative delta works.
    u32(quint32(qint64(previewAt) + previewOffsetDelta));
    u16(514);
    u16(4);
    u32(1);
    u32(quint32(previewJpeg.size()));
    u32(0);
    tiff.append(previewJpeg);
    return QByteArray("Exif\0\0", 6) + tiff;
}

} // namespace photo_factory
