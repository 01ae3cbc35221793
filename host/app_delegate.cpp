#include "app_delegate.h"

#include "engine_view.h"
#include "main_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

int applicationMain(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationName(QStringLiteral("Kestrova"));
    AppDelegate delegate;
    // The initial frame and title, until the application sets its own.
    MainWindow window(QRect(120, 80, 1100, 760));
    window.setWindowTitle(QStringLiteral("Kestrova"));
    window.setUp();
    window.show();
    QTimer::singleShot(0, window.engineView(), &EngineView::runApp);
    return application.exec();
}
