#pragma once

#include "main/screen_state.h"

class SelectEventViewModel : public ScreenState {
    Q_OBJECT
};
