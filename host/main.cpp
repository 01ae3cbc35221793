#include "app_delegate.h"

#include <QCoreApplication>
#include <QGuiApplication>

int main(int argc, char** argv) {
    // From the build; set here so the host's other sources build without these definitions.
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    // Matches the installed desktop entry, so desktops pair the window with its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTROVA_DESKTOP_ID));
    return applicationMain(argc, argv);
}
