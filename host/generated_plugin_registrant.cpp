/*
 * Gives each plug-in a registrar made for its name, through which the plug-in's routine stores its
 * handler in the registry. The window goes only to the window size plug-in.
 */
#include "generated_plugin_registrant.h"

#include "plugins/plugins.h"

#include <memory>

void RegisterGeneratedPlugins(kestrova::PluginRegistry* registry, QMainWindow* window) {
    using kestrova::PluginRegistrar;
    {
        // The registrar is owned here and deleted at the end of its block; the handler stays
        // behind in the registry.
        std::unique_ptr<PluginRegistrar> r(
            registry->registrarForPlugin(QString::fromLatin1(kestrova::kWindowEffectsPlugin)));
        registerWindowEffectsPlugin(r.get());
    }
    {
        std::unique_ptr<PluginRegistrar> r(
            registry->registrarForPlugin(QString::fromLatin1(kestrova::kPreferencesPlugin)));
        registerKeyValuePreferencesPlugin(r.get());
    }
    {
        std::unique_ptr<PluginRegistrar> r(
            registry->registrarForPlugin(QString::fromLatin1(kestrova::kUrlOpenerPlugin)));
        registerUrlOpenerPlugin(r.get());
    }
    {
        std::unique_ptr<PluginRegistrar> r(
            registry->registrarForPlugin(QString::fromLatin1(kestrova::kWindowSizePlugin)));
        registerWindowSizePlugin(r.get(), window);
    }
}
