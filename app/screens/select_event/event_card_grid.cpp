/*
 * Lays out event cards in equal columns and reports the height they need. geometryFor is the one
 * source of sizes: placement and heightForWidth both use it, with the margins taken off first, so
 * the reported height matches the rows as placed.
 */
#include "screens/select_event/event_card_grid.h"

#include "screens/select_event/event_card.h"

#include <QResizeEvent>
#include <cmath>

EventCardGrid::Geometry EventCardGrid::geometryFor(qreal width) {
    Geometry g;
    // At least one column: a grid squeezed to nothing (before its first layout) has no
    // slots, and a tile count of zero would divide by zero.
    g.columns = std::max(1, int(std::ceil(width / (kSlot + kGap))));
    // For a width of 640: ceil(640 / 210) = 4 columns, and tiles (640 - 30) / 4 = 152.5 wide and
    // about 85.8 high.
    g.tileWidth = std::max<qreal>(0.0, width - kGap * (g.columns - 1)) / g.columns;
    g.tileHeight = g.tileWidth / (16.0 / 9.0);
    return g;
}

QRectF EventCardGrid::tileRect(const Geometry& geometry, int index) {
    const int row = index / geometry.columns;
    const int column = index % geometry.columns;
    return {kMargin + column * (geometry.tileWidth + kGap),
            kMargin + row * (geometry.tileHeight + kGap), geometry.tileWidth, geometry.tileHeight};
}

EventCardGrid::EventCardGrid(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("eventCardGrid"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // QScrollArea reads this flag from the size policy, so overriding hasHeightForWidth alone
    // would not do.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void EventCardGrid::setEvents(const QList<Event>& events,
                              const std::function<EventCard*(const Event&)>& makeCard) {
    // The old cards are deleted at once, so this must not run from a card's own signal or event
    // handler.
    qDeleteAll(cards_);
    cards_.clear();
    for (const Event& event : events) {
        EventCard* card = makeCard(event);
        card->setParent(this);
        cards_ << card;
    }
    placeCards();
    // setParent leaves a widget hidden, and showing it only after placing avoids a flash at its
    // default position.
    for (EventCard* card : std::as_const(cards_)) {
        card->show();
    }
    updateGeometry();
}

int EventCardGrid::heightForWidth(int width) const {
    if (cards_.isEmpty()) {
        return 0;
    }
    const Geometry g = geometryFor(width - 2 * kMargin);
    // Rounded up: 9 cards in 4 columns give (9 + 3) / 4 = 3 rows.
    const int rows = int((cards_.size() + g.columns - 1) / g.columns);
    return int(std::ceil(2 * kMargin + rows * g.tileHeight + (rows - 1) * kGap));
}

QSize EventCardGrid::sizeHint() const {
    return {int(4 * kSlot), heightForWidth(int(4 * kSlot))};
}

void EventCardGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCards();
}

void EventCardGrid::placeCards() {
    // This is the class's own geometry(), the column and tile sizes, which hides
    // QWidget::geometry().
    const Geometry g = geometry();
    for (int i = 0; i < cards_.size(); ++i) {
        const QRectF r = tileRect(g, i);
        // Edges rounded separately, so neighbouring tiles keep their gaps whatever the fraction.
        const QPoint topLeft(qRound(r.left()), qRound(r.top()));
        const QPoint bottomRight(qRound(r.right()), qRound(r.bottom()));
        cards_[i]->setGeometry(
            QRect(topLeft, QSize(bottomRight.x() - topLeft.x(), bottomRight.y() - topLeft.y())));
    }
}
