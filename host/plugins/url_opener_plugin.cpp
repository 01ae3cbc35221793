/*
 * Installs a handler that passes web addresses to the desktop and answers anything else with an
 * error.
 */
#include "plugins/plugins.h"

#include <QDesktopServices>
#include <QUrl>

// openUrl(address) -> whether the default browser accepted it.
void registerUrlOpenerPlugin(kestrova::PluginRegistrar* registrar) {
    registrar->setHandler([](const QString& method, const QVariantList& args,
                             kestrova::PluginReply reply) {
        if (method != QLatin1String("openUrl") || args.size() != 1) {
            reply({}, QStringLiteral("url opener: unknown request \"%1\"").arg(method));
            return;
        }
        const QUrl url(args.first().toString(), QUrl::StrictMode);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
            reply(
                {},
                QStringLiteral("url opener: refusing to open \"%1\"").arg(args.first().toString()));
            return;
        }
        // A failed opening is reported as the value false with an empty error, unlike a refusal.
        reply(QDesktopServices::openUrl(url), {});
    });
}
