#pragma once

#include "screens/login/login_view_model.h"

class LoginView : public LoginViewModel {
    Q_OBJECT
};
