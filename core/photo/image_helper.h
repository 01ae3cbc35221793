#pragma once

// Photo preparation: decode one photo, scale it to a 2000-pixel longer side, encode it as
// a quality-90 baseline JPEG stamped at 300 dpi, and write it to the folder's "out"
// subfolder. Everything here is stateless and thread-safe; inputs and outputs are values,
// so the steps can run in QtConcurrent::run.
//
// Order of steps for one photo, and where errors arise:
//   1. decodePhoto(path): chooses the decoder by content. Nothing when no decoder accepts
//      the content; FormatError when a decoder accepts it but the data is damaged (a JPEG
//      cut short included), when the photo is too large, or when its scaled side would be
//      0 pixels; FileSystemError when the file cannot be read.
//      A JPEG is decoded scanline by scanline and box-averaged as rows arrive, with the
//      EXIF orientation applied by mapping the boxes: the returned photo already holds the
//      upright prepared image and no full-size copy ever exists. Other formats return the
//      whole upright image; their header is read first and a photo over the pixel limit is
//      refused before the rest of the file is read, and the file is read as the decoder
//      goes, never taken into memory whole (Qt's WebP reader excepted, bounded by the size).
//      Every decoder ends in 8-bit RGBA: grey is copied to R, G and B; CMYK becomes
//      R = (255 - C)(255 - K) / 255 (likewise G from M, B from Y; Adobe/Photoshop inverted
//      inks are flipped first); 16-bit samples become round(v / 257); OpenEXR's linear
//      floats are clamped to 0..1 and sRGB-encoded; alpha is 255 where the format has none
//      (and does not reach the JPEG copy anyway).
//      Colour: a photo whose ICC profile (JPEG APP2, PNG iCCP, TIFF, WebP, PSD) is usable
//      and not sRGB is scaled to its prepared size first and then converted to sRGB with
//      lcms2 (relative colorimetric, black-point compensation); such a photo also arrives
//      already at its prepared size. CMYK with a profile converts through the profile
//      instead of the formula above. Untagged and sRGB photos, and photos whose profile is
//      damaged or unusable, keep exactly the numbers described above.
//   2. (the caller tests its cancel request)
//   3. writePreparedCopy(out, sourcePath, photo): resizeImage (an unchanged copy when
//      the photo is already at its prepared size), encodeJpg, density stamp, then written
//      as a copy of the run under a private name in the folder's "out" (or the spare folder
//      where the photo folder cannot be written), as OutFolder::writeCopy writes: a real
//      folder only, made when missing, flushed; never over a file of the user's.
//      placePreparedCopy does the same for kestrova-prepare, as out/<photo name>, never over
//      an entry that is there already (OutFolder::place). FileSystemError on any file
//      failure, and when "out" is a link or not a folder.

#include "core/constants/image_orientation.h"
#include "core/photo/out_folder.h"
#include "core/photo/prepared_size.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

struct DecodedPhoto {
    // Upright, Format_RGBA8888 (alpha 255 for photos without alpha).
    QImage image;
    // Upright size of the whole photo; differs from image.size() when the decoder already
    // scaled it to the prepared size.
    QSize uprightSize;
};

struct PreparedCopy {
    QString path;
    QByteArray bytes;
    // writePreparedCopy: the copy's private entry, for OutFolder::removeCopy.
    QByteArray entry;
    // placePreparedCopy: what became of out/<photo name>.
    OutFolder::Placed placed = OutFolder::Placed::Written;
};

class ImageHelper {
  public:
    ImageHelper() = delete;

    static constexpr int kLongSide = kPreparedLongSide;
    static constexpr int kQuality = 90;

    using BoxSpan = ::BoxSpan;

    // The size resizeImage gives a photo of `upright` size (a side may come out as 0).
    static QSize targetSize(QSize upright);
    // As targetSize, but FormatError when a side would be 0 pixels.
    static QSize checkedTargetSize(QSize upright);
    static ImageOrientation orientationOf(QSize upright) { return imageOrientationOf(upright); }
    // Boxes along one axis: output i averages source [trunc(i*d), trunc((i+1)*d)), at
    // least one pixel wide, d = length / newLength in double precision.
    static std::vector<BoxSpan> boxSpans(int length, int newLength);

    // The box average of an upright image to its target size; an unchanged copy when the
    // size is already right. Output Format_RGBA8888.
    static QImage resizeImage(const QImage& upright);
    // Same for a decoded photo (which may already be at its prepared size).
    static QImage resizeImage(const DecodedPhoto& photo);

    // Baseline JPEG, quality 90, 4:4:4, standard Huffman tables, segments SOI APP0 DQT SOF0
    // DHT SOS data EOI, one DQT and one DHT segment. Alpha is ignored.
    static QByteArray encodeJpg(const QImage& image);
    // Marks the JFIF header as 300 x 300 dots per inch (bytes 13..17).
    static void stampDensity(QByteArray& jpeg);

    // Turns an image as stored into its upright form for EXIF orientation 1..8.
    static QImage orientImage(const QImage& stored, int exifOrientation);

    // The copy's name: the text after the source's last separator (its
    // DirectoryHelper::displayName when the listing kept non-UTF-8 bytes in it), with a camera
    // RAW's extension replaced by "JPG" ("jpg" when it was not in capitals): the copy is a JPEG.
    static QString preparedCopyName(const QString& sourcePath, QChar separator);
    // folder + separator + "out" + separator + preparedCopyName.
    static QString preparedCopyPath(const QString& folder, const QString& sourcePath,
                                    QChar separator);
};

// Decodes one photo (see the order of steps above). Nothing when no decoder accepts it.
std::optional<DecodedPhoto> decodePhoto(const QString& path);
// The same from a file already open for reading, from its start (what is decoded is then the
// very file the caller looked at).
std::optional<DecodedPhoto> decodePhoto(QFile& open);
// Called with each piece of a file as it is read, in order.
using ReadObserver = std::function<void(const char* data, qint64 size)>;
// The same, passing every byte of the file once and in order to `seen` when a photo is
// returned: a JPEG is read once for both (a hash of the file costs no second reading); other
// formats' decoders read the file themselves, and the observer sees it after them. A file that
// cannot be read throws FileSystemError.
std::optional<DecodedPhoto> decodePhoto(QFile& open, const ReadObserver& seen);
// The same from bytes already in memory.
std::optional<DecodedPhoto> decodePhotoData(const QByteArray& bytes);
// The plain path: every format decoded whole at full size and turned upright, no scaling,
// no colour management.
std::optional<DecodedPhoto> decodePhotoWhole(const QString& path);

// Scales, encodes, stamps and writes the copy of `sourcePath` as a copy of the run in `out`
// (OutFolder::writeCopy); fsyncs it before returning. Returns the copy's path, bytes and
// entry; the caller removes it with out.removeCopy(entry).
PreparedCopy writePreparedCopy(OutFolder& out, const QString& sourcePath, const DecodedPhoto& photo,
                               QChar separator = QDir::separator());
// The same as out/<photo name>, where no other entry has that name (OutFolder::place); `placed`
// tells whether it was written. The bytes are the copy's whichever it was.
PreparedCopy placePreparedCopy(OutFolder& out, const QString& sourcePath, const DecodedPhoto& photo,
                               QChar separator = QDir::separator());
// The same into folder/out, opened for this one copy.
PreparedCopy placePreparedCopy(const QString& folder, const QString& sourcePath,
                               const DecodedPhoto& photo, QChar separator = QDir::separator());
