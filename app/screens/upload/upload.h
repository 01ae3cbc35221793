#pragma once

#include "core/model/event/event.h"
#include "main/screen_state.h"

class UploadSessions;

// The Upload screen for one chosen event. The event never changes for the screen's life. With
// the application's upload sessions it shows the event's session and leaves it going when it
// goes; without them (a screen tested alone) it has sessions of its own, gone with it.
class Upload : public Screen {
  public:
    explicit Upload(Event event, UploadSessions* sessions = nullptr);

    ScreenState* createState() override;

    const Event& event() const { return event_; }

  private:
    Event event_;
    UploadSessions* sessions_;
};
