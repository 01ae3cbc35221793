#include "core/photo/selection_reader.h"

#include "core/photo/directory_helper.h"
#include "core/photo/quick_xmp_reader.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cmath>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <string>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QByteArray kXmpSignature = QByteArrayLiteral("http://ns.adobe.com/xap/1.0/") + '\0';
const QByteArray kExifSignature = QByteArrayLiteral("Exif\0\0");

std::mutex& xmpToolkitLock() {
    static std::mutex lock;
    return lock;
}

void lockToolkit(void* data, bool lock) {
    auto* m = static_cast<std::mutex*>(data);
    if (lock)
        m->lock();
    else
        m->unlock();
}

// Exiv2's XMP toolkit and its namespace table are process-wide: set up once, before any packet.
void setUpExiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(lockToolkit, &xmpToolkitLock());
        try {
            Exiv2::XmpProperties::registerNs("http://ns.camerabits.com/photomechanic/1.0/",
                                             "photomechanic");
        } catch (const std::exception&) {
        }
    });
}

// What the parser is not shown: a document type (entity expansion) or markup nested deeper than
// any real packet. '<' cannot stand inside an XML attribute or text unescaped, so counting tags
// is exact enough for a bound.
bool withinBounds(const QByteArray& packet) {
    if (packet.size() > SelectionReader::kSidecarLimit || packet.contains("<!DOCTYPE") ||
        packet.contains("<!ENTITY"))
        return false;
    int depth = 0;
    const qsizetype n = packet.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (packet[i] != '<')
            continue;
        if (i + 1 < n && packet[i + 1] == '/') {
            --depth;
            continue;
        }
        if (i + 1 < n && (packet[i + 1] == '?' || packet[i + 1] == '!'))
            continue;
        const qsizetype end = packet.indexOf('>', i);
        if (end < 0)
            return false;
        if (packet[end - 1] != '/' && ++depth > SelectionReader::kMaxDepth)
            return false;
        i = end;
    }
    return true;
}

std::optional<int> ratingOf(const std::string& text) {
    bool ok = false;
    const double value = QString::fromStdString(text).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < -1 || value > 5)
        return std::nullopt;
    if (value < 0)
        return value == -1 ? std::optional<int>(-1) : std::nullopt;
    return int(std::floor(value));
}

bool isTrue(const std::string& text) {
    const QString t = QString::fromStdString(text).trimmed();
    return t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || t == QLatin1String("1");
}

// The marks the properties' values name, however they were read.
PhotoMarks marksOf(const QuickXmpReader::Values& v) {
    PhotoMarks marks;
    if (v.rating)
        marks.rating = ratingOf(*v.rating);
    if (v.label)
        marks.label = QString::fromStdString(*v.label).trimmed().left(64);
    bool rejected = false, picked = false;
    if (v.pick) {
        const std::optional<int> pick = ratingOf(*v.pick);
        rejected |= pick == -1;
        picked |= pick == 1;
    }
    picked |= (v.good && isTrue(*v.good)) || (v.tagged && isTrue(*v.tagged));
    if (v.pickLabel) {
        const std::optional<int> pick = ratingOf(*v.pickLabel);
        rejected |= pick == 1;
        picked |= pick == 3;
    }
    // A photo marked both ways is not sent: a reject is the photographer's stronger word.
    marks.flag = rejected ? PhotoMarks::Flag::Rejected
                          : (picked ? PhotoMarks::Flag::Picked : PhotoMarks::Flag::None);
    return marks;
}

