#pragma once

#include "main/screen_state.h"

class LoginViewModel : public ScreenState {
    Q_OBJECT
};
