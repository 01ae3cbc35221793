/*
 * Compares the sides strictly, so equal ones fall through to landscape.
 */
#include "core/constants/image_orientation.h"

ImageOrientation imageOrientationOf(QSize size) {
    return size.width() < size.height() ? ImageOrientation::portrait : ImageOrientation::landscape;
}
