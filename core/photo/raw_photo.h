#pragma once

#include "core/photo/image_helper.h"

#include <QImage>
#include <optional>

class QIODevice;

// A camera RAW as a photo: what decodePhoto and the thumbnails do with a file LibRaw takes for
// one. Stateless and thread-safe; each call reads the file through a LibRaw of its own.
//
// Preparation: the largest embedded JPEG preview when its long side has at least the prepared
// long side, decoded by the JPEG path (scanline by scanline into the prepared size, its ICC
// profile honoured) and turned by the RAW's orientation; otherwise LibRaw's rendering (camera
// white balance, sRGB, 8 bits, upright), scaled by the same box average. A file LibRaw
// identifies but cannot read throws FormatError "Damaged RAW: <LibRaw's reason>".

// Nothing when the device does not hold a camera RAW. `device` is at any position.
std::optional<DecodedPhoto> decodeRawPhoto(QIODevice* device);
// The plain path: the preview or the rendering whole and upright, no scaling, no colour
// management.
std::optional<DecodedPhoto> decodeRawPhotoWhole(QIODevice* device);

// The grid's thumbnail of a RAW, longer side at most `maxSide`, sRGB: its preview decoded at the
// smallest JPEG scale that still fills `maxSide`, turned upright; LibRaw's half-size rendering
// where there is none. `isRaw` tells whether the file was a RAW at all. A null image when it is
// not or is damaged.
QImage rawThumbnail(QIODevice* device, int maxSide, bool* isRaw = nullptr);