// A file opened for reading as DirectoryHelper::openFile opens it (without waiting, regular
// files only), with plain system calls: a photo's share of a folder's selection is a few
// microseconds, of which a QFile's own setting up would be a good part.
class SourceFile {
  public:
    explicit SourceFile(const QString& path) {
#ifndef Q_OS_WIN
        fd_ = ::open(DirectoryHelper::nativePath(path).constData(),
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat info {};
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        size_ = fd_ >= 0 ? qint64(info.st_size) : 0;
#else
        if (DirectoryHelper::openFile(file_, path))
            size_ = file_.size();
#endif
    }
    ~SourceFile() {
#ifndef Q_OS_WIN
        if (fd_ >= 0)
            ::close(fd_);
#endif
    }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    bool isOpen() const {
#ifndef Q_OS_WIN
        return fd_ >= 0;
#else
        return file_.isOpen();
#endif
    }
    qint64 size() const {
        return size_;
    }
    // Up to n bytes; 0 at the end, -1 on an error.
    qint64 read(char* into, qint64 n) {
#ifndef Q_OS_WIN
        for (;;) {
            const ssize_t got = ::read(fd_, into, size_t(n));
            if (got >= 0 || errno != EINTR)
                return qint64(got);
        }
#else
        return file_.read(into, n);
#endif
    }

  private:
#ifndef Q_OS_WIN
    int fd_ = -1;
#else
    QFile file_;
#endif
    qint64 size_ = 0;
};

// Reads at most `limit` bytes; false when the file holds more. Asks for what the file holds
// (and one byte more, to see it grew), not for the limit: most sidecars are a few KiB.
bool readBounded(SourceFile& file, qint64 limit, QByteArray& bytes) {
    const qint64 want = std::min(file.size(), limit) + 1;
    bytes.resize(want);
    qint64 got = 0;
    while (got < want) {
        const qint64 n = file.read(bytes.data() + got, want - got);
        if (n <= 0)
            break;
        got += n;
    }
    bytes.resize(got);
    return got <= limit;
}

std::optional<PhotoMarks> fromSidecar(const QString& path) {
    SourceFile file(path);
    if (!file.isOpen())
        return std::nullopt;
    QByteArray bytes;
    if (!readBounded(file, SelectionReader::kSidecarLimit, bytes))
        return std::nullopt;
    std::optional<PhotoMarks> marks = SelectionReader::fromXmpPacket(bytes);
    if (marks)
        marks->source = PhotoMarks::Source::Sidecar;
    return marks;
}

// The start of a photo, read in a few large pieces (the file is unbuffered: a read a byte would
// be a system call a byte) and never past kHeaderLimit.
class PhotoHeader {
  public:
    explicit PhotoHeader(SourceFile& file) : file_(file) {}

    // Whether bytes [at, at + n) are there, reading on as needed.
    bool has(qint64 at, qint64 n) {
        const qint64 end = at + n;
        if (end > SelectionReader::kHeaderLimit)
            return false;
        while (bytes_.size() < end && !ended_) {
            const qint64 have = bytes_.size();
            const qint64 want = std::min<qint64>(std::max<qint64>(end, have + kPiece),
                                                 SelectionReader::kHeaderLimit);
            bytes_.resize(want);
            const qint64 got = file_.read(bytes_.data() + have, want - have);
            bytes_.resize(have + std::max<qint64>(got, 0));
            ended_ = got <= 0;
        }
        return bytes_.size() >= end;
    }
    uchar at(qint64 i) const { return uchar(bytes_[i]); }
    QByteArray mid(qint64 at, qint64 n) const { return bytes_.mid(at, n); }
    bool startsWith(qint64 at, const QByteArray& with) const {
        return QByteArrayView(bytes_).sliced(at).startsWith(with);
    }

  private:
    static constexpr qint64 kPiece = 64 << 10;
    SourceFile& file_;
    QByteArray bytes_;
    bool ended_ = false;
};

// The XMP packet and EXIF block among a JPEG's marker segments before its scan.
void embeddedBlocks(SourceFile& file, QByteArray& xmp, QByteArray& exif) {
    PhotoHeader header(file);
    if (!header.has(0, 2) || header.at(0) != 0xFF || header.at(1) != 0xD8)
        return;
    qint64 pos = 2;
    for (int segment = 0; segment < SelectionReader::kMaxSegments; ++segment) {
        if (!header.has(pos, 1) || header.at(pos) != 0xFF)
            return;
        uchar marker = 0xFF;
        while (marker == 0xFF) {
            if (!header.has(++pos, 1))
                return;
            marker = header.at(pos);
        }
        ++pos;
        if (marker == 0xDA || marker == 0xD9)
            return;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (!header.has(pos, 2))
            return;
        const int length = header.at(pos) << 8 | header.at(pos + 1);
        if (length < 2)
            return;
        const qint64 payloadAt = pos + 2;
        const qint64 payloadSize = length - 2;
        if (marker == 0xE1 && (xmp.isEmpty() || exif.isEmpty())) {
            if (!header.has(payloadAt, payloadSize))
                return;
            if (xmp.isEmpty() && header.startsWith(payloadAt, kXmpSignature))
                xmp = header.mid(payloadAt + kXmpSignature.size(),
                                 payloadSize - kXmpSignature.size());
            else if (exif.isEmpty() && header.startsWith(payloadAt, kExifSignature))
                exif = header.mid(payloadAt, payloadSize);
        }
        pos = payloadAt + payloadSize;
    }
}

PhotoMarks fromPhoto(const QString& path) {
    PhotoMarks marks;
    SourceFile file(path);
    if (!file.isOpen())
        return marks;
    QByteArray xmp, exif;
    embeddedBlocks(file, xmp, exif);
    if (!xmp.isEmpty()) {
        if (std::optional<PhotoMarks> fromXmp = SelectionReader::fromXmpPacket(xmp))
            marks = *fromXmp;
    }
    if (!marks.rating && !exif.isEmpty())
        marks.rating = SelectionReader::ratingFromExif(exif);
    if (marks != PhotoMarks{})
        marks.source = PhotoMarks::Source::Embedded;
    return marks;
}

} // namespace

