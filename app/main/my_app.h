#pragma once

#include <QWidget>

class ScreenFrame;

// The root of the user interface: the application frame with its light, calm look, the
// current locale (with Qt's own texts for built-in controls) and the screen frame, whose first
// screen is always Login.
class MyApp : public QWidget {
    Q_OBJECT
  public:
    static inline const QString kTitle = QStringLiteral("Kestrova");

    explicit MyApp(QWidget* parent = nullptr);

    ScreenFrame* screenFrame() const { return frame_; }

    // The light palette and style sheet; applied to the whole application.
    static void applyLook();
    // Qt's translations of its built-in controls for the current locale.
    static void loadToolkitTexts();

  private:
    ScreenFrame* frame_ = nullptr;
};
