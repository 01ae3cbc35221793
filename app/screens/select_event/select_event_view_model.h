#pragma once

#include "core/model/event/event.h"
#include "main/screen_state.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

class UploadSessions;

// State and actions of the event selection screen: the account's events, fetched when the
// screen is first shown and replaced whole by the answer.
//
// A sign-in the service no longer takes is renewed quietly with the remembered credentials, as
// an upload run renews it, and the list fetched again; where it cannot be renewed (nothing
// remembered, the remembered password refused) the Login screen comes with the reason. Any
// other failure is shown here, with a way to try again and to log out.
class SelectEventViewModel : public ScreenState {
    Q_OBJECT
  public:
    explicit SelectEventViewModel(UploadSessions* sessions = nullptr, QWidget* parent = nullptr);

    const QList<Event>& events() const { return events_; }
    // The application's upload sessions; null in tests of the screen alone.
    UploadSessions* sessions() const { return sessions_; }
    // The list is on its way.
    bool isLoading() const { return loading_; }
    // Why the last fetch gave no list, in the current language; empty when it did.
    const QString& loadFailure() const { return loadFailure_; }

    // Fetches the events and shows them (see above); nothing while a fetch is on its way.
    QCoro::Task<void> getEvents();
    // Opens the Upload screen for exactly this event, replacing this screen.
    void onEventSelected(const Event& event);
    // "Try again" after a failed fetch.
    void retryOnPress();
    // "Log out" after a failed fetch: asks first while uploads or a watch go on, stops them
    // all, and opens the Login screen.
    void logoutOnPress();
    QCoro::Task<void> logOut();

  protected:
    void firstShown() override;

  private:
    QList<Event> events_;
    UploadSessions* sessions_ = nullptr;
    bool loading_ = false;
    QString loadFailure_;
};
