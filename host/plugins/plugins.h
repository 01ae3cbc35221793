/*
 * Declares the routines RegisterGeneratedPlugins() calls, each storing one handler through the
 * registrar it is given, which it does not keep.
 */
#pragma once

#include <kestrova/plugin_api.h>

class QMainWindow;

// Each plug-in's own registration routine.
void registerWindowEffectsPlugin(kestrova::PluginRegistrar* registrar);
void registerKeyValuePreferencesPlugin(kestrova::PluginRegistrar* registrar);
void registerUrlOpenerPlugin(kestrova::PluginRegistrar* registrar);
void registerWindowSizePlugin(kestrova::PluginRegistrar* registrar, QMainWindow* window);
