/*
 * Takes runs and folder watches through a window whose upload screen is opened on an
 * UploadSessions object that the test owns, against a local service started once for the whole
 * class. The test leaves the upload screen, finds the event's card, compares its activity and the
 * window's title with the session's state, and clicks the card to come back to the same session. A
 * scripted question stands in for the dialog, so its answer has to be set before the click or
 * close that asks. Sessions, question and frame are set up anew around each test, while photos
 * stored on the service can remain from earlier ones, so counts are taken relative to a start
 * value.
 */
#include "core/upload/upload_sessions.h"
#include "main/leave_question.h"
#include "main/screen_frame.h"
#include "main/upload_guard.h"
#include "screen_fixture.h"
#include "screens/login/login.h"
#include "screens/select_event/event_card.h"
#include "screens/select_event/select_event.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/fake_plugins.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/scripted_leave_question.h"
#include "support/wait.h"
#include "translations/app_messages.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"
#include "widgets/toggle_switch.h"

#include <QAbstractButton>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <utility>

using namespace upload_test;
using namespace std::chrono_literals;

// The application's upload sessions outlive the screens: a run or a watch goes on behind the
// event selection, whose cards tell it, the event opens again on its session, the window's
// title follows every run, and logging out or closing the window asks first.
class TestUploadSessionScreens : public QObject, protected ScreenFixture {
    Q_OBJECT

    std::shared_ptr<ScriptedLeaveQuestion> question_;
    // Made in init and given by reference to the screen and its guard. It is reset only after
    // endTest, so the sessions are still there while the fixture takes its side down.
    std::unique_ptr<UploadSessions> sessions_;

    // Null while another screen is in front, because the cast fails; callers check it before
    // reading the view.
    UploadView* uploadScreen() const { return qobject_cast<UploadView*>(frame_->currentState()); }

    // Hides the fixture's method of the same name, hence the qualified call, and adds the test's
    // own sessions to it. Each call puts one more guard on the frame, so a test calls this once.
    UploadView* showUpload() {
        UploadView* view = ScreenFixture::showUpload({800, 600}, sessions_.get());
        // As the application's window has.
        new UploadGuard(*sessions_, frame_.get());
        return view;
    }

    void choose(UploadView* view, const QString& folder) { chooseFolder(view, folder); }

    // The card of the test's event on the event selection screen, once listed.
    EventCard* card() const {
        // Callers poll this while screens change, so a frame without a current state has to give
        // null rather than be searched.
        if (!frame_->currentState())
            return nullptr;
        // The cards are searched afresh on every call and matched by the event's id, so a poll
        // finds a card that was listed late and no pointer is kept between calls.
        for (EventCard* c : frame_->currentState()->findChildren<EventCard*>()) {
            if (c->event().etkinlikId == event_.etkinlikId)
                return c;
        }
        // Null means not listed yet. Tests wait for a card, up to 20 seconds, before they read its
        // activity or click it.
        return nullptr;
    }

    // Watching the folder after a run of its one photo.
    UploadView* watching(const QString& folder) {
        // The photo is written before the screen opens, so the folder already has something to run
        // when it is chosen.
        writePhotos(folder, {QStringLiteral("w1.jpg")});
        UploadView* view = showUpload();
        if (!view)
            return nullptr;
        choose(view, folder);
        // Has to be on before the run starts here: the check below expects the watch to be under
        // way once the run has finished.
        view->setKeepWatching(true);
        // The spy is made before the button is pressed, so an early runFinished is not missed.
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadButtonOnPress();
        // Failure is returned as null because QVERIFY can only leave a function that returns
        // nothing. Callers verify the pointer instead.
        if (!waitForEmissions(finished) || !view->isWatching)
            return nullptr;
        return view;
    }

  private slots:
    void initTestCase() { startService(); }

