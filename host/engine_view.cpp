/*
 * Loads the library and finds its entry in the constructor, but calls the entry only from
 * runApp(). A failure in either step leaves entry_ null and its reason in loadError_, which
 * runApp() then prints and shows as a label in the view.
 */
#include "engine_view.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdio>

EngineView::EngineView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    library_.setFileName(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                         QString::fromLatin1(kestrova::kAppLibraryName));
    if (!library_.load()) {
        loadError_ = library_.errorString();
        return;
    }
    entry_ =
        reinterpret_cast<kestrova::AppEntryFunction>(library_.resolve(kestrova::kAppEntrySymbol));
    if (!entry_) {
        loadError_ = library_.errorString();
    }
}

void EngineView::runApp() {
    if (started_) {
        return;
    }
    // Set before the entry is called, so a second call made while it runs returns at once.
    started_ = true;
    if (!entry_) {
        std::fprintf(stderr, "Cannot start the application library: %s\n", qPrintable(loadError_));
        auto* label = new QLabel(QStringLiteral("Cannot start: %1").arg(loadError_), this);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        layout()->addWidget(label);
        return;
    }
    entry_(&registry_, this);
}
