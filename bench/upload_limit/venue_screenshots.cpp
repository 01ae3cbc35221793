// Pictures of the upload limit (the row under the title, the progress panel) and of the question
// that offers a run cut short by a restart, in the language the system's locale chooses (run once
// with LANG=en_US.UTF-8 and once with LANG=tr_TR.UTF-8, on a real display such as Xvfb):
//   venue_screenshots <output folder>
// Needs a keychain (run it like the tests, inside a private D-Bus session).

#include "bench/support/screenshot_stage.h"
#include "main/leave_question.h"
#include "main/my_app.h"
#include "main/screen_frame.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/locale_scope.h"
#include "translations/venue_messages.h"
#include "upload_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

using namespace upload_test;

namespace {

// The whole screen, so that a dialog over the window shows too.
void save(const QString& folder, const QString& language, const char* state) {
    QTest::qWait(700); // past the cross-fade
    const QString path =
        QStringLiteral("%1/venue_%2_%3.png").arg(folder, language, QLatin1String(state));
    QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("%s\n", qPrintable(path));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: venue_screenshots <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    const std::unique_ptr<screenshot_stage::Stage> stage = screenshot_stage::open();
    if (!stage)
        return 1;
    const Event& event = stage->event;
    ScriptedFolderChooser* chooser = stage->chooser.get();
    using screenshot_stage::press;

    QTemporaryDir tmp;
    const QString shoot = tmp.filePath(QStringLiteral("shoot"));
    QDir().mkpath(shoot);
    for (int i = 1; i <= 12; ++i)
        photo_factory::writeFile(
            QStringLiteral("%1/IMG_%2.JPG").arg(shoot).arg(1000 + i),
            photo_factory::jpeg(photo_factory::texture(600, 400, quint32(i)), 92));

    const std::unique_ptr<UploadSessions> sessions = makeUserUploadSessions(EventService::shared());
    LocaleScope scope(
        [&] { return new ScreenFrame(std::make_unique<Upload>(event, sessions.get())); });
    scope.resize(900, 640);
    scope.move(40, 40);
    scope.show();
    QSignalSpy started(&scope, &LocaleScope::started);
    if (!scope.child() && !started.wait(10000))
        return 1;
    auto* frame = static_cast<ScreenFrame*>(scope.child());
    auto* view = qobject_cast<UploadView*>(frame->currentState());
    const QString language = LocaleScope::currentLocale().language;

    chooser->addAnswer(shoot);
    press(view, "folderButton");
    (void)QTest::qWaitFor([&] { return view->isFolderSelected; });
    auto* row = view->findChild<QWidget*>(QStringLiteral("folderAccount"));
    auto* box = row->findChild<QComboBox*>(QStringLiteral("uploadLimitChoice"));
    box->setFocus();
    while (box->currentIndex() < 4)
        QTest::keyClick(box, Qt::Key_Down); // 4 MB/s
    save(out, language, "1_limit_before_run");
    box->showPopup();
    save(out, language, "2_limit_choices");
    box->hidePopup();

    QSignalSpy finished(view, &UploadViewModel::runFinished);
    press(view, "uploadButton");
    (void)QTest::qWaitFor([&] { return view->remainingCount <= 10; }, 60000);
    save(out, language, "3_limit_in_progress_panel");
    press(view, "cancelButton");
    finished.wait(60000);

    // The question a restart asks about a run it cut short.
    const std::shared_ptr<LeaveQuestion> question = std::make_shared<DialogLeaveQuestion>();
    QCoro::Task<bool> asking =
        question->ask(VenueMessages::resumeQuestion(120, event.etkinlikBaslik),
                      VenueMessages::resumeButton(), VenueMessages::notNowButton());
    save(out, language, "4_resume_question");
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(top))
            box->reject();
    }
    waitForTask(std::move(asking));
    return 0;
}
