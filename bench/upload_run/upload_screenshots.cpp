// Saves a picture of every state of the Upload screen, in the language the system's locale
// chooses (run once with LANG=en_US.UTF-8 and once with LANG=tr_TR.UTF-8):
//   upload_screenshots <output folder>
// Needs a keychain (run it like the tests, inside a private D-Bus session).

#include "bench/support/screenshot_stage.h"
#include "main/my_app.h"
#include "main/screen_frame.h"
#include "screens/select_event/event_card.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/locale_scope.h"
#include "upload_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

using namespace upload_test;

namespace {

// The wait keeps the event loop running, so pending repaints and thumbnails still arrive before
// the grab. With language "en" and state "1_no_folder" the file is upload_en_1_no_folder.png.
void save(QWidget* window, const QString& folder, const QString& language, const char* state) {
    QTest::qWait(700); // past the cross-fade
    const QString path =
        QStringLiteral("%1/upload_%2_%3.png").arg(folder, language, QLatin1String(state));
    window->grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

} // namespace

// One window goes through all the states in turn, and each step starts from what the one before
// left on screen, so the order of the blocks matters. Exit code 2 means a missing argument and 1 a
// failed setup. The waits for a state drop their result: after a timeout the picture shows
// whatever is on screen then.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: upload_screenshots <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    const std::unique_ptr<screenshot_stage::Stage> stage = screenshot_stage::open();
    if (!stage)
        return 1;
    // The event and the chooser both belong to the stage, which therefore has to live until main
    // returns.
    const Event& event = stage->event;
    ScriptedFolderChooser* chooser = stage->chooser.get();
    using screenshot_stage::press;

    QTemporaryDir tmp;
    const QString empty = tmp.filePath(QStringLiteral("empty"));
    QDir().mkpath(empty);
    const QString shoot = tmp.filePath(QStringLiteral("shoot"));
    QDir().mkpath(shoot);
    // Every fourth photo is upright (4, 8, 12, 16 and 20), so the grid shows 5 upright and 18 wide
    // ones, and the aspect button has something to change.
    for (int i = 1; i <= 23; ++i) {
        const int w = i % 4 == 0 ? 400 : 600;
        const int h = i % 4 == 0 ? 600 : 400;
        photo_factory::writeFile(QStringLiteral("%1/IMG_%2.JPG").arg(shoot).arg(1000 + i),
                                 photo_factory::jpeg(photo_factory::texture(w, h, quint32(i)), 92));
    }
    const QString blocked = tmp.filePath(QStringLiteral("blocked"));
    QDir().mkpath(blocked);
    photo_factory::writeFile(blocked + QStringLiteral("/IMG_2001.JPG"),
                             photo_factory::jpeg(photo_factory::texture(600, 400, 5), 92));
    // A plain file takes the name of the folder that the run writes its prepared copies into, so
    // the run cannot create it and stops. Picture 6 depends on this.
    photo_factory::writeFile(blocked + QStringLiteral("/out"), "in the way");

    // The application's sessions, so that the watch goes on behind the event selection.
    const std::unique_ptr<UploadSessions> sessions = makeUserUploadSessions(EventService::shared());
    UploadView* view = nullptr;
    // The scope calls this function when it builds its child. The screen gets a bare pointer to
    // the sessions, which are declared earlier and so are destroyed after the scope.
    LocaleScope scope([&] {
        auto* frame = new ScreenFrame(std::make_unique<Upload>(event, sessions.get()));
        return frame;
    });
    scope.resize(900, 640);
    scope.show();
    QSignalSpy started(&scope, &LocaleScope::started);
    // The child may already be there before the spy could see the signal; waiting without this
    // check would then use up the full 10 seconds and fail.
    if (!scope.child() && !started.wait(10000)) {
        return 1;
    }
    // The cast holds because the function given to the scope returns nothing but a ScreenFrame.
    auto* frame = static_cast<ScreenFrame*>(scope.child());
    view = qobject_cast<UploadView*>(frame->currentState());
    const QString language = LocaleScope::currentLocale().language;

    save(&scope, out, language, "1_no_folder");

    // The answer has to be queued before the press, which is what asks the chooser for a folder.
    chooser->addAnswer(empty);
    press(view, "folderButton");
    (void)QTest::qWaitFor([&] { return view->isFolderSelected; });
    save(&scope, out, language, "2_folder_without_photos");

    // Clearing first makes the next wait on isFolderSelected mean the new folder; the old one
    // would satisfy it at once.
    press(view, "clearDirectoryButton");
    chooser->addAnswer(shoot);
    press(view, "folderButton");
    (void)QTest::qWaitFor([&] { return view->isFolderSelected; });
    (void)QTest::qWaitFor(
        [&] { return view->grid()->hasThumbnail(view->grid()->visibleCells().last()); });
    save(&scope, out, language, "3_photos_listed");

