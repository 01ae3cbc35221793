/*
 * Exercises application start-up and screen replacement in one process, with a fake plug-in
 * registry standing in for the window plug-ins. The start-up tests install the fake, run appMain
 * on a bare widget, then poll, because the window calls and the first screen may arrive after its
 * task has ended. Tests of unhandled errors redirect the process's standard error into a temporary
 * file and search the text. Test mode for paths, the locale override and the transition duration
 * are process-wide and set once before the first test.
 */
#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/storage/preferences_store.h"
#include "main/main.h"
#include "main/my_app.h"
#include "main/screen_frame.h"
#include "screens/login/login.h"
#include "screens/login/login_view.h"
#include "screens/select_event/select_event.h"
#include "screens/select_event/select_event_view.h"
#include "support/fake_plugins.h"
#include "support/wait.h"
#include "translations/locale_scope.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>
#include <cstdio>
#include <unistd.h>

namespace {

// Captures what is written to standard error while it lives.
class StderrCapture {
  public:
    StderrCapture() {
        file_.open();
        // Text already buffered belongs to the old destination, so it is flushed before descriptor
        // 2 is redirected.
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(file_.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    QString text() {
        // Restoring first flushes the last messages into the file, and it also ends the capture:
        // anything written after this call goes to the real standard error.
        restore();
        file_.seek(0);
        return QString::fromUtf8(file_.readAll());
    }

  private:
    void restore() {
        // The -1 set below makes a second call do nothing, so the destructor may follow text()
        // without closing the descriptor twice.
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    QTemporaryFile file_;
    int saved_ = -1;
};

// The awaited inner task completes at once. The throw then happens inside a coroutine, so the
// exception is kept in the returned task and does not reach the caller directly.
QCoro::Task<void> failingAction() {
    co_await QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }());
    throw TransportError(QStringLiteral("connection refused"));
}

} // namespace

class TestAppShell : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void entryStartsLoginWithWindowSettings();
    void failingWindowPluginDoesNotStopStartUp();
    void replacementLeavesNoWayBack();
    void unhandledErrorsAreReportedAndTheAppGoesOn();
    void lookStaysLightUnderADarkSystemPalette();
    void dataFoldersAreTheUsersAlone();
};

void TestAppShell::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QFile::remove(PreferencesStore::defaultFilePath());
    LocaleScope::setSystemLocaleNameOverride(QStringLiteral("en_US"));
    ScreenFrame::setTransitionDuration(0);
}

void TestAppShell::entryStartsLoginWithWindowSettings() {
    FakePluginRegistry plugins;
    plugins.install();
    QWidget content;
    waitForTask(appMain(&content));
    QTRY_COMPARE(plugins.windowTitle, QStringLiteral("Kestrova"));
    QCOMPARE(plugins.minimumSize, QSizeF(800.0, 600.0));
    // Minimum size is asked for before the title, both through the window size plug-in.
    QCOMPARE(plugins.calls.size(), 2);
    QCOMPARE(plugins.calls[0].method, QStringLiteral("setWindowMinSize"));
    QCOMPARE(plugins.calls[1].method, QStringLiteral("setWindowTitle"));
    // The size comparison above would also pass for whole numbers, so the argument's type is
    // checked separately.
    QCOMPARE(plugins.calls[0].args[0].typeId(), QMetaType::Double);
    auto* frame = content.findChild<ScreenFrame*>();
    // The assignment is intended: each poll searches again until the frame exists, and the pointer
    // is then used below.
    QTRY_VERIFY(frame = content.findChild<ScreenFrame*>());
    QVERIFY(qobject_cast<LoginView*>(frame->currentState()));
}

void TestAppShell::failingWindowPluginDoesNotStopStartUp() {
    FakePluginRegistry plugins;
    plugins.failingPlugin = QString::fromLatin1(kestrova::kWindowSizePlugin);
    plugins.install();
    QWidget content;
    StderrCapture capture;
    waitForTask(appMain(&content));
    QTRY_VERIFY(content.findChild<ScreenFrame*>());
    // Both calls are expected although the plug-in fails, so a failed minimum size must not keep
    // the title from being asked for.
    QTRY_COMPARE(plugins.calls.size(), 2);
    // Gives the event loop time to report the errors before text() ends the capture.
    QTest::qWait(20);
    const QString errors = capture.text();
    QVERIFY2(errors.contains(QStringLiteral("Unhandled error")), qPrintable(errors));
}

void TestAppShell::replacementLeavesNoWayBack() {
    ScreenFrame frame(std::make_unique<Login>());
    frame.resize(800, 600);
    frame.show();
    // A QPointer becomes null when its object is deleted, which is how the discarded state is
    // noticed below.
    QPointer<ScreenState> login = frame.currentState();
    QVERIFY(qobject_cast<LoginView*>(login.data()));
    frame.replace(std::make_unique<SelectEvent>());
    QVERIFY(qobject_cast<SelectEventView*>(frame.currentState()));
    QCOMPARE(frame.currentState()->geometry(), frame.rect());
    // The old state is discarded, not kept on a stack.
    QTRY_VERIFY(login.isNull());
    QCOMPARE(frame.findChildren<ScreenState*>().size(), 1);
    frame.replace(std::make_unique<Login>());
    QVERIFY(qobject_cast<LoginView*>(frame.currentState()));
    QTRY_COMPARE(frame.findChildren<ScreenState*>().size(), 1);
}

void TestAppShell::unhandledErrorsAreReportedAndTheAppGoesOn() {
    StderrCapture capture;
    runUnawaited(failingAction());
    QTest::qWait(10);
    const QString errors = capture.text();
    QVERIFY2(errors.contains(QStringLiteral("TransportError")), qPrintable(errors));
    QVERIFY(errors.contains(QStringLiteral("connection refused")));
}

void TestAppShell::lookStaysLightUnderADarkSystemPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);
    MyApp app([] { return std::make_unique<Login>(); });
    QVERIFY(QApplication::palette().color(QPalette::Window).lightness() > 200);
    QVERIFY(QApplication::palette().color(QPalette::WindowText).lightness() < 80);
    QCOMPARE(app.windowTitle(), QStringLiteral("Kestrova"));
}

void TestAppShell::dataFoldersAreTheUsersAlone() {
    // A new user: no data folders yet.
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    FakePluginRegistry plugins;
    plugins.install();
    QWidget content;
    waitForTask(appMain(&content));
    // Let the start-up finish its window calls, so none is left pending when the test ends.
    QTRY_COMPARE(plugins.windowTitle, QStringLiteral("Kestrova"));
    QTRY_VERIFY(content.findChild<ScreenFrame*>());
    const QStringList folders = {QFileInfo(PreferencesStore::defaultFilePath()).absolutePath(),
                                 QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)};
    // HOME is put back before the checks, since a failing check returns from the function at once.
    // The folder paths above had to be read while it still pointed to the temporary home.
    qputenv("HOME", savedHome);
    const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                        QFile::WriteOther | QFile::ExeOther;
    for (const QString& folder : folders) {
        QVERIFY2(folder.startsWith(home.path()), qPrintable(folder));
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        // No bit for group or others may remain: mode 0700 gives an empty set, while 0750 would
        // leave ReadGroup and ExeGroup and fail.
        QCOMPARE(QFile::permissions(folder) & others, QFile::Permissions());
    }
}

QTEST_MAIN(TestAppShell)
#include "tst_app_shell.moc"
