/*
 * Signs in through the widgets with simulated keys and clicks, then checks the screen that follows
 * and what the credential store holds. One service and one store serve the whole run, and the
 * order of the tests matters: wrongPasswordThenRightOne leaves remembered credentials behind, and
 * nextLoginIsFilledThenForgets starts from them. The store is therefore emptied in initTestCase()
 * and not between the tests. A click only starts a sign-in, so the checks after it poll until the
 * result shows.
 */
#include "core/constants/api_constants.h"
#include "core/storage/credential_store.h"
#include "main/screen_frame.h"
#include "screens/login/login.h"
#include "screens/login/login_view.h"
#include "screens/select_event/event_card.h"
#include "screens/select_event/event_card_grid.h"
#include "screens/select_event/select_event.h"
#include "screens/select_event/select_event_view.h"
#include "screens/upload/upload.h"
#include "support/local_service.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/text_lookup.h"
#include "widgets/toggle_switch.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

// From the sign-in form to the Upload screen against the real local service, with the
// credentials kept in the Secret Service of the test session.
class TestLoginEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<ScreenFrame> frame_;

    // Destroys the previous frame once the new one is built, so a view from an earlier call must
    // not be used afterwards. Returns null if the window is not exposed in time or the current
    // state is no LoginView.
    LoginView* showLogin() {
        frame_ = std::make_unique<ScreenFrame>(std::make_unique<Login>());
        frame_->resize(800, 600);
        frame_->show();
        if (!QTest::qWaitForWindowExposed(frame_.get())) {
            return nullptr;
        }
        return qobject_cast<LoginView*>(frame_->currentState());
    }

    // Brings the form to the given values whatever it held before: without the clearing, a second
    // attempt would add to the first one's text. The switch is clicked only if it differs, so two
    // calls with `remember` true leave it on. Returns without waiting for the answer.
    void signIn(LoginView* view, const QString& email, const QString& password, bool remember) {
        auto* user = view->findChild<QLineEdit*>(QStringLiteral("usernameField"));
        auto* pass = view->findChild<QLineEdit*>(QStringLiteral("passwordField"));
        user->clear();
        pass->clear();
        QTest::keyClicks(user, email);
        QTest::keyClicks(pass, password);
        auto* toggle = view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch"));
        if (toggle->isChecked() != remember) {
            QTest::mouseClick(toggle, Qt::LeftButton);
        }
        QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("loginButton")),
                          Qt::LeftButton);
    }

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        // The expected photo counts are English, so the language is fixed here.
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        service_ = std::make_unique<LocalService>();
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        // Set before the first Login screen exists, so that its requests go to the local service
        // and accept that service's certificate authority.
        ApiConstants::shared().baseUrl = service_->baseUrl().toString();
        ApiConstants::shared().extraCaFile = service_->caFile();
        ScreenFrame::setTransitionDuration(0);
        // The store can outlast a run. A flag left from an earlier one would break the check that
        // a failed sign-in stores none.
        const QList<CredentialKey> keys{CredentialKey::token, CredentialKey::username,
                                        CredentialKey::password, CredentialKey::remember_me};
        waitForTask(CredentialStore::shared().clearKeys(keys));
    }

    void cleanupTestCase() {
        // The screens go first, while the service they talk to still exists.
        frame_.reset();
        service_.reset();
    }

    void wrongPasswordThenRightOne() {
        LoginView* view = showLogin();
        QVERIFY(view);
        waitForTask(view->initLogin());
        signIn(view, service_->email(), QStringLiteral("not-the-password"), true);
        auto* message = view->findChild<QLabel*>(QStringLiteral("wrongCredentials"));
        QTRY_VERIFY(message->isVisible());
        // Tests that there is no entry at all; a stored false would fail here too.
        QVERIFY(!waitForTask(CredentialStore::shared().getRememberMe()));

        signIn(view, service_->email(), service_->password(), true);
        QTRY_VERIFY(dynamic_cast<SelectEvent*>(frame_->currentScreen()));
        QCOMPARE(waitForTask(CredentialStore::shared().getRememberMe()), std::optional<bool>(true));
        QCOMPARE(waitForTask(CredentialStore::shared().getUsername()),
                 std::optional<QString>(service_->email()));
        QCOMPARE(waitForTask(CredentialStore::shared().getPassword()),
                 std::optional<QString>(service_->password()));

        // The stored token opens the account's active events; a click opens one of them.
        auto* events = qobject_cast<SelectEventView*>(frame_->currentState());
        QVERIFY(events);
        // The cards arrive after the screen is shown, hence the polling.
        QTRY_COMPARE(events->cardGrid()->cards().size(), 2);
        EventCard* gala = events->cardGrid()->cards().at(1);
        QCOMPARE(gala->title(), QStringLiteral("Spring Gala"));
        QCOMPARE(gala->photosText(), QStringLiteral(" 0 photos"));
        QCOMPARE(events->cardGrid()->cards().at(0)->photosText(), QStringLiteral(" 2 photos"));
        // Copied before the click, because opening the event replaces the screen that holds the
        // card.
        const Event chosen = gala->event();
        QTest::mouseClick(gala, Qt::LeftButton);
        // No polling here: the click has to open the Upload screen before it returns.
        auto* upload = dynamic_cast<Upload*>(frame_->currentScreen());
        QVERIFY(upload);
        QCOMPARE(upload->event(), chosen);
        // Ties the second card to the second id of the service, so the cards must keep the
        // service's order.
        QCOMPARE(upload->event().etkinlikId, service_->eventIds().at(1));
    }

    void nextLoginIsFilledThenForgets() {
        // As after a log-out: a new Login screen, filled from the stored values.
        LoginView* view = showLogin();
        QVERIFY(view);
        auto* user = view->findChild<QLineEdit*>(QStringLiteral("usernameField"));
        // initLogin() is not called here, so this passes only if the screen loads the stored
        // values by itself.
        QTRY_COMPARE(user->text(), service_->email());
        QCOMPARE(view->findChild<QLineEdit*>(QStringLiteral("passwordField"))->text(),
                 service_->password());
        QVERIFY(view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch"))->isChecked());

        // Signing in with the switch off forgets the credentials.
        QTest::mouseClick(view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch")),
                          Qt::LeftButton);
        // The fields still hold the filled-in values, so the sign-in also proves that these are
        // usable.
        QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("loginButton")),
                          Qt::LeftButton);
        QTRY_VERIFY(dynamic_cast<SelectEvent*>(frame_->currentScreen()));
        // The flag stays in the store as false, while the user name and password entries are
        // removed.
        QCOMPARE(waitForTask(CredentialStore::shared().getRememberMe()),
                 std::optional<bool>(false));
        QVERIFY(!waitForTask(CredentialStore::shared().getUsername()));
        QVERIFY(!waitForTask(CredentialStore::shared().getPassword()));

        view = showLogin();
        QVERIFY(view);
        // Without this wait, the checks for an empty form could pass before loading had finished.
        waitForTask(view->initLogin());
        QVERIFY(view->findChild<QLineEdit*>(QStringLiteral("usernameField"))->text().isEmpty());
        QVERIFY(!view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch"))->isChecked());
    }
};

// Runs the test functions in the order of their declaration, which the second one relies on.
QTEST_MAIN(TestLoginEndToEnd)
#include "tst_login_end_to_end.moc"
