#include "core/photo/image_helper.h"

#include "core/errors.h"
#include "core/photo/colour_profile.h"
#include "core/photo/directory_helper.h"
#include "core/photo/exr_reader.h"
#include "core/photo/jpeg_codec.h"
#include "core/photo/out_folder.h"
#include "core/photo/photo_format.h"
#include "core/photo/prepared_size.h"
#include "core/photo/psd_reader.h"
#include "core/photo/raw_photo.h"
#include "core/photo/raw_reader.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTransform>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// What is read before the format is known; a JPEG continues from here chunk by chunk.
constexpr qint64 kHeadBytes = 64 * 1024;
// Qt readers refuse to allocate more than this (covers kMaxPhotoPixels at 4 bytes a pixel).
constexpr int kQtAllocationLimitMiB = 512;
// What a WebP file may hold beyond 4 bytes a pixel (metadata, a few frames more).
constexpr quint64 kWebpSlackBytes = 16 * 1024 * 1024;

constexpr quint8 kMarkerSoi = 0xD8;
constexpr quint8 kMarkerSos = 0xDA;
constexpr quint8 kMarkerDqt = 0xDB;
constexpr quint8 kMarkerDht = 0xC4;

[[noreturn]] void throwTooLarge(QSize size) {
    throw FormatError(
        QStringLiteral("Photo too large: %1 x %2 pixels").arg(size.width()).arg(size.height()));
}

// Uncompressed TGA data must all be there; Qt's reader would otherwise fill in garbage.
void checkTgaLength(const QByteArray& head, qint64 fileSize) {
    if (head.size() < 18)
        return;
    const auto* h = reinterpret_cast<const quint8*>(head.constData());
    const int type = h[2];
    if (type != 1 && type != 2 && type != 3)
        return;
    const quint64 width = quint64(h[12] | h[13] << 8);
    const quint64 height = quint64(h[14] | h[15] << 8);
    const quint64 mapBytes = h[1] == 1 ? quint64(h[5] | h[6] << 8) * ((h[7] + 7) / 8) : 0;
    const quint64 needed = 18 + quint64(h[0]) + mapBytes + width * height * ((h[16] + 7) / 8);
    if (quint64(fileSize) < needed)
        throw FormatError(QStringLiteral("Damaged TGA: pixel data shorter than its dimensions"));
}

// The canvas a WebP header declares (Qt's reader takes the whole file in before it tells).
QSize webpCanvas(const QByteArray& head) {
    const auto* h = reinterpret_cast<const quint8*>(head.constData());
    if (head.size() < 30)
        return {};
    if (std::memcmp(h + 12, "VP8X", 4) == 0)
        return QSize(int(h[24] | h[25] << 8 | h[26] << 16) + 1,
                     int(h[27] | h[28] << 8 | h[29] << 16) + 1);
    if (std::memcmp(h + 12, "VP8 ", 4) == 0)
        return QSize(int(h[26] | h[27] << 8) & 0x3FFF, int(h[28] | h[29] << 8) & 0x3FFF);
    if (std::memcmp(h + 12, "VP8L", 4) == 0 && h[20] == 0x2F) {
        const quint32 bits =
            quint32(h[21]) | quint32(h[22]) << 8 | quint32(h[23]) << 16 | quint32(h[24]) << 24;
        return QSize(int(bits & 0x3FFF) + 1, int((bits >> 14) & 0x3FFF) + 1);
    }
    return {};
}

bool overPixelLimit(QSize size) {
    return size.isValid() && quint64(size.width()) * quint64(size.height()) > kMaxPhotoPixels;
}

// What a decoder of another format than JPEG gives: the whole image as stored and, when the
// file carries one, its ICC profile and how its samples sit in the image.
struct WholeImage {
    QImage image;
    std::shared_ptr<const ColourConversion> colour;
};

