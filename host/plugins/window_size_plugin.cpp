/*
 * Installs a handler that changes the main window's title or minimum size, answering success with
 * an empty value and an empty error.
 */
#include "plugins/plugins.h"

#include <QMainWindow>
#include <QPointer>
#include <cmath>

// setWindowTitle(title); setWindowMinSize(width, height). The minimum bounds the window's
// content area.
void registerWindowSizePlugin(kestrova::PluginRegistrar* registrar, QMainWindow* window) {
    // The handler stays in the registry and runs later, so it tracks the window with a pointer
    // that turns null once the window is destroyed.
    QPointer<QMainWindow> target(window);
    registrar->setHandler(
        [target](const QString& method, const QVariantList& args, kestrova::PluginReply reply) {
            if (!target) {
                reply({}, QStringLiteral("window size: the window is gone"));
                return;
            }
            if (method == QLatin1String("setWindowTitle") && args.size() == 1) {
                target->setWindowTitle(args[0].toString());
                reply({}, {});
            } else if (method == QLatin1String("setWindowMinSize") && args.size() == 2) {
                // Rounded up so the minimum is not below the request: 400.2 by 300 gives 401 by
                // 300.
                target->setMinimumSize(int(std::ceil(args[0].toDouble())),
                                       int(std::ceil(args[1].toDouble())));
                reply({}, {});
            } else {
                reply({}, QStringLiteral("window size: unknown request \"%1\"").arg(method));
            }
        });
}
