#pragma once

#include "core/model/event/event.h"
#include "main/screen_state.h"

#include <QCoro/QCoroTask>
#include <QList>

// State and actions of the event selection screen: the account's events, fetched once when
// the screen is first shown and replaced whole by the answer.
class SelectEventViewModel : public ScreenState {
    Q_OBJECT
  public:
    explicit SelectEventViewModel(QWidget* parent = nullptr);

    const QList<Event>& events() const { return events_; }

    // Fetches the events and shows them; a failure leaves the list empty.
    QCoro::Task<void> getEvents();
    // Opens the Upload screen for exactly this event, replacing this screen.
    void onEventSelected(const Event& event);

  protected:
    void firstShown() override;

  private:
    QList<Event> events_;
};
