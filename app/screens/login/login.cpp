#include "screens/login/login.h"

#include "screens/login/login_view.h"

ScreenState* Login::createState() {
    return new LoginView(sessions_, notice_);
}
