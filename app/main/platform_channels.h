#pragma once

#include <QCoro/QCoroTask>
#include <QVariant>
#include <kestrova/plugin_api.h>

// App's side of the plug-in channels: requests go by plug-in name to the registry the host
// (or a test) handed over at entry, and are answered asynchronously on the UI thread.
class PlatformChannels {
  public:
    static void setRegistry(kestrova::PluginRegistry* registry);
    static kestrova::PluginRegistry* registry();

    // Sends one request and completes with its result; a plug-in error or a missing
    // registry fails with KestrovaError.
    static QCoro::Task<QVariant> invoke(QString plugin, QString method, QVariantList args = {});
};

// The window size plug-in's two requests.
namespace WindowSize {
QCoro::Task<void> setWindowMinSize(double width, double height);
QCoro::Task<void> setWindowTitle(QString title);
} // namespace WindowSize

// The URL opener plug-in: opens an address in the default browser.
namespace UrlOpener {
QCoro::Task<void> openUrl(QString url);
}
