#include "app_delegate.h"

#include "command_line.h"
#include "engine_view.h"
#include "main_window.h"
#include "single_instance.h"
#include "startup_check.h"
#include "window_placement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

int applicationMain(int argc, char** argv) {
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationName(QStringLiteral("Kestrova"));
    if (wantsInformationOnly(argc, argv)) {
        // --help and --version work without a display: a plain core application answers them.
        QCoreApplication core(argc, argv);
        parseCommandLine(core);
        return 0;
    }
    QApplication application(argc, argv);
    const HostOptions options = parseCommandLine(application);
    // One Kestrova per session: a later start brings the running one's window up and ends.
    // Checking an installed copy starts it whatever runs, and leaves the running one alone.
    SingleInstance instance;
    if (!options.checkStart) {
        switch (instance.claim()) {
        case SingleInstance::Claim::Raised:
            return 0;
        case SingleInstance::Claim::Unavailable:
            std::fprintf(stderr, "Kestrova: %s Starting anyway.\n", qPrintable(instance.problem()));
            break;
        case SingleInstance::Claim::First:
            break;
        }
    }
    AppDelegate delegate;
    // The initial frame and title, until the application sets its own: where the user left
    // the window, or centred and fitting the screen the first time.
    MainWindow window(QRect(QPoint(0, 0), WindowPlacement::kPreferred));
    WindowPlacement::restore(window, QSize(800, 600));
    window.setWindowTitle(QStringLiteral("Kestrova"));
    // Window managers that read only the window's own icon show the application's.
    window.setWindowIcon(QIcon::fromTheme(QStringLiteral(KESTROVA_DESKTOP_ID),
                                          QIcon(QStringLiteral(":/host/app-icon.svg"))));
    window.setUp();
    window.show();
    QObject::connect(&instance, &SingleInstance::raiseRequested, &window,
                     [&window](const QByteArray& token) { raiseWindow(&window, token); });
    QTimer::singleShot(0, window.engineView(), &EngineView::runApp);
    if (options.checkStart) {
        watchForFirstScreen(window.engineView(), 30000);
    }
    const int code = application.exec();
    WindowPlacement::save(window);
    return code;
}
