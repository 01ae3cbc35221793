#pragma once

#include <QImage>
#include <QString>

// A small upright preview for the upload screen's grid, longer side at most `maxSide`.
// JPEGs use libjpeg's scaled decoding (1/2, 1/4, 1/8), so a 24-megapixel photo is never
// decoded at full size; other formats go through the same content sniffing as decodePhoto.
// Thread-safe. A null image when the file is not a photo, is damaged or cannot be read.
QImage decodeThumbnail(const QString& path, int maxSide);
