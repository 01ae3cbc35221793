#include "core/photo/raw_reader.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/photo/jpeg_codec.h"

#include <QFileDevice>
#include <QIODevice>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <libraw/libraw.h>
#include <omp.h>
#include <vector>

namespace {

// LibRaw's own ceiling for one allocation of sensor data (its default is 2 GiB). A 120-megapixel
// sensor at 16 bits takes 240 MiB; more than this is a hostile header.
constexpr unsigned kMaxRawMemoryMiB = 512;
// A preview is a JPEG of at most a full-size photo; no camera writes one larger.
constexpr qint64 kMaxPreviewBytes = 64 * 1024 * 1024;
constexpr qint64 kBufferBytes = 64 * 1024;

QString librawReason(int code) {
    return QString::fromUtf8(libraw_strerror(code));
}

[[noreturn]] void throwDamaged(const QString& reason) {
    throw FormatError(QStringLiteral("Damaged RAW: %1").arg(reason));
}

// The frame size of a JPEG, from its SOF header; empty when there is none.
QSize jpegFrameSize(const QByteArray& jpeg) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(jpeg.constData());
    const qsizetype n = jpeg.size();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return {};
    qsizetype at = 2;
    while (at + 4 <= n) {
        if (b[at] != 0xFF)
            return {};
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const qsizetype length = qsizetype(b[at + 2]) << 8 | b[at + 3];
        if (length < 2 || marker == 0xDA)
            return {};
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame)
            return at + 9 <= n
                       ? QSize(int(b[at + 7]) << 8 | b[at + 8], int(b[at + 5]) << 8 | b[at + 6])
                       : QSize();
        at += 2 + length;
    }
    return {};
}

} // namespace

// LibRaw reads through this, never through a path of its own: the file is the very one the
// caller opened (a regular file, opened without blocking). LibRaw reads its headers two and
// four bytes at a time, so reads are served from a window of the file, not one system call each.
class RawReader::Stream final : public LibRaw_abstract_datastream {
  public:
    explicit Stream(QIODevice* device) : device_(device), size_(device->size()) {}

    bool failed() const { return failed_; }
    QString name() const {
        const auto* file = qobject_cast<const QFileDevice*>(device_);
        return file ? DirectoryHelper::displayName(file->fileName()) : QStringLiteral("the photo");
    }

    int valid() override { return device_ ? 1 : 0; }

    int read(void* ptr, size_t size, size_t nmemb) override {
        if (size == 0 || nmemb == 0)
            return 0;
        if (nmemb > size_t(INT64_MAX) / size)
            return 0;
        const qint64 wanted = qint64(size * nmemb);
        const qint64 got = readBytes(static_cast<char*>(ptr), wanted);
        return int(got / qint64(size));
    }

    int seek(INT64 offset, int whence) override {
        qint64 to = 0;
        switch (whence) {
        case SEEK_SET:
            to = offset;
            break;
        case SEEK_CUR:
            to = pos_ + offset;
            break;
        case SEEK_END:
            to = size_ + offset;
            break;
        default:
            return -1;
        }
        // As a file does: a position past the end reads nothing; before the start is refused.
        if (to < 0)
            return -1;
        pos_ = std::min<qint64>(to, size_);
        return 0;
    }

    INT64 tell() override { return pos_; }
    INT64 size() override { return size_; }

    int get_char() override {
        if (!inWindow(pos_) && !fill(pos_))
            return -1;
        return std::uint8_t(window_[size_t(pos_++ - windowStart_)]);
    }

    char* gets(char* s, int sz) override {
        if (!s || sz < 1)
            return nullptr;
        int n = 0;
        while (n < sz - 1) {
            const int c = get_char();
            if (c < 0)
                break;
            s[n++] = char(c);
            if (c == '\n')
                break;
        }
        s[n] = 0;
        return n > 0 ? s : nullptr;
    }

    // One number as fscanf would read it ("%d", "%f"): blanks skipped, then up to the next blank.
    int scanf_one(const char* fmt, void* value) override {
        int c = get_char();
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            c = get_char();
        char token[32];
        int n = 0;
        while (c >= 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != 0 &&
               n < int(sizeof token) - 1) {
            token[n++] = char(c);
            c = get_char();
        }
        token[n] = 0;
        if (n == 0)
            return EOF;
        return std::sscanf(token, fmt, value);
    }

    int eof() override { return pos_ >= size_ ? 1 : 0; }
    void* make_jas_stream() override { return nullptr; }

  private:
    bool inWindow(qint64 at) const {
        return at >= windowStart_ && at < windowStart_ + qint64(windowLength_);
    }

