#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "peer_screen_fixture.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload_view.h"
#include "support/fault_peer.h"
#include "support/photo_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/scripted_leave_question.h"
#include "support/wait.h"
#include "support/wire_recorder.h"
#include "translations/app_messages.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// What the Upload screen's message bar says while a run meets faults and after it, and the
// choices it offers: "Retry now" during a wait, "Upload again" for skipped photos (asked
// first), "Retry (n)"; a photo sent again after a lost reply. The run goes to a scripted peer on
// loopback (TLS) through the screen's own engine.
using namespace upload_test;

class TestUploadMessages : public QObject, protected PeerScreenFixture {
    Q_OBJECT

    // A shown screen with the folder chosen; its waits last `wait` (the draw fixed high).
    UploadView* screenFor(const QString& folder, std::chrono::milliseconds wait) {
        newScreen();
        RetryPolicy::Options options;
        options.base = wait;
        options.cap = wait;
        options.draw = [] { return 0.999; };
        view_->sessions().setRetryOptions(options);
        if (!showScreen({800, 600}))
            return nullptr;
        chooser_->addAnswer(folder);
        waitForTask(view_->pickFolderOnTap());
        return view_.get();
    }

    static QString message(QWidget* view) { return part<QLabel>(view, "runMessageText")->text(); }
    static QString needs(QWidget* view) {
        auto* list = part<QLabel>(view, "needsList");
        return list->isVisible() ? list->text() : QString();
    }
    static QString account(QWidget* view) {
        return part<QLabel>(view, "folderAccountLine")->text();
    }
    // The message without the run's summary, which leads it once a run has ended.
    static QString details(UploadView* view) {
        QStringList lines = message(view).split(QLatin1Char('\n'));
        if (view->lastRun && !lines.isEmpty())
            lines.removeFirst();
        return lines.join(QLatin1Char('\n'));
    }
    // The summary alone is shown: nothing else to tell.
    static bool onlySummary(UploadView* view) {
        return shown(view, "runMessage") && view->lastRun && details(view).isEmpty();
    }

