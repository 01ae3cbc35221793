#include "core/photo/prepared_size.h"

#include "core/constants/image_orientation.h"
#include "core/errors.h"

#include <algorithm>

QSize preparedTargetSize(QSize upright) {
    const double w = upright.width();
    const double h = upright.height();
    if (imageOrientationOf(upright) == ImageOrientation::portrait)
        return QSize(int(kPreparedLongSide * (w / h)), kPreparedLongSide);
    return QSize(kPreparedLongSide, int(kPreparedLongSide * (h / w)));
}

QSize checkedPreparedTargetSize(QSize upright) {
    if (upright.width() < 1 || upright.height() < 1)
        throw FormatError(QStringLiteral("Photo has no pixels"));
    const QSize target = preparedTargetSize(upright);
    if (target.width() < 1 || target.height() < 1)
        throw FormatError(QStringLiteral("A %1 x %2 photo would scale to %3 x %4 pixels")
                              .arg(upright.width())
                              .arg(upright.height())
                              .arg(target.width())
                              .arg(target.height()));
    return target;
}

std::vector<BoxSpan> boxSpans(int length, int newLength) {
    std::vector<BoxSpan> spans(size_t(std::max(newLength, 0)));
    const double d = double(length) / double(newLength);
    for (int i = 0; i < newLength; ++i) {
        const int begin = int(i * d);
        int end = int((i + 1) * d);
        if (end == begin)
            end = begin + 1;
        // Guards against a rounding of (i + 1) * d just above the length.
        spans[size_t(i)] = BoxSpan{std::min(begin, length - 1), std::min(end, length)};
    }
    return spans;
}
