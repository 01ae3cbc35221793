#pragma once

#include "main/screen_state.h"

// Placeholder until the screen is built.
class SelectEvent : public Screen {
public:
    ScreenState* createState() override;
};
