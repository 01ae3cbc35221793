#pragma once

#include "main/screen_state.h"

#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QPropertyAnimation;

// Shows exactly one screen. Replacing it discards the old screen's state at once and slides
// the new one in from the trailing edge over a picture of the old one; there is no back stack.
class ScreenFrame : public QWidget {
    Q_OBJECT
  public:
    explicit ScreenFrame(std::unique_ptr<Screen> first, QWidget* parent = nullptr);
    ~ScreenFrame() override;

    void replace(std::unique_ptr<Screen> screen);

    Screen* currentScreen() const { return screen_.get(); }
    ScreenState* currentState() const { return state_; }

    // The frame a widget is shown in, or nullptr.
    static ScreenFrame* of(QWidget* widget);

    // Length of the slide; 0 switches at once.
    static void setTransitionDuration(int milliseconds);

  signals:
    void screenReplaced(ScreenState* state);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void install(std::unique_ptr<Screen> screen, bool animate);

    std::unique_ptr<Screen> screen_;
    QPointer<ScreenState> state_;
    QPointer<QLabel> outgoing_;
    QPointer<QPropertyAnimation> slide_;
};