// Qt reads the file from the device itself, as far as it needs; the declared size is checked
// first.
WholeImage decodeWithQt(QIODevice* device, const QByteArray& head, PhotoFormat format,
                        bool manageColour) {
    if (format == PhotoFormat::tga)
        checkTgaLength(head, device->size());
    if (format == PhotoFormat::webp) {
        const QSize canvas = webpCanvas(head);
        if (overPixelLimit(canvas))
            throwTooLarge(canvas);
        // Qt takes a WebP into memory whole: it may not be larger than its pixels can need.
        const quint64 need = canvas.isValid()
                                 ? quint64(canvas.width()) * quint64(canvas.height()) * 4
                                 : quint64(kMaxPhotoPixels) * 4;
        if (quint64(device->size()) > need + kWebpSlackBytes)
            throw FormatError(
                QStringLiteral("Damaged WEBP photo: file much larger than its pixels need"));
    }
    QImageReader reader(device, photoFormatName(format));
    reader.setAutoTransform(false);
    reader.setAllocationLimit(kQtAllocationLimitMiB);
    const QSize declared = reader.size();
    if (overPixelLimit(declared))
        throwTooLarge(declared);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        throw FormatError(
            QStringLiteral("Damaged %1 photo: %2")
                .arg(QString::fromLatin1(photoFormatName(format)).toUpper(), reader.errorString()));
    if (overPixelLimit(image.size()))
        throwTooLarge(image.size());
    WholeImage whole;
    // Qt builds colour spaces from ICC profiles of PNG, TIFF and WebP files, and from PNG's
    // gamma chunks too; only a real profile counts.
    const bool fromProfile = format == PhotoFormat::tiff || format == PhotoFormat::webp ||
                             (format == PhotoFormat::png && pngHasIccChunk(head));
    if (manageColour && fromProfile && image.colorSpace().isValid())
        whole.colour =
            ColourConversion::toSrgb(image.colorSpace().iccProfile(), ColourSamples::rgb);
    whole.image = image.convertToFormat(QImage::Format_RGBA8888);
    return whole;
}

// Non-JPEG content, whole, already upright (only JPEG carries an orientation we honour),
// read from `device` at its start. Each decoder checks the declared size before it reads
// the pixels, and none holds the whole file in memory but Qt's WebP reader (bounded above).
WholeImage decodeOther(QIODevice* device, const QByteArray& head, PhotoFormat format,
                       bool manageColour) {
    switch (format) {
    case PhotoFormat::psd: {
        PsdReader reader(device, kMaxPhotoPixels);
        WholeImage whole;
        if (manageColour) {
            const ColourSamples samples = reader.mode() == PsdReader::cmyk
                                              ? ColourSamples::cmykInverted
                                          : reader.mode() == PsdReader::grey ? ColourSamples::grey
                                                                             : ColourSamples::rgb;
            whole.colour = ColourConversion::toSrgb(reader.iccProfile(), samples);
        }
        // With a profile, CMYK inks are kept for it to convert after scaling.
        whole.image = reader.readComposite(whole.colour && reader.mode() == PsdReader::cmyk);
        return whole;
    }
    case PhotoFormat::exr:
        return WholeImage{readExr(device, kMaxPhotoPixels), nullptr};
    default:
        return decodeWithQt(device, head, format, manageColour);
    }
}

PhotoFormat sniff(const QByteArray& head, qint64 fileSize) {
    return sniffPhotoFormat(reinterpret_cast<const std::uint8_t*>(head.constData()),
                            size_t(head.size()), quint64(fileSize));
}

