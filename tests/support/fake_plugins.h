#pragma once

#include <QList>
#include <QObject>
#include <QSizeF>
#include <QStringList>
#include <kestrova/plugin_api.h>

// In-process plug-ins for tests: records every request and answers like the host would,
// always later on the event loop. Installed with install(); removed in the destructor.
class FakePluginRegistry : public QObject, public kestrova::PluginRegistry {
    Q_OBJECT
  public:
    struct Call {
        QString plugin;
        QString method;
        QVariantList args;
    };

    FakePluginRegistry();
    ~FakePluginRegistry() override;

    void install();

    kestrova::PluginRegistrar* registrarForPlugin(const QString& name) override;
    void send(const QString& plugin, const QString& method, const QVariantList& args,
              kestrova::PluginReply reply) override;

    QList<Call> calls;
    QString windowTitle;
    QSizeF minimumSize;
    QStringList openedUrls;
    // When set, every request to this plug-in fails.
    QString failingPlugin;
    // What the URL opener answers: false as when no browser takes the address.
    bool urlOpens = true;

  signals:
    void requested(const QString& plugin, const QString& method);
};
