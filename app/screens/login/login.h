#pragma once

#include "main/screen_state.h"

#include <QString>
#include <utility>

class UploadSessions;

// The sign-in screen. Every showing gets a fresh LoginView. It hands the application's upload
// sessions (none in tests of a screen alone) on to the screens after it. `notice` tells why the
// photographer is asked to sign in again (a sign-in that expired); empty for none.
class Login : public Screen {
  public:
    explicit Login(UploadSessions* sessions = nullptr, QString notice = {})
        : sessions_(sessions), notice_(std::move(notice)) {}
    ScreenState* createState() override;

    const QString& notice() const { return notice_; }

  private:
    UploadSessions* sessions_;
    QString notice_;
};
