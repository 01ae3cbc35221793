/*
 * Drives the sign-in screen inside a ScreenFrame with simulated clicks and key presses, then
 * checks what the service received, what the form shows and what the credential store holds. A
 * case starts from init(), which empties the stored keys and resets the service; the test then
 * seeds the store or queues replies, and opens the screen with showLogin(). The service, the
 * store, the current texts and the locale are shared between cases, so cleanup() discards the
 * window and puts the service and the language back. Coroutines called directly are run to their
 * end with waitForTask(), while effects of clicks and keys that come later are polled with the
 * QTRY macros.
 */
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/storage/credential_store.h"
#include "main/screen_frame.h"
#include "screens/login/login.h"
#include "screens/login/login_view.h"
#include "screens/select_event/select_event.h"
#include "scripted_service.h"
#include "support/switch_look.h"
#include "support/wait.h"
#include "translations/app_messages.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"
#include "widgets/toggle_switch.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyle>
#include <QTest>

// The sign-in screen through its widgets, against a scripted HTTPS service in this process
// and the real Secret Service and preferences of the test session.

namespace {

// init() clears exactly these keys, so a stored key left out of this list would carry over from
// one case into the next.
const QList<CredentialKey> kAllKeys{CredentialKey::token, CredentialKey::username,
                                    CredentialKey::password, CredentialKey::remember_me};

// Holds letters outside Latin-1 (ş, ı), so a narrowing conversion anywhere between the field, the
// request and the store would change it. QTest::keyClicks cannot type it; typeText() can.
const QString kTypedUser = QStringLiteral("ayşe.yılmaz@example.com");
// The space at each end is part of the password: if it were trimmed on the way to the service or
// the store, the comparisons in signInOutcome() would fail.
const QString kTypedPassword = QStringLiteral(" gizli şifre ");

// An empty optional means the key is absent, which is different from a stored empty value: the
// "empty token" rows expect a token that is present and equal to "".
struct Stored {
    std::optional<QString> token;
    std::optional<QString> username;
    std::optional<QString> password;
    std::optional<bool> rememberMe;
};

// The values are filled in by position, so the order of the calls must match the order of the
// members in Stored. They are four separate reads, so the result is one consistent picture only
// while no sign-in is still saving.
Stored readStored() {
    CredentialStore& store = CredentialStore::shared();
    return {waitForTask(store.getToken()), waitForTask(store.getUsername()),
            waitForTask(store.getPassword()), waitForTask(store.getRememberMe())};
}

// Types any text, one key press per character (QTest::keyClicks takes Latin-1 only).
void typeText(QWidget* widget, const QString& text) {
    // Goes by UTF-16 unit, so each character of the texts used here is one press; a character
    // beyond the basic plane would arrive as two halves.
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// The result is null if the view has no line edit with that object name. Callers use it without a
// check, so the names are a contract with the view and must change in both places.
QLineEdit* field(QWidget* view, const char* name) {
    return view->findChild<QLineEdit*>(QLatin1String(name));
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named X_data() supplies the rows for X().
// init() and cleanup() run around every row, not just around every test function.
class TestLoginScreen : public QObject {
    Q_OBJECT

    ScriptedService* service_ = nullptr;
    // The window of the current case. Treat a LoginView obtained from showLogin() as gone once
    // this is reset, given a new frame or told to replace its screen.
    std::unique_ptr<ScreenFrame> frame_;

    // Returns null if the window does not appear or its current state is not a LoginView. QVERIFY
    // returns without a value and so cannot stand in here; callers check the pointer themselves.
    // On a second call in one test, the new frame is built before the old one is destroyed.
    LoginView* showLogin(QSize size = {800, 600}) {
        frame_ = std::make_unique<ScreenFrame>(std::make_unique<Login>());
        frame_->resize(size);
        frame_->show();
        if (!QTest::qWaitForWindowExposed(frame_.get())) {
            return nullptr;
        }
        return qobject_cast<LoginView*>(frame_->currentState());
    }

    // Looks at the screen, not at its state as showLogin() does, and is false when there is no
    // frame at all.
    bool showsSelectEvent() const {
        return frame_ && dynamic_cast<SelectEvent*>(frame_->currentScreen());
    }

  private slots:
    void initTestCase() {
        // Sends the paths QStandardPaths hands out to test locations. It comes first so that
        // nothing has asked for a path before the switch.
        QStandardPaths::setTestModeEnabled(true);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        service_ = new ScriptedService;
        QVERIFY(service_->isReady());
        // The address comes from the running service, so it is read only after isReady() has
        // passed. The certificate path below is joined from string literals at compile time, so
        // the macro must expand to a quoted string.
        ApiConstants::shared().baseUrl = service_->baseUrl();
        ApiConstants::shared().extraCaFile = QStringLiteral(KESTROVA_TEST_CA_DIR "/ca.pem");
        // Without a transition time, checks on the current screen need not wait out an animation.
        ScreenFrame::setTransitionDuration(0);
    }

    void cleanupTestCase() { delete service_; }

    void init() {
        waitForTask(CredentialStore::shared().clearKeys(kAllKeys));
        service_->script.clear();
        service_->logins.clear();
        // The fallback answers when the script has no reply left. A test that queues nothing
        // therefore gets a successful sign-in with "fallback-token".
        service_->fallback = ScriptedService::tokenReply(QStringLiteral("fallback-token"), true);
    }

    void cleanup() {
        // The frame goes before the texts and the locale change, so no old screen is around to see
        // that. Objects handed to deleteLater() would otherwise wait for an event loop; the next
        // line deletes them now, before the following case starts.
        frame_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Undoes stopListening() even if failureIsShown() ended early on a failed check. It also
        // runs after cases in which the service never stopped listening.
        service_->listenAgain();
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        LocaleScope::setCurrentLocale({QStringLiteral("en"), {}, {}});
    }

    // Each reply is paired with the switch on and off. The rows fix two separate rules: whether a
    // token is present decides if the screen moves on, and the service's success flag decides only
    // if that token is saved.
    void signInOutcome_data() {
        QTest::addColumn<ScriptedService::Reply>("reply");
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<bool>("movesOn");
        QTest::addColumn<bool>("wrongShown");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("token");
        // An invalid QVariant means that no flag may be stored at all, which differs from a stored
        // false.
        QTest::addColumn<QVariant>("flag");
        // "earlier" means the pair saved before the sign-in is untouched, and "none" means that
        // even this earlier pair has been removed.
        QTest::addColumn<QString>("credentials"); // "typed", "earlier" or "none"

        const auto ok = ScriptedService::tokenReply(QStringLiteral("new-token"), true);
        const auto refused = ScriptedService::tokenReply(QStringLiteral("refused-token"), false);
        const auto empty = ScriptedService::tokenReply(QString(), true);
        const auto none = ScriptedService::noTokenReply();
        const auto drop = ScriptedService::dropReply();
        const QString earlierToken = QStringLiteral("earlier-token");

        QTest::newRow("token, success, switch on")
            << ok << true << true << false << false << "new-token" << QVariant(true) << "typed";
        // Signing in with the switch off is not neutral: it stores the flag as false and deletes
        // the credentials left by the earlier sign-in.
        QTest::newRow("token, success, switch off")
            << ok << false << true << false << false << "new-token" << QVariant(false) << "none";
        // The service sends a token but reports no success. The screen moves on and saves the flag
        // and the typed texts, yet the store keeps "earlier-token" and never gets "refused-token".
        QTest::newRow("token, flag false, switch on") << refused << true << true << false << false
                                                      << earlierToken << QVariant(true) << "typed";
        QTest::newRow("token, flag false, switch off") << refused << false << true << false << false
                                                       << earlierToken << QVariant(false) << "none";
        // An empty token still counts as a token: the screen moves on and "" replaces
        // "earlier-token".
        QTest::newRow("empty token, switch on")
            << empty << true << true << false << false << "" << QVariant(true) << "typed";
        QTest::newRow("empty token, switch off")
            << empty << false << true << false << false << "" << QVariant(false) << "none";
        // Without a token nothing in the store changes, not even with the switch off, where a
        // successful sign-in would have deleted the credentials.
        QTest::newRow("no token, switch on")
            << none << true << false << true << false << earlierToken << QVariant() << "earlier";
        QTest::newRow("no token, switch off")
            << none << false << false << true << false << earlierToken << QVariant() << "earlier";
        // Here the sign-in ends in an exception and the "wrong credentials" text stays hidden,
        // because the service has not judged the texts.
        QTest::newRow("no connection, switch on")
            << drop << true << false << false << true << earlierToken << QVariant() << "earlier";
        QTest::newRow("no connection, switch off")
            << drop << false << false << false << true << earlierToken << QVariant() << "earlier";
    }

    void signInOutcome() {
        QFETCH(ScriptedService::Reply, reply);
        QFETCH(bool, switchOn);
        QFETCH(bool, movesOn);
        QFETCH(bool, wrongShown);
        QFETCH(bool, fails);
        QFETCH(QString, token);
        QFETCH(QVariant, flag);
        QFETCH(QString, credentials);

        // An earlier sign-in left a token and credentials, but no flag (so the form starts empty).
        CredentialStore& store = CredentialStore::shared();
        waitForTask(store.saveToken(QStringLiteral("earlier-token")));
        waitForTask(store.saveCredentials(QStringLiteral("earlier-user"),
                                          QStringLiteral("earlier-password")));

        // A QPointer, because a sign-in that moves on discards this view; the pointer then turns
        // null instead of dangling.
        QPointer<LoginView> view = showLogin();
        QVERIFY(view);
        // Loading is finished before the typing starts, so that it is not still under way while
        // the fields change.
        waitForTask(view->initLogin());
        typeText(field(view, "usernameField"), kTypedUser);
        typeText(field(view, "passwordField"), kTypedPassword);
        // With no flag stored the switch starts off, so one click turns it on. The comparison
        // below confirms the starting point for both kinds of row.
        if (switchOn) {
            QTest::mouseClick(view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch")),
                              Qt::LeftButton);
        }
        QCOMPARE(view->rememberMe(), switchOn);

        service_->script << reply;
        // With init()'s fallback left in place, a repeated request would be answered with
        // "fallback-token", and the row would sign in instead of failing.
        if (reply.drop) {
            // The HTTP client may send a request again once on a closed connection.
            service_->fallback = reply;
        }
        // The coroutine is called directly rather than through a click, so that its exception
        // comes out of waitForTask() and can be caught here.
        bool failed = false;
        try {
            waitForTask(view->loginButtonOnPressed());
        } catch (const KestrovaError&) {
            failed = true;
        }
        QCOMPARE(failed, fails);

        // Both texts go out exactly as typed.
        QVERIFY(!service_->logins.isEmpty());
        // The first request is enough: a dropped connection may lead to a second one, so the
        // number of requests is not fixed here.
        QCOMPARE(service_->logins[0].value(QStringLiteral("eposta")).toString(), kTypedUser);
        QCOMPARE(service_->logins[0].value(QStringLiteral("sifre")).toString(), kTypedPassword);

        QCOMPARE(showsSelectEvent(), movesOn);
        // The view may be used only when the screen has stayed; after moving on, the pointer can
        // be null.
        if (!movesOn) {
            QVERIFY(view);
            QCOMPARE(frame_->currentState(), view.data());
            QCOMPARE(view->findChild<QLabel*>(QStringLiteral("wrongCredentials"))->isVisible(),
                     wrongShown);
            QCOMPARE(field(view, "usernameField")->text(), kTypedUser);
            QCOMPARE(field(view, "passwordField")->text(), kTypedPassword);
        }

        const Stored stored = readStored();
        // The expected token is always a present value, so an absent key fails even in the rows
        // that expect "".
        QCOMPARE(stored.token, std::optional<QString>(token));
        QCOMPARE(stored.rememberMe.has_value(), flag.isValid());
        if (flag.isValid()) {
            QCOMPARE(*stored.rememberMe, flag.toBool());
        }
        if (credentials == QLatin1String("typed")) {
            QCOMPARE(stored.username, std::optional<QString>(kTypedUser));
            QCOMPARE(stored.password, std::optional<QString>(kTypedPassword));
        } else if (credentials == QLatin1String("earlier")) {
            QCOMPARE(stored.username, std::optional<QString>(QStringLiteral("earlier-user")));
            QCOMPARE(stored.password, std::optional<QString>(QStringLiteral("earlier-password")));
        } else {
            QVERIFY(!stored.username);
            QVERIFY(!stored.password);
        }
    }

    // The flag alone decides whether stored credentials are shown. The last row has both texts
    // stored with the flag false, and the form must still start empty.
    void rememberedAtStart_data() {
        QTest::addColumn<QVariant>("flag");
        QTest::addColumn<QVariant>("username");
        QTest::addColumn<QVariant>("password");
        QTest::addColumn<QString>("shownUser");
        QTest::addColumn<QString>("shownPassword");
        QTest::addColumn<bool>("switchOn");

        QTest::newRow("nothing stored") << QVariant() << QVariant() << QVariant() << ""
                                        << "" << false;
        QTest::newRow("flag true, user name, no password")
            << QVariant(true) << QVariant(QStringLiteral("kayitli@example.com")) << QVariant()
            << "kayitli@example.com"
            << "" << true;
        QTest::newRow("flag true, both")
            << QVariant(true) << QVariant(QStringLiteral("kayitli@example.com"))
            << QVariant(QStringLiteral("p4ss")) << "kayitli@example.com"
            << "p4ss" << true;
        QTest::newRow("flag false, both stored")
            << QVariant(false) << QVariant(QStringLiteral("kayitli@example.com"))
            << QVariant(QStringLiteral("p4ss")) << ""
            << "" << false;
    }

    void rememberedAtStart() {
        QFETCH(QVariant, flag);
        QFETCH(QVariant, username);
        QFETCH(QVariant, password);
        QFETCH(QString, shownUser);
        QFETCH(QString, shownPassword);
        QFETCH(bool, switchOn);

        CredentialStore& store = CredentialStore::shared();
        if (flag.isValid()) {
            waitForTask(store.saveRememberMe(flag.toBool()));
        }
        if (username.isValid()) {
            // saveCredentials() writes both texts at once, so "user name without password" is made
            // by saving the pair and then clearing the password. An absent key is what the row is
            // about, not an empty one.
            waitForTask(store.saveCredentials(username.toString(), password.toString()));
            if (!password.isValid()) {
                const QList<CredentialKey> keys{CredentialKey::password};
                waitForTask(store.clearKeys(keys));
            }
        }

        LoginView* view = showLogin();
        QVERIFY(view);
        auto* toggle = view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch"));
        // Waiting here, before the test calls initLogin() itself, proves that the screen starts
        // its own loading. Rows with the switch off have no visible change to wait for.
        if (switchOn) {
            // Filled in by the screen's own loading action, started when it is first shown.
            QTRY_VERIFY(toggle->isChecked());
        }
        // This loads a second time when the screen's own run is already done, so repeating the
        // loading must leave the same form.
        waitForTask(view->initLogin());
        QCOMPARE(field(view, "usernameField")->text(), shownUser);
        QCOMPARE(field(view, "passwordField")->text(), shownPassword);
        QCOMPARE(toggle->isChecked(), switchOn);
        QCOMPARE(view->rememberMe(), switchOn);
        QVERIFY(!view->findChild<QLabel*>(QStringLiteral("wrongCredentials"))->isVisible());
        // It never signs in by itself.
        QVERIFY(service_->logins.isEmpty());
        QVERIFY(!showsSelectEvent());
    }

    // "Remember Me" shows each change where the photographer looks, however it was made: the
    // knob's side in what is painted and what a screen reader hears; a sign-in stores it.
    void rememberMeSwitchShowsEveryChange_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("click on the switch") << "switch";
        QTest::newRow("click on its label") << "label";
        QTest::newRow("space on the switch") << "space";
    }

    void rememberMeSwitchShowsEveryChange() {
        QFETCH(QString, how);
        LoginView* view = showLogin();
        QVERIFY(view);
        waitForTask(view->initLogin());
        auto* toggle = view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch"));
        auto* label = view->findChild<QLabel*>(QStringLiteral("rememberMeLabel"));
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(toggle);
        QVERIFY(access);
        QCOMPARE(access->text(QAccessible::Name), QStringLiteral("Remember Me"));
        // Makes one change in the way the row names. Only the space key needs the focus first; the
        // clicks go straight to their widget.
        const auto change = [&] {
            if (how == QLatin1String("switch")) {
                QTest::mouseClick(toggle, Qt::LeftButton);
            } else if (how == QLatin1String("label")) {
                QTest::mouseClick(label, Qt::LeftButton);
            } else {
                toggle->setFocus();
                QTest::keyClick(toggle, Qt::Key_Space);
            }
        };
        QVERIFY(!knobDrawnOn(toggle));

        // An odd number of changes from "off" covers both directions and leaves the switch on,
        // which is the value the sign-in below has to store.
        for (const bool on : {true, false, true}) {
            change();
            QCOMPARE(view->rememberMe(), on);
            // state() returns a fresh snapshot, so it is asked for after every change. The checked
            // member is a bit-field of a wider integer type, and the conversion gives QCOMPARE two
            // bools.
            QCOMPARE(bool(access->state().checked), on);
            // The value and the accessible state must be right as soon as the change is made; only
            // the painted knob is given time to follow.
            QTRY_VERIFY_WITH_TIMEOUT(knobDrawnOn(toggle) == on, 10000);
        }

        QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("loginButton")),
                          Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(showsSelectEvent(), 20000);
        // Read as soon as the new screen is there, so this also requires that the flag is saved
        // before the screen moves on.
        QCOMPARE(readStored().rememberMe, std::optional<bool>(true));
    }

    void wrongCredentialsStay() {
        // Set as the fallback rather than queued, because this test signs in twice and both
        // attempts need the same answer.
        service_->fallback = ScriptedService::noTokenReply();
        LoginView* view = showLogin();
        QVERIFY(view);
        auto* message = view->findChild<QLabel*>(QStringLiteral("wrongCredentials"));
        auto* button = view->findChild<QPushButton*>(QStringLiteral("loginButton"));
        QVERIFY(!message->isVisible());
        // Taken in the view's coordinates while the message is hidden, to be compared with the
        // position once it shows.
        const int buttonTop = button->mapTo(view, QPoint(0, 0)).y();

        // Both fields are still empty. The request goes out all the same, and it is the first of
        // the two counted at the end of this test.
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(message->isVisible());
        QCOMPARE(message->text(), QStringLiteral("Wrong Credentials"));
        // Hidden, it took no room: the form grew by the message's height.
        QVERIFY(button->mapTo(view, QPoint(0, 0)).y() != buttonTop);

        // Neither typing nor toggling takes the message away once it is shown.
        QTest::keyClicks(field(view, "usernameField"), QStringLiteral("x"));
        QTest::keyClicks(field(view, "passwordField"), QStringLiteral("y"));
        QTest::mouseClick(view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch")),
                          Qt::LeftButton);
        QVERIFY(message->isVisible());

        // Waiting for the whole run means the second answer has been handled before the message,
        // the request count and the store are checked.
        waitForTask(view->loginButtonOnPressed());
        QVERIFY(message->isVisible());
        QCOMPARE(service_->logins.size(), 2);
        // Toggling the switch and failing stores nothing.
        const Stored stored = readStored();
        QVERIFY(!stored.rememberMe && !stored.username && !stored.password && !stored.token);
    }

    void enterRules() {
        service_->fallback = ScriptedService::noTokenReply();
        LoginView* view = showLogin();
        QVERIFY(view);
        QLineEdit* user = field(view, "usernameField");
        QLineEdit* pass = field(view, "passwordField");
        auto* message = view->findChild<QLabel*>(QStringLiteral("wrongCredentials"));

        user->setFocus();
        QTest::keyClicks(user, QStringLiteral("u@example.com"));
        // Return and Enter are different keys in Qt, so both are tried in the user name field.
        QTest::keyClick(user, Qt::Key_Return);
        QTest::keyClick(user, Qt::Key_Enter);
        pass->setFocus();
        QTest::keyClicks(pass, QStringLiteral("pw"));
        QTest::keyClick(pass, Qt::Key_Return);
        // The message marks the answer to the password field's sign-in. Only then are the requests
        // counted, so that one sent earlier by the user name field would raise the count to 2.
        QTRY_VERIFY(message->isVisible());
        // Only the password field's Enter signed in.
        QCOMPARE(service_->logins.size(), 1);
        QCOMPARE(service_->logins[0].value(QStringLiteral("eposta")).toString(),
                 QStringLiteral("u@example.com"));
    }

    void passwordFieldAndFocus() {
        LoginView* view = showLogin();
        QVERIFY(view);
        // A widget has the keyboard focus only while its window is active, so the test waits for
        // that before using setFocus().
        frame_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(frame_.get()));
        QLineEdit* pass = field(view, "passwordField");
        QCOMPARE(pass->echoMode(), QLineEdit::Password);
        // The hint is a Unicode code point, here the bullet. The field itself is passed along, so
        // a style that answers differently per widget is asked about this one.
        QCOMPARE(pass->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pass),
                 0x2022);
        // Neither a completer nor an input method's predictions may offer text for the password.
        QVERIFY(!pass->completer());
        QVERIFY(pass->inputMethodHints() & Qt::ImhNoPredictiveText);

