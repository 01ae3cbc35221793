#include "main/main.h"

#include "core/api/event_service.h"
#include "core/async/unhandled_errors.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/net/network_manager.h"
#include "core/storage/atomic_file.h"
#include "core/storage/credential_store.h"
#include "core/storage/preferences_store.h"
#include "core/upload/session_memory.h"
#include "core/upload/stay_awake.h"
#include "main/leave_question.h"
#include "main/my_app.h"
#include "main/platform_channels.h"
#include "main/screen_frame.h"
#include "main/upload_guard.h"
#include "screens/login/login.h"
#include "screens/select_event/select_event_view_model.h"
#include "screens/upload/upload_view_model.h"
#include "translations/locale_scope.h"
#include "translations/venue_messages.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLayout>
#include <QPointer>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

namespace {

// The preferences (with the e-mail address) and the records of uploads are the user's
// alone: their folders are made private before anything is written into them. A folder
// that is already there keeps the permissions it has.
void makeDataFolders() {
    for (const QString& folder :
         {QFileInfo(PreferencesStore::defaultFilePath()).absolutePath(),
          QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)}) {
        try {
            makePrivateFolder(folder);
        } catch (const FileSystemError& e) {
            // Not fatal here: whatever then needs the folder says so where it is used.
            std::fprintf(stderr, "Kestrova: %s\n", qPrintable(e.message()));
        }
    }
}

// Asks on the window whether to resume a run that a restart cut short.
QCoro::Task<bool> askToResume(int photos, QString event) {
    const std::shared_ptr<LeaveQuestion> question = LeaveQuestion::current();
    QCoro::Task<bool> asking =
        question->ask(VenueMessages::resumeQuestion(photos, event), VenueMessages::resumeButton(),
                      VenueMessages::notNowButton());
    co_return co_await std::move(asking);
}

QCoro::Task<void> restoreSessions(QPointer<SessionMemory> memory) {
    if (!memory)
        co_return;
    QCoro::Task<SessionMemory::Restored> restoring =
        memory->restore(EventService::shared(), askToResume);
    co_await std::move(restoring);
}

// At the start, only with a sign-in kept by "Remember me": a token alone may be anyone's.
QCoro::Task<void> restoreWithStoredSignIn(QPointer<SessionMemory> memory) {
    CredentialStore& store = CredentialStore::shared();
    QCoro::Task<std::optional<bool>> remembering = store.getRememberMe();
    const std::optional<bool> remembered = co_await std::move(remembering);
    if (!remembered || !*remembered)
        co_return;
    QCoro::Task<std::optional<QString>> reading = store.getToken();
    const std::optional<QString> token = co_await std::move(reading);
    if (!token || token->isEmpty())
        co_return;
    QCoro::Task<void> restoring = restoreSessions(memory);
    co_await std::move(restoring);
}

} // namespace

QCoro::Task<void> appMain(QWidget* contentArea) {
    QPointer<QWidget> area(contentArea);
    // The binding is ready once the registry is in place; the preferences back-end runs in
    // process here, so there is nothing else to register.
    if (QCoreApplication::organizationName().isEmpty()) {
        QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
    }
    if (QCoreApplication::applicationName().isEmpty()) {
        QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
    }
    // A local build whose extra CA file is gone can reach nothing: it says so and ends at its
    // start, before a screen asks for anything.
    if (const QString& caFile = ApiConstants::shared().extraCaFile; !caFile.isEmpty()) {
        if (const QString problem = extraCaFileProblem(caFile); !problem.isEmpty()) {
            std::fprintf(stderr, "Kestrova: %s.\n", qPrintable(problem));
            QCoreApplication::exit(1);
            co_return;
        }
    }
    makeDataFolders();
    co_await LocaleScope::initialize();
    runUnawaited(WindowSize::setWindowMinSize(kMinWindowWidth, kMinWindowHeight));
    runUnawaited(WindowSize::setWindowTitle(MyApp::kTitle));
    if (!area) {
        co_return;
    }
    QLayout* layout = area->layout();
    if (!layout) {
        layout = new QVBoxLayout(area);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // The upload sessions belong to the application, not to a screen (nor to the user
    // interface that a change of language builds anew): a run or a watch goes on whatever is
    // shown, and the window asks before it closes on one.
    UploadSessions* sessions = makeUserUploadSessions(EventService::shared()).release();
    // The sessions come back after a restart: at the start with a kept sign-in, and whenever
    // the event choice is shown after a sign-in.
    QPointer<SessionMemory> memory = new SessionMemory(PreferencesStore::shared(), *sessions);
    const auto makeApp = [sessions, memory] {
        auto* app = new MyApp([sessions] { return std::make_unique<Login>(sessions); });
        QObject::connect(app->screenFrame(), &ScreenFrame::screenReplaced, app,
                         [memory](ScreenState* shown) {
                             if (qobject_cast<SelectEventViewModel*>(shown))
                                 runUnawaited(restoreSessions(memory));
                         });
        return app;
    };
    auto* scope = new LocaleScope(makeApp, area);
    // After the user interface, so that they go after it too.
    sessions->setParent(area);
    memory->setParent(sessions);
    runUnawaited(restoreWithStoredSignIn(memory));
    new UploadGuard(*sessions, area->window());
    // A laptop asleep uploads nothing: awake while a session uploads or watches.
    (new StayAwake(QString(), area))->follow(*sessions);
    layout->addWidget(scope);
    scope->show();
}

void kestrovaAppMain(kestrova::PluginRegistry* registry, QWidget* contentArea) {
    PlatformChannels::setRegistry(registry);
    runUnawaited(appMain(contentArea));
}
