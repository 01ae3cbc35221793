#include "screens/login/login_view_model.h"

#include "core/api/auth_service.h"
#include "core/api/sign_in.h"
#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/model/auth/login_request.h"
#include "core/model/auth/login_response.h"
#include "core/storage/credential_store.h"
#include "main/screen_frame.h"
#include "screens/select_event/select_event.h"
#include "translations/app_messages.h"

#include <QEvent>
#include <QPointer>
#include <exception>
#include <optional>
#include <utility>

LoginViewModel::LoginViewModel(UploadSessions* sessions, QString notice, QWidget* parent)
    : ScreenState(parent), sessions_(sessions), message_(std::move(notice)) {}

void LoginViewModel::usernameFieldEdited(const QString& text) {
    form_->username = text;
}

void LoginViewModel::passwordFieldEdited(const QString& text) {
    form_->password = text;
}

void LoginViewModel::rememberMeOnChanged(bool on) {
    setState([&] { form_->rememberMe = on; });
}

void LoginViewModel::firstShown() {
    runUnawaited(initLogin());
}

bool LoginViewModel::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        // The frame takes a replaced screen out of itself before deleting it later; from that
        // moment on the screen is discarded, even while the object still exists.
        if (frame()) {
            wasFramed_ = true;
        } else if (wasFramed_) {
            discarded_ = true;
        }
    }
    return ScreenState::event(event);
}

bool LoginViewModel::isLive() const {
    return !discarded_;
}

QCoro::Task<void> LoginViewModel::initLogin() {
    // Only `self` is used after the first wait: the screen may be gone by then.
    QPointer<LoginViewModel> self(this);
    std::shared_ptr<Form> form = form_;
    CredentialStore& store = CredentialStore::shared();

    const std::optional<bool> rememberMe = co_await store.getRememberMe();
    if (!rememberMe.value_or(false)) {
        co_return;
    }
    const std::optional<QString> username = co_await store.getUsername();
    const std::optional<QString> password = co_await store.getPassword();
    if (!self || !self->isLive()) {
        co_return;
    }
    self->setState([&] {
        form->username = username.value_or(QString());
        form->password = password.value_or(QString());
        form->rememberMe = true;
    });
    self->rememberedFormShown();
}

QCoro::Task<void> LoginViewModel::loginButtonOnPressed() {
    // Only `self` and `form` are used after the first wait: the screen may be gone by then,
    // and a late run still stores what the discarded screen last showed.
    QPointer<LoginViewModel> self(this);
    std::shared_ptr<Form> form = form_;

    const LoginRequest request{form->username, form->password};
    std::optional<LoginResponse> response;
    // A failure is shown on the screen (the photographer would otherwise see nothing happen)
    // and then passed on, so that its cause still reaches the console.
    std::exception_ptr failure;
    QString failureText;
    try {
        QCoro::Task<LoginResponse> call = AuthService::shared().loginUser(request);
        response = co_await std::move(call);
    } catch (const TransportError&) {
        failure = std::current_exception();
        failureText = AppMessages::serviceUnreachable();
    } catch (const KestrovaError& e) {
        failure = std::current_exception();
        failureText = AppMessages::signInFailed(AppMessages::cause(e.message()));
    }
    if (failure) {
        if (self && self->isLive()) {
            self->setState([&] { self->message_ = failureText; });
        }
        std::rethrow_exception(failure);
    }
    if (!response->token) {
        if (self && self->isLive()) {
            self->setState([&] {
                self->wrongCredential_ = true;
                self->message_.clear();
            });
        }
        co_return;
    }

    CredentialStore& store = CredentialStore::shared();
    // One reading of the switch decides both the stored flag and whether the credentials
    // are kept, so the two never disagree even if the switch moves while the flag is saved.
    const bool rememberMe = form->rememberMe;
    const SignIn::Credentials credentials{form->username, form->password};
    co_await SignIn::remember(store, rememberMe, credentials);

    if (!self || !self->isLive()) {
        co_return;
    }
    if (ScreenFrame* frame = self->frame()) {
        frame->replace(std::make_unique<SelectEvent>(self->sessions_));
    }
}
