#pragma once

// The only contract between the host program and the App library. Both sides include this
// header; neither links against the other. The host owns a registry of named plug-ins; App
// reaches them only by name, asynchronously, through send().

#include <QString>
#include <QVariant>
#include <functional>

class QWidget;

namespace kestrova {

// One plug-in reply: a result, or a non-empty error text.
using PluginReply = std::function<void(const QVariant& result, const QString& error)>;
// A plug-in's handler of one request (method name and arguments).
using PluginHandler =
    std::function<void(const QString& method, const QVariantList& args, PluginReply reply)>;

// Handed to a plug-in's registration routine; lives only during registration.
class PluginRegistrar {
  public:
    virtual ~PluginRegistrar() = default;
    virtual void setHandler(PluginHandler handler) = 0;
};

class PluginRegistry {
  public:
    virtual ~PluginRegistry() = default;
    // A registrar for the plug-in named `name`; the caller releases it after registration.
    virtual PluginRegistrar* registrarForPlugin(const QString& name) = 0;
    // Sends a request; `reply` is always called later on the UI thread, never from inside send().
    virtual void send(const QString& plugin, const QString& method, const QVariantList& args,
                      PluginReply reply) = 0;
};

// Plug-in names, in the order the host registers them.
inline constexpr const char* kWindowEffectsPlugin = "window_effects";
inline constexpr const char* kPreferencesPlugin = "key_value_preferences";
inline constexpr const char* kUrlOpenerPlugin = "url_opener";
inline constexpr const char* kWindowSizePlugin = "window_size";

// The App library's exported entry: the registry and the area the user interface draws into.
using AppEntryFunction = void (*)(PluginRegistry* registry, QWidget* contentArea);
inline constexpr const char* kAppEntrySymbol = "kestrovaAppMain";
inline constexpr const char* kAppLibraryName = "App";

} // namespace kestrova
