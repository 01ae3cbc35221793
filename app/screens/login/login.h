#pragma once

#include "main/screen_state.h"

// The sign-in screen. It takes no arguments; every showing gets a fresh LoginView.
class Login : public Screen {
  public:
    ScreenState* createState() override;
};
