/*
 * Holds one screen and its state widget, and swaps them with an optional slide. The constructor
 * and replace() both go through install(), which ends a running slide, retires the old state,
 * creates the new one and places or animates it. During a slide outgoing_ holds the picture of the
 * old screen, and resizeEvent() leaves the moving state alone until the end.
 */
#include "main/screen_frame.h"

#include <QLabel>
#include <QPropertyAnimation>
#include <QResizeEvent>

namespace {
// Shared by all frames; a change takes effect at the next replace().
int g_transitionMs = 350;
}

void ScreenFrame::setTransitionDuration(int milliseconds) {
    g_transitionMs = milliseconds;
}

ScreenFrame::ScreenFrame(std::unique_ptr<Screen> first, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("screenFrame"));
    install(std::move(first), false);
}

ScreenFrame::~ScreenFrame() = default;

ScreenFrame* ScreenFrame::of(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* frame = qobject_cast<ScreenFrame*>(w)) {
            return frame;
        }
    }
    return nullptr;
}

void ScreenFrame::replace(std::unique_ptr<Screen> screen) {
    install(std::move(screen), g_transitionMs > 0);
}

void ScreenFrame::install(std::unique_ptr<Screen> screen, bool animate) {
    if (slide_) {
        slide_->stop();
    }
    // A slide stopped before its end does not emit finished, so its picture is removed here. This
    // also leaves outgoing_ null, which the test further down reads as "no slide".
    delete outgoing_;
    if (state_) {
        if (animate && isVisible()) {
            // A still picture of the old screen stays underneath while the new one slides in.
            outgoing_ = new QLabel(this);
            outgoing_->setPixmap(state_->grab());
            outgoing_->setGeometry(rect());
            outgoing_->show();
        }
        // The old state goes now: nothing of it may react to anything any more.
        ScreenState* old = state_;
        // Cleared first, so that currentState() and resizeEvent() no longer reach the old state
        // while it is taken down.
        state_ = nullptr;
        old->hide();
        // Without a parent, the old state's frame() finds nothing. Deletion is deferred because
        // replace() may have been called from that state's own code.
        old->setParent(nullptr);
        old->deleteLater();
    }
    screen_ = std::move(screen);
    state_ = screen_->createState();
    state_->setParent(this);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (outgoing_) {
        // In a frame 800 wide the new state starts at x = 800, or at x = -800 in a right-to-left
        // layout, and slides to 0.
        state_->setGeometry(QRect(QPoint(rtl ? -width() : width(), 0), size()));
        state_->show();
        state_->raise();
        slide_ = new QPropertyAnimation(state_, "pos", this);
        slide_->setDuration(g_transitionMs);
        slide_->setStartValue(state_->pos());
        slide_->setEndValue(QPoint(0, 0));
        slide_->setEasingCurve(QEasingCurve::OutCubic);
        connect(slide_, &QPropertyAnimation::finished, this, [this] {
            delete outgoing_;
            if (state_) {
                // The slide moves only the position, so a resize that came meanwhile is caught up
                // with here.
                state_->setGeometry(rect());
            }
        });
        slide_->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        state_->setGeometry(rect());
        state_->show();
    }
    // With a slide this is emitted at its start, not its end.
    emit screenReplaced(state_);
}

void ScreenFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (outgoing_) {
        outgoing_->setGeometry(rect());
    }
    if (state_ && !(slide_ && slide_->state() == QAbstractAnimation::Running)) {
        state_->setGeometry(rect());
    }
}
