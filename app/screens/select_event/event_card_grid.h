#pragma once

#include "core/model/event/event.h"

#include <QList>
#include <QRectF>
#include <QWidget>
#include <functional>

class EventCard;

// The cards in rows, left to right in list order, all of one size: as many columns as
// 210-pixel slots the width needs (rounded up), each tile as wide as the width allows after
// 10-pixel gaps, 16:9 high, with 8 pixels of margin around. Laid out again on every resize;
// its height follows its width, so a scroll area around it scrolls exactly the rows.
class EventCardGrid : public QWidget {
    Q_OBJECT
  public:
    static constexpr qreal kMargin = 8.0;
    static constexpr qreal kGap = 10.0;
    static constexpr qreal kSlot = 200.0;

    struct Geometry {
        int columns = 1;
        qreal tileWidth = 0.0;
        qreal tileHeight = 0.0;
    };

    // The tiles for a grid whose width, margins taken off, is `width`.
    static Geometry geometryFor(qreal width);
    // Where card `index` stands, in the grid's coordinates, for that geometry.
    static QRectF tileRect(const Geometry& geometry, int index);

    explicit EventCardGrid(QWidget* parent = nullptr);

    // Makes one card per event, in order; a click on one reports its event.
    void setEvents(const QList<Event>& events,
                   const std::function<EventCard*(const Event&)>& makeCard);
    QList<EventCard*> cards() const { return cards_; }
    Geometry geometry() const { return geometryFor(width() - 2 * kMargin); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void placeCards();

    QList<EventCard*> cards_;
};
