#include "plugins/plugins.h"

// On Linux and Windows the preferences back-end runs inside App itself; this channel only
// answers that, so a caller that reaches it by mistake gets a clear error.
void registerKeyValuePreferencesPlugin(kestrova::PluginRegistrar* registrar) {
    registrar->setHandler([](const QString& method, const QVariantList&,
                             kestrova::PluginReply reply) {
        reply({},
              QStringLiteral("key-value preferences: \"%1\" is served in process on this platform")
                  .arg(method));
    });
}
