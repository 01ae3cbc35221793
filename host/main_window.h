#pragma once

#include <QMainWindow>

class EngineView;

// The main window. setUp() embeds the engine's view and registers the plug-ins.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow(const QRect& frame, Qt::WindowFlags flags = {});

    // Runs once after construction, in this order: create the engine's view, remember the
    // frame, make the view the content, restore the frame, register the plug-ins, base set-up.
    void setUp();

    EngineView* engineView() const { return engineView_; }

  private:
    EngineView* engineView_ = nullptr;
};
