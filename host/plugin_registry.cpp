/*
 * Keeps one handler for each plug-in name, stored through a registrar, and passes requests to it
 * from the event loop.
 */
#include "plugin_registry.h"

#include <QPointer>
#include <QTimer>

namespace {

class Registrar : public kestrova::PluginRegistrar {
  public:
    // Writes straight into the registry's own table, so a registrar must not outlive the registry.
    Registrar(QHash<QString, kestrova::PluginHandler>* handlers, QString name)
        : handlers_(handlers), name_(std::move(name)) {}
    void setHandler(kestrova::PluginHandler handler) override {
        handlers_->insert(name_, std::move(handler));
    }

  private:
    QHash<QString, kestrova::PluginHandler>* handlers_;
    QString name_;
};

} // namespace

kestrova::PluginRegistrar* HostPluginRegistry::registrarForPlugin(const QString& name) {
    if (!order_.contains(name)) {
        order_.append(name);
    }
    // Registering a name again clears its handler but keeps its place in order_; until
    // setHandler() is called, requests to it get the error below.
    handlers_.insert(name, {});
    return new Registrar(&handlers_, name);
}

void HostPluginRegistry::send(const QString& plugin, const QString& method,
                              const QVariantList& args, kestrova::PluginReply reply) {
    QPointer<HostPluginRegistry> self(this);
    // Always answered later, never from inside send().
    QTimer::singleShot(0, this, [self, plugin, method, args, reply = std::move(reply)] {
        // Looked up when the timer fires, so a handler set after send() still serves the request.
        const auto handler = self ? self->handlers_.value(plugin) : kestrova::PluginHandler{};
        if (!handler) {
            reply({}, QStringLiteral("No plug-in is registered under \"%1\"").arg(plugin));
            return;
        }
        handler(method, args, reply);
    });
}
