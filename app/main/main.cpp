#include "main/main.h"

#include "core/async/unhandled_errors.h"
#include "main/my_app.h"
#include "main/platform_channels.h"
#include "screens/login/login.h"
#include "translations/locale_scope.h"

#include <QCoreApplication>
#include <QLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

QCoro::Task<void> appMain(QWidget* contentArea) {
    QPointer<QWidget> area(contentArea);
    // The binding is ready once the registry is in place; the preferences back-end runs in
    // process here, so there is nothing else to register.
    if (QCoreApplication::organizationName().isEmpty()) {
        QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
    }
    if (QCoreApplication::applicationName().isEmpty()) {
        QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
    }
    co_await LocaleScope::initialize();
    runUnawaited(WindowSize::setWindowMinSize(kMinWindowWidth, kMinWindowHeight));
    runUnawaited(WindowSize::setWindowTitle(MyApp::kTitle));
    if (!area) {
        co_return;
    }
    QLayout* layout = area->layout();
    if (!layout) {
        layout = new QVBoxLayout(area);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    auto* scope =
        new LocaleScope([] { return new MyApp([] { return std::make_unique<Login>(); }); }, area);
    layout->addWidget(scope);
    scope->show();
}

void kestrovaAppMain(kestrova::PluginRegistry* registry, QWidget* contentArea) {
    PlatformChannels::setRegistry(registry);
    runUnawaited(appMain(contentArea));
}
