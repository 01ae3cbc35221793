#include "core/photo/directory_helper.h"

#include "core/errors.h"
#include "core/photo/photo_pairs.h"
#include "core/photo/raw_reader.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <algorithm>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Byte 0x80 maps to the first value and 0xFF to the last. Lower bytes need no place here, because
// each of them is valid UTF-8 on its own.
constexpr char16_t kFirstKept = 0xDC80;
constexpr char16_t kLastKept = 0xDCFF;

bool isKept(QChar c) {
    return c.unicode() >= kFirstKept && c.unicode() <= kLastKept;
}

#ifndef Q_OS_WIN
// Length of the valid UTF-8 sequence at `p` (at most `n` bytes), 0 when there is none.
int utf8Length(const unsigned char* p, size_t n) {
    const unsigned char b = p[0];
    int length = 0;
    char32_t min = 0;
    char32_t value = 0;
    if (b < 0x80)
        return 1;
    // The lead byte gives the length and the top bits of the value; `min` is the smallest value
    // that needs that length. C0 AF would decode to 0x2F, below 0x80, so this overlong spelling of
    // "/" is refused at the end.
    if ((b & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
        value = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
        value = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
        value = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the name is refused before its missing bytes would be
    // read.
    if (size_t(length) > n)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (p[i] & 0x3F);
    }
    // Encoded surrogates are refused as well: ED B2 80 would decode to 0xDC80, the value that
    // stands for a kept byte 0x80, so its three bytes are kept one by one instead.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// An entry's name as Qt reads it when it is valid UTF-8, else with the bytes kept.
QString decodeEntryName(const char* name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    const size_t n = std::strlen(name);
    bool valid = true;
    // A length of 0 leaves `i` where it is, so the loop relies on `valid` to end.
    for (size_t i = 0; i < n && valid;) {
        const int length = utf8Length(p + i, n - i);
        valid = length > 0;
        i += size_t(length);
    }
    if (valid)
        return QFile::decodeName(name);
    QString decoded;
    for (size_t i = 0; i < n;) {
        const int length = utf8Length(p + i, n - i);
        if (length > 0) {
            decoded += QString::fromUtf8(name + i, length);
            i += size_t(length);
        } else {
            // utf8Length() accepts any byte below 0x80, so the subtraction cannot go negative.
            // Just one byte is consumed and decoding resumes at the next: 61 E9 62 becomes "a",
            // U+DCE9, "b".
            decoded += QChar(char16_t(kFirstKept + (p[i] - 0x80)));
            ++i;
        }
    }
    return decoded;
}

// A failed stat, as for an entry removed since it was listed, counts as no file.
bool isFileNative(const QString& path) {
    struct stat info {};
    return ::stat(DirectoryHelper::nativePath(path).constData(), &info) == 0 &&
           S_ISREG(info.st_mode);
}
#endif

} // namespace

bool DirectoryHelper::hasKeptBytes(const QString& path) {
    return std::any_of(path.begin(), path.end(), isKept);
}

QByteArray DirectoryHelper::nativePath(const QString& path) {
    if (!hasKeptBytes(path))
        return QFile::encodeName(path);
    QByteArray bytes;
    qsizetype runStart = 0;
    // Runs one step past the end so that the text after the last kept byte is flushed too. For
    // "a", U+DCE9, "b" the step at 1 writes "a" and E9, and the step at 3 writes "b".
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !isKept(path[i]))
            continue;
        bytes += path.mid(runStart, i - runStart).toUtf8();
        if (i < path.size())
            bytes += char(0x80 + (path[i].unicode() - kFirstKept));
        runStart = i + 1;
    }
    return bytes;
}

QString DirectoryHelper::displayName(const QString& name) {
    QString shown = name;
    for (QChar& c : shown) {
        if (!isKept(c))
            continue;
        const char16_t byte = char16_t(0x80 + (c.unicode() - kFirstKept));
        // U+DCE9 gives 0xE9, shown as "é"; 0x85 lies among the Latin-1 control codes below 0xA0
        // and becomes U+FFFD.
        c = byte >= 0xA0 ? QChar(byte) : QChar(QChar::ReplacementCharacter);
    }
    return shown;
}

bool DirectoryHelper::openFile(QFile& file, const QString& path, QString* reason) {
    const QIODevice::OpenMode mode = QIODevice::ReadOnly | QIODevice::Unbuffered;
    const QString notRegular = QStringLiteral("not a regular file");
#ifndef Q_OS_WIN
    // O_NONBLOCK makes opening a FIFO return at once; for a regular file it changes nothing.
    const int fd =
        ::open(nativePath(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (reason)
            *reason = systemReason(errno);
        return false;
    }
    // The open descriptor is examined, not the path, so the answer holds for the very file that
    // will be read even if the path is replaced meanwhile. The reason is taken from errno before
    // close(), which may change it.
    struct stat info {};
    const bool statted = ::fstat(fd, &info) == 0;
    if (!statted || !S_ISREG(info.st_mode)) {
        if (reason)
            *reason = statted ? notRegular : systemReason(errno);
        ::close(fd);
        return false;
    }
    // The name only labels the QFile, since it is opened from the descriptor. On success the QFile
    // owns the descriptor and closes it; on failure it is closed here.
    file.setFileName(displayName(path));
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    if (reason)
        *reason = file.errorString();
    ::close(fd);
    return false;
#else
    // A missing path passes this test on purpose, so that open() below fails and supplies the
    // system's reason.
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile()) {
        if (reason)
            *reason = notRegular;
        return false;
    }
    file.setFileName(path);
    if (file.open(mode))
        return true;
    if (reason)
        *reason = file.errorString();
    return false;
#endif
}

