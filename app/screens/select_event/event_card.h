#pragma once

#include "core/model/event/event.h"

#include <QAbstractButton>
#include <QStringList>

// One event as a tile: rounded corners (radius 5), light text on a coloured background, the
// event's title at the top left and " N photos" at the bottom left. The whole tile is a
// button (mouse, Space or Enter). A title too long for the tile wraps to a second line and is
// then cut short with an ellipsis; the tile never grows for it.
class EventCard : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr qreal kRadius = 5.0;

    explicit EventCard(const Event& event, QWidget* parent = nullptr);

    const Event& event() const { return event_; }
    QString title() const { return event_.etkinlikBaslik; }
    // One space, the number of uploaded photos, one space, the "photos" text.
    QString photosText() const { return photosText_; }
    // The title as drawn at the current width: at most two lines, the last one elided.
    QStringList titleLines() const;
    // What the event's upload session is doing ("Uploading 12/120", "Watching"), shown at the
    // card's lower right; empty when nothing.
    void setActivity(const QString& activity);
    QString activity() const { return activity_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    QFont titleFont() const;
    QFont photosFont() const;
    QRectF textArea() const;

    Event event_;
    QString photosText_;
    QString activity_;
    QColor colour_;
    bool hovered_ = false;
};
