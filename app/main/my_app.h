#pragma once

#include <QWidget>
#include <functional>
#include <memory>

class Screen;
class ScreenFrame;

// The root of the user interface: the application frame with its light, calm look, the
// current locale (with Qt's own texts for built-in controls) and the screen frame, whose first
// screen the entry chooses (always Login in the application).
class MyApp : public QWidget {
    Q_OBJECT
  public:
    static inline const QString kTitle = QStringLiteral("Kestrova");

    // Makes the first screen; the entry passes the Login screen.
    using ScreenFactory = std::function<std::unique_ptr<Screen>()>;

    explicit MyApp(const ScreenFactory& firstScreen, QWidget* parent = nullptr);

    ScreenFrame* screenFrame() const { return frame_; }

    // The light palette and style sheet; applied to the whole application.
    static void applyLook();
    // Qt's translations of its built-in controls for the current locale.
    static void loadToolkitTexts();

  private:
    ScreenFrame* frame_ = nullptr;
};
