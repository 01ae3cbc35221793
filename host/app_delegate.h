#pragma once

#include <QObject>

// The application's delegate: closing the last window ends the application.
class AppDelegate : public QObject {
    Q_OBJECT
  public:
    explicit AppDelegate(QObject* parent = nullptr);
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
};

// Creates the application, the delegate and the main window, runs the event loop.
int applicationMain(int argc, char** argv);
