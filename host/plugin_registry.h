#pragma once

#include <QHash>
#include <QObject>
#include <kestrova/plugin_api.h>

// Named plug-ins of the host. Requests are delivered asynchronously on the UI thread.
class HostPluginRegistry : public QObject, public kestrova::PluginRegistry {
    Q_OBJECT
  public:
    using QObject::QObject;

    kestrova::PluginRegistrar* registrarForPlugin(const QString& name) override;
    void send(const QString& plugin, const QString& method, const QVariantList& args,
              kestrova::PluginReply reply) override;

    // Names in the order they were registered.
    QStringList registeredNames() const { return order_; }

  private:
    QHash<QString, kestrova::PluginHandler> handlers_;
    QStringList order_;
};
