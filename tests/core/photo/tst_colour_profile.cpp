#include "core/errors.h"
#include "core/photo/image_helper.h"
#include "support/photo_factory.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>
#include <array>
#include <cmath>
#include <lcms2.h>

using photo_factory::IccLayout;
using photo_factory::JpegColor;
using photo_factory::RgbSpace;
using photo_factory::Sampling;

Q_DECLARE_METATYPE(RgbSpace)

namespace {

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;

Vec mul(const Mat& m, const Vec& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat mul(const Mat& a, const Mat& b) {
    Mat r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}

Mat inverse(const Mat& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

Vec xyToXyz(double x, double y) {
    return {x / y, 1.0, (1.0 - x - y) / y};
}

// RGB to XYZ of a space given by its primaries and white point (xy).
Mat rgbToXyz(const std::array<std::array<double, 2>, 3>& p, std::array<double, 2> white) {
    Mat m{};
    for (int c = 0; c < 3; ++c) {
        const Vec v = xyToXyz(p[size_t(c)][0], p[size_t(c)][1]);
        for (int r = 0; r < 3; ++r)
            m[size_t(r)][size_t(c)] = v[size_t(r)];
    }
    const Vec s = mul(inverse(m), xyToXyz(white[0], white[1]));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[size_t(r)][size_t(c)] *= s[size_t(c)];
    return m;
}

// Bradford adaptation between two white points.
Mat bradford(std::array<double, 2> from, std::array<double, 2> to) {
    const Mat ma{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    const Vec s = mul(ma, xyToXyz(from[0], from[1]));
    const Vec d = mul(ma, xyToXyz(to[0], to[1]));
    const Mat scale{{{d[0] / s[0], 0, 0}, {0, d[1] / s[1], 0}, {0, 0, d[2] / s[2]}}};
    return mul(inverse(ma), mul(scale, ma));
}

double srgbDecode(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double srgbEncode(double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

constexpr std::array<double, 2> kD65{0.3127, 0.3290};
constexpr std::array<double, 2> kD50{0.3457, 0.3585};

// The sRGB value a colour of `space` should become, by the published definitions of the
// spaces (independent of lcms2): linearise, to XYZ, adapt to D65, to sRGB, clip, encode.
QColor referenceSrgb(RgbSpace space, QColor source) {
    std::array<std::array<double, 2>, 3> primaries;
    std::array<double, 2> white = kD65;
    auto linear = [&](double v) {
        switch (space) {
        case RgbSpace::adobeRgb:
            return std::pow(v, 563.0 / 256.0);
        case RgbSpace::proPhoto:
            return std::pow(v, 1.8);
        default:
            return srgbDecode(v);
        }
    };
    switch (space) {
    case RgbSpace::adobeRgb:
        primaries = {{{0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}}};
        break;
    case RgbSpace::proPhoto:
        primaries = {{{0.7347, 0.2653}, {0.1596, 0.8404}, {0.0366, 0.0001}}};
        white = kD50;
        break;
    default:
        primaries = {{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}}};
        break;
    }
    const Vec rgb{linear(source.redF()), linear(source.greenF()), linear(source.blueF())};
    Vec xyz = mul(rgbToXyz(primaries, white), rgb);
    if (white != kD65)
        xyz = mul(bradford(white, kD65), xyz);
    const Vec out = mul(inverse(rgbToXyz({{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}}, kD65)), xyz);
    auto byte = [](double v) {
        return int(std::lround(srgbEncode(std::clamp(v, 0.0, 1.0)) * 255));
    };
    return QColor(byte(out[0]), byte(out[1]), byte(out[2]));
}

// CIE76 colour difference of two 8-bit sRGB colours, through lcms2's Lab.
double deltaE(QColor a, QColor b) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM t =
        cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    const quint8 in[6] = {quint8(a.red()), quint8(a.green()), quint8(a.blue()),
                          quint8(b.red()), quint8(b.green()), quint8(b.blue())};
    cmsCIELab out[2];
    cmsDoTransform(t, in, out, 2);
    cmsDeleteTransform(t);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return cmsDeltaE(&out[0], &out[1]);
}

// Saturated and mid colours; each patch becomes a block of the test photo.
const std::vector<QColor> kPatches = {QColor(40, 200, 60), QColor(200, 40, 40), QColor(50, 60, 210),
                                      QColor(230, 200, 40), QColor(128, 128, 128)};

// A photo of the patches side by side, large enough to be scaled (2600 x 520).
QImage patchPhoto() {
    return photo_factory::blocks({kPatches}, 520);
}

QColor patchAt(const QImage& image, int index) {
    const int count = int(kPatches.size());
    return image.pixelColor((2 * index + 1) * image.width() / (2 * count), image.height() / 2);
}

QByteArray encode(const QString& container, const QImage& image, const QByteArray& icc) {
    if (container == QLatin1String("jpeg")) {
        const QByteArray jpeg = photo_factory::jpeg(image, 100, Sampling::s444);
        return icc.isEmpty() ? jpeg : photo_factory::withIccProfile(jpeg, icc);
    }
    if (container == QLatin1String("psd"))
        return photo_factory::psd(image, 3, 16, true, icc);
    const QByteArray format = container.toLatin1();
    return icc.isEmpty() ? photo_factory::encodeWithQt(image, format.constData())
                         : photo_factory::encodeWithQt(image, format.constData(), icc);
}

DecodedPhoto decodeFile(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QString path = dir.filePath(QStringLiteral("photo.jpg"));
    photo_factory::writeFile(path, bytes);
    const std::optional<DecodedPhoto> photo = decodePhoto(path);
    if (!photo)
        qFatal("test photo not recognised");
    return *photo;
}

QByteArray preparedBytes(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QString path = dir.filePath(QStringLiteral("photo.jpg"));
    photo_factory::writeFile(path, bytes);
    const std::optional<DecodedPhoto> photo = decodePhoto(path);
    if (!photo)
        qFatal("test photo not recognised");
    return placePreparedCopy(dir.path(), path, *photo, QLatin1Char('/')).bytes;
}

QString sha(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestColourProfile : public QObject {
    Q_OBJECT

  private slots:
    // A photo tagged with a wide-gamut profile comes out as the sRGB colours the profile
    // means, in every container that carries profiles; scaled first, converted after.
    void widePhotosConvertToSrgb_data() {
        QTest::addColumn<QString>("container");
        QTest::addColumn<RgbSpace>("space");
        for (const char* container : {"jpeg", "png", "tiff", "webp", "psd"}) {
            QTest::addRow("%s adobe rgb", container)
                << QString::fromLatin1(container) << RgbSpace::adobeRgb;
            QTest::addRow("%s prophoto", container)
                << QString::fromLatin1(container) << RgbSpace::proPhoto;
            QTest::addRow("%s display p3", container)
                << QString::fromLatin1(container) << RgbSpace::displayP3;
        }
    }
    void widePhotosConvertToSrgb() {
        QFETCH(QString, container);
        QFETCH(RgbSpace, space);
        QTemporaryDir tmp;
        const QImage photo = patchPhoto();
        // The untagged file says what the decoder reads; the profile decides what it means.
        const DecodedPhoto plain = decodeFile(tmp, encode(container, photo, {}));
        const DecodedPhoto tagged =
            decodeFile(tmp, encode(container, photo, photo_factory::iccRgb(space)));
        QCOMPARE(tagged.uprightSize, QSize(2600, 520));
        const QImage prepared = ImageHelper::resizeImage(tagged);
        QCOMPARE(prepared.size(), QSize(2000, 400));
        const QImage plainPrepared = ImageHelper::resizeImage(plain);
        double largestShift = 0;
        for (int i = 0; i < int(kPatches.size()); ++i) {
            const QColor read = patchAt(plainPrepared, i);
            const QColor expected = referenceSrgb(space, read);
            const QColor got = patchAt(prepared, i);
            const double error = deltaE(got, expected);
            QVERIFY2(error < 2.0, qPrintable(QStringLiteral("patch %1: %2 read, %3 expected, %4 "
                                                            "got, delta E %5")
                                                 .arg(i)
                                                 .arg(read.name(), expected.name(), got.name())
                                                 .arg(error)));
            QCOMPARE(got.alpha(), 255);
            largestShift = std::max(largestShift, deltaE(read, expected));
        }
        // The profile matters: left unconverted, some patch would be far off.
        QVERIFY2(largestShift > 8.0, qPrintable(QString::number(largestShift)));
    }

    // CMYK with a profile converts through it, not through the plain formula.
    void cmykConvertsThroughItsProfile_data() {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("tagged");
        const QImage photo = patchPhoto();
        const QByteArray icc = photo_factory::iccCmyk();
        const QByteArray jpeg =
            photo_factory::jpeg(photo, 100, Sampling::s444, JpegColor::cmykAdobe);
        QTest::newRow("jpeg adobe cmyk") << jpeg << photo_factory::withIccProfile(jpeg, icc);
        QTest::newRow("psd cmyk 8-bit")
            << photo_factory::psd(photo, 4, 8, true) << photo_factory::psd(photo, 4, 8, true, icc);
        QTest::newRow("psd cmyk 16-bit") << photo_factory::psd(photo, 4, 16, false)
                                         << photo_factory::psd(photo, 4, 16, false, icc);
    }
    void cmykConvertsThroughItsProfile() {
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, tagged);
        QTemporaryDir tmp;
        const QImage plainPrepared = ImageHelper::resizeImage(decodeFile(tmp, plain));
        const QImage prepared = ImageHelper::resizeImage(decodeFile(tmp, tagged));
        QCOMPARE(prepared.size(), QSize(2000, 400));
        double largestShift = 0;
        for (int i = 0; i < int(kPatches.size()); ++i) {
            // Without black ink, the plain formula gives the stored (inverted) inks; the
            // profile mixes them in linear light.
            const QColor inks = patchAt(plainPrepared, i);
            auto mix = [](int v) { return int(std::lround(srgbEncode(v / 255.0) * 255)); };
            const QColor expected(mix(inks.red()), mix(inks.green()), mix(inks.blue()));
            const QColor got = patchAt(prepared, i);
            const double error = deltaE(got, expected);
            QVERIFY2(error < 2.0, qPrintable(QStringLiteral("patch %1: %2 expected, %3 got, "
                                                            "delta E %4")
                                                 .arg(i)
                                                 .arg(expected.name(), got.name())
                                                 .arg(error)));
            QCOMPARE(got.alpha(), 255);
            largestShift = std::max(largestShift, deltaE(inks, expected));
        }
        QVERIFY(largestShift > 8.0);
    }

    // A grey photo with a grey profile keeps neutral greys, on that profile's tone curve.
    void greyConvertsThroughItsProfile() {
        QTemporaryDir tmp;
        const QByteArray plain =
            photo_factory::jpeg(patchPhoto(), 100, Sampling::s444, JpegColor::grey);
        const QImage plainPrepared = ImageHelper::resizeImage(decodeFile(tmp, plain));
        const QImage prepared = ImageHelper::resizeImage(
            decodeFile(tmp, photo_factory::withIccProfile(plain, photo_factory::iccGrey(1.8))));
        for (int i = 0; i < int(kPatches.size()); ++i) {
            const int read = patchAt(plainPrepared, i).red();
            const int v = int(std::lround(srgbEncode(std::pow(read / 255.0, 1.8)) * 255));
            const QColor got = patchAt(prepared, i);
            QVERIFY2(
                deltaE(got, QColor(v, v, v)) < 2.0,
                qPrintable(
                    QStringLiteral("patch %1: %2 read, %3 got").arg(i).arg(read).arg(got.name())));
        }
    }

    // Untagged photos, sRGB-tagged ones, and ones whose profile cannot be used give the
    // bytes they gave before colour management existed (digests made with that build).
    void sameBytesWithoutAUsableProfile_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("digest");
        const QImage big = photo_factory::texture(2101, 1399, 7);
        const QImage small = photo_factory::texture(301, 199, 8);
        const QByteArray srgb = photo_factory::iccRgb(RgbSpace::srgb);
        const QByteArray adobe = photo_factory::iccRgb(RgbSpace::adobeRgb);
        const QByteArray cmyk = photo_factory::iccCmyk();

        const QString jpeg420 =
            QStringLiteral("e268f196223bb425c6354582ae9640f7f93a7bfa48d543dfcd629088486f5e67");
        const QByteArray j420 = photo_factory::jpeg(big, 92, Sampling::s420);
        QTest::newRow("jpeg untagged") << j420 << jpeg420;
        QTest::newRow("jpeg srgb") << photo_factory::withIccProfile(j420, srgb) << jpeg420;
        QTest::newRow("jpeg profile cut short")
            << photo_factory::withIccProfile(j420, adobe.left(adobe.size() / 2)) << jpeg420;
        QByteArray garbled = adobe;
        for (qsizetype i = 128; i < garbled.size(); ++i)
            garbled[i] = char(0xA5 ^ i);
        QTest::newRow("jpeg profile with garbage tags")
            << photo_factory::withIccProfile(j420, garbled) << jpeg420;
        QTest::newRow("jpeg fake profile header")
            << photo_factory::withSegment(j420, 0xE2, photo_factory::iccProfile()) << jpeg420;
        QByteArray wrongChunks = photo_factory::withIccProfile(j420, adobe);
        wrongChunks[2 + 4 + 12 + 1] = char(3); // "chunk 1 of 3" with only one there
        QTest::newRow("jpeg profile chunks missing") << wrongChunks << jpeg420;
        QTest::newRow("jpeg cmyk profile on rgb")
            << photo_factory::withIccProfile(j420, cmyk) << jpeg420;

        const QString enlarged =
            QStringLiteral("cf1a049b1a2c8c2e3417816ee2148b25c1d420af08970a73450d241fe3d106c4");
        const QByteArray jSmall = photo_factory::jpeg(small, 90, Sampling::s444);
        QTest::newRow("jpeg enlarged untagged") << jSmall << enlarged;
        QTest::newRow("jpeg enlarged srgb")
            << photo_factory::withIccProfile(jSmall, srgb) << enlarged;

        const QString grey =
            QStringLiteral("d0e053a308cf41153f04811494c9e4a40637a750d093f97647c47a1cd5c85d38");
        const QByteArray jGrey = photo_factory::jpeg(big, 90, Sampling::s444, JpegColor::grey);
        QTest::newRow("jpeg grey untagged") << jGrey << grey;
        QTest::newRow("jpeg grey with an rgb profile")
            << photo_factory::withIccProfile(jGrey, adobe) << grey;

        const QString cmykDigest =
            QStringLiteral("4303af9bcbb02c84783a7149820c9822433c53121ae2427788378a4d5608959d");
        const QByteArray jCmyk = photo_factory::jpeg(big, 90, Sampling::s444, JpegColor::cmykAdobe);
        QTest::newRow("jpeg cmyk untagged") << jCmyk << cmykDigest;
        QTest::newRow("jpeg cmyk with an rgb profile")
            << photo_factory::withIccProfile(jCmyk, srgb) << cmykDigest;
        QTest::newRow("jpeg cmyk profile cut short")
            << photo_factory::withIccProfile(jCmyk, cmyk.left(cmyk.size() - 100)) << cmykDigest;

        const QString png =
            QStringLiteral("4daddfd56b9896057086ec5abdaa35c009b07c37461ab547f50a3f87b1b65cdc");
        QTest::newRow("png untagged") << photo_factory::encodeWithQt(big, "png") << png;
        QTest::newRow("png srgb") << photo_factory::encodeWithQt(big, "png", srgb) << png;

        const QString tiff =
            QStringLiteral("9d5fe4460cc9e0146dc943fbe8c1ef42ee7a9cd9dea16f4f97257096196ce7ca");
        QTest::newRow("tiff untagged") << photo_factory::encodeWithQt(small, "tiff") << tiff;
        QTest::newRow("tiff srgb") << photo_factory::encodeWithQt(small, "tiff", srgb) << tiff;
        QTest::newRow("psd untagged") << photo_factory::psd(small, 3, 8, true) << tiff;
        QTest::newRow("psd srgb") << photo_factory::psd(small, 3, 8, true, srgb) << tiff;
        QTest::newRow("psd damaged profile")
            << photo_factory::psd(small, 3, 8, true, garbled) << tiff;
        QTest::newRow("psd cmyk 16-bit untagged")
            << photo_factory::psd(small, 4, 16, false) << tiff;
        QTest::newRow("psd cmyk with a damaged profile")
            << photo_factory::psd(small, 4, 16, false, cmyk.left(5000)) << tiff;

        const QString webp =
            QStringLiteral("64e4a850d9feb0fde35991d0dc3be4f34fa0fc41bcefbfd2a1aa489591ea7042");
        QTest::newRow("webp untagged") << photo_factory::encodeWithQt(small, "webp") << webp;
        QTest::newRow("webp srgb") << photo_factory::encodeWithQt(small, "webp", srgb) << webp;
    }
    void sameBytesWithoutAUsableProfile() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, digest);
        QTemporaryDir tmp;
        QCOMPARE(sha(preparedBytes(tmp, bytes)), digest);
    }

    // sRGB is known by what its profile does, however the profile is written: every sRGB
    // photo's copy is the untagged photo's, byte for byte. Spaces that only resemble sRGB
    // (its primaries on another curve, another space written as tables) are still converted.
    void srgbKnownByWhatItDoes_data() {
        QTest::addColumn<QString>("container");
        QTest::addColumn<QByteArray>("icc");
        QTest::addColumn<bool>("srgb");
        const QList<QPair<const char*, QByteArray>> srgbProfiles = {
            {"lcms2's own sRGB", photo_factory::iccRgb(RgbSpace::srgb)},
            {"version 2 from primaries",
             photo_factory::iccRgb(RgbSpace::srgb, IccLayout::formulaV2)},
            {"version 4 from primaries",
             photo_factory::iccRgb(RgbSpace::srgb, IccLayout::formulaV4)},
            {"version 2 curve table",
             photo_factory::iccRgb(RgbSpace::srgb, IccLayout::tabulatedV2)},
            {"version 4 lookup tables",
             photo_factory::iccRgb(RgbSpace::srgb, IccLayout::tablesV4, 15)},
            {"version 4 coarse lookup tables",
             photo_factory::iccRgb(RgbSpace::srgb, IccLayout::tablesV4, 12)},
        };
        const QList<QPair<const char*, QByteArray>> otherProfiles = {
            {"adobe rgb", photo_factory::iccRgb(RgbSpace::adobeRgb)},
            {"srgb primaries, gamma 2.2", photo_factory::iccSrgbPrimariesWithGamma(2.2)},
            {"display p3 lookup tables",
             photo_factory::iccRgb(RgbSpace::displayP3, IccLayout::tablesV4, 15)},
        };
        for (const char* container : {"jpeg", "png", "psd"}) {
            for (const bool srgb : {true, false}) {
                for (const auto& [name, icc] : srgb ? srgbProfiles : otherProfiles) {
                    // Qt takes no profile of lookup tables into a PNG.
                    if (QByteArrayView(container) == "png" &&
                        QByteArrayView(name).endsWith("tables"))
                        continue;
                    QTest::addRow("%s %s", container, name)
                        << QString::fromLatin1(container) << icc << srgb;
                }
            }
        }
    }
    void srgbKnownByWhatItDoes() {
        QFETCH(QString, container);
        QFETCH(QByteArray, icc);
        QFETCH(bool, srgb);
        QTemporaryDir tmp;
        // Dark shades too, where tables and tone curves differ most.
        QImage photo = photo_factory::texture(2101, 1399, 11);
        for (int y = 0; y < photo.height() / 3; ++y) {
            uchar* line = photo.scanLine(y);
            for (int x = 0; x < photo.width() * 4; ++x)
                if (x % 4 != 3)
                    line[x] = uchar(line[x] / 6);
        }
        const QByteArray untagged = preparedBytes(tmp, encode(container, photo, {}));
        const QByteArray tagged = preparedBytes(tmp, encode(container, photo, icc));
        if (srgb)
            QCOMPARE(sha(tagged), sha(untagged));
        else
            QVERIFY(tagged != untagged);
    }
};

QTEST_GUILESS_MAIN(TestColourProfile)
#include "tst_colour_profile.moc"