    void init() {
        beginTest();
        // A new question for each test, so neither the recorded questions nor leftover answers
        // carry over to the next one.
        question_ = std::make_shared<ScriptedLeaveQuestion>();
        LeaveQuestion::setCurrent(question_);
        sessions_ = makeUserUploadSessions(EventService::shared());
        FolderWatcher::Options quick;
        // Short times keep the watch tests within their waits: the 1500 ms pause in
        // logOutWhileWorkingAsks spans five of these settle times and fifteen scan intervals.
        quick.settle = 300ms;
        quick.scanInterval = 100ms;
        sessions_->setWatchOptions(quick);
    }

    void cleanup() {
        // The order matters: the fixture's side ends first, then the sessions it was working with.
        endTest();
        sessions_.reset();
        // Objects handed to deleteLater would otherwise wait for an event loop to run, possibly
        // within the next test. A null receiver delivers the pending deletions of all objects in
        // this thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void cleanupTestCase() {
        // Keeps the last test's question from staying the current one after the tests are done.
        LeaveQuestion::setCurrent(nullptr);
        stopService();
    }

    // Changing the event during a run leaves it going: the event's card counts its photos and
    // the window's title its progress; opening the event again shows the session, its folder
    // and what became of each photo.
    void aRunGoesOnBehindTheEventSelection_data() {
        // The %1 in each text is a slot for the running count; the test splits the text there to
        // build its pattern.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("uploading");
        QTest::newRow("English") << "en"
                                 << "Uploading %1/6";
        QTest::newRow("Turkish") << "tr"
                                 << "Yükleniyor %1/6";
    }

    void aRunGoesOnBehindTheEventSelection() {
        QFETCH(QString, language);
        QFETCH(QString, uploading);
        // Set before the screen is made, so its texts come up in the row's language from the
        // start.
        LocaleScope::setCurrentLocale({language, {}, {}});
        const QString folder = tmp_->filePath(QStringLiteral("behind"));
        QStringList names;
        // Six photos keep the counts to one digit, which the single \d in the patterns below
        // relies on.
        for (int i = 1; i <= 6; ++i)
            names << QStringLiteral("b%1.jpg").arg(i);
        const QStringList listed = writePhotos(folder, names);
        // The service is shared by all rows, so it may already hold photos of this event. Only the
        // names after these first ones are taken as this run's.
        const QStringList before = storedNames(*service_, event_.etkinlikId);
        UploadView* view = showUpload();
        QVERIFY(view);
        choose(view, folder);

        // Away as soon as the first photo is on the wire.
        QSignalSpy onWire(view, &UploadViewModel::photoUploading);
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(onWire));
        click(view, "panelChangeEventButton");
        QVERIFY(dynamic_cast<SelectEvent*>(frame_->currentScreen()));
        // Asked of the sessions rather than of the view, since the view's screen is no longer in
        // front; this pointer follows the run from here on.
        UploadSession* session = sessions_->sessionFor(event_.etkinlikId);
        QVERIFY(session);
        QVERIFY(QTest::qWaitFor([&] { return card() != nullptr; }, 20000));
        // "Uploading %1/6" gives "Uploading " and "/6", so the pattern matches "Uploading 3/6".
        // Both halves are escaped because they are plain text, not expressions.
        const QStringList around = uploading.split(QStringLiteral("%1"));
        const QRegularExpression counting(QRegularExpression::escape(around[0]) +
                                          QStringLiteral("\\d") +
                                          QRegularExpression::escape(around[1]));
        // The run may end while the cards are still being listed. A finished session passes here,
        // since its card has no progress left to tell.
        QVERIFY2(!session->isRunning() || counting.match(card()->activity()).hasMatch(),
                 qPrintable(card()->activity()));
        // Turkish writes the percent sign first: "%50 · 3/6" there against "50% · 3/6" in English.
        const QRegularExpression title(language == QLatin1String("tr")
                                           ? QStringLiteral("^%\\d+ · \\d/6 — Kestrova$")
                                           : QStringLiteral("^\\d+% · \\d/6 — Kestrova$"));
        QVERIFY2(!session->isRunning() || title.match(frame_->windowTitle()).hasMatch(),
                 qPrintable(frame_->windowTitle()));