class PhotoFile {
  public:
    explicit PhotoFile(const QString& path) : file_(&own_) {
        // Unbuffered: libjpeg reads 64 KiB chunks straight from the file, no extra copy.
        QString reason;
        if (!DirectoryHelper::openFile(own_, path, &reason))
            throw FileSystemError(QStringLiteral("Cannot read %1: %2")
                                      .arg(DirectoryHelper::displayName(path), reason));
        readHead();
    }
    // A file the caller opened (and keeps), read from its start; through `reader` (reading
    // that file) where set, except by the decoders of the other formats.
    explicit PhotoFile(QFile& open, QIODevice* reader = nullptr)
        : file_(&open), reader_(reader ? reader : &open) {
        if (!file_->seek(0))
            throw FileSystemError(
                QStringLiteral("Cannot read %1: %2").arg(file_->fileName(), file_->errorString()));
        readHead();
    }
    PhotoFormat format() const { return format_; }
    const QByteArray& head() const { return head_; }
    JpegInput jpegInput() { return JpegInput{head_, reader_}; }
    // The file from its start, for the decoders of the other formats.
    QIODevice* rewound() {
        if (!file_->seek(0))
            throw FileSystemError(
                QStringLiteral("Cannot read %1: %2").arg(file_->fileName(), file_->errorString()));
        return file_;
    }

  private:
    void readHead() {
        head_ = reader_->read(kHeadBytes);
        format_ = sniff(head_, file_->size());
    }

    QFile own_;
    QFile* file_;
    QIODevice* reader_ = file_;
    QByteArray head_;
    PhotoFormat format_ = PhotoFormat::none;
};

DecodedPhoto wholePhoto(QImage image) {
    // Refuse here, before the caller's cancel test, rather than in writePreparedCopy.
    ImageHelper::checkedTargetSize(image.size());
    const QSize size = image.size();
    return DecodedPhoto{std::move(image), size};
}

// A tagged photo is scaled here and converted after scaling, so the conversion touches the
// prepared size only; the photo then arrives at writePreparedCopy already prepared, like a
// streamed JPEG.
DecodedPhoto preparedPhoto(WholeImage whole) {
    if (!whole.colour)
        return wholePhoto(std::move(whole.image));
    const QSize size = whole.image.size();
    ImageHelper::checkedTargetSize(size);
    QImage scaled = ImageHelper::resizeImage(whole.image);
    whole.image = QImage(); // the full-size pixels are not needed any more
    return DecodedPhoto{whole.colour->apply(std::move(scaled)), size};
}

// Camera RAW files have no signature of their own, and many are TIFF files underneath (a DNG
// is one): LibRaw's identification decides before a plain TIFF decoder would take the small
// thumbnail of a RAW's first directory for the photo.
bool mayBeRaw(PhotoFormat format) {
    return format == PhotoFormat::none || format == PhotoFormat::tiff;
}

void rewind(QIODevice* device) {
    if (!device->seek(0))
        throw FileSystemError(
            QStringLiteral("Cannot read %1: %2")
                .arg(DirectoryHelper::displayName(qobject_cast<QFile*>(device)
                                                      ? static_cast<QFile*>(device)->fileName()
                                                      : QString()),
                     device->errorString()));
}

std::optional<DecodedPhoto> decodeFromDevice(QIODevice* device, const QByteArray& head,
                                             PhotoFormat format) {
    if (mayBeRaw(format)) {
        if (std::optional<DecodedPhoto> raw = decodeRawPhoto(device))
            return raw;
        rewind(device);
    }
    if (format == PhotoFormat::none)
        return std::nullopt;
    return preparedPhoto(decodeOther(device, head, format, true));
}

} // namespace

QSize ImageHelper::targetSize(QSize upright) {
    return preparedTargetSize(upright);
}

QSize ImageHelper::checkedTargetSize(QSize upright) {
    return checkedPreparedTargetSize(upright);
}

std::vector<BoxSpan> ImageHelper::boxSpans(int length, int newLength) {
    return ::boxSpans(length, newLength);
}

