#include "main/screen_state.h"

#include "main/screen_frame.h"

#include <QPointer>
#include <QTimer>

ScreenState::ScreenState(QWidget* parent) : QWidget(parent) {}

void ScreenState::setState(const std::function<void()>& change) {
    change();
    redraw();
}

ScreenFrame* ScreenState::frame() const {
    return ScreenFrame::of(const_cast<ScreenState*>(this));
}

void ScreenState::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_) {
        return;
    }
    shown_ = true;
    QPointer<ScreenState> self(this);
    // After the frame has finished showing it, not from inside the show event.
    QTimer::singleShot(0, this, [self] {
        if (self) {
            self->firstShown();
        }
    });
}
