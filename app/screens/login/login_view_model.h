#pragma once

#include "main/screen_state.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

class UploadSessions;

// State and actions of the sign-in screen.
//
// The form values live in a small shared record rather than in the widget: a sign-in that
// finishes after another one has already replaced this screen still stores the remember-me
// choice and the credentials as the discarded screen last had them, so it keeps that record
// alive after the screen is gone. Nothing touches the screen itself once it was replaced.
class LoginViewModel : public ScreenState {
    Q_OBJECT
  public:
    // `sessions`: the application's upload sessions, handed on to the event selection.
    // `notice`: why the photographer is asked to sign in again, shown until a sign-in answers.
    explicit LoginViewModel(UploadSessions* sessions = nullptr, QString notice = {},
                            QWidget* parent = nullptr);

    bool rememberMe() const { return form_->rememberMe; }
    bool wrongCredential() const { return wrongCredential_; }
    QString usernameField() const { return form_->username; }
    QString passwordField() const { return form_->password; }
    // What the screen tells beside the form: why the sign-in is asked for again, or why the
    // last one failed (no service at the other end...); empty for nothing.
    QString message() const { return message_; }

    // Typing in a field: the text is the field's own content, so no redraw follows.
    void usernameFieldEdited(const QString& text);
    void passwordFieldEdited(const QString& text);
    // The switch: sets the flag and redraws; nothing is stored yet.
    void rememberMeOnChanged(bool on);

    // Fills the form from the stored values when remember-me was stored as on.
    QCoro::Task<void> initLogin();
    // Signs in with the texts as typed. A reply with a token stores the remember-me choice
    // (and the credentials, or removes them) and moves on to the event selection; a reply
    // without one shows the wrong-credentials text.
    QCoro::Task<void> loginButtonOnPressed();

  protected:
    void firstShown() override;
    bool event(QEvent* event) override;
    // The remembered values have just been put into the form.
    virtual void rememberedFormShown() {}

  private:
    UploadSessions* sessions_ = nullptr;
    struct Form {
        bool rememberMe = false;
        QString username;
        QString password;
    };

    // Still the screen its frame shows (or shown on its own, without a frame).
    bool isLive() const;

    std::shared_ptr<Form> form_ = std::make_shared<Form>();
    bool wrongCredential_ = false;
    QString message_;
    bool wasFramed_ = false;
    bool discarded_ = false;
};
