/*
 * Turns the registry's callback-style requests into coroutines that can be awaited. invoke() sends
 * a request, sleeps until the callback emits a signal on a small helper object, then returns the
 * result or throws. The WindowSize and UrlOpener functions only pack their arguments and go
 * through invoke(), so they share its errors. setRegistry() has to come before the first request.
 */
#include "main/platform_channels.h"

#include "core/errors.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QPointer>

namespace {

// Not owned: whoever hands it over must keep it alive while requests are made.
kestrova::PluginRegistry* g_registry = nullptr;

// Carries one reply from the registry's callback to the awaiting coroutine.
class PendingPluginCall : public QObject {
    Q_OBJECT
  public:
    QVariant result;
    // An empty error means success; invoke() decides by this text alone.
    QString error;
  signals:
    void answered();
};

} // namespace

void PlatformChannels::setRegistry(kestrova::PluginRegistry* registry) {
    g_registry = registry;
}

kestrova::PluginRegistry* PlatformChannels::registry() {
    return g_registry;
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended, when a caller's temporaries may be gone.
QCoro::Task<QVariant> PlatformChannels::invoke(QString plugin, QString method, QVariantList args) {
    if (!g_registry) {
        throw KestrovaError(
            QStringLiteral("No plug-in registry: cannot reach plug-in \"%1\"").arg(plugin));
    }
    auto* call = new PendingPluginCall;
    QPointer<PendingPluginCall> guard(call);
    // The guard turns a reply into a no-op once the helper object is gone, for instance a second
    // reply.
    g_registry->send(plugin, method, args, [guard](const QVariant& result, const QString& error) {
        if (!guard) {
            return;
        }
        guard->result = result;
        guard->error = error;
        emit guard->answered();
    });
    // The signal is not remembered, so the registry has to answer after send() has returned and
    // this wait has begun.
    co_await qCoro(call, &PendingPluginCall::answered);
    const QVariant result = call->result;
    const QString error = call->error;
    // Deleted later, since this may be running inside the object's own signal.
    call->deleteLater();
    if (!error.isEmpty()) {
        throw KestrovaError(
            QStringLiteral("Plug-in \"%1\" failed on \"%2\": %3").arg(plugin, method, error));
    }
    co_return result;
}

namespace WindowSize {

QCoro::Task<void> setWindowMinSize(double width, double height) {
    // Arguments are built outside the co_await: g++ 12 mishandles braced lists there.
    QVariantList args{width, height};
    QString plugin = QString::fromLatin1(kestrova::kWindowSizePlugin);
    QString method = QStringLiteral("setWindowMinSize");
    co_await PlatformChannels::invoke(plugin, method, args);
}

QCoro::Task<void> setWindowTitle(QString title) {
    QVariantList args{title};
    QString plugin = QString::fromLatin1(kestrova::kWindowSizePlugin);
    QString method = QStringLiteral("setWindowTitle");
    co_await PlatformChannels::invoke(plugin, method, args);
}

} // namespace WindowSize

namespace UrlOpener {

QCoro::Task<void> openUrl(QString url) {
    QVariantList args{url};
    QString plugin = QString::fromLatin1(kestrova::kUrlOpenerPlugin);
    QString method = QStringLiteral("openUrl");
    const QVariant opened = co_await PlatformChannels::invoke(plugin, method, args);
    // A reply without a value also converts to false and so counts as a failure.
    if (!opened.toBool()) {
        throw KestrovaError(QStringLiteral("Could not open %1").arg(url));
    }
}

} // namespace UrlOpener

#include "platform_channels.moc"
