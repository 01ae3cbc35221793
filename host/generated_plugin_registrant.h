#pragma once

#include <kestrova/plugin_api.h>

class QMainWindow;

// Registers the four native plug-ins, each under its own name, in this fixed order:
// window effects, key-value preferences, URL opener, window size.
void RegisterGeneratedPlugins(kestrova::PluginRegistry* registry, QMainWindow* window);
