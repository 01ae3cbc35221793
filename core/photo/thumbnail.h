#pragma once

#include <QImage>
#include <QString>

// A small upright preview for the upload screen's grid, longer side at most `maxSide`.
// JPEGs use libjpeg's scaled decoding (1/2, 1/4, 1/8), so a 24-megapixel photo is never
// decoded at full size; other formats go through the same content sniffing as decodePhoto.
// Thread-safe. A null image when the file is not a photo, is damaged or cannot be read.
// Colours are sRGB: a photo with an ICC profile is converted as its prepared copy is (a JPEG
// after scaling, with the conversion kept per profile).
//
// A JPEG's own camera preview stands in for the photo when it is large enough and shows the
// photo: the same proportions, or the photo's proportions between letterbox bars. A preview of
// other proportions (the photo was cropped or edited after the camera wrote it) is not used;
// the photo is decoded.
QImage decodeThumbnail(const QString& path, int maxSide);

// The same, telling whether the camera's preview was used.
struct Thumbnail {
    QImage image;
    bool fromPreview = false;
};
Thumbnail makeThumbnail(const QString& path, int maxSide);
