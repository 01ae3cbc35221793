#pragma once

#include "screens/select_event/select_event_view_model.h"

class EventCard;
class EventCardGrid;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QScrollBar;

// Draws the event selection screen: the heading, a divider, and below them the scrolling
// grid of event cards; in the grid's place, while the list is on its way, a loading sign, and
// after a failed fetch what failed with "Try again" and "Log out". Object names:
// "selectEventTitle", "divider", "eventScroll", "eventCardGrid", "eventStatus" (the loading
// sign or the failure: "eventStatusText", "loadingIndicator", "retryButton", "logoutButton").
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
    QWidget* statusPanel();
    EventCardGrid* eventCardGrid();
    EventCard* eventCard(const Event& event);
    // Each card tells what its event's upload session is doing.
    void showActivity();

    QScrollArea* scroll_ = nullptr;
    QScrollBar* overlayBar_ = nullptr;
    EventCardGrid* grid_ = nullptr;
    QWidget* status_ = nullptr;
    QLabel* statusText_ = nullptr;
    QProgressBar* loadingIndicator_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QPushButton* logoutButton_ = nullptr;
};
