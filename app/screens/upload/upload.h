#pragma once

#include "core/model/event/event.h"
#include "main/screen_state.h"

// The Upload screen for one chosen event. The event never changes for the screen's life.
class Upload : public Screen {
  public:
    explicit Upload(Event event);

    ScreenState* createState() override;

    const Event& event() const { return event_; }

  private:
    Event event_;
};
