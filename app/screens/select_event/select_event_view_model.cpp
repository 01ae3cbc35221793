#include "screens/select_event/select_event_view_model.h"

#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/api/sign_in.h"
#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/storage/credential_store.h"
#include "core/upload/upload_sessions.h"
#include "main/leave_question.h"
#include "main/screen_frame.h"
#include "screens/login/login.h"
#include "screens/upload/upload.h"
#include "translations/app_messages.h"

#include <QPointer>
#include <optional>
#include <utility>

namespace {

// What a fetch came to: the list, or why there is none, or that the photographer has to sign
// in again (and why).
struct Listing {
    std::optional<QList<Event>> events;
    QString failure;
    QString signInAgain;
};

QString failureText(bool unreachable, const QString& cause) {
    return unreachable ? AppMessages::eventsUnreachable()
                       : AppMessages::eventsFailed(AppMessages::cause(cause));
}

// The event list, with the sign-in renewed once from the remembered credentials when the
// service turns the stored token away. Failures are read in the handlers and answered after
// them (no co_await inside a handler).
QCoro::Task<Listing> listEvents(IEventService& service, IAuthService& auth,
                                CredentialStore& store) {
    bool renewed = false;
    for (;;) {
        std::optional<QList<Event>> listed;
        std::optional<QString> failure;
        try {
            QCoro::Task<QList<Event>> fetch = service.fetchEvents();
            listed = co_await std::move(fetch);
        } catch (const SignInExpired&) {
            // Renewed below.
        } catch (const TransportError& e) {
            failure = failureText(true, e.message());
        } catch (const KestrovaError& e) {
            failure = failureText(false, e.message());
        }
        if (listed)
            co_return Listing{std::move(listed), {}, {}};
        if (failure)
            co_return Listing{std::nullopt, *failure, {}};
        // A token just issued and turned away at once: nothing more to do here.
        if (renewed)
            co_return Listing{std::nullopt, {}, AppMessages::signInExpiredSignInAgain()};

        std::optional<SignIn::Renewal> renewal;
        try {
            QCoro::Task<SignIn::Renewal> renewing = SignIn::renew(auth, store);
            renewal = co_await std::move(renewing);
        } catch (const TransportError& e) {
            failure = failureText(true, e.message());
        } catch (const KestrovaError& e) {
            failure = failureText(false, e.message());
        }
        if (failure)
            co_return Listing{std::nullopt, *failure, {}};
        switch (*renewal) {
        case SignIn::Renewal::Renewed:
            renewed = true;
            continue;
        case SignIn::Renewal::NothingStored:
            co_return Listing{std::nullopt, {}, AppMessages::signInExpiredSignInAgain()};
        case SignIn::Renewal::Refused:
            co_return Listing{std::nullopt, {}, AppMessages::signInExpiredPasswordRefused()};
        }
    }
}

} // namespace

SelectEventViewModel::SelectEventViewModel(UploadSessions* sessions, QWidget* parent)
    : ScreenState(parent), sessions_(sessions) {}

void SelectEventViewModel::firstShown() {
    runUnawaited(getEvents());
}

QCoro::Task<void> SelectEventViewModel::getEvents() {
    // The screen may be gone (window closed) by the time the answer comes.
    QPointer<SelectEventViewModel> self(this);
    if (loading_)
        co_return;
    setState([this] {
        loading_ = true;
        loadFailure_.clear();
    });
    QCoro::Task<Listing> listing =
        listEvents(EventService::shared(), AuthService::shared(), CredentialStore::shared());
    Listing result = co_await std::move(listing);
    if (!self)
        co_return;
    if (!result.signInAgain.isEmpty()) {
        // Uploads and watches behind this screen go on; they take the new sign-in.
        if (ScreenFrame* frame = self->frame())
            frame->replace(std::make_unique<Login>(self->sessions_, result.signInAgain));
        co_return;
    }
    self->setState([&] {
        self->loading_ = false;
        self->loadFailure_ = result.failure;
        if (result.events)
            self->events_ = std::move(*result.events);
    });
}

void SelectEventViewModel::onEventSelected(const Event& event) {
    ScreenFrame* frame = this->frame();
    if (!frame) {
        return;
    }
    frame->replace(std::make_unique<Upload>(event, sessions_));
}

void SelectEventViewModel::retryOnPress() {
    runUnawaited(getEvents());
}

void SelectEventViewModel::logoutOnPress() {
    runUnawaited(logOut());
}

QCoro::Task<void> SelectEventViewModel::logOut() {
    QPointer<SelectEventViewModel> self(this);
    if (UploadSessions* sessions = sessions_) {
        QCoro::Task<bool> asking =
            LeaveQuestion::mayLeave(*sessions, LeaveQuestion::Leaving::LogOut);
        if (!co_await std::move(asking) || !self)
            co_return;
        // The next one to sign in may be someone else: nothing of this account goes on.
        sessions->closeAll();
    }
    if (ScreenFrame* frame = self->frame())
        frame->replace(std::make_unique<Login>(self->sessions_));
}