    press(view, "aspectButton");
    save(&scope, out, language, "4_photos_fit");
    // Back to the first aspect, which the pictures that follow use.
    press(view, "aspectButton");

    // This one spy serves every run below. Its wait looks for the next signal only, so nothing
    // that runs the event loop may come between starting or cancelling a run and waiting for its
    // end.
    QSignalSpy finished(view, &UploadViewModel::runFinished);
    // Of 23 photos, 21 or fewer remaining means at least two are finished, so the picture shows a
    // run under way.
    press(view, "uploadButton");
    (void)QTest::qWaitFor([&] { return view->remainingCount <= 21; }, 60000);
    // Speed and time left show once steady.
    (void)QTest::qWaitFor([&] { return view->secondsLeft.has_value(); }, 20000);
    save(&scope, out, language, "5_uploading");
    press(view, "cancelButton");
    finished.wait(60000);
    save(&scope, out, language, "5b_cancelled");

    press(view, "clearDirectoryButton");
    chooser->addAnswer(blocked);
    press(view, "folderButton");
    (void)QTest::qWaitFor([&] { return view->isFolderSelected; });
    press(view, "uploadButton");
    finished.wait(60000);
    save(&scope, out, language, "6_run_stopped");

    // Every fate a photo can meet, on its cell: stored, already there, damaged, no photo.
    const QString mixed = tmp.filePath(QStringLiteral("mixed"));
    QDir().mkpath(mixed);
    // These four go up in a first run of their own, so that the second run over the same folder
    // finds them already there.
    for (int i = 1; i <= 4; ++i)
        photo_factory::writeFile(QStringLiteral("%1/DSC_%2.JPG").arg(mixed).arg(300 + i),
                                 photo_factory::jpeg(photo_factory::texture(600, 400, 40 + i), 85));
    press(view, "dismissMessageButton");
    press(view, "clearDirectoryButton");
    chooser->addAnswer(mixed);
    press(view, "folderButton");
    (void)QTest::qWaitFor([&] { return view->isFolderSelected; });
    press(view, "uploadButton");
    finished.wait(60000);
    const QByteArray whole = photo_factory::jpeg(photo_factory::texture(600, 400, 77), 85);
    // The first third of a real JPEG: it begins like a photo but its data breaks off, unlike the
    // next file, which is no JPEG at all.
    photo_factory::writeFile(mixed + QStringLiteral("/DSC_305.JPG"), whole.left(whole.size() / 3));
    photo_factory::writeFile(mixed + QStringLiteral("/DSC_306.JPG"), "not a photo");
    for (int i = 7; i <= 9; ++i)
        photo_factory::writeFile(QStringLiteral("%1/DSC_%2.JPG").arg(mixed).arg(300 + i),
                                 photo_factory::jpeg(photo_factory::texture(400, 600, 40 + i), 85));
    // The same bytes under a second name: one photo, the second skipped as its twin.
    QFile::copy(mixed + QStringLiteral("/DSC_307.JPG"),
                mixed + QStringLiteral("/DSC_307 copy.JPG"));
    press(view, "uploadButton");
    finished.wait(60000);
    save(&scope, out, language, "7_every_state");
    press(view, "aspectButton");
    save(&scope, out, language, "8_every_state_fit");
    press(view, "aspectButton");

    // The watched folder: after a run, new photos go up as they arrive.
    if (auto* toggle = view->findChild<QAbstractButton*>(QStringLiteral("watchSwitch")))
        toggle->click();
    // The switch is on before this run starts, and the new photo is written only after the run has
    // ended, so it is the watch that picks it up.
    press(view, "uploadAgainButton");
    finished.wait(60000);
    // The folder holds ten files by now, DSC_301 to DSC_309 and the copy of 307. This one makes
    // eleven, and its row is 10, counted from zero.
    photo_factory::writeFile(mixed + QStringLiteral("/DSC_310.JPG"),
                             photo_factory::jpeg(photo_factory::texture(600, 400, 90), 85));
    (void)QTest::qWaitFor([&] { return view->files().size() == 11; }, 20000);
    (void)QTest::qWaitFor([&] { return view->session()->photo(10).state == PhotoState::Uploading; },
                          20000);
    save(&scope, out, language, "9_watching");

    // Another event's turn: the watch goes on, and the event's card says so.
    press(view, "changeEventButton");
    (void)QTest::qWaitFor([&] { return !frame->findChildren<EventCard*>().isEmpty(); }, 20000);
    // The view belongs to the screen just left, so nothing from here on may use it.
    save(&scope, out, language, "10_event_cards_watching");
    return 0;
}
