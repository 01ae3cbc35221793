#include "plugins/plugins.h"

// Registered so the set of plug-ins is the same on every platform; nothing calls it.
void registerWindowEffectsPlugin(kestrova::PluginRegistrar* registrar) {
    registrar->setHandler(
        [](const QString& method, const QVariantList&, kestrova::PluginReply reply) {
            reply({}, QStringLiteral("window effects: \"%1\" is not available here").arg(method));
        });
}