bool DirectoryHelper::isPublicPhotoPath(const QString& path) {
    QString normalised = path;
#ifdef Q_OS_WIN
    normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    const QString name = normalised.mid(normalised.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.startsWith(QLatin1Char('.')))
        return false;
    // A name without "." is its own extension, so a file called "jpg" is kept.
    const QString extension = name.mid(name.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    return extension == QLatin1String("jpg") || extension == QLatin1String("jpeg") ||
           (name.contains(QLatin1Char('.')) && isRawExtension(extension));
}

bool DirectoryHelper::namesInOrder(const QString& a, const QString& b) {
    const auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    // First difference that does not decide at once, for names that tie otherwise.
    int zeros = 0;   // fewer leading zeros in a's digit run: negative
    int letters = 0; // a's letter is lower in code points (case included): negative
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype i0 = i, j0 = j;
            while (i0 < a.size() && a[i0] == QLatin1Char('0'))
                ++i0;
            while (j0 < b.size() && b[j0] == QLatin1Char('0'))
                ++j0;
            qsizetype i1 = i0, j1 = j0;
            while (i1 < a.size() && isDigit(a[i1]))
                ++i1;
            while (j1 < b.size() && isDigit(b[j1]))
                ++j1;
            // Values without their leading zeros: the longer is the larger, then digit by digit.
            if (i1 - i0 != j1 - j0)
                return i1 - i0 < j1 - j0;
            for (qsizetype k = 0; k < i1 - i0; ++k) {
                if (a[i0 + k] != b[j0 + k])
                    return a[i0 + k] < b[j0 + k];
            }
            if (zeros == 0 && (i0 - i) != (j0 - j))
                zeros = (i0 - i) < (j0 - j) ? -1 : 1;
            i = i1;
            j = j1;
            continue;
        }
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb;
        if (letters == 0 && a[i] != b[j])
            letters = a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j; // the shorter rest (a prefix) first
    if (zeros != 0)
        return zeros < 0;
    return letters < 0;
}

QString DirectoryHelper::entryName(const char* name) {
    return decodeEntryName(name);
}

QStringList DirectoryHelper::readPublicFilesInDirectory(const QString& folder) {
    return readPublicFilesInDirectory(folder, nullptr);
}

QStringList DirectoryHelper::readPublicFilesInDirectory(const QString& folder,
                                                        QSet<QString>* sidecarNames) {
    QStringList photos;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
#ifndef Q_OS_WIN
    // readdir gives the operating system's own order and a real error for a folder that is
    // missing or unreadable (QDirIterator would just list nothing).
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        throw FileSystemError(QStringLiteral("Cannot list folder %1: %2")
                                  .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = decodeEntryName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        if (sidecarNames && name.size() > 4 &&
            name.endsWith(QLatin1String(".xmp"), Qt::CaseInsensitive))
            sidecarNames->insert(name);
        const QString path = prefix + name;
        if (!isPublicPhotoPath(path))
            continue;
        // Both follow links: a link to a file is a file, a dangling link is nothing. Qt
        // cannot spell a path with kept bytes, stat can.
        if (hasKeptBytes(path) ? isFileNative(path) : QFileInfo(path).isFile())
            photos.append(path);
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0)
        throw FileSystemError(QStringLiteral("Cannot list folder %1: %2")
                                  .arg(folder, QString::fromLocal8Bit(std::strerror(readError))));
#else
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable())
        throw FileSystemError(QStringLiteral("Cannot list folder %1").arg(folder));
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (sidecarNames && path.endsWith(QLatin1String(".xmp"), Qt::CaseInsensitive))
            sidecarNames->insert(it.fileName());
        if (isPublicPhotoPath(path) && QFileInfo(path).isFile())
            photos.append(path);
    }
#endif
    // The camera's numbering, not the disk's order (which is the order files happened to be
    // written or hashed): the grid, the uploads and the tool's lines follow it.
    const qsizetype nameStart = prefix.size();
    std::stable_sort(photos.begin(), photos.end(), [nameStart](const QString& a, const QString& b) {
        return namesInOrder(a.mid(nameStart), b.mid(nameStart));
    });
    // A camera's RAW+JPEG is one photo: the JPEG's.
    return PhotoPairs::withoutPairedRaws(photos);
}