    bool fill(qint64 at) {
        if (at >= size_)
            return false;
        window_.resize(size_t(kBufferBytes));
        if (!device_->seek(at)) {
            failed_ = true;
            return false;
        }
        const qint64 n = device_->read(window_.data(), kBufferBytes);
        if (n <= 0) {
            failed_ = failed_ || n < 0;
            windowLength_ = 0;
            return false;
        }
        windowStart_ = at;
        windowLength_ = size_t(n);
        return true;
    }

    qint64 readBytes(char* out, qint64 wanted) {
        qint64 done = 0;
        while (done < wanted && pos_ < size_) {
            if (inWindow(pos_)) {
                const qint64 offset = pos_ - windowStart_;
                const qint64 n = std::min(wanted - done, qint64(windowLength_) - offset);
                std::memcpy(out + done, window_.data() + offset, size_t(n));
                done += n;
                pos_ += n;
                continue;
            }
            // Sensor data and previews are read in one piece, straight into LibRaw's buffer.
            if (wanted - done >= kBufferBytes) {
                if (!device_->seek(pos_)) {
                    failed_ = true;
                    break;
                }
                const qint64 n = device_->read(out + done, std::min(wanted - done, size_ - pos_));
                if (n <= 0) {
                    failed_ = failed_ || n < 0;
                    break;
                }
                done += n;
                pos_ += n;
                continue;
            }
            if (!fill(pos_))
                break;
        }
        return done;
    }

    QIODevice* device_;
    qint64 size_;
    qint64 pos_ = 0;
    std::vector<char> window_;
    qint64 windowStart_ = 0;
    size_t windowLength_ = 0;
    bool failed_ = false;
};

RawReader::RawReader(QIODevice* device)
    : stream_(std::make_unique<Stream>(device)),
      raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {
    // LibRaw is built with OpenMP. Our workers already prepare one photo per core; a team of
    // threads per worker would only oversubscribe the machine, and idle team threads spin.
    // The setting is this thread's own.
    omp_set_num_threads(1);
    raw_->imgdata.params.max_raw_memory_mb = kMaxRawMemoryMiB;
    // Data errors are counted (LibRaw would print them on standard error).
    raw_->set_dataerror_handler(
        [](void* self, const char*, int) { ++static_cast<RawReader*>(self)->dataErrors_; }, this);
    const int rc = raw_->open_datastream(stream_.get());
    if (stream_->failed()) {
        isRaw_ = true;
        unreadable_ = true;
        failure_ = QStringLiteral("Input/output error");
        return;
    }
    // Identification reads what the structures it tries point to: a file that is not a RAW
    // (a short text, a plain TIFF) ends it as unsupported or at the end of the file. Damage,
    // memory and size are told only of a structure LibRaw took for a camera's.
    if (rc == LIBRAW_UNSUFFICIENT_MEMORY || rc == LIBRAW_DATA_ERROR || rc == LIBRAW_TOO_BIG) {
        isRaw_ = true;
        failure_ = librawReason(rc);
        return;
    }
    if (rc != LIBRAW_SUCCESS)
        return;
    isRaw_ = true;
    const libraw_image_sizes_t& s = raw_->imgdata.sizes;
    const std::uint64_t sensor = std::uint64_t(s.raw_width) * s.raw_height;
    if (sensor > kMaxPhotoPixels || std::uint64_t(s.width) * s.height > kMaxPhotoPixels) {
        failure_ = QStringLiteral("Photo too large: %1 x %2 pixels").arg(s.width).arg(s.height);
        return;
    }
    if (s.width == 0 || s.height == 0) {
        failure_ = QStringLiteral("Photo has no pixels");
        return;
    }
    orientation_ = orientationOfFlip(s.flip);
}

RawReader::~RawReader() {
    if (raw_)
        raw_->recycle();
}

int RawReader::orientationOfFlip(int flip) {
    // LibRaw keeps the orientation as dcraw's flip bits: 4 swaps the axes, then 2 reverses
    // the rows' order and 1 the columns'.
    switch (flip) {
    case 1:
        return 2;
    case 2:
        return 4;
    case 3:
        return 3;
    case 4:
        return 5;
    case 5:
        return 8;
    case 6:
        return 6;
    case 7:
        return 7;
    default:
        return 1;
    }
}

QSize RawReader::uprightSize() const {
    const libraw_image_sizes_t& s = raw_->imgdata.sizes;
    return orientation_ >= 5 ? QSize(s.height, s.width) : QSize(s.width, s.height);
}

