#pragma once

#include <QSize>
#include <vector>

// The prepared size of a photo and the boxes that average it down, shared by the JPEG decoder
// (which scales while it decodes) and the whole-image path.

inline constexpr int kPreparedLongSide = 2000;

// Half-open run [begin, end) of source pixels under one output pixel.
struct BoxSpan {
    int begin;
    int end;
};

// The size a photo of `upright` size is scaled to: the longer side becomes 2000 pixels, the
// other is scaled in proportion and truncated (a side may come out as 0).
QSize preparedTargetSize(QSize upright);
// As preparedTargetSize, but FormatError when a side would be 0 pixels.
QSize checkedPreparedTargetSize(QSize upright);
// Boxes along one axis: output i averages source [trunc(i*d), trunc((i+1)*d)), at least one
// pixel wide, d = length / newLength in double precision.
std::vector<BoxSpan> boxSpans(int length, int newLength);
