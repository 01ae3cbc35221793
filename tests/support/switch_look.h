#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

// Which end of a ToggleSwitch its white knob is drawn at, read from a grab of the widget: the
// knob's end is lighter than the other (the grey track when off, the accent track when on).
// "On" is the right end, or the left one right to left.
inline bool knobDrawnOnRight(QWidget* toggle) {
    const QImage image = toggle->grab().toImage();
    const int y = image.height() / 2;
    return image.pixelColor(image.width() - 14, y).lightness() >
           image.pixelColor(14, y).lightness();
}

inline bool knobDrawnOn(QWidget* toggle) {
    return knobDrawnOnRight(toggle) == (toggle->layoutDirection() == Qt::LeftToRight);
}
