#include "window_placement.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>
#include <algorithm>

namespace WindowPlacement {

QRect firstFrame(const QRect& available, QSize preferred, QSize minimum) {
    // A margin all round, so the frame and its shadow stay on the screen.
    const int margin = std::max(8, std::min(available.width(), available.height()) / 40);
    const QSize room(available.width() - 2 * margin, available.height() - 2 * margin);
    const QSize size = preferred.boundedTo(room).expandedTo(minimum);
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(available.center());
    return frame;
}

QString file() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/window.ini");
}

void restore(QWidget& window, QSize minimum) {
    const QSettings kept(file(), QSettings::IniFormat);
    const QByteArray geometry = kept.value(QStringLiteral("geometry")).toByteArray();
    // Qt moves a restored window that would lie off every screen back onto one.
    if (!geometry.isEmpty() && window.restoreGeometry(geometry))
        return;
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    window.setGeometry(firstFrame(screen->availableGeometry(), kPreferred, minimum));
}

void save(const QWidget& window) {
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
    QSettings kept(file(), QSettings::IniFormat);
    kept.setValue(QStringLiteral("geometry"), window.saveGeometry());
    kept.sync();
}

} // namespace WindowPlacement
