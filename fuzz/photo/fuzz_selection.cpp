// Culling marks: any XMP packet, EXIF block or photo file gives marks within their ranges, or
// none, and never reads outside its input or runs away with time or memory. Every packet the
// quick XMP reader answers is read by Exiv2 too, and the two must agree.
#include "core/photo/selection_reader.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {

void check(const PhotoMarks& marks) {
    if (marks.rating && (*marks.rating < -1 || *marks.rating > 5))
        std::abort();
    if (marks.label.size() > 64)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0: {
        const auto marks = SelectionReader::fromXmpPacket(rest);
        if (marks)
            check(*marks);
        if (const auto quick = SelectionReader::fromXmpPacketQuickly(rest)) {
            if (SelectionReader::fromXmpPacketInFull(rest) != quick || marks != quick)
                std::abort();
        }
        break;
    }
    case 1:
        if (const auto rating = SelectionReader::ratingFromExif(QByteArray("Exif\0\0", 6) + rest)) {
            if (*rating < 0 || *rating > 5)
                std::abort();
        }
        break;
    default: {
        // As a photo and as its sidecar: the whole path a listed file takes.
        static QTemporaryDir dir;
        const QString photo = dir.filePath(QStringLiteral("p.jpg"));
        QFile file(photo);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(QByteArray("\xFF\xD8", 2) + rest);
        file.close();
        QFile::remove(dir.filePath(QStringLiteral("p.xmp")));
        check(SelectionReader::read(photo));
        QFile::copy(photo, dir.filePath(QStringLiteral("p.xmp")));
        check(SelectionReader::read(photo));
        break;
    }
    }
    return 0;
}
