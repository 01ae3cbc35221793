#include "main_window.h"

#include "engine_view.h"
#include "generated_plugin_registrant.h"

MainWindow::MainWindow(const QRect& frame, Qt::WindowFlags flags) : QMainWindow(nullptr, flags) {
    setGeometry(frame);
}

void MainWindow::setUp() {
    engineView_ = new EngineView;
    const QRect frame = geometry();
    setCentralWidget(engineView_);
    setGeometry(frame);
    RegisterGeneratedPlugins(engineView_->registry(), this);
    // QMainWindow has no further set-up of its own to run here.
}