    // Clicks a button of the message bar and waits for the run it starts to end.
    static bool clickAndRunToEnd(UploadView* view, const char* name) {
        auto* b = part<QAbstractButton>(view, name);
        if (!b || !b->isVisible())
            return false;
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        QTest::mouseClick(b, Qt::LeftButton);
        return waitForEmissions(finished);
    }

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
    }

    void init() { beginTest(); }
    void cleanup() { endTest(); }

    // A lost connection: the bar says so and when the next try is, with "Retry now", which
    // sends at once; when the photo is stored the bar goes.
    void waitIsShownAndCutShort_data() {
        QTest::addColumn<int>("act");
        QTest::addColumn<QString>("lead");
        QTest::addColumn<QString>("heading");
        QTest::newRow("connection lost")
            << int(FaultPeer::Act::Drop) << AppMessages::connectionLost()
            << "Waiting for the connection…";
        QTest::newRow("service busy")
            << int(FaultPeer::Act::Busy) << AppMessages::serviceBusy() << "Uploading a.jpg";
    }

    void waitIsShownAndCutShort() {
        QFETCH(int, act);
        QFETCH(QString, lead);
        QFETCH(QString, heading);
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("wait")),
                                                          {QStringLiteral("a.jpg")});
        peer_->script[QStringLiteral("a.jpg")] = {FaultPeer::Act(act)};
        peer_->busyRetryAfter = "600";
        UploadView* view = screenFor(folder, std::chrono::minutes(1));
        QVERIFY(view);
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadButtonOnPress();
        QVERIFY(QTest::qWaitFor([&] { return view->retryWait.has_value(); }, 60000));
        QVERIFY(shown(view, "runMessage"));
        QVERIFY2(message(view).startsWith(lead), qPrintable(message(view)));
        QVERIFY(message(view).contains(QStringLiteral("Next try at ")));
        // The heading says so too: a service out of reach is not an upload going on.
        QCOMPARE(part<QLabel>(view, "uploadingLabel")->text(), heading);
        QVERIFY(shown(view, "retryNowButton"));
        QCOMPARE(part<QPushButton>(view, "retryNowButton")->text(), QStringLiteral("Retry now"));
        // Nothing leaves before the wait ends (a minute at least) unless asked.
        QTest::qWait(300);
        QCOMPARE(peer_->sent.size(), 1);
        QTest::mouseClick(part<QAbstractButton>(view, "retryNowButton"), Qt::LeftButton);
        QVERIFY(waitForEmissions(finished));
        QCOMPARE(peer_->stored, QStringList{"a.jpg"});
        QVERIFY(!view->retryWait);
        QVERIFY(!shown(view, "retryNowButton"));
        QVERIFY2(onlySummary(view), qPrintable(message(view)));
        QVERIFY2(message(view).startsWith(QStringLiteral("Done: 1 photo sent in ")),
                 qPrintable(message(view)));
    }

    // Photos the event holds are left out and counted; "Upload again" asks, then sends them.
    void skippedPhotosAndUploadAgain() {
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("again")),
                                       {QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        auto question = std::make_shared<ScriptedLeaveQuestion>();
        question->answers = {true};
        LeaveQuestion::setCurrent(question);
        UploadView* view = screenFor(folder, std::chrono::milliseconds(5));
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(finished));
        QVERIFY(onlySummary(view));
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(finished, 2));
        QCOMPARE(peer_->sent.size(), 2);
        // The message is the run's one line; the account tells where the photos are.
        QVERIFY2(onlySummary(view), qPrintable(message(view)));
        QVERIFY2(message(view).startsWith(QStringLiteral("Done: 0 photos sent in ")),
                 qPrintable(message(view)));
        // Held by the event before this run: on the event, none sent now.
        QCOMPARE(account(view), QStringLiteral("On the event 2"));
        QVERIFY(clickAndRunToEnd(view, "uploadAgainButton"));
        LeaveQuestion::setCurrent(nullptr);
        QCOMPARE(question->asked,
                 QStringList{"Send all 2 photos again? They are already on the event."});
        QCOMPARE(peer_->sent.size(), 4);
    }

    // Skipped photos are counted apart from the ones the event holds under their name, and
    // their reasons are one click away: the same photo as another under a second name (a copy
    // of a photo on the event, or a twin of one sent in the same run).
    void skippedPhotosToldOnceWithTheirReason_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("skipped");
        QTest::addColumn<QString>("copy");
        QTest::newRow("English") << "en"
                                 << "On the event 3 (1 sent now)"
                                 << "2 skipped"
                                 << "• c.jpg: Skipped: same photo as a.jpg";
        QTest::newRow("Turkish") << "tr"
                                 << "Etkinlikte 3 (1 şimdi gönderildi)"
                                 << "2 atlandı"
                                 << "• c.jpg: Atlandı: a.jpg ile aynı fotoğraf";
    }

    void skippedPhotosToldOnceWithTheirReason() {
        QFETCH(QString, language);
        QFETCH(QString, line);
        QFETCH(QString, skipped);
        QFETCH(QString, copy);
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("twins")),
                                       {QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        // A first screen stores a and b; the next one (a restart) meets the copies.
        UploadView* view = screenFor(folder, std::chrono::milliseconds(5));
        QSignalSpy first(view, &UploadViewModel::runFinished);
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(first));
        // c.jpg: a.jpg's bytes under a second name; f.jpg: the twin of the new e.jpg.
        QVERIFY(QFile::copy(folder + QStringLiteral("/a.jpg"), folder + QStringLiteral("/c.jpg")));
        photo_factory::writeFile(folder + QStringLiteral("/e.jpg"), photo_factory::distinctPhoto());
        QVERIFY(QFile::copy(folder + QStringLiteral("/e.jpg"), folder + QStringLiteral("/f.jpg")));
        LocaleScope::setCurrentLocale({language, {}, {}});
        view = screenFor(folder, std::chrono::milliseconds(5));
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadButtonOnPress();
        const bool ended = waitForEmissions(finished);
        const QString counted = account(view);
        auto* button = part<QPushButton>(view, "skippedButton");
        const QString buttonText = button->text();
        const QString before = needs(view);
        QTest::mouseClick(button, Qt::LeftButton);
        const QStringList reasons = needs(view).split(QLatin1Char('\n'));
        LocaleScope::setCurrentLocale({QStringLiteral("en"), {}, {}});
        QVERIFY(ended);
        // One of the twins e.jpg and f.jpg, whichever the folder lists first.
        QCOMPARE(peer_->stored.size(), 3);
        QCOMPARE(counted, line);
        QCOMPARE(buttonText, skipped);
        QVERIFY2(before.isEmpty(), qPrintable(before));
        QCOMPARE(reasons.size(), 2);
        QVERIFY2(reasons.contains(copy), qPrintable(reasons.join(u'|')));
    }

    // A damaged photo is named once with its cause and the run goes on; "Retry" does not
    // offer it (it would fail again as it is); mended, the next upload sends it alone.
    void damagedPhotoWaitsForItsChange() {
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("failed")),
                                       {QStringLiteral("a.jpg"), QStringLiteral("c.jpg")});
        const QByteArray whole = photo_factory::jpeg(photo_factory::texture(40, 30, 7), 90);
        photo_factory::writeFile(folder + QStringLiteral("/b.jpg"), whole.left(whole.size() / 2));
        UploadView* view = screenFor(folder, std::chrono::milliseconds(5));
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(finished));
        QCOMPARE(peer_->stored.size(), 2);
        const QStringList lines = needs(view).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.value(0), AppMessages::needsYou());
        QVERIFY2(lines.value(1).startsWith(QStringLiteral("• b.jpg: Damaged JPEG: ")),
                 qPrintable(lines.value(1)));
        QCOMPARE(account(view), QStringLiteral("On the event 2 (2 sent now) · 1 failed (damaged)"));
        QVERIFY(!shown(view, "retryButton"));
        photo_factory::writeFile(folder + QStringLiteral("/b.jpg"), whole);
        QTest::mouseClick(part<QAbstractButton>(view, "uploadButton"), Qt::LeftButton);
        QVERIFY(waitForEmissions(finished, 2));
        QCOMPARE(peer_->sent.last(), QStringLiteral("b.jpg"));
        QCOMPARE(peer_->sent.size(), 3);
        QVERIFY(needs(view).isEmpty());
        QVERIFY(onlySummary(view));
    }

    // Someone else uploaded while a reply was lost, so the count proves nothing: the photo is
    // sent again by itself, and its cell and the run's summary say it may be there twice.
    void lostReplySentAgainByItself() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("lost")),
                                                          {QStringLiteral("a.jpg")});
        peer_->script[QStringLiteral("a.jpg")] = {FaultPeer::Act::StoreAndOther};
        UploadView* view = screenFor(folder, std::chrono::milliseconds(5));
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(finished));
        QCOMPARE(peer_->sent, (QStringList{"a.jpg", "a.jpg"}));
        QVERIFY(!shown(view, "sendAgainButton"));
        QVERIFY2(onlySummary(view), qPrintable(message(view)));
        QCOMPARE(needs(view), AppMessages::needsYou() +
                                  QStringLiteral("\n• a.jpg: may appear twice on the event (sent "
                                                 "again after a lost reply)"));
        QCOMPARE(view->grid()->mark(0).state, PhotoState::Stored);
        QCOMPARE(view->describeMark(0),
                 QStringLiteral("a.jpg\nUploaded: sent again after a lost reply; it may appear "
                                "twice on the event"));
        // It is on the event: a plain press leaves it out.
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(finished, 2));
        QCOMPARE(peer_->sent.size(), 2);
    }
};

QTEST_MAIN(TestUploadMessages)
#include "tst_upload_messages.moc"