        pass->setFocus();
        QTest::keyClicks(pass, QStringLiteral("secret"));
        QClipboard* clipboard = QGuiApplication::clipboard();
        // A known text on the clipboard makes a copy that gets through visible: "secret" would
        // take the place of "before".
        clipboard->setText(QStringLiteral("before"));
        QTest::keySequence(pass, QKeySequence::SelectAll);
        // All six letters of "secret" are selected, so the copy and cut below really have
        // something to take.
        QCOMPARE(pass->selectedText().size(), 6);
        QTest::keySequence(pass, QKeySequence::Copy);
        QCOMPARE(clipboard->text(), QStringLiteral("before"));
        // Cut must fail in both halves: the clipboard keeps "before" and the field keeps "secret".
        QTest::keySequence(pass, QKeySequence::Cut);
        QCOMPARE(clipboard->text(), QStringLiteral("before"));
        QCOMPARE(pass->text(), QStringLiteral("secret"));
        // Pasting stays: it replaces the selection.
        QTest::keySequence(pass, QKeySequence::Paste);
        QCOMPARE(pass->text(), QStringLiteral("before"));
        QCOMPARE(view->passwordField(), QStringLiteral("before"));

        // The context menu offers neither copy nor cut.
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5),
                                    pass->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(pass, &menuEvent);
        QMenu* menu = nullptr;
        // The inner parentheses let the assignment serve as the condition, so menu holds the popup
        // that ended the wait.
        QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
        QStringList entries;
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator()) {
                // Menu texts carry a mnemonic mark and may carry a shortcut after a tab:
                // "&Paste\tCtrl+V" becomes "Paste". Without this, the lookups for "Copy" and "Cut"
                // would find nothing even if the entries were there.
                entries << action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
            }
        }
        const QString all = entries.join(QLatin1Char(','));
        QVERIFY2(!entries.contains(QStringLiteral("Copy")) &&
                     !entries.contains(QStringLiteral("Cut")),
                 qPrintable(all));
        QVERIFY2(entries.contains(QStringLiteral("Paste")) &&
                     entries.contains(QStringLiteral("Select All")),
                 qPrintable(all));
        // An open popup takes the mouse and keyboard input of the application, so it must not
        // outlast this test.
        menu->close();
    }

    // A sign-in that fails without an answer from the service says so on the screen, in the
    // screen's language; the form keeps its texts, nothing is stored, and once the service is
    // back the same button signs in.
    void failureIsShown_data() {
        QTest::addColumn<QString>("language");
        // Chooses the kind of failure and also how the text is compared: in full when the service
        // is unreachable, but only by its beginning for the error page, whose details follow the
        // colon.
        QTest::addColumn<bool>("unreachable");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no service, English")
            << "en" << true
            << "The service cannot be reached. Check the network connection and try again.";
        QTest::newRow("no service, Turkish")
            << "tr" << true
            << "Servise ulaşılamıyor. Ağ bağlantısını kontrol edip yeniden deneyin.";
        QTest::newRow("an error page instead of an answer, English")
            << "en" << false << "Signing in failed: ";
        QTest::newRow("an error page instead of an answer, Turkish")
            << "tr" << false << "Giriş yapılamadı: ";
    }

    void failureIsShown() {
        QFETCH(QString, language);
        QFETCH(bool, unreachable);
        QFETCH(QString, shown);
        // The texts and the locale are two separate settings. Both are set before the screen is
        // built, so that it opens in the row's language; cleanup() returns them to English.
        setCurrentTexts(CodegenLoader::catalog().value(language));
        LocaleScope::setCurrentLocale({language, {}, {}});
        if (unreachable) {
            service_->stopListening();
        } else {
            // Only one error page is queued, so the second click at the end of the test gets the
            // fallback's token.
            service_->script << ScriptedService::Reply{"<html>502 Bad Gateway</html>", 502};
        }
        LoginView* view = showLogin();
        QVERIFY(view);
        waitForTask(view->initLogin());
        auto* message = view->findChild<QLabel*>(QStringLiteral("loginMessage"));
        QVERIFY(message);
        QVERIFY(!message->isVisible());
        QTest::keyClicks(field(view, "usernameField"), QStringLiteral("u@example.com"));
        QTest::keyClicks(field(view, "passwordField"), QStringLiteral("pw"));
        auto* button = view->findChild<QPushButton*>(QStringLiteral("loginButton"));

        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(message->isVisible(), 30000);
        if (unreachable) {
            QCOMPARE(message->text(), shown);
        } else {
            QVERIFY2(message->text().startsWith(shown), qPrintable(message->text()));
        }
        // A screen reader must be given the same sentence that is painted.
        QCOMPARE(QAccessible::queryAccessibleInterface(message)->text(QAccessible::Name),
                 message->text());
        // Not the service's word on the credentials.
        QVERIFY(!view->findChild<QLabel*>(QStringLiteral("wrongCredentials"))->isVisible());
        QCOMPARE(field(view, "usernameField")->text(), QStringLiteral("u@example.com"));
        QCOMPARE(field(view, "passwordField")->text(), QStringLiteral("pw"));
        const Stored stored = readStored();
        QVERIFY(!stored.token && !stored.rememberMe && !stored.username && !stored.password);

        // Runs for the error page rows too, where the service never stopped, so listenAgain() must
        // report success in that case as well.
        QVERIFY(service_->listenAgain());
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(showsSelectEvent(), 30000);
    }

    // Enter and Return on the focused login button sign in, as Space does.
    void enterOnTheLoginButtonSignsIn_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
        // The keypad's key arrives with its own modifier, so the row sends it; a handler that
        // compares modifiers strictly would miss this key.
        QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
        QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier);
    }

    void enterOnTheLoginButtonSignsIn() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        LoginView* view = showLogin();
        QVERIFY(view);
        frame_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(frame_.get()));
        waitForTask(view->initLogin());
        // From here the keys go to whichever widget has the focus, so this also checks the tab
        // order: user name, password, login button. A wrong order puts text in the wrong field or
        // fails the focus check below.
        QTest::mouseClick(field(view, "usernameField"), Qt::LeftButton);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("u@example.com"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* button = view->findChild<QPushButton*>(QStringLiteral("loginButton"));
        QCOMPARE(QApplication::focusWidget(), button);

        QTest::keyClick(button, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTRY_VERIFY_WITH_TIMEOUT(showsSelectEvent(), 30000);
        // One key press must send one request; a press handled by both the button and an extra key
        // handler would give two.
        QCOMPARE(service_->logins.size(), 1);
        QCOMPARE(service_->logins[0].value(QStringLiteral("eposta")).toString(),
                 QStringLiteral("u@example.com"));
        QCOMPARE(service_->logins[0].value(QStringLiteral("sifre")).toString(),
                 QStringLiteral("pw"));
    }

    // Typing can begin as soon as the screen opens: in the e-mail field, or in the password
    // field once a remembered e-mail address has been filled in.
    // (A remembered password is selected, so that typing a changed one replaces it.)
    void keyboardStartsInTheForm_data() {
        QTest::addColumn<bool>("remembered");
        // An empty text stands for no stored password; the test then clears that key after saving
        // the pair.
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("focused");
        QTest::newRow("nothing remembered") << false << ""
                                            << "usernameField";
        QTest::newRow("e-mail address remembered") << true << ""
                                                   << "passwordField";
        QTest::newRow("e-mail address and password remembered") << true << "eski-sifre"
                                                                << "passwordField";
    }

    void keyboardStartsInTheForm() {
        QFETCH(bool, remembered);
        QFETCH(QString, password);
        QFETCH(QString, focused);
        if (remembered) {
            CredentialStore& store = CredentialStore::shared();
            waitForTask(store.saveRememberMe(true));
            waitForTask(store.saveCredentials(QStringLiteral("kayitli@example.com"), password));
            if (password.isEmpty()) {
                const QList<CredentialKey> keys{CredentialKey::password};
                waitForTask(store.clearKeys(keys));
            }
        }
        LoginView* view = showLogin();
        QVERIFY(view);
        frame_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(frame_.get()));
        QLineEdit* expected = field(view, focused.toLatin1().constData());
        // Polled because the focus may only settle once the screen's own loading is done. It is
        // compared again after another loading run, which must not move it.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(expected));
        waitForTask(view->initLogin());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(expected));

        // In the row with a stored password, the result must be "abc" and not "eski-sifreabc",
        // which holds only if the old text is selected.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
        QCOMPARE(expected->text(), QStringLiteral("abc"));
        QCOMPARE(field(view, "usernameField")->text(),
                 remembered ? QStringLiteral("kayitli@example.com") : QStringLiteral("abc"));
    }

    void layout_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest window") << QSize(800, 600);
        QTest::newRow("large window") << QSize(1440, 960);
    }

    void layout() {
        QFETCH(QSize, size);
        LoginView* view = showLogin(size);
        QVERIFY(view);
        QWidget* splash = view->findChild<QWidget*>(QStringLiteral("splash"));
        QWidget* panel = view->findChild<QWidget*>(QStringLiteral("loginPanel"));
        // The two halves meet in the middle: at 800 by 600 the splash covers x 0 to 399 and the
        // panel begins at 400. Both test widths are even, so halving loses no pixel.
        QCOMPARE(splash->geometry(), QRect(0, 0, size.width() / 2, size.height()));
        QCOMPARE(panel->geometry(), QRect(size.width() / 2, 0, size.width() / 2, size.height()));
        QCOMPARE(view->findChild<QLabel*>(QStringLiteral("logo"))->height(), 100);
        auto* button = view->findChild<QPushButton*>(QStringLiteral("loginButton"));
        auto* label = view->findChild<QLabel*>(QStringLiteral("rememberMeLabel"));
        auto* toggle = view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch"));
        QCOMPARE(button->text(), QStringLiteral("Login"));
        QCOMPARE(label->text(), QStringLiteral("Remember Me"));
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        // Button, label, then the switch 10 pixels after the label, the row centred in the panel.
        QVERIFY(button->geometry().right() < label->geometry().left());
        // QRect::right() is the last column inside the rectangle, hence the extra 1: a label from
        // 100 to 149 and a switch starting at 160 give 160 - 149 - 1 = 10. Positions from
        // geometry() are relative to the parent, so the label and the switch must share one.
        QCOMPARE(toggle->geometry().left() - label->geometry().right() - 1, 10);
        // Averages the button's left edge and the switch's right edge in panel coordinates. In a
        // panel 400 wide, edges at 90 and 310 give 200, exactly half; one pixel of tolerance
        // allows for rounding.
        const int rowCentre = (button->mapTo(panel, QPoint(0, 0)).x() +
                               toggle->mapTo(panel, QPoint(toggle->width(), 0)).x()) /
                              2;
        QVERIFY(qAbs(rowCentre - panel->width() / 2) <= 1);
        // Splash covers its half: the corners are picture, not background.
        const QImage shot = splash->grab().toImage();
        // The far corner is found from the image's own size, which on a scaled display is larger
        // than the widget's.
        QVERIFY(shot.pixelColor(1, 1) != view->palette().color(QPalette::Window));
        QVERIFY(shot.pixelColor(shot.width() - 2, shot.height() - 2) !=
                view->palette().color(QPalette::Window));
    }

    void lateRunsTouchNoDiscardedScreen() {
        // A loading action still waiting when the screen is replaced changes nothing.
        CredentialStore& store = CredentialStore::shared();
        // Stored values give the late loading run something to put into the form, so it would have
        // a reason to touch the discarded screen.
        waitForTask(store.saveRememberMe(true));
        waitForTask(
            store.saveCredentials(QStringLiteral("kept@example.com"), QStringLiteral("kept")));
        LoginView* view = showLogin();
        QVERIFY(view);
        // A QCoro task begins running when it is called, so this run is already under way when the
        // next line takes its screen away. Waiting for it afterwards lets it finish with the
        // screen gone.
        QCoro::Task<void> lateInit = view->initLogin();
        frame_->replace(std::make_unique<SelectEvent>());
        waitForTask(std::move(lateInit));
        QVERIFY(showsSelectEvent());

        // Two sign-ins in flight: the first to finish stores and moves on; the other finishes
        // later on the discarded screen, still stores the form as that screen last had it, and
        // then does nothing more.
        waitForTask(store.clearKeys(kAllKeys));
        // A new frame replaces the one from the first half. The store has just been cleared, so
        // this form starts empty and with the switch off.
        view = showLogin();
        QVERIFY(view);
        waitForTask(view->initLogin());
        auto first = ScriptedService::tokenReply(QStringLiteral("token-a"), true);
        // The service holds back a marked reply until releaseOldest(), which lets the test choose
        // when each of the two runs continues.
        first.hold = true;
        auto second = ScriptedService::tokenReply(QStringLiteral("token-b"), true);
        second.hold = true;
        service_->script << first << second;
        auto* button = view->findChild<QPushButton*>(QStringLiteral("loginButton"));
        QLineEdit* user = field(view, "usernameField");
        QTest::keyClicks(user, QStringLiteral("early"));
        QTest::keyClicks(field(view, "passwordField"), QStringLiteral("pw"));
        QTest::mouseClick(button, Qt::LeftButton);
        // The form stays usable while the first request waits: the text grows from "early" to
        // "early-late" and the switch goes on before the second press.
        QTest::keyClicks(user, QStringLiteral("-late"));
        QTest::mouseClick(view->findChild<ToggleSwitch*>(QStringLiteral("rememberMeSwitch")),
                          Qt::LeftButton);
        QTest::mouseClick(button, Qt::LeftButton);
        // Both requests must have arrived before one is released. Their recorded texts show that a
        // request carries the form as it was at its own press.
        QTRY_COMPARE(service_->heldCount(), 2);
        QCOMPARE(service_->logins[0].value(QStringLiteral("eposta")).toString(),
                 QStringLiteral("early"));
        QCOMPARE(service_->logins[1].value(QStringLiteral("eposta")).toString(),
                 QStringLiteral("early-late"));

        // Created only now, so it counts the screen changes caused by the two sign-ins and nothing
        // before them.
        QSignalSpy replaced(frame_.get(), &ScreenFrame::screenReplaced);
        service_->releaseOldest();
        QTRY_VERIFY(showsSelectEvent());
        // Kept for the last check: a second move would bring another event screen, which
        // showsSelectEvent() alone could not tell from this one.
        ScreenState* eventScreen = frame_->currentState();
        // The first run read the switch and texts when its answer came, not when it was pressed.
        Stored stored = readStored();
        QCOMPARE(stored.rememberMe, std::optional<bool>(true));
        QCOMPARE(stored.username, std::optional<QString>(QStringLiteral("early-late")));

        // The first run has already stored the same user name. Clearing the store makes sure that
        // what is read next comes from the second run.
        waitForTask(store.clearKeys(kAllKeys));
        service_->releaseOldest();
        // The second run leaves no mark on the screen, so its end is seen in the store. The macro
        // evaluates the expression on each try, so every try is a new read.
        QTRY_COMPARE(waitForTask(store.getUsername()),
                     std::optional<QString>(QStringLiteral("early-late")));
        stored = readStored();
        QCOMPARE(stored.rememberMe, std::optional<bool>(true));
        QCOMPARE(stored.password, std::optional<QString>(QStringLiteral("pw")));
        QCOMPARE(stored.token, std::optional<QString>(QStringLiteral("token-b")));
        // Exactly one change of screen for two successful sign-ins: the later run saves its values
        // but must not move on again.
        QCOMPARE(replaced.size(), 1);
        QCOMPARE(frame_->currentState(), eventScreen);
    }
};

// Supplies main() with a QApplication, which the widgets need. Because the Q_OBJECT class is
// defined in a .cpp file, the moc output has to be included after it.
QTEST_MAIN(TestLoginScreen)
#include "tst_login_screen.moc"
