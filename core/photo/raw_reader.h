#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>

class QIODevice;
class LibRaw;

// A camera RAW file read through LibRaw, from a device the caller opened (a regular file opened
// without blocking, as every photo is: LibRaw never opens a path itself). One reader per call
// and per thread: a LibRaw object is not shared, and it is large, so it lives on the heap for
// this one file only.
//
// What a hostile file can make LibRaw allocate is bounded before it allocates it: the sensor
// is refused above kMaxPhotoPixels, a preview longer than the file, LibRaw's own allocations
// above a fixed ceiling, and rendering works at half size whenever that still gives the
// prepared long side (as `dcraw -h` does), which also quarters its memory.
class RawReader {
  public:
    // Identifies the file (LibRaw reads its structure, not its pixels). `device` stays the
    // caller's and must outlive the reader.
    explicit RawReader(QIODevice* device);
    ~RawReader();
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;

    // Whether LibRaw takes the file for a camera RAW. A plain TIFF is not one.
    bool isRaw() const { return isRaw_; }
    // Why LibRaw could not identify a file that looked like one (empty when it simply is not a
    // RAW): damage it found, a sensor too large, memory. Such a file fails rather than being
    // "not a photo".
    const QString& failure() const { return failure_; }

    // The camera's orientation, as the EXIF orientation 1..8.
    int orientation() const { return orientation_; }
    // The photo's size as rendered and turned upright.
    QSize uprightSize() const;

    // The embedded JPEG preview (the largest LibRaw finds) and its size as stored; nothing when
    // the file has none, it is not a JPEG, or it cannot be read. Its bytes are LibRaw's: valid
    // while this reader lives.
    struct Preview {
        QByteArray jpeg;
        QSize size;
    };
    std::optional<Preview> jpegPreview();

    // Renders the sensor data: camera white balance, sRGB, 8 bits, upright, Format_RGBA8888;
    // at half size when that still has at least `minLongSide` pixels on its long side.
    // FormatError "Damaged RAW: <LibRaw's reason>" when LibRaw cannot.
    QImage render(int minLongSide);

    // The EXIF orientation for LibRaw's flip code.
    static int orientationOfFlip(int flip);

    // Throws what failure() tells: FileSystemError when the file could not be read, FormatError
    // "Photo too large: ..." for a sensor over the limit, else "Damaged RAW: <reason>".
    [[noreturn]] void throwFailure() const;

  private:
    class Stream;
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<LibRaw> raw_;
    bool isRaw_ = false;
    bool unreadable_ = false;
    int dataErrors_ = 0;
    QString failure_;
    int orientation_ = 1;
};

// Extensions of the RAW files cameras write, lower case: what a folder's listing looks at
// beside JPEGs. Which decoder reads a listed file is still decided by its content.
bool isRawExtension(const QString& lowerCaseExtension);
