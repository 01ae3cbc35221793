#pragma once

#include "screens/login/login_view_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class ToggleSwitch;

// Draws the sign-in screen: the splash picture over the left half; on the right the logo,
// the user-name and password fields, the wrong-credentials text while it is set, and the row
// of login button, remember-me label and switch, and below them the screen's message while
// there is one. Widgets are found by object name: "splash", "logo", "usernameField",
// "passwordField", "wrongCredentials", "loginButton", "rememberMeLabel", "rememberMeSwitch",
// "loginMessage".
//
// The keyboard starts in the e-mail field, or in the password field once a remembered e-mail
// address is filled in; Enter on the focused login button signs in, as Space does.
class LoginView : public LoginViewModel {
    Q_OBJECT
  public:
    explicit LoginView(UploadSessions* sessions = nullptr, QString notice = {},
                       QWidget* parent = nullptr);

  protected:
    void redraw() override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void rememberedFormShown() override;

  private:
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* wrongCredentials_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QLabel* rememberMeLabel_ = nullptr;
    ToggleSwitch* rememberMeSwitch_ = nullptr;
    QLabel* message_ = nullptr;
};
