#pragma once

#include <QCoro/QCoroTask>
#include <kestrova/plugin_api.h>

class QWidget;

// The window's fixed title and minimum size.
inline constexpr double kMinWindowWidth = 800.0;
inline constexpr double kMinWindowHeight = 600.0;

// The logic's entry: prepares the locale, asks for the window's minimum size and title
// without waiting, and starts the user interface (LocaleScope around MyApp) in `contentArea`.
// Completes when the user interface has been started.
QCoro::Task<void> appMain(QWidget* contentArea);

// Exported for the host, which loads the library at run time.
extern "C" Q_DECL_EXPORT void kestrovaAppMain(kestrova::PluginRegistry* registry,
                                              QWidget* contentArea);
