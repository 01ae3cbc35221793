#pragma once

#include <QSize>

// Which side of a photo is the longer one: portrait when the width is less than the
// height, landscape otherwise (square photos count as landscape).
enum class ImageOrientation { landscape, portrait };

ImageOrientation imageOrientationOf(QSize size);
