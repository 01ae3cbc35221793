#include "support/fake_plugins.h"

#include "main/platform_channels.h"

#include <QPointer>
#include <QTimer>

FakePluginRegistry::FakePluginRegistry() = default;

FakePluginRegistry::~FakePluginRegistry() {
    if (PlatformChannels::registry() == this) {
        PlatformChannels::setRegistry(nullptr);
    }
}

void FakePluginRegistry::install() {
    PlatformChannels::setRegistry(this);
}

kestrova::PluginRegistrar* FakePluginRegistry::registrarForPlugin(const QString&) {
    return nullptr;
}

void FakePluginRegistry::send(const QString& plugin, const QString& method,
                              const QVariantList& args, kestrova::PluginReply reply) {
    calls.append({plugin, method, args});
    QPointer<FakePluginRegistry> self(this);
    QTimer::singleShot(0, this, [self, plugin, method, args, reply = std::move(reply)] {
        if (!self) {
            return;
        }
        if (plugin == self->failingPlugin) {
            reply({}, QStringLiteral("fake failure"));
        } else if (plugin == QLatin1String(kestrova::kWindowSizePlugin) &&
                   method == QLatin1String("setWindowTitle")) {
            self->windowTitle = args.value(0).toString();
            reply({}, {});
        } else if (plugin == QLatin1String(kestrova::kWindowSizePlugin) &&
                   method == QLatin1String("setWindowMinSize")) {
            self->minimumSize = QSizeF(args.value(0).toDouble(), args.value(1).toDouble());
            reply({}, {});
        } else if (plugin == QLatin1String(kestrova::kUrlOpenerPlugin) &&
                   method == QLatin1String("openUrl")) {
            if (self->urlOpens)
                self->openedUrls.append(args.value(0).toString());
            reply(self->urlOpens, {});
        } else {
            reply({}, QStringLiteral("no such plug-in request"));
        }
        emit self->requested(plugin, method);
    });
}
