#pragma once

#include "main/screen_state.h"

class UploadSessions;

// The event selection screen. Every showing gets a fresh SelectEventView, which fetches the
// events again. With the application's upload sessions, each event's card tells what its
// session is doing, and the Upload screen opened from it shows that session.
class SelectEvent : public Screen {
  public:
    explicit SelectEvent(UploadSessions* sessions = nullptr) : sessions_(sessions) {}
    ScreenState* createState() override;

  private:
    UploadSessions* sessions_;
};
