#pragma once

#include "plugin_registry.h"

#include <QLibrary>
#include <QWidget>

// The user-interface engine's view: loads the App library from beside the executable, owns
// the plug-in registry, and runs the library's entry inside itself.
class EngineView : public QWidget {
    Q_OBJECT
  public:
    explicit EngineView(QWidget* parent = nullptr);

    HostPluginRegistry* registry() { return &registry_; }

    // Runs App's entry once; shows the load error instead when the library is unusable.
    void runApp();

    bool isAppLoaded() const { return entry_ != nullptr; }
    // The library's file; after a successful load, the path it was loaded from.
    QString appLibraryFile() const { return library_.fileName(); }

  private:
    HostPluginRegistry registry_;
    QLibrary library_;
    kestrova::AppEntryFunction entry_ = nullptr;
    QString loadError_;
    bool started_ = false;
};
