#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

// Camera RAW files made in code, so that no sample file is needed: a DNG as cameras and
// converters write one, a TIFF structure whose first directory holds a small RGB thumbnail, the
// camera's orientation and colour data, and whose sub-directories hold the sensor's CFA image
// (16-bit RGGB, uncompressed) and, when given, a JPEG preview.
namespace raw_factory {

struct Dng {
    // The JPEG preview's bytes (stored as they are); none when empty.
    QByteArray previewJpeg;
    // The preview's size as its directory declares it; its JPEG's own size when empty.
    QSize previewSize;
    int orientation = 1; // EXIF 1..8
    // The sensor: `width` x `height` photosites, left half lit in `left`, right half in
    // `right` (linear values 0..1 per colour), the top eighth white, so that the rendering's
    // automatic brightness leaves the colours where they are.
    int width = 96;
    int height = 64;
    QColor left = QColor(230, 20, 20);
    QColor right = QColor(20, 20, 230);
};

QByteArray dng(const Dng& made);

// The size of the sensor image the DNG's header declares can be changed to lie.
QByteArray dngDeclaringSensor(const Dng& made, quint32 width, quint32 height);

} // namespace raw_factory
