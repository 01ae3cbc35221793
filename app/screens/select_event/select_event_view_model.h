#pragma once

#include "core/model/event/event.h"
#include "main/screen_state.h"

#include <QCoro/QCoroTask>
#include <QList>

class UploadSessions;

// State and actions of the event selection screen: the account's events, fetched once when
// the screen is first shown and replaced whole by the answer.
class SelectEventViewModel : public ScreenState {
    Q_OBJECT
  public:
    explicit SelectEventViewModel(UploadSessions* sessions = nullptr, QWidget* parent = nullptr);

    const QList<Event>& events() const { return events_; }
    // The application's upload sessions; null in tests of the screen alone.
    UploadSessions* sessions() const { return sessions_; }

    // Fetches the events and shows them; a failure leaves the list empty.
    QCoro::Task<void> getEvents();
    // Opens the Upload screen for exactly this event, replacing this screen.
    void onEventSelected(const Event& event);

  protected:
    void firstShown() override;

  private:
    QList<Event> events_;
    UploadSessions* sessions_ = nullptr;
};
