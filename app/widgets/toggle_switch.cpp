#include "widgets/toggle_switch.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace {

// Track 40 × 24 with room around it for the focus ring.
constexpr int kTrackWidth = 40;
constexpr int kTrackHeight = 24;
constexpr int kRing = 3;
constexpr int kKnobInset = 2;
constexpr int kSlideMs = 140;

QColor mix(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

} // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab; a click does not leave a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    slide_ = new QVariantAnimation(this);
    slide_->setDuration(kSlideMs);
    slide_->setEasingCurve(QEasingCurve::InOutCubic);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        position_ = value.toReal();
        update();
    });
}

QSize ToggleSwitch::sizeHint() const {
    return {kTrackWidth + 2 * kRing, kTrackHeight + 2 * kRing};
}

QSize ToggleSwitch::minimumSizeHint() const {
    return sizeHint();
}

bool ToggleSwitch::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

void ToggleSwitch::checkStateSet() {
    QAbstractButton::checkStateSet();
    animateTo(isChecked());
}

void ToggleSwitch::nextCheckState() {
    QAbstractButton::nextCheckState();
    animateTo(isChecked());
}

qreal ToggleSwitch::shownPosition() const {
    if (slide_->state() == QAbstractAnimation::Running) {
        return position_;
    }
    return isChecked() ? 1.0 : 0.0;
}

void ToggleSwitch::animateTo(bool on) {
    const qreal target = on ? 1.0 : 0.0;
    // From where the knob is now: mid-way when a slide is under way, else at the end it rested.
    slide_->stop();
    if (!isVisible() || qFuzzyCompare(position_ + 1.0, target + 1.0)) {
        position_ = target;
        update();
        return;
    }
    slide_->setStartValue(position_);
    slide_->setEndValue(target);
    slide_->start();
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
    // Space is handled by the button itself; the arrows move the knob like a slider would.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (event->key() == Qt::Key_Right || event->key() == Qt::Key_Left) {
        const bool wantOn = (event->key() == Qt::Key_Right) != rtl;
        if (isChecked() != wantOn) {
            click();
        }
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ToggleSwitch::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ToggleSwitch::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        p.setOpacity(0.45);
    }

    const QRectF track((width() - kTrackWidth) / 2.0, (height() - kTrackHeight) / 2.0, kTrackWidth,
                       kTrackHeight);
    const qreal radius = kTrackHeight / 2.0;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const qreal position = shownPosition();

    if (hasFocus()) {
        QColor ring = palette().color(QPalette::Highlight);
        ring.setAlphaF(0.45f);
        p.setPen(QPen(ring, 3));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5, radius + 1.5);
    }

    const QColor off = hovered_ ? QColor(0xD8, 0xD8, 0xDD) : QColor(0xE5, 0xE5, 0xEA);
    QColor on = palette().color(QPalette::Highlight);
    if (hovered_) {
        on = on.lighter(108);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(mix(off, on, position));
    p.drawRoundedRect(track, radius, radius);
    // A hairline edge keeps the off track visible on white.
    p.setPen(QPen(QColor(0, 0, 0, int(28 * (1.0 - position))), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

    const qreal knob = kTrackHeight - 2 * kKnobInset;
    const qreal travel = kTrackWidth - 2 * kKnobInset - knob;
    const qreal along = rtl ? 1.0 - position : position;
    const QRectF knobRect(track.left() + kKnobInset + travel * along, track.top() + kKnobInset,
                          knob, knob);
    // Soft shadow under the knob.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 22));
    p.drawEllipse(knobRect.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(QColor(0, 0, 0, 18));
    p.drawEllipse(knobRect.translated(0, 0.5));
    p.setBrush(isDown() ? QColor(0xF2, 0xF2, 0xF7) : QColor(Qt::white));
    p.drawEllipse(knobRect);
}
