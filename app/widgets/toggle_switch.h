#pragma once

#include <QAbstractButton>
#include <QColor>

class QVariantAnimation;

// An on/off switch in the manner of a macOS switch: a rounded track that turns the accent
// colour when on, with a white knob that slides across. Checkable button underneath, so it
// toggles by mouse click, Space, and the arrow keys (Right/Left set on/off), emits
// toggled(bool), and is reported to accessibility tools as a checkable control.
//
// The knob follows every change of state, whichever way it came: Qt tells a program's
// setChecked() through checkStateSet(), but a click or Space only through nextCheckState().
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;
    // The whole widget is the switch, not only the track.
    bool hitButton(const QPoint& pos) const override;

  private:
    void animateTo(bool on);
    // Where the knob is drawn: on its way while sliding, otherwise at the state's end.
    qreal shownPosition() const;

    // 0 = knob at the off end, 1 = at the on end.
    qreal position_ = 0.0;
    bool hovered_ = false;
    QVariantAnimation* slide_ = nullptr;
};