QImage ImageHelper::resizeImage(const QImage& upright) {
    const QImage source = upright.format() == QImage::Format_RGBA8888
                              ? upright
                              : upright.convertToFormat(QImage::Format_RGBA8888);
    const QSize target = checkedTargetSize(source.size());
    // QImage copies on write, so handing out the shared pixels is an unchanged copy that
    // costs no memory until someone writes to either.
    if (target == source.size())
        return source;
    QImage result(target, QImage::Format_RGBA8888);
    if (result.isNull())
        throw FormatError(QStringLiteral("Not enough memory for the prepared copy"));
    const std::vector<BoxSpan> xs = boxSpans(source.width(), target.width());
    const std::vector<BoxSpan> ys = boxSpans(source.height(), target.height());
    for (int y = 0; y < target.height(); ++y) {
        const BoxSpan& ySpan = ys[size_t(y)];
        uchar* out = result.scanLine(y);
        for (int x = 0; x < target.width(); ++x, out += 4) {
            const BoxSpan& xSpan = xs[size_t(x)];
            quint64 sum[4] = {0, 0, 0, 0};
            for (int sy = ySpan.begin; sy < ySpan.end; ++sy) {
                const uchar* in = source.constScanLine(sy) + qsizetype(xSpan.begin) * 4;
                for (int sx = xSpan.begin; sx < xSpan.end; ++sx, in += 4) {
                    sum[0] += in[0];
                    sum[1] += in[1];
                    sum[2] += in[2];
                    sum[3] += in[3];
                }
            }
            const quint64 count =
                quint64(ySpan.end - ySpan.begin) * quint64(xSpan.end - xSpan.begin);
            for (int c = 0; c < 4; ++c)
                out[c] = uchar(std::min<quint64>(sum[c] / count, 255));
        }
    }
    return result;
}

QImage ImageHelper::resizeImage(const DecodedPhoto& photo) {
    // A streamed JPEG arrives already at its prepared size.
    if (photo.image.size() != photo.uprightSize &&
        photo.image.size() == checkedTargetSize(photo.uprightSize))
        return photo.image;
    return resizeImage(photo.image);
}

QByteArray ImageHelper::encodeJpg(const QImage& image) {
    QByteArray raw = encodeJpegRaw(image, kQuality);
    // libjpeg writes each quantisation and Huffman table in a segment of its own; the copy
    // carries them as one DQT and one DHT segment. Walk the markers up to SOS.
    const auto* p = reinterpret_cast<const quint8*>(raw.constData());
    const qsizetype n = raw.size();
    if (n < 4 || p[0] != 0xFF || p[1] != kMarkerSoi)
        throw FormatError(QStringLiteral("JPEG encoder wrote no SOI"));
    QByteArray before; // segments before the first DQT (APP0)
    QByteArray dqt;
    QByteArray between; // SOF0
    QByteArray dht;
    qsizetype pos = 2;
    while (true) {
        if (pos + 4 > n || p[pos] != 0xFF)
            throw FormatError(QStringLiteral("JPEG encoder wrote an unexpected marker run"));
        const quint8 marker = p[pos + 1];
        const int length = p[pos + 2] << 8 | p[pos + 3];
        if (marker == kMarkerSos)
            break;
        if (length < 2 || pos + 2 + length > n)
            throw FormatError(QStringLiteral("JPEG encoder wrote an unexpected marker run"));
        const char* body = raw.constData() + pos + 4;
        if (marker == kMarkerDqt)
            dqt.append(body, length - 2);
        else if (marker == kMarkerDht)
            dht.append(body, length - 2);
        else if (dqt.isEmpty())
            before.append(raw.constData() + pos, length + 2);
        else
            between.append(raw.constData() + pos, length + 2);
        pos += 2 + length;
    }
    auto segment = [](quint8 marker, const QByteArray& body) {
        QByteArray s;
        s.reserve(body.size() + 4);
        s.append(char(0xFF));
        s.append(char(marker));
        s.append(char((body.size() + 2) >> 8));
        s.append(char((body.size() + 2) & 0xFF));
        s.append(body);
        return s;
    };
    QByteArray out;
    out.reserve(n);
    out.append(raw.constData(), 2);
    out.append(before);
    out.append(segment(kMarkerDqt, dqt));
    out.append(between);
    out.append(segment(kMarkerDht, dht));
    out.append(raw.constData() + pos, n - pos);
    return out;
}

