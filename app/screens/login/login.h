#pragma once

#include "main/screen_state.h"

class UploadSessions;

// The sign-in screen. Every showing gets a fresh LoginView. It hands the application's upload
// sessions (none in tests of a screen alone) on to the screens after it.
class Login : public Screen {
  public:
    explicit Login(UploadSessions* sessions = nullptr) : sessions_(sessions) {}
    ScreenState* createState() override;

  private:
    UploadSessions* sessions_;
};
