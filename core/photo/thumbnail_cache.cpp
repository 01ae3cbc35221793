#include "core/photo/thumbnail_cache.h"

#include "core/photo/directory_helper.h"
#include "core/photo/thumbnail.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct SizeClass {
    const char* name;
    int pixels;
};
constexpr SizeClass kClasses[] = {
    {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};

const char* const kUriKey = "Thumb::URI";
const char* const kMTimeKey = "Thumb::MTime";
const char* const kSizeKey = "Thumb::Size";
// Our own key: the pixels are sRGB, converted from the photo's profile as the copies are.
// Thumbnails without it (ours from before colour management, or another program's, which
// may show a wide-gamut photo's raw numbers) are made again and written over.
const char* const kColourKey = "X-Kestrova::Colour";
const char* const kColourValue = "sRGB";

// The photo's absolute path with "." and ".." resolved as text (links are not followed, as
// file managers name files by the path they were reached through).
QString absoluteClean(const QString& path) {
    const QString absolute =
        QDir::isRelativePath(path) ? QDir::currentPath() + QLatin1Char('/') + path : path;
    return QDir::cleanPath(absolute);
}

struct Stamp {
    qint64 mtime = 0;
    qint64 size = 0;
};

// The photo's modification time (whole seconds, as the standard keeps it) and size, read from
// the name's own bytes so that names that are not UTF-8 work too.
std::optional<Stamp> stampOf(const QByteArray& native) {
    struct stat info {};
    if (::stat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return Stamp{qint64(info.st_mtime), qint64(info.st_size)};
}

// Makes the missing folders of `path`, each private to the user as the standard asks.
bool makePrivateFolders(const QString& path) {
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    struct stat info {};
    if (::stat(native.constData(), &info) == 0)
        return S_ISDIR(info.st_mode);
    const qsizetype slash = native.lastIndexOf('/');
    if (slash > 0 && !makePrivateFolders(QFile::decodeName(native.left(slash))))
        return false;
    return ::mkdir(native.constData(), 0700) == 0 || errno == EEXIST;
}

// A cached thumbnail that belongs to this very file as it is now; anything else (missing,
// damaged, of another file or an older state of it, absurdly large) is nothing.
QImage readValid(const QString& file, const QByteArray& uri, const Stamp& stamp, int classPixels,
                 bool needsColourKey) {
    // The cache is shared with other programs: whatever lies there (a FIFO included) must not
    // hold the grid's loader.
    QFile device;
    if (!DirectoryHelper::openFile(device, file))
        return {};
    QImageReader reader(&device, "png");
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || std::max(size.width(), size.height()) > classPixels)
        return {};
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    if (image.text(QString::fromLatin1(kUriKey)).toUtf8() != uri)
        return {};
    bool ok = false;
    if (image.text(QString::fromLatin1(kMTimeKey)).toLongLong(&ok) != stamp.mtime || !ok)
        return {};
    const QString storedSize = image.text(QString::fromLatin1(kSizeKey));
    if (!storedSize.isEmpty() && (storedSize.toLongLong(&ok) != stamp.size || !ok))
        return {};
    if (needsColourKey &&
        image.text(QString::fromLatin1(kColourKey)) != QLatin1String(kColourValue))
        return {};
    return image;
}

std::uint32_t crc32Of(const QByteArray& bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes)
        c = table[(c ^ std::uint8_t(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void appendBigEndian(QByteArray& out, std::uint32_t value) {
    out += char(value >> 24);
    out += char(value >> 16);
    out += char(value >> 8);
    out += char(value);
}

// Uncompressed tEXt chunks right after IHDR: GLib's check reads only tEXt (Qt would compress
// a long URI into zTXt) and stops at the first other chunk once it has the keys.
QByteArray withTextChunks(const QByteArray& png, const QList<QPair<QByteArray, QByteArray>>& keys) {
    constexpr qsizetype afterHeader = 8 + 4 + 4 + 13 + 4; // signature and IHDR
    if (png.size() < afterHeader || png.mid(12, 4) != "IHDR")
        return {};
    QByteArray chunks;
    for (const auto& [key, value] : keys) {
        const QByteArray body = "tEXt" + key + '\0' + value;
        appendBigEndian(chunks, std::uint32_t(body.size() - 4));
        chunks += body;
        appendBigEndian(chunks, crc32Of(body));
    }
    return png.left(afterHeader) + chunks + png.mid(afterHeader);
}

// Writes the thumbnail under a temporary name in its folder, then renames it over the final
// one: readers (other programs too) see the old file or the new one, never a part. No fsync:
// a thumbnail lost or cut short by a crash is found damaged and made again, and a sync per
// thumbnail would slow the first screen of a new folder.
bool writeThumbnail(const QString& file, const QImage& thumb, const QByteArray& uri,
                    const Stamp& stamp) {
    const QImage converted = thumb.convertToFormat(thumb.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                           : QImage::Format_RGB888);
    // Only the pixels: text a decoder took from the photo stays out of the shared cache.
    const QImage pixels = QImage(converted.constBits(), converted.width(), converted.height(),
                                 converted.bytesPerLine(), converted.format())
                              .copy();
    QByteArray plain;
    QBuffer buffer(&plain);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // A light zlib level: about 4 times faster than the default on a 256 px photo for some
    // 20 % more bytes, and the encoding sits in the first visit's path to the screen.
    writer.setQuality(80);
    if (!writer.write(pixels))
        return false;
    const QByteArray png = withTextChunks(plain, {{kUriKey, uri},
                                                  {kMTimeKey, QByteArray::number(stamp.mtime)},
                                                  {kSizeKey, QByteArray::number(stamp.size)},
                                                  {kColourKey, kColourValue},
                                                  {"Software", "Kestrova"}});
    if (png.isEmpty())
        return false;

    const QByteArray target = QFile::encodeName(file);
    QByteArray temporary = target + ".kestrova-XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // 0600
    if (fd < 0)
        return false;
    bool written = ::fchmod(fd, 0600) == 0;
    for (qsizetype at = 0; written && at < png.size();) {
        const ssize_t n = ::write(fd, png.constData() + at, size_t(png.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        at += n > 0 ? n : 0;
    }
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// Rounded to the nearest pixel: the stored thumbnail was already rounded once.
QImage scaledTo(const QImage& image, int maxSide) {
    const int longSide = std::max(image.width(), image.height());
    if (longSide <= maxSide)
        return image;
    const double scale = double(maxSide) / longSide;
    const QSize size(std::max(1, qRound(image.width() * scale)),
                     std::max(1, qRound(image.height() * scale)));
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

ThumbnailCache::ThumbnailCache(QString root) : root_(QDir::cleanPath(std::move(root))) {}

ThumbnailCache ThumbnailCache::forUser() {
    // The base directory rules: a relative value is invalid and ignored.
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return ThumbnailCache(xdg + QStringLiteral("/thumbnails"));
    return ThumbnailCache(QDir::homePath() + QStringLiteral("/.cache/thumbnails"));
}

QString ThumbnailCache::sizeClassFor(int maxSide, int* pixels) {
    for (const SizeClass& c : kClasses) {
        if (maxSide <= c.pixels) {
            if (pixels)
                *pixels = c.pixels;
            return QString::fromLatin1(c.name);
        }
    }
    if (pixels)
        *pixels = 0;
    return {};
}

QByteArray ThumbnailCache::fileUri(const QString& path) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray native = DirectoryHelper::nativePath(absoluteClean(path));
    QByteArray uri("file://");
    uri.reserve(uri.size() + native.size() * 3);
    for (const char ch : native) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           (c != 0 && std::strchr("!$&'()*+,-./:=@_~", c) != nullptr);
        if (plain) {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri;
}

QString ThumbnailCache::thumbnailPath(const QString& path, const QString& sizeClass) const {
    const QByteArray md5 = QCryptographicHash::hash(fileUri(path), QCryptographicHash::Md5);
    return root_ + QLatin1Char('/') + sizeClass + QLatin1Char('/') +
           QString::fromLatin1(md5.toHex()) + QStringLiteral(".png");
}

QString ThumbnailCache::failurePath(const QString& path) const {
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = QStringLiteral("0");
    return thumbnailPath(path, QStringLiteral("fail/kestrova-") + version);
}

ThumbnailCache::Result ThumbnailCache::load(const QString& path, int maxSide) const {
    Result result;
    if (maxSide < 1)
        return result;
    int classPixels = 0;
    const QString sizeClass = sizeClassFor(maxSide, &classPixels);
    const QString absolute = absoluteClean(path);
    const std::optional<Stamp> stamp = stampOf(DirectoryHelper::nativePath(absolute));
    // Larger than every class, not a plain file, or a thumbnail of the cache itself: made
    // as asked and kept nowhere.
    if (sizeClass.isEmpty() || !stamp || absolute.startsWith(root_ + QLatin1Char('/'))) {
        result.image = decodeThumbnail(path, maxSide);
        result.source = result.image.isNull() ? Source::none : Source::decoded;
        return result;
    }

    const QByteArray uri = fileUri(absolute);
    const QString file = thumbnailPath(absolute, sizeClass);
    const QImage cached = readValid(file, uri, *stamp, classPixels, true);
    if (!cached.isNull()) {
        result.image = scaledTo(cached, maxSide);
        result.source = Source::cache;
        return result;
    }

    // A file that no decoder took last time, unchanged since, is not tried again.
    const QString failed = failurePath(absolute);
    if (!readValid(failed, uri, *stamp, 16, false).isNull())
        return result;
    const Thumbnail made = makeThumbnail(path, classPixels);
    if (made.image.isNull()) {
        // Only a file that could be read is recorded: one the user may not read yet (its
        // permissions change only its ctime) must be tried again.
        QFile file;
        if (DirectoryHelper::openFile(file, path) && makePrivateFolders(QFileInfo(failed).path())) {
            QImage mark(1, 1, QImage::Format_ARGB32);
            mark.fill(Qt::transparent);
            writeThumbnail(failed, mark, uri, *stamp);
        }
        return result;
    }
    // A camera preview smaller than the class would give file managers a blurred thumbnail,
    // and reading it again is as cheap as reading the cache: it is not stored.
    const bool worthKeeping =
        !made.fromPreview || std::max(made.image.width(), made.image.height()) >= classPixels;
    if (worthKeeping && makePrivateFolders(root_ + QLatin1Char('/') + sizeClass))
        writeThumbnail(file, made.image, uri, *stamp);
    result.image = scaledTo(made.image, maxSide);
    result.source = Source::decoded;
    return result;
}

QImage loadThumbnail(const QString& path, int maxSide) {
    return ThumbnailCache::forUser().load(path, maxSide).image;
}