void ImageHelper::stampDensity(QByteArray& jpeg) {
    if (jpeg.size() < 20 || std::memcmp(jpeg.constData() + 6, "JFIF\0", 5) != 0)
        throw FormatError(QStringLiteral("JPEG has no JFIF header to stamp"));
    static const char kStamp[5] = {1, 1, 44, 1, 44};
    std::memcpy(jpeg.data() + 13, kStamp, 5);
}

QImage ImageHelper::orientImage(const QImage& stored, int exifOrientation) {
    switch (exifOrientation) {
    case 2:
        return stored.mirrored(true, false);
    case 3:
        return stored.mirrored(true, true);
    case 4:
        return stored.mirrored(false, true);
    case 5:
        return stored.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6:
        return stored.transformed(QTransform().rotate(90));
    case 7:
        return stored.transformed(QTransform().rotate(270)).mirrored(true, false);
    case 8:
        return stored.transformed(QTransform().rotate(270));
    default:
        return stored;
    }
}

QString ImageHelper::preparedCopyName(const QString& sourcePath, QChar separator) {
    // A name with bytes kept from a non-UTF-8 listing gets its best decoding: the copy is
    // ours to name, and the name is what goes on the wire.
    QString name =
        DirectoryHelper::displayName(sourcePath.mid(sourcePath.lastIndexOf(separator) + 1));
    // The copy of a camera RAW is a JPEG, and says so: IMG_0001.CR3 goes as IMG_0001.JPG, in
    // the case its extension had.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && isRawExtension(name.mid(dot + 1).toLower())) {
        const QString extension = name.mid(dot + 1);
        const bool upper = extension == extension.toUpper();
        name = name.left(dot + 1) + (upper ? QLatin1String("JPG") : QLatin1String("jpg"));
    }
    return name;
}

QString ImageHelper::preparedCopyPath(const QString& folder, const QString& sourcePath,
                                      QChar separator) {
    return folder + separator + QLatin1String(OutFolder::kName) + separator +
           preparedCopyName(sourcePath, separator);
}

std::optional<DecodedPhoto> decodePhotoData(const QByteArray& bytes) {
    const PhotoFormat format = sniff(bytes, bytes.size());
    if (format == PhotoFormat::jpeg) {
        QSize upright;
        QImage prepared = decodeJpegPrepared(JpegInput{bytes, nullptr}, &upright);
        return DecodedPhoto{std::move(prepared), upright};
    }
    QByteArray shared = bytes; // QBuffer needs a non-const array; this shares the bytes
    QBuffer buffer(&shared);
    buffer.open(QIODevice::ReadOnly);
    return decodeFromDevice(&buffer, bytes.left(kHeadBytes), format);
}

namespace {

std::optional<DecodedPhoto> decodeFile(PhotoFile& file) {
    if (file.format() == PhotoFormat::jpeg) {
        QSize upright;
        QImage prepared = decodeJpegPrepared(file.jpegInput(), &upright);
        return DecodedPhoto{std::move(prepared), upright};
    }
    return decodeFromDevice(file.rewound(), file.head(), file.format());
}

} // namespace

std::optional<DecodedPhoto> decodePhoto(const QString& path) {
    PhotoFile file(path);
    return decodeFile(file);
}

std::optional<DecodedPhoto> decodePhoto(QFile& open) {
    PhotoFile file(open);
    return decodeFile(file);
}

namespace {

// Reads a file for a decoder and shows every piece read to an observer.
class ObservedReader final : public QIODevice {
  public:
    ObservedReader(QFile& file, const ReadObserver& seen) : file_(file), seen_(seen) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    bool failed() const { return failed_; }

