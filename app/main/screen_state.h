#pragma once

#include <QWidget>
#include <functional>
#include <memory>

class ScreenFrame;
class ScreenState;

// A screen object: holds the screen's arguments and makes a fresh state object each time the
// screen is shown.
class Screen {
  public:
    virtual ~Screen() = default;
    virtual ScreenState* createState() = 0;
};

// Base of every screen's state-and-logic class. The view derived from it draws from the state
// in redraw() and never changes it there; actions change the state through setState().
class ScreenState : public QWidget {
    Q_OBJECT
  public:
    explicit ScreenState(QWidget* parent = nullptr);

    // Applies the change, then redraws.
    void setState(const std::function<void()>& change);

    // The frame showing this screen, or nullptr once it has been replaced.
    ScreenFrame* frame() const;

  protected:
    // Rebuilds or updates the widgets from the state.
    virtual void redraw() {}
    // Runs once, right after the screen is first shown; a screen starts its loading action here.
    virtual void firstShown() {}

    void showEvent(QShowEvent* event) override;

  private:
    bool shown_ = false;
};