std::optional<RawReader::Preview> RawReader::jpegPreview() {
    if (!isRaw_ || !failure_.isEmpty())
        return std::nullopt;
    const libraw_thumbnail_t& t = raw_->imgdata.thumbnail;
    // A preview longer than the file, or than any camera writes, is a lie of the header.
    if (t.tlength == 0 || qint64(t.tlength) > stream_->size() ||
        qint64(t.tlength) > kMaxPreviewBytes)
        return std::nullopt;
    if (raw_->unpack_thumb() != LIBRAW_SUCCESS || stream_->failed())
        return std::nullopt;
    if (t.tformat != LIBRAW_THUMBNAIL_JPEG || !t.thumb || t.tlength < 4)
        return std::nullopt;
    Preview preview;
    // LibRaw's own buffer, not a copy: several MiB that live as long as this reader.
    preview.jpeg = QByteArray::fromRawData(t.thumb, qsizetype(t.tlength));
    preview.size = jpegFrameSize(preview.jpeg);
    if (preview.size.isEmpty())
        return std::nullopt;
    return preview;
}

void RawReader::throwFailure() const {
    if (unreadable_)
        throw FileSystemError(QStringLiteral("Cannot read %1: %2")
                                  .arg(stream_->name(), QStringLiteral("Input/output error")));
    if (failure_.startsWith(QLatin1String("Photo ")))
        throw FormatError(failure_);
    throwDamaged(failure_.isEmpty() ? QStringLiteral("not a RAW file") : failure_);
}

QImage RawReader::render(int minLongSide) {
    if (!isRaw_ || !failure_.isEmpty())
        throwFailure();
    libraw_output_params_t& p = raw_->imgdata.params;
    p.use_camera_wb = 1;
    p.output_color = 1; // sRGB
    p.output_bps = 8;
    p.user_flip = -1; // the camera's orientation
    const libraw_image_sizes_t& s = raw_->imgdata.sizes;
    p.half_size = std::max(s.width, s.height) / 2 >= minLongSide ? 1 : 0;
    int rc = raw_->unpack();
    if (stream_->failed()) {
        unreadable_ = true;
        throwFailure();
    }
    // LibRaw fills what it could not read with zeros and says so only through its callback.
    if (rc == LIBRAW_SUCCESS && dataErrors_ > 0)
        rc = LIBRAW_DATA_ERROR;
    if (rc == LIBRAW_SUCCESS)
        rc = raw_->dcraw_process();
    // With our own reads whole (checked above), LibRaw's input/output error is data it ran out
    // of or could not follow, not the disk's.
    if (rc == LIBRAW_IO_ERROR)
        throwDamaged(QStringLiteral("cut short or corrupt (%1)").arg(librawReason(rc)));
    if (rc != LIBRAW_SUCCESS)
        throwDamaged(librawReason(rc));
    int error = LIBRAW_SUCCESS;
    libraw_processed_image_t* made = raw_->dcraw_make_mem_image(&error);
    if (!made)
        throwDamaged(librawReason(error));
    // The processed image is LibRaw's allocation, freed here whatever happens below.
    const std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> held(
        made, LibRaw::dcraw_clear_mem);
    if (made->type != LIBRAW_IMAGE_BITMAP || made->bits != 8 ||
        (made->colors != 3 && made->colors != 1) || made->width == 0 || made->height == 0)
        throwDamaged(QStringLiteral("unexpected rendering"));
    QImage image(int(made->width), int(made->height), QImage::Format_RGBA8888);
    if (image.isNull())
        throw FormatError(QStringLiteral("Not enough memory for a %1 x %2 photo")
                              .arg(made->width)
                              .arg(made->height));
    const int colors = made->colors;
    const std::uint8_t* in = made->data;
    for (int y = 0; y < image.height(); ++y) {
        uchar* out = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x, in += colors, out += 4) {
            out[0] = in[0];
            out[1] = in[colors == 3 ? 1 : 0];
            out[2] = in[colors == 3 ? 2 : 0];
            out[3] = 255;
        }
    }
    // The sensor data is not needed any more; the reader may still be asked for its preview.
    raw_->free_image();
    return image;
}

bool isRawExtension(const QString& extension) {
    // What LibRaw reads and cameras write; a file named so that holds something else is told
    // apart by its content.
    static const char* const kExtensions[] = {
        "3fr", "ari", "arw", "bay", "cr2", "cr3", "crw", "cs1", "dcr", "dng", "erf",
        "fff", "iiq", "k25", "kdc", "mdc", "mef", "mos", "mrw", "nef", "nrw", "orf",
        "ori", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "x3f"};
    for (const char* known : kExtensions) {
        if (extension == QLatin1String(known))
            return true;
    }
    return false;
}
