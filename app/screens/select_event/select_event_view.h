#pragma once

#include "screens/select_event/select_event_view_model.h"

class EventCard;
class EventCardGrid;
class QScrollArea;
class QScrollBar;

// Draws the event selection screen: the heading, a divider, and below them the scrolling
// grid of event cards. Object names: "selectEventTitle", "divider", "eventScroll",
// "eventCardGrid".
class SelectEventView : public SelectEventViewModel {
    Q_OBJECT
  public:
    explicit SelectEventView(UploadSessions* sessions = nullptr, QWidget* parent = nullptr);

    EventCardGrid* cardGrid() const { return grid_; }
    QScrollArea* scrollArea() const { return scroll_; }

  protected:
    void redraw() override;

  private:
    QWidget* newBody();
    EventCardGrid* eventCardGrid();
    EventCard* eventCard(const Event& event);
    // Each card tells what its event's upload session is doing.
    void showActivity();

    QScrollArea* scroll_ = nullptr;
    QScrollBar* overlayBar_ = nullptr;
    EventCardGrid* grid_ = nullptr;
};
