#pragma once

#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

// Where the main window opens: the first time centred on the screen and fitting it (a small
// laptop screen cuts nothing off), later where the user left it.
namespace WindowPlacement {

// The size the window prefers when the screen has room for it.
inline constexpr QSize kPreferred{1100, 760};

// `preferred`, shrunk to fit `available` (a screen's free area, panels left out) with a margin
// and kept at least `minimum`, centred in it.
QRect firstFrame(const QRect& available, QSize preferred, QSize minimum);

// The file the placement is kept in (the user's configuration folder).
QString file();
// Puts `window` where it was left, or, the first time (or when that place is on no screen any
// more), at firstFrame() on its screen.
void restore(QWidget& window, QSize minimum);
// Keeps where `window` is now, for the next start.
void save(const QWidget& window);

} // namespace WindowPlacement
