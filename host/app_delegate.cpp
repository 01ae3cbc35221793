#include "app_delegate.h"

#include "command_line.h"
#include "engine_view.h"
#include "main_window.h"
#include "single_instance.h"
#include "startup_check.h"

#include <QApplication>
#include <QGuiApplication>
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
    // The initial frame and title, until the application sets its own.
    MainWindow window(QRect(120, 80, 1100, 760));
    window.setWindowTitle(QStringLiteral("Kestrova"));
    window.setUp();
    window.show();
    QObject::connect(&instance, &SingleInstance::raiseRequested, &window,
                     [&window](const QByteArray& token) { raiseWindow(&window, token); });
    QTimer::singleShot(0, window.engineView(), &EngineView::runApp);
    if (options.checkStart) {
        watchForFirstScreen(window.engineView(), 30000);
    }
    return application.exec();
}
