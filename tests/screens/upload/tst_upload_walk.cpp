/*
 * Drives one ScreenFrame from Login through SelectEvent to Upload with simulated keys and clicks,
 * then compares what the service stored with what the folder listed. The order is strict: the
 * service's addresses and CA file go into ApiConstants before the frame exists, and the scripted
 * chooser gets its answer before the folder button is clicked. Each click that leads somewhere is
 * followed by a wait for the screen, file list or signal it should bring, because these change
 * only while the event loop runs.
 */
#include "core/constants/api_constants.h"
#include "main/screen_frame.h"
#include "screens/login/login.h"
#include "screens/select_event/event_card.h"
#include "screens/select_event/select_event.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace upload_test;

// The whole product through its widgets against the local service: sign in, pick the event,
// pick the folder, upload, and find the photos stored by the service.
class TestUploadWalk : public QObject {
    Q_OBJECT

  private slots:
    // The standard paths move to Qt's test locations, so files found through them are not the
    // user's own. The texts are fixed to the "en" catalogue, and transitions take no time, so a
    // click does not meet a screen that is still changing.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        ScreenFrame::setTransitionDuration(0);
    }

    void signInPickEventPickFolderUpload() {
        LocalService service;
        QVERIFY2(service.isReady(), qPrintable(service.errorString()));
        ApiConstants::shared().baseUrl = service.baseUrl().toString();
        ApiConstants::shared().webUrl = service.webUrl().toString();
        ApiConstants::shared().extraCaFile = service.caFile();
        // The test keeps its own pointer to the chooser because the answer is queued only later,
        // just before the folder button is clicked.
        auto chooser = std::make_shared<ScriptedFolderChooser>();
        FolderChooser::setCurrent(chooser);

        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("Düğün"));
        const QStringList listed =
            writePhotos(folder, {QStringLiteral("DSC_0001.JPG"), QStringLiteral("DSC_0002.JPG"),
                                 QStringLiteral("DSC_0003.JPG")});
        const QString title = QStringLiteral("Spring Gala");

        ScreenFrame frame(std::make_unique<Login>());
        frame.resize(900, 650);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));

        // Sign in.
        auto* user = frame.findChild<QLineEdit*>(QStringLiteral("usernameField"));
        auto* password = frame.findChild<QLineEdit*>(QStringLiteral("passwordField"));
        auto* login = frame.findChild<QAbstractButton*>(QStringLiteral("loginButton"));
        QVERIFY(user && password && login);
        QTest::keyClicks(user, service.email());
        QTest::keyClicks(password, service.password());
        QTest::mouseClick(login, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor(
            [&] { return dynamic_cast<SelectEvent*>(frame.currentScreen()) != nullptr; }, 30000));

        // Pick the event.
        EventCard* card = nullptr;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The cards are looked up afresh on each poll, since they exist only once the
                // events have arrived; one that is not visible yet could not take the click.
                for (EventCard* c : frame.currentState()->findChildren<EventCard*>()) {
                    if (c->title() == title && c->isVisible()) {
                        card = c;
                    }
                }
                return card != nullptr;
            },
            30000));
        // Read before the click: the click leads to another screen, and the card may go away with
        // the one it sits on.
        const qint64 eventId = card->event().etkinlikId;
        QTest::mouseClick(card, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor(
            [&] { return dynamic_cast<Upload*>(frame.currentScreen()) != nullptr; }));
        QCOMPARE(static_cast<Upload*>(frame.currentScreen())->event().etkinlikBaslik, title);
        auto* view = qobject_cast<UploadView*>(frame.currentState());
        QVERIFY(view);

        // Pick the folder.
        chooser->addAnswer(folder);
        QTest::mouseClick(view->findChild<QAbstractButton*>(QStringLiteral("folderButton")),
                          Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return view->files().size() == 3; }));

        // Upload, one photo at a time: the service's order of storing is compared below.
        view->session()->engine().setInFlight(1);
        // The spy is connected before the click, so a run that ends quickly cannot be missed.
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        QTest::mouseClick(view->findChild<QAbstractButton*>(QStringLiteral("uploadButton")),
                          Qt::LeftButton);
        QVERIFY(waitForEmissions(finished));
        QVERIFY(!view->runFailure);
        QVERIFY(view->refusedPhotos.isEmpty());

        // The service holds the three prepared copies under the event.
        QCOMPARE(storedNames(service, eventId), namesOf(listed));
        for (const QString& stored : service.photoNames(eventId)) {
            const QByteArray bytes = service.photoBytes(eventId, stored);
            QCOMPARE(bytes.left(20).toHex(),
                     QByteArray("ffd8ffe000104a46494600010101012c012c0000"));
        }
        // The prepared copies must be gone from the folder's "out" once the run has succeeded.
        QCOMPARE(outFiles(folder), QStringList());

        FolderChooser::setCurrent(nullptr);
    }
};

QTEST_MAIN(TestUploadWalk)
#include "tst_upload_walk.moc"
