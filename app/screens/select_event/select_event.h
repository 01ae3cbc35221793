#pragma once

#include "main/screen_state.h"

// The event selection screen. It takes no arguments; every showing gets a fresh
// SelectEventView, which fetches the events again.
class SelectEvent : public Screen {
  public:
    ScreenState* createState() override;
};