        QVERIFY(QTest::qWaitFor([&] { return !session->isRunning(); }, 60000));
        // Compared sorted, so the order in which photos arrive does not matter, while a missing or
        // doubled name still fails.
        QCOMPARE(sorted(storedNames(*service_, event_.etkinlikId).mid(before.size())),
                 sorted(namesOf(listed)));
        // A session with nothing going on leaves its card's activity empty.
        QTRY_COMPARE(card()->activity(), QString());
        QCOMPARE(frame_->windowTitle(), QStringLiteral("Kestrova"));

        QTest::mouseClick(card(), Qt::LeftButton);
        UploadView* again = uploadScreen();
        QVERIFY(again);
        // The very same object, not a second session made for the same event.
        QCOMPARE(again->session(), session);
        QVERIFY(again->isFolderSelected);
        QCOMPARE(again->selectedDirectory, std::optional<QString>(folder));
        QCOMPARE(again->files(), listed);
        QVERIFY(!again->isUploading);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(again->grid()->mark(i).state, PhotoState::Stored);
        QVERIFY(again->lastRun);
        QCOMPARE(again->lastRun->stored, 6);
    }

    // Pause during a run: no new photo leaves (the one on the wire finishes), the screen's
    // button turns to Resume, and the event's card and the window's title say "Paused" while
    // the photographer looks elsewhere; Resume goes on where it stopped, each photo once.
    void aPausedRunSaysSoEverywhere_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("paused");
        QTest::addColumn<QString>("resume");
        QTest::newRow("English") << "en"
                                 << "Paused"
                                 << "Resume";
        QTest::newRow("Turkish") << "tr"
                                 << "Duraklatıldı"
                                 << "Sürdür";
    }

    void aPausedRunSaysSoEverywhere() {
        QFETCH(QString, language);
        QFETCH(QString, paused);
        QFETCH(QString, resume);
        LocaleScope::setCurrentLocale({language, {}, {}});
        const QString folder = tmp_->filePath(QStringLiteral("paused"));
        QStringList names;
        for (int i = 1; i <= 6; ++i)
            names << QStringLiteral("q%1.jpg").arg(i);
        const QStringList listed = writePhotos(folder, names);
        const QStringList before = storedNames(*service_, event_.etkinlikId);
        UploadView* view = showUpload();
        QVERIFY(view);
        choose(view, folder);
        QSignalSpy onWire(view, &UploadViewModel::photoUploading);
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(onWire));
        // The first photo is on the wire at this point, so the pause comes in the middle of the
        // run.
        click(view, "pauseButton");
        UploadSession* session = sessions_->sessionFor(event_.etkinlikId);
        QVERIFY(session && session->isPaused());
        // One button serves both ways: its name stays pauseButton while its text changes, which is
        // why the click further down resumes.
        auto* button = view->findChild<QAbstractButton*>(QStringLiteral("pauseButton"));
        QTRY_COMPARE(button->text(), resume);
        QVERIFY(
            view->findChild<QLabel*>(QStringLiteral("remainingLabel"))->text().startsWith(paused));
        // What was on the wire is settled, and nothing more leaves.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // True once no row is in the Uploading state; rows still waiting for their turn do
                // not hold it up.
                for (int row = 0; row < session->photoCount(); ++row) {
                    if (session->photo(row).state == PhotoState::Uploading)
                        return false;
                }
                return true;
            },
            20000));
        // Both counts are taken only now, since the photo on the wire at the pause may still have
        // been stored until here.
        const int sent = int(onWire.size());
        const qsizetype storedWhilePaused =
            storedNames(*service_, event_.etkinlikId).size() - before.size();
        // With all six stored there would be nothing left to hold back, and the later checks would
        // prove nothing about the pause.
        QVERIFY(storedWhilePaused < 6);

        click(view, "panelChangeEventButton");
        QVERIFY(QTest::qWaitFor([&] { return card() != nullptr; }, 20000));
        // The space after the word shows that the card says more than "Paused" alone; the title
        // puts " · " there instead.
        QTRY_VERIFY2(card()->activity().startsWith(paused + QLatin1Char(' ')),
                     qPrintable(card()->activity()));
        QVERIFY2(frame_->windowTitle().startsWith(paused + QStringLiteral(" · ")),
                 qPrintable(frame_->windowTitle()));
        // A paused run still counts as running, so isRunning alone does not tell whether photos
        // are leaving. It also means that the wait after Resume ends only when the run is over.
        QVERIFY(session->isRunning());
        QCOMPARE(storedNames(*service_, event_.etkinlikId).size() - before.size(),
                 storedWhilePaused);

        QTest::mouseClick(card(), Qt::LeftButton);
        UploadView* again = uploadScreen();
        QVERIFY(again && again->isPaused);
        QCOMPARE(int(onWire.size()), sent);
        click(again, "pauseButton");
        QVERIFY(!session->isPaused());
        QVERIFY(QTest::qWaitFor([&] { return !session->isRunning(); }, 60000));
        // Equal sorted lists show that the photos sent before the pause were not sent again after
        // it.
        QCOMPARE(sorted(storedNames(*service_, event_.etkinlikId).mid(before.size())),
                 sorted(namesOf(listed)));
        QCOMPARE(frame_->windowTitle(), QStringLiteral("Kestrova"));
    }

    // Changing the event while watching leaves the watch going: photos copied in go up, the
    // card says so, and the event opens again watching, with the new photo on its grid.
    void aWatchGoesOnBehindTheEventSelection_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("watching");
        QTest::newRow("English") << "en"
                                 << "Watching";
        QTest::newRow("Turkish") << "tr"
                                 << "İzleniyor";
    }

    void aWatchGoesOnBehindTheEventSelection() {
        QFETCH(QString, language);
        QFETCH(QString, watching);
        LocaleScope::setCurrentLocale({language, {}, {}});
        const QString folder = tmp_->filePath(QStringLiteral("watched"));
        // The local text named watching hides the method, so the call needs this->.
        UploadView* view = this->watching(folder);
        QVERIFY(view);
        click(view, "changeEventButton");
        QVERIFY(dynamic_cast<SelectEvent*>(frame_->currentScreen()));
        QVERIFY(QTest::qWaitFor([&] { return card() != nullptr; }, 20000));
        QCOMPARE(card()->activity(), watching);

        // Counts one name instead of asking whether it exists, because the other language's row
        // sends a w2.jpg to the same event. If one is already there, the test waits for two.
        const auto storedW2 = [&] {
            return storedNames(*service_, event_.etkinlikId).count(QStringLiteral("w2.jpg"));
        };
        const qsizetype before = storedW2();
        writePhotos(folder, {QStringLiteral("w2.jpg")});
        QVERIFY(QTest::qWaitFor([&] { return storedW2() == before + 1; }, 20000));
        // The card may show the upload of the new photo for a moment, so its return to the
        // watching text is waited for.
        QTRY_COMPARE(card()->activity(), watching);

        QTest::mouseClick(card(), Qt::LeftButton);
        UploadView* again = uploadScreen();
        QVERIFY(again);
        QVERIFY(again->isWatching);
        QVERIFY(again->keepWatching);
        QVERIFY(again->findChild<ToggleSwitch*>(QStringLiteral("watchSwitch"))->isChecked());
        // Looked up by path, so the test does not depend on where the grid puts a new photo; -1
        // would mean it was not listed.
        const int row = int(again->files().indexOf(folder + QStringLiteral("/w2.jpg")));
        QVERIFY(row >= 0);
        QTRY_COMPARE(again->grid()->mark(row).state, PhotoState::Stored);
    }

    // Logging out while a session works asks first, about what would stop: the uploads while
    // photos are on their way, the watch while a folder is only watched. Staying keeps it,
    // leaving stops every session before the sign-in screen.
    void logOutWhileWorkingAsks_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("uploading");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<QString>("question");
        QTest::newRow("watching, keep watching")
            << "en" << false << false << "Stop watching the folder and log out?";
        QTest::newRow("watching, stop and log out")
            << "en" << false << true << "Stop watching the folder and log out?";
        QTest::newRow("watching, Turkish")
            << "tr" << false << false << "Klasörü izleme durdurulup oturum kapatılsın mı?";
        QTest::newRow("uploading, keep uploading")
            << "en" << true << false << "Stop uploading and log out?";
        QTest::newRow("uploading, Turkish")
            << "tr" << true << false << "Yükleme durdurulup oturum kapatılsın mı?";
    }

    void logOutWhileWorkingAsks() {
        QFETCH(QString, language);
        QFETCH(bool, uploading);
        QFETCH(bool, stop);
        QFETCH(QString, question);
        LocaleScope::setCurrentLocale({language, {}, {}});
        const QString folder = tmp_->filePath(QStringLiteral("out-of"));
        // One answer for the one question expected; it has to be in place before the click that
        // asks.
        question_->answers = {stop};
        UploadView* view = nullptr;
        if (uploading) {
            writePhotos(folder, {QStringLiteral("u1.jpg"), QStringLiteral("u2.jpg")});
            view = showUpload();
            QVERIFY(view);
            choose(view, folder);
            // Pressed while the first photo is on the wire, so that the run surely goes on.
            bool pressed = false;
            // The exchange lets only the first photo's signal press the button. A press for u2.jpg
            // too would ask a second time and break the comparison of the questions below.
            connect(view, &UploadViewModel::photoUploading, this, [&] {
                if (!std::exchange(pressed, true))
                    click(view, "logoutButton");
            });
            QSignalSpy finished(view, &UploadViewModel::runFinished);
            view->uploadButtonOnPress();
            // Waiting for the end of the run shows that declining to leave did not cut it short.
            QVERIFY(waitForEmissions(finished));
            QVERIFY(pressed);
        } else {
            view = watching(folder);
            QVERIFY(view);
            click(view, "logoutButton");
        }
        QCOMPARE(question_->asked, QStringList{question});
        if (!stop) {
            QCOMPARE(uploadScreen(), view);
            // In the uploading rows keepWatching was not set, so by now the run is over and
            // nothing works: both values are false. In the watching rows that stay, both are true.
            QCOMPARE(view->isWatching, !uploading);
            QCOMPARE(sessions_->anyWorking(), !uploading);
            return;
        }
        QTRY_VERIFY(dynamic_cast<Login*>(frame_->currentScreen()));
        QVERIFY(sessions_->sessions().isEmpty());
        QVERIFY(!sessions_->anyWorking());
        // A watch still alive would have time to notice this photo and send it during the pause,
        // so its absence from the service shows that the watch really ended.
        writePhotos(folder, {QStringLiteral("late.jpg")});
        QTest::qWait(1500);
        QVERIFY(!storedNames(*service_, event_.etkinlikId).contains(QStringLiteral("late.jpg")));
    }

    // Nothing going on: logging out does not ask.
    void logOutWhenIdleDoesNotAsk() {
        UploadView* view = showUpload();
        QVERIFY(view);
        click(view, "logoutButton");
        // No answer was scripted; the empty list shows that the question did not come up at all.
        QVERIFY(question_->asked.isEmpty());
        QVERIFY(dynamic_cast<Login*>(frame_->currentScreen()));
    }

    // Closing the window while a session works asks; staying keeps the window and the watch,
    // quitting stops the sessions and closes it. With nothing going on it closes at once.
    void closingTheWindowAsks_data() {
        QTest::addColumn<bool>("working");
        QTest::addColumn<bool>("stop");
        // The stop value plays no part in this row, as the test returns before it is compared.
        QTest::newRow("idle") << false << false;
        QTest::newRow("watching, keep watching") << true << false;
        QTest::newRow("watching, stop and quit") << true << true;
    }

    void closingTheWindowAsks() {
        QFETCH(bool, working);
        QFETCH(bool, stop);
        if (working) {
            QVERIFY(watching(tmp_->filePath(QStringLiteral("closing"))));
        } else {
            QVERIFY(showUpload());
        }
        question_->answers = {stop};
        frame_->close();
        if (!working) {
            QVERIFY(question_->asked.isEmpty());
            QVERIFY(!frame_->isVisible());
            return;
        }
        QCOMPARE(question_->asked,
                 QStringList{QStringLiteral("Stop watching the folder and quit?")});
        // Window and sessions go together: with the answer to stop, the window is hidden and
        // nothing works; without it, it is visible and the watch goes on.
        QTRY_COMPARE(frame_->isVisible(), !stop);
        QCOMPARE(sessions_->anyWorking(), !stop);
    }

    // The window's title tells the progress of every session's run together: its counts are
    // those of all the runs under way, whatever screen is in front.
    void titleOfAllSessions() {
        const QString first = tmp_->filePath(QStringLiteral("first"));
        const QString second = tmp_->filePath(QStringLiteral("second"));
        writePhotos(first, {QStringLiteral("t1.jpg"), QStringLiteral("t2.jpg")});
        writePhotos(second,
                    {QStringLiteral("u1.jpg"), QStringLiteral("u2.jpg"), QStringLiteral("u3.jpg")});
        const Event other = eventTitled(QStringLiteral("Ayşe & Mehmet Düğünü"));
        // A bare widget in place of the frame: the guard alone has to set the title, with no
        // upload screen involved.
        QWidget window;
        // Declared after the window, so it is destroyed before the widget it was given.
        UploadGuard guard(*sessions_, &window);
        // Makes a session and waits until its folder is listed, then moves it into sessions_,
        // which owns it from there. The pointer returned is only borrowed.
        const auto open = [&](const Event& e, const QString& folder) {
            auto made =
                sessions_->make({e.etkinlikId, e.etkinlikDizini, e.etkinlikSahibiId}, folder);
            waitForTask(made->list());
            return sessions_->adopt(std::move(made));
        };
        UploadSession* a = open(event_, first);
        UploadSession* b = open(other, second);
        // Each title against the runs going on when it was set.
        const QRegularExpression counts(QStringLiteral("^\\d+% · (\\d+)/(\\d+) — Kestrova$"));
        // Mismatches are collected and judged after the runs, because a QVERIFY inside the lambda
        // would leave only the lambda. The number checked shows that titles were compared at all.
        int checked = 0;
        QStringList wrong;
        // Connected after the guard was made: Qt calls slots in the order of their connection, so
        // a guard that listens to the same signal has already set the title read here.
        connect(sessions_.get(), &UploadSessions::changed, this, [&] {
            int done = 0;
            int total = 0;
            // Only runs under way are added up. With a at 1 of 2 and b at 2 of 3 the title must
            // say 3/5; once a has ended, b alone counts and it must say 2/3.
            for (UploadSession* s : {a, b}) {
                if (s->isRunning()) {
                    done += s->account().done;
                    total += s->account().total;
                }
            }
            const QString title = window.windowTitle();
            const QRegularExpressionMatch m = counts.match(title);
            // With no run under way there are no counts to match, and the title must be the bare
            // name.
            if (total == 0) {
                if (title != QStringLiteral("Kestrova"))
                    wrong << title;
                return;
            }
            ++checked;
            if (!m.hasMatch() || m.captured(1).toInt() != done || m.captured(2).toInt() != total)
                wrong << title + QStringLiteral(" for %1/%2").arg(done).arg(total);
        });
        // The two runs overlap so that their counts have to be added. The results are kept to the
        // end of the test, and the wait below asks the sessions themselves.
        auto runA = a->run();
        auto runB = b->run();
        QVERIFY(QTest::qWaitFor([&] { return !a->isRunning() && !b->isRunning(); }, 60000));
        QVERIFY(checked > 0);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('|')));
        QCOMPARE(window.windowTitle(), QStringLiteral("Kestrova"));
    }
};

QTEST_MAIN(TestUploadSessionScreens)
#include "tst_upload_session_screens.moc"
