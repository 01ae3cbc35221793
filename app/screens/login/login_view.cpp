#include "screens/login/login_view.h"

#include "core/async/unhandled_errors.h"
#include "translations/text_lookup.h"
#include "widgets/toggle_switch.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kLogoHeight = 100;
constexpr int kFormWidth = 300;

// The splash picture, scaled to cover the whole panel with its proportions kept; what does
// not fit is cut off evenly on both sides.
class SplashPanel : public QWidget {
  public:
    explicit SplashPanel(QWidget* parent)
        : QWidget(parent), picture_(QStringLiteral(":/assets/images/login_splash.jpg")) {
        setObjectName(QStringLiteral("splash"));
        // The picture's size has no say in the layout; the panel takes whatever space it is given.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // A picture that failed to load, or an empty panel, would lead to a division by zero
        // below.
        if (picture_.isNull() || width() <= 0 || height() <= 0) {
            return;
        }
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // QSizeF makes the divisions below fractional; whole numbers would cut a scale of 0.5 down
        // to 0.
        const QSizeF source = picture_.size();
        // The larger ratio makes the picture cover both directions. A panel of 400 x 600 and a
        // picture of 1600 x 1200 give max(0.25, 0.5) = 0.5, so 800 x 1200 of the picture is
        // visible, cropped from x = 400 and y = 0.
        const qreal scale = std::max(width() / source.width(), height() / source.height());
        const QSizeF shown(width() / scale, height() / scale);
        const QRectF crop(
            QPointF((source.width() - shown.width()) / 2, (source.height() - shown.height()) / 2),
            shown);
        p.drawPixmap(QRectF(rect()), picture_, crop);
    }

  private:
    QPixmap picture_;
};

// Password entry: copying and cutting are not offered, neither in the menu nor by shortcut
// (a plain password field would still delete the selection on Cut); pasting and selecting
// all stay.
class PasswordField : public QLineEdit {
  public:
    explicit PasswordField(QWidget* parent) : QLineEdit(parent) {
        setEchoMode(QLineEdit::Password);
        // Bullets rather than the style's default dots.
        setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
        setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                            Qt::ImhNoAutoUppercase);
        // Keeps the selected text from being dragged out of the field.
        setDragEnabled(false);
    }

  protected:
    bool event(QEvent* event) override {
        // Qt sends ShortcutOverride before it tries shortcuts, and KeyPress when the key is
        // delivered to the field. Both are caught, or QLineEdit would still act on the second.
        if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // matches() follows the platform's key bindings, so other keys bound to Copy or Cut
            // are covered along with the usual ones.
            if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut)) {
                // Swallowed: no window shortcut sees it either.
                event->accept();
                return true;
            }
        }
        return QLineEdit::event(event);
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu* menu = createStandardContextMenu();
        // The entries are known by their (translated) texts; newer Qt also names them.
        const QString copyText = QLineEdit::tr("&Copy");
        const QString cutText = QLineEdit::tr("Cu&t");
        for (QAction* action : menu->actions()) {
            const QString name = action->objectName();
            // The text may carry its shortcut after a tab: "&Copy\tCtrl+C" is compared as "&Copy".
            const QString text = action->text().section(QLatin1Char('\t'), 0, 0);
            if (name == QLatin1String("edit-copy") || name == QLatin1String("edit-cut") ||
                text == copyText || text == cutText) {
                // actions() returned a separate list, so removing entries does not disturb the
                // loop.
                menu->removeAction(action);
            }
        }
        // popup() returns at once, so the menu cannot be deleted here; it deletes itself when
        // closed.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(event->globalPos());
    }
};

} // namespace

