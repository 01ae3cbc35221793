/*
 * Builds the root widget and sets the look and language that the whole application shares. The
 * constructor applies style, palette and style sheet, then loads Qt's own translations, and after
 * that asks the factory for the first screen, which goes into a ScreenFrame that fills the widget.
 * The look and the translator belong to the application object, not to one widget, so a
 * QApplication must exist first. The language is read from LocaleScope, which therefore has to be
 * initialized before a MyApp is made.
 */
#include "main/my_app.h"

#include "main/screen_frame.h"
#include "translations/locale_scope.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>
#include <QTranslator>
#include <QVBoxLayout>

namespace {

// Calm, light colours in the manner of a native macOS application.
QPalette lightPalette() {
    QPalette p;
    const QColor window(0xF5, 0xF5, 0xF7);
    const QColor base(0xFF, 0xFF, 0xFF);
    const QColor text(0x1D, 0x1D, 0x1F);
    const QColor accent(0x00, 0x7A, 0xFF);
    const QColor muted(0x86, 0x86, 0x8B);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0xF2, 0xF2, 0xF7));
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, base);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::Light, base);
    p.setColor(QPalette::Midlight, QColor(0xE5, 0xE5, 0xEA));
    p.setColor(QPalette::Mid, QColor(0xC7, 0xC7, 0xCC));
    p.setColor(QPalette::Dark, QColor(0xAE, 0xAE, 0xB2));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 60));
    // setColor() without a group fills all groups, so this greying has to come after the general
    // colours, or they would overwrite it.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, muted);
    }
    return p;
}

// The selector [accent="true"] matches a dynamic property: a button gets the blue look through
// setProperty("accent", true), as the login button does.
const char* kStyleSheet = R"(
QToolTip { color: #1D1D1F; background: #FFFFFF; border: 1px solid #D1D1D6; border-radius: 4px; padding: 4px 6px; }
QLineEdit { background: #FFFFFF; border: 1px solid #D1D1D6; border-radius: 6px; padding: 6px 8px; selection-background-color: #007AFF; }
QLineEdit:focus { border: 1px solid #007AFF; }
QPushButton { background: #FFFFFF; color: #1D1D1F; border: 1px solid #D1D1D6; border-radius: 6px; padding: 6px 14px; }
QPushButton:hover { background: #F2F2F7; }
QPushButton:pressed { background: #E5E5EA; }
QPushButton:disabled { color: #AEAEB2; }
QPushButton[accent="true"] { background: #007AFF; color: #FFFFFF; border: 1px solid #007AFF; }
QPushButton[accent="true"]:hover { background: #1A88FF; }
QPushButton[accent="true"]:pressed { background: #0062CC; }
QProgressBar { background: #E5E5EA; border: none; border-radius: 3px; height: 6px; }
QProgressBar::chunk { background: #007AFF; border-radius: 3px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: #C7C7CC; border-radius: 3px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)";

} // namespace

void MyApp::applyLook() {
    // Always light: the system's dark mode is not followed.
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        // QApplication takes ownership of the style. Where Fusion cannot be made, the current
        // style stays and the colours below still apply.
        QApplication::setStyle(fusion);
    }
    QApplication::setPalette(lightPalette());
    qApp->setStyleSheet(QString::fromLatin1(kStyleSheet));
}

// Can run again after a change of locale: the translator of the previous call is removed and
// deleted first, so translators do not pile up.
void MyApp::loadToolkitTexts() {
    const AppLocale locale = LocaleScope::currentLocale();
    const QLocale qtLocale(locale.toString());
    QLocale::setDefault(qtLocale);
    static QTranslator* installed = nullptr;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    auto* translator = new QTranslator(qApp);
    // load() also tries shorter names: for de_AT it looks for qtbase_de_AT and then qtbase_de. If
    // none is found, nothing is installed and the static pointer stays null.
    if (translator->load(qtLocale, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        installed = translator;
    } else {
        delete translator;
    }
}

MyApp::MyApp(const ScreenFactory& firstScreen, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("myApp"));
    applyLook();
    loadToolkitTexts();
    setWindowTitle(kTitle);
    // Child widgets inherit this locale, unless they set their own.
    setLocale(QLocale(LocaleScope::currentLocale().toString()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The factory runs here, with style and translator already in place, and the frame takes
    // ownership of the screen it returns.
    frame_ = new ScreenFrame(firstScreen(), this);
    layout->addWidget(frame_);
}