    // Reads on to the end of the file.
    void readToEnd() {
        thread_local std::vector<char> chunk = std::vector<char>(size_t(kHeadBytes));
        qint64 n = 0;
        while ((n = read(chunk.data(), qint64(chunk.size()))) > 0) {
        }
        if (n < 0)
            throwFailure();
    }
    [[noreturn]] void throwFailure() const {
        throw FileSystemError(
            QStringLiteral("Cannot read %1: %2")
                .arg(DirectoryHelper::displayName(file_.fileName()), file_.errorString()));
    }

  protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = file_.read(data, maxSize);
        if (n < 0) {
            failed_ = true;
            return -1;
        }
        if (n > 0)
            seen_(data, n);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    QFile& file_;
    const ReadObserver& seen_;
    bool failed_ = false;
};

} // namespace

std::optional<DecodedPhoto> decodePhoto(QFile& open, const ReadObserver& seen) {
    ObservedReader reader(open, seen);
    PhotoFile file(open, &reader);
    if (reader.failed())
        reader.throwFailure();
    std::optional<DecodedPhoto> photo;
    try {
        photo = decodeFile(file);
    } catch (const FormatError&) {
        // A file that could not be read looks cut short to the decoder.
        if (reader.failed())
            reader.throwFailure();
        throw;
    }
    // The decoders of the other formats read the file themselves, from its start: the
    // observer sees it after the head, as the bytes after a JPEG's end.
    if (!photo)
        return std::nullopt;
    if (file.format() != PhotoFormat::jpeg && !open.seek(file.head().size()))
        reader.throwFailure();
    reader.readToEnd();
    return photo;
}

std::optional<DecodedPhoto> decodePhotoWhole(const QString& path) {
    PhotoFile file(path);
    if (mayBeRaw(file.format())) {
        if (std::optional<DecodedPhoto> raw = decodeRawPhotoWhole(file.rewound()))
            return raw;
    }
    if (file.format() == PhotoFormat::none)
        return std::nullopt;
    if (file.format() == PhotoFormat::jpeg) {
        int orientation = 1;
        QImage stored = decodeJpegWhole(file.jpegInput(), 0, &orientation);
        return wholePhoto(ImageHelper::orientImage(stored, orientation));
    }
    return wholePhoto(decodeOther(file.rewound(), file.head(), file.format(), false).image);
}

namespace {

QByteArray preparedBytes(const DecodedPhoto& photo) {
    const QImage scaled = ImageHelper::resizeImage(photo);
    QByteArray bytes = ImageHelper::encodeJpg(scaled);
    ImageHelper::stampDensity(bytes);
    return bytes;
}

} // namespace

PreparedCopy writePreparedCopy(OutFolder& out, const QString& sourcePath, const DecodedPhoto& photo,
                               QChar separator) {
    out.open(); // a refused "out" fails the photo before any encoding
    PreparedCopy prepared;
    prepared.bytes = preparedBytes(photo);
    // A new file of the run's own; a crash never leaves half a copy under a name of the user's.
    const OutFolder::Copy copy =
        out.writeCopy(ImageHelper::preparedCopyName(sourcePath, separator), prepared.bytes);
    prepared.path = copy.path;
    prepared.entry = copy.entry;
    return prepared;
}

PreparedCopy placePreparedCopy(OutFolder& out, const QString& sourcePath, const DecodedPhoto& photo,
                               QChar separator) {
    out.open();
    PreparedCopy prepared;
    prepared.bytes = preparedBytes(photo);
    const QString name = ImageHelper::preparedCopyName(sourcePath, separator);
    prepared.placed = out.place(name, prepared.bytes);
    prepared.path = out.pathOf(name);
    return prepared;
}

PreparedCopy placePreparedCopy(const QString& folder, const QString& sourcePath,
                               const DecodedPhoto& photo, QChar separator) {
    OutFolder out(folder, separator);
    return placePreparedCopy(out, sourcePath, photo, separator);
}