QStringList SelectionReader::sidecarPaths(const QString& photoPath) {
    const qsizetype slash = photoPath.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = photoPath.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > slash + 1 ? photoPath.left(dot) : photoPath;
    QStringList paths{stem + QLatin1String(".xmp"), stem + QLatin1String(".XMP")};
    if (stem != photoPath)
        paths << photoPath + QLatin1String(".xmp") << photoPath + QLatin1String(".XMP");
    return paths;
}

bool SelectionReader::isSidecarName(const QString& name) {
    return name.size() > 4 && name.endsWith(QLatin1String(".xmp"), Qt::CaseInsensitive);
}

bool SelectionReader::sidecarBelongsTo(const QString& sidecarName, const QString& photoName) {
    if (!isSidecarName(sidecarName))
        return false;
    const QString of = sidecarName.chopped(4);
    if (of == photoName)
        return true;
    const qsizetype dot = photoName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && photoName.left(dot) == of;
}

std::optional<PhotoMarks> SelectionReader::fromXmpPacket(const QByteArray& packet) {
    if (!withinBounds(packet))
        return std::nullopt;
    if (std::optional<QuickXmpReader::Values> values = QuickXmpReader::read(packet))
        return marksOf(*values);
    return fromXmpPacketInFull(packet);
}

std::optional<PhotoMarks> SelectionReader::fromXmpPacketInFull(const QByteArray& packet) {
    if (!withinBounds(packet))
        return std::nullopt;
    setUpExiv2();
    QuickXmpReader::Values values;
    try {
        Exiv2::XmpData data;
        if (Exiv2::XmpParser::decode(data, packet.toStdString()) != 0)
            return std::nullopt;
        for (const Exiv2::Xmpdatum& d : data) {
            const std::string key = d.key();
            if (key == "Xmp.xmp.Rating")
                values.rating = d.toString();
            else if (key == "Xmp.xmp.Label")
                values.label = d.toString();
            else if (key == "Xmp.xmpDM.pick")
                values.pick = d.toString();
            else if (key == "Xmp.xmpDM.good")
                values.good = d.toString();
            else if (key == "Xmp.photomechanic.Tagged")
                values.tagged = d.toString();
            else if (key == "Xmp.digiKam.PickLabel")
                values.pickLabel = d.toString();
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return marksOf(values);
}

std::optional<PhotoMarks> SelectionReader::fromXmpPacketQuickly(const QByteArray& packet) {
    if (!withinBounds(packet))
        return std::nullopt;
    if (std::optional<QuickXmpReader::Values> values = QuickXmpReader::read(packet))
        return marksOf(*values);
    return std::nullopt;
}

std::optional<int> SelectionReader::ratingFromExif(const QByteArray& block) {
    if (!block.startsWith(kExifSignature) || block.size() > 0xFFFF)
        return std::nullopt;
    setUpExiv2();
    try {
        Exiv2::ExifData data;
        const QByteArray tiff = block.mid(kExifSignature.size());
        Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(tiff.constData()),
                                  uint32_t(tiff.size()));
        for (const Exiv2::Exifdatum& d : data) {
            if (d.tag() == 0x4746 && d.groupName() == "Image" && d.count() >= 1) {
                const long value = d.toLong(0);
                if (value >= 0 && value <= 5)
                    return int(value);
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

PhotoMarks SelectionReader::read(const QString& photoPath) {
    for (const QString& sidecar : sidecarPaths(photoPath)) {
        if (std::optional<PhotoMarks> marks = fromSidecar(sidecar))
            return *marks;
    }
    return fromPhoto(photoPath);
}

PhotoMarks SelectionReader::read(const QString& photoPath, const QSet<QString>& sidecarNames) {
    if (!sidecarNames.isEmpty()) {
        for (const QString& sidecar : sidecarPaths(photoPath)) {
            if (!sidecarNames.contains(sidecar.mid(sidecar.lastIndexOf(QLatin1Char('/')) + 1)))
                continue;
            if (std::optional<PhotoMarks> marks = fromSidecar(sidecar))
                return *marks;
        }
    }
    return fromPhoto(photoPath);
}

QSet<QString> SelectionReader::sidecarNamesIn(const QString& folder) {
    QSet<QString> names;
#ifndef Q_OS_WIN
    DIR* dir = ::opendir(DirectoryHelper::nativePath(folder).constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const size_t n = std::strlen(entry->d_name);
        if (n > 4 && ::strcasecmp(entry->d_name + n - 4, ".xmp") == 0)
            names.insert(DirectoryHelper::entryName(entry->d_name));
    }
    ::closedir(dir);
#else
    const QStringList found = QDir(folder).entryList({QStringLiteral("*.xmp")}, QDir::Files);
    names = QSet<QString>(found.begin(), found.end());
#endif
    return names;
}