LoginView::LoginView(UploadSessions* sessions, QString notice, QWidget* parent)
    : LoginViewModel(sessions, std::move(notice), parent) {
    setObjectName(QStringLiteral("loginView"));

    auto* splash = new SplashPanel(this);

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("loginPanel"));
    panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral("#loginPanel { background: #FFFFFF; }"));

    auto* logo = new QLabel(panel);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setAlignment(Qt::AlignCenter);
    {
        const qreal dpr = devicePixelRatioF();
        QPixmap picture(QStringLiteral(":/assets/images/logo.png"));
        if (!picture.isNull()) {
            picture = picture.scaledToHeight(qRound(kLogoHeight * dpr), Qt::SmoothTransformation);
            picture.setDevicePixelRatio(dpr);
        }
        logo->setPixmap(picture);
        logo->setFixedHeight(kLogoHeight);
    }

    username_ = new QLineEdit(panel);
    username_->setObjectName(QStringLiteral("usernameField"));
    username_->setPlaceholderText(lookUpText(QStringLiteral("login.username")));
    username_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    username_->setAccessibleName(lookUpText(QStringLiteral("login.username")));

    password_ = new PasswordField(panel);
    password_->setObjectName(QStringLiteral("passwordField"));
    password_->setPlaceholderText(lookUpText(QStringLiteral("login.password")));
    password_->setAccessibleName(lookUpText(QStringLiteral("login.password")));

    for (QLineEdit* field : {username_, password_}) {
        field->setMinimumHeight(34);
        field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    wrongCredentials_ = new QLabel(lookUpText(QStringLiteral("login.wrongCredentials")), panel);
    wrongCredentials_->setObjectName(QStringLiteral("wrongCredentials"));
    wrongCredentials_->setAlignment(Qt::AlignCenter);
    wrongCredentials_->setStyleSheet(QStringLiteral("color: #FF3B30; font-weight: 600;"));
    wrongCredentials_->setVisible(false);

    loginButton_ = new QPushButton(lookUpText(QStringLiteral("login.login")), panel);
    loginButton_->setObjectName(QStringLiteral("loginButton"));
    loginButton_->setProperty("accent", true);
    loginButton_->setCursor(Qt::PointingHandCursor);
    loginButton_->setMinimumSize(104, 34);
    loginButton_->setAutoDefault(false);
    // Enter and Return on the focused button sign in (a button outside a dialog takes only
    // Space).
    loginButton_->installEventFilter(this);

    rememberMeLabel_ = new QLabel(lookUpText(QStringLiteral("login.rememberMe")), panel);
    rememberMeLabel_->setObjectName(QStringLiteral("rememberMeLabel"));
    rememberMeLabel_->setCursor(Qt::PointingHandCursor);

    rememberMeSwitch_ = new ToggleSwitch(panel);
    rememberMeSwitch_->setObjectName(QStringLiteral("rememberMeSwitch"));
    rememberMeSwitch_->setAccessibleName(lookUpText(QStringLiteral("login.rememberMe")));
    rememberMeLabel_->setBuddy(rememberMeSwitch_);
    // A click on the label works the switch, as with a check box.
    rememberMeLabel_->installEventFilter(this);

    message_ = new QLabel(panel);
    message_->setObjectName(QStringLiteral("loginMessage"));
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message_->setStyleSheet(QStringLiteral("#loginMessage { background: #FFF4E5; color: #5C3B00; "
                                           "border: 1px solid #F5C26B; border-radius: 6px; "
                                           "padding: 8px 10px; }"));
    message_->setVisible(false);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch(1);
    row->addWidget(loginButton_);
    row->addSpacing(20);
    row->addWidget(rememberMeLabel_);
    row->addSpacing(10);
    row->addWidget(rememberMeSwitch_);
    row->addStretch(1);

    auto* form = new QVBoxLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(0);
    form->addWidget(logo);
    form->addSpacing(32);
    form->addWidget(username_);
    form->addSpacing(10);
    form->addWidget(password_);
    form->addSpacing(10);
    form->addWidget(wrongCredentials_);
    form->addSpacing(14);
    form->addLayout(row);
    form->addSpacing(16);
    form->addWidget(message_);

    // The form keeps a comfortable width and stays centred in the panel.
    auto* formBox = new QWidget(panel);
    formBox->setLayout(form);
    formBox->setFixedWidth(kFormWidth);
    formBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(32, 24, 32, 24);
    panelLayout->addStretch(1);
    panelLayout->addWidget(formBox, 0, Qt::AlignHCenter);
    panelLayout->addStretch(1);

    auto* halves = new QHBoxLayout(this);
    halves->setContentsMargins(0, 0, 0, 0);
    halves->setSpacing(0);
    halves->addWidget(splash, 1);
    halves->addWidget(panel, 1);

    setTabOrder(username_, password_);
    setTabOrder(password_, loginButton_);
    setTabOrder(loginButton_, rememberMeSwitch_);

    connect(username_, &QLineEdit::textEdited, this, &LoginViewModel::usernameFieldEdited);
    connect(password_, &QLineEdit::textEdited, this, &LoginViewModel::passwordFieldEdited);
    // Enter in the password field signs in; Enter in the user-name field does nothing.
    connect(password_, &QLineEdit::returnPressed, this,
            [this] { runUnawaited(loginButtonOnPressed()); });
    connect(loginButton_, &QPushButton::clicked, this,
            [this] { runUnawaited(loginButtonOnPressed()); });
    connect(rememberMeSwitch_, &ToggleSwitch::toggled, this, &LoginViewModel::rememberMeOnChanged);

    redraw();
}

void LoginView::redraw() {
    // Only texts that differ are put back, so the caret and selection of a field being typed
    // in stay where they are.
    if (username_->text() != usernameField()) {
        username_->setText(usernameField());
    }
    if (password_->text() != passwordField()) {
        password_->setText(passwordField());
    }
    if (rememberMeSwitch_->isChecked() != rememberMe()) {
        const QSignalBlocker quiet(rememberMeSwitch_);
        rememberMeSwitch_->setChecked(rememberMe());
    }
    wrongCredentials_->setVisible(wrongCredential());
    message_->setText(message());
    message_->setAccessibleName(message());
    message_->setVisible(!message().isEmpty());
}

void LoginView::showEvent(QShowEvent* event) {
    LoginViewModel::showEvent(event);
    // Typing can begin at once: the e-mail address comes first.
    if (!focusWidget() || !isAncestorOf(focusWidget())) {
        username_->setFocus(Qt::OtherFocusReason);
    }
}

void LoginView::rememberedFormShown() {
    // With the e-mail address filled in, the password is what is left to type (selected, so
    // that a changed one replaces the remembered one); a field the photographer already went
    // to keeps the focus.
    QWidget* focused = focusWidget();
    if (!usernameField().isEmpty() && (!focused || focused == username_)) {
        password_->setFocus(Qt::OtherFocusReason);
        password_->selectAll();
    }
}

bool LoginView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == loginButton_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // Held down, it signs in once.
            if (!key->isAutoRepeat()) {
                loginButton_->click();
            }
            return true;
        }
    }
    if (watched == rememberMeLabel_ && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            rememberMeLabel_->rect().contains(mouse->position().toPoint())) {
            rememberMeSwitch_->click();
            return true;
        }
    }
    return LoginViewModel::eventFilter(watched, event);
}
