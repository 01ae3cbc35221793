/*
 * Drives the Upload screen by clicks and keys on its widgets, then checks what the widgets, the
 * view model, the folder's files and the local service hold. The fixture keeps the state the tests
 * share: the frame with its current screen, the event, the folder chooser with its queued answers,
 * the fake plugins, the temporary folder and the service. A typical upload test writes photos,
 * shows a screen, chooses the folder, presses a button and waits for runFinished. Decoding,
 * uploading, fading and saving end some time after the click, so their results are polled with a
 * time limit. The service runs on from test to test, so stored photos are counted against a number
 * taken before the run.
 */
#include "core/async/worker_pool.h"
#include "core/storage/preferences_store.h"
#include "core/upload/ledger.h"
#include "main/screen_frame.h"
#include "screen_fixture.h"
#include "screens/login/login.h"
#include "screens/select_event/select_event.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/fake_plugins.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/switch_look.h"
#include "support/wait.h"
#include "translations/app_messages.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"
#include "widgets/toggle_switch.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDirIterator>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace upload_test;

// The Upload screen through its widgets on the offscreen platform, against the local service.
class TestUploadScreen : public QObject, protected ScreenFixture {
    Q_OBJECT

    UploadView* show(QSize size = {800, 600}) { return showUpload(size); }

    // A screen whose record of uploads lives in the test's folder.
    UploadView* showWithLedgerIn(const QString& dataFolder) {
        UploadView* view = show();
        // Set before the caller chooses a folder, so that the first run already keeps its ledger
        // under dataFolder, where ledgerIn() looks for it.
        if (view)
            view->sessions().setLedgerFolder(dataFolder);
        return view;
    }

    // Reads the label whether or not the message is on screen; tests that care about that check
    // shown(view, "runMessage") as well.
    static QString messageOf(UploadView* view) {
        return part<QLabel>(view, "runMessageText")->text();
    }

    // The one ledger under a data folder.
    static QString ledgerIn(const QString& dataFolder) {
        // Searches the subfolders of "ledgers" too. None or several files both give a null string:
        // with two ledgers the caller gets nothing instead of whichever came first, and so cannot
        // hold or damage the wrong one.
        QStringList found;
        QDirIterator it(dataFolder + QStringLiteral("/ledgers"), {QStringLiteral("*.sqlite")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found.size() == 1 ? found.first() : QString();
    }

    // Presses a button that starts a run and returns once the run is over and the top bar is back,
    // so the next click finds the buttons in place. It returns void because QVERIFY leaves the
    // function with a bare return.
    void runToEnd(UploadView* view, const char* button) {
        // The spy has to exist before the click: a run that ends at once would otherwise emit the
        // signal unheard, and the wait would time out.
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        click(view, button);
        QVERIFY(waitForEmissions(finished));
        QVERIFY(QTest::qWaitFor([&] { return shown(view, "topBar"); }));
    }

    void choose(UploadView* view, const QString& folder) { clickFolder(view, folder); }

    // What a screen reader reaches from `root`: the accessible tree, walked down.
    static QList<QAccessibleInterface*> treeUnder(QWidget* root) {
        // Breadth first: an interface is taken from the front and its children go to the back, so
        // the result starts with root itself. The interfaces belong to QAccessible and must not be
        // deleted here.
        QList<QAccessibleInterface*> all;
        QList<QAccessibleInterface*> open{QAccessible::queryAccessibleInterface(root)};
        while (!open.isEmpty()) {
            QAccessibleInterface* at = open.takeFirst();
            // A widget or child without an interface gives null; it is passed over and the walk
            // goes on with the rest.
            if (!at)
                continue;
            all << at;
            for (int i = 0; i < at->childCount(); ++i)
                open << at->child(i);
        }
        return all;
    }

    // Whether the accessible tree under `root` holds `widget` or a part of it.
    static bool inTree(QWidget* root, QWidget* widget) {
        // Climbs from each interface's object through its QObject parents, so a label inside the
        // progress panel counts as the panel being reachable. An interface without an object is no
        // evidence either way: the inner loop does not run for it.
        for (QAccessibleInterface* at : treeUnder(root)) {
            QObject* object = at->object();
            for (QObject* o = object; o; o = o->parent()) {
                if (o == widget)
                    return true;
            }
        }
        return false;
    }

  private slots:
    // Runs once for the whole program, while init() and cleanup() run around each test and each
    // data row.
    void initTestCase() { startService(); }
    void init() { beginTest(); }

    void cleanup() {
        // A code that cannot be encoded sets neither image nor failure, hence the short bound.
        endTest(3000);
        // eventPageThatDoesNotOpen changes both of these. Resetting them here, and not just at the
        // end of that test, keeps a test that stops halfway from breaking the link opening of the
        // ones after it.
        plugins_->failingPlugin.clear();
        plugins_->urlOpens = true;
    }

    // The order matters: the workers finish first, then the main thread handles what they posted,
    // and the service stops last, when nothing is left to talk to it.
    void cleanupTestCase() {
        // The QR codes still being rendered for discarded screens end, and so do the
        // coroutines that wait for them: none is left suspended at exit.
        QVERIFY(WorkerPool::background().waitForDone(60000));
        // Handling one posted event can post another, as when a resumed coroutine goes on to its
        // next step. Ten rounds let such chains run out; a single round would handle just what was
        // queued by then.
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        stopService();
    }

    void noFolderChosen() {
        UploadView* view = show();
        QVERIFY(view);
        // The cast is unchecked: it relies on show() having put an Upload screen into the frame,
        // which the QVERIFY above stands for.
        QCOMPARE(static_cast<Upload*>(frame_->currentScreen())->event(), event_);
        for (const char* name : {"topBar", "eventTitleButton", "qrButton", "changeEventButton",
                                 "folderButton", "logoutButton", "emptyBodyPlaceHolder"}) {
            // The name is given as the message too, so a failure says which widget of the loop was
            // at fault.
            QVERIFY2(shown(view, name), name);
        }
        for (const char* name : {"clearDirectoryButton", "topTitleRow", "divider", "photoGrid",
                                 "loadingBody", "runMessage"}) {
            QVERIFY2(!shown(view, name), name);
        }
        QCOMPARE(part<QPushButton>(view, "eventTitleButton")->text(), event_.etkinlikBaslik);
        // Full opacity can mean two things: no effect on the bar at all, or an effect that stands
        // at 1.0. Both pass.
        auto* effect =
            qobject_cast<QGraphicsOpacityEffect*>(part(view, "topBar")->graphicsEffect());
        QVERIFY(!effect || effect->opacity() == 1.0);
        QCOMPARE(part<QLabel>(view, "emptyBodyPlaceHolder")->text(),
                 lookUpText("uploadView.emptyStateText"));

        // Tooltips, and every control enabled with the hand pointer.
        QCOMPARE(part(view, "eventTitleButton")->toolTip(), lookUpText("uploadView.openEventPage"));
        QCOMPARE(part(view, "qrButton")->toolTip(), lookUpText("uploadView.generateQr"));
        QCOMPARE(part(view, "folderButton")->toolTip(), lookUpText("uploadView.selectFolder"));
        QCOMPARE(part(view, "logoutButton")->toolTip(), lookUpText("uploadView.logout"));
        QCOMPARE(part<QPushButton>(view, "changeEventButton")->text(),
                 lookUpText("uploadView.changeEventButtonText"));
        const auto buttons = view->findChildren<QAbstractButton*>();
        // Guards the loop below, which would pass without checking anything if the search found no
        // buttons. Hidden buttons are in the list as well, since findChildren does not look at
        // visibility.
        QVERIFY(buttons.size() >= 9);
        for (QAbstractButton* b : buttons) {
            QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
            QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
        }

        // The placeholder's top lies 30 % of the window's height below the body's top.
        QWidget* body = part(view, "body");
        QWidget* text = part(view, "emptyBodyPlaceHolder");
        // mapTo gives the text's position inside the body, however deep it is nested. For a window
        // 600 px high the expected offset is int(600 * 0.3) = 180.
        QCOMPARE(text->mapTo(body, QPoint(0, 0)).y(), int(frame_->window()->height() * 0.3));
    }

    // Choosing a folder and having photos are separate states: an empty folder swaps the folder
    // button for the clear button, yet the placeholder stays and no title row, divider or grid
    // heading comes in. Clearing swaps the buttons back.
    void folderWithoutPhotos() {
        const QString folder = tmp_->filePath(QStringLiteral("empty"));
        QDir().mkpath(folder);
        UploadView* view = show();
        choose(view, folder);
        QVERIFY(shown(view, "clearDirectoryButton"));
        QVERIFY(!shown(view, "folderButton"));
        QVERIFY(shown(view, "emptyBodyPlaceHolder"));
        QVERIFY(!shown(view, "topTitleRow"));
        QVERIFY(!shown(view, "divider"));
        click(view, "clearDirectoryButton");
        QVERIFY(shown(view, "folderButton"));
        QVERIFY(!shown(view, "clearDirectoryButton"));
    }

    void photosListed() {
        QStringList names;
        for (int i = 1; i <= 12; ++i) {
            names << QStringLiteral("photo_%1.jpg").arg(i);
        }
        const QString folder = tmp_->filePath(QStringLiteral("twelve"));
        const QStringList listed = writePhotos(folder, names);
        UploadView* view = show();
        choose(view, folder);

        // The number and the word are joined by one space, and the word comes from the current
        // catalog.
        QCOMPARE(part<QLabel>(view, "photoCount")->text(),
                 QStringLiteral("12 ") + lookUpText("uploadView.photos"));
        for (const char* name : {"topTitleRow", "divider", "photoGrid", "uploadButton",
                                 "aspectButton", "clearDirectoryButton"}) {
            QVERIFY2(shown(view, name), name);
        }
        QVERIFY(!shown(view, "emptyBodyPlaceHolder"));
        QVERIFY(!shown(view, "cancelUploadButton"));
        QCOMPARE(part<QLabel>(view, "aspectButtonText")->text(), QStringLiteral("Aspect"));
        QCOMPARE(part<QLabel>(view, "uploadButtonText")->text(), lookUpText("uploadView.upload"));

        // Cells at most 100 px, 10 px apart, 8 px from the edge, all 12 in view and decoded.
        PhotoGrid* grid = view->grid();
        // Compares the order as well as the names: the grid must list the photos just as
        // writePhotos returned them.
        QCOMPARE(grid->photos(), listed);
        const PhotoGrid::Geometry g = grid->geometry();
        QVERIFY(g.cell <= 100.0 && g.cell > 80.0);
        QCOMPARE(grid->cellRect(0).topLeft(), QPointF(8, 8));
        // The rectangles are floating point, so right() is x plus width and the difference is the
        // bare gap. With a cell of 87.25 the first spans 8 to 95.25 and the second starts at
        // 105.25, which makes 10.
        QCOMPARE(grid->cellRect(1).x() - grid->cellRect(0).right(), 10.0);
        QCOMPARE(grid->visibleCells().size(), 12);
        // Thumbnails arrive after the grid is already laid out, so each pass looks at all 12 again
        // and gives up at the first one still missing.
        QVERIFY(QTest::qWaitFor([&] {
            for (int i = 0; i < 12; ++i) {
                if (!grid->hasThumbnail(i)) {
                    return false;
                }
            }
            return true;
        }));

        // The grid starts in fill mode and each click flips it. The view's own fillThumbnails is
        // checked along with the grid, so the two cannot drift apart unnoticed.
        QVERIFY(grid->fill());
        click(view, "aspectButton");
        QVERIFY(!grid->fill());
        QVERIFY(!view->fillThumbnails);
        click(view, "aspectButton");
        QVERIFY(grid->fill());
    }

    // The rows pin down one rule: take 8 px off each side, then use the fewest columns, 10 px
    // apart, that keep a cell at 100 px or less.
    void gridGeometry_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::addColumn<qreal>("cell");
        // 784 leaves 768. Seven columns would give (768 - 60) / 7, about 101.1 and too wide, so it
        // takes eight: (768 - 70) / 8 = 87.25.
        QTest::newRow("784: 8 columns") << 784 << 8 << (768.0 - 70.0) / 8.0;
        // The upper bound itself is allowed: 116 - 16 = 100 still fits in one column.
        QTest::newRow("exactly 100") << 116 << 1 << 100.0;
        // One pixel more and a single cell would be 101, so a second column comes in and the cell
        // drops to (101 - 10) / 2 = 45.5.
        QTest::newRow("just wider than one") << 117 << 2 << (101.0 - 10.0) / 2.0;
        QTest::newRow("one column when narrow") << 50 << 1 << 34.0;
        // Less width than the margins need must not give a negative cell or zero columns: the cell
        // stops at 0 and the count at 1.
        QTest::newRow("no width") << 0 << 1 << 0.0;
    }

    void gridGeometry() {
        QFETCH(int, width);
        QFETCH(int, columns);
        QFETCH(qreal, cell);
        // geometryFor is static and takes nothing but the width, so the rule is tested without a
        // screen or photos.
        const PhotoGrid::Geometry g = PhotoGrid::geometryFor(width);
        QCOMPARE(g.columns, columns);
        QCOMPARE(g.cell, cell);
        QVERIFY(g.cell <= 100.0);
    }

    void gridDecodesOnlyWhatIsInView() {
        QStringList names;
        for (int i = 0; i < 120; ++i) {
            // The number is padded to three digits, many_000 to many_119, so that sorting by name
            // and counting agree and index 119 is the last photo.
            names << QStringLiteral("many_%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
        }
        const QString folder = tmp_->filePath(QStringLiteral("many"));
        writePhotos(folder, names);
        UploadView* view = show({800, 600});
        choose(view, folder);
        PhotoGrid* grid = view->grid();
        const QList<int> inView = grid->visibleCells();
        // Without this the test would prove nothing: if all 120 cells fitted the window, decoding
        // all of them would be right.
        QVERIFY(inView.size() < 120);
        QVERIFY(QTest::qWaitFor([&] { return grid->hasThumbnail(inView.last()); }));
        // Gives a decode too many the time to show up. Without the pause the count could be read
        // just before a surplus one was added, and the exact comparison below would pass by luck.
        QTest::qWait(50);
        QCOMPARE(grid->decodeCount(), int(inView.size()));
        // The index one row further down, straight below the last visible cell: with 8 columns,
        // the last index plus 8. It must not have been decoded ahead of need.
        QVERIFY(!grid->hasThumbnail(inView.last() + grid->geometry().columns));

        // Scrolling to the end brings the last cells in and decodes them.
        grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
        // The scroll bar jumps to the end without stopping on the way, so the cells in between
        // never come into view. That is why the total must still be under 120 once the last
        // thumbnail is there.
        QVERIFY(grid->visibleCells().contains(119));
        QVERIFY(QTest::qWaitFor([&] { return grid->hasThumbnail(119); }));
        QVERIFY(grid->decodeCount() < 120);
    }

    void uploading() {
        const QString folder = tmp_->filePath(QStringLiteral("three"));
        const QStringList listed = writePhotos(
            folder, {QStringLiteral("u1.jpg"), QStringLiteral("u2.jpg"), QStringLiteral("u3.jpg")});
        UploadView* view = show();
        choose(view, folder);
        // Also read during the run: its size tells whether the run has already ended when a wait
        // for a passing state returns.
        QSignalSpy finished(view, &UploadViewModel::runFinished);

        click(view, "uploadButton");
        // At once: the progress panel comes in and the top bar takes no more clicks.
        QVERIFY(shown(view, "loadingBody"));
        QVERIFY(part(view, "topBar")->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Until the first photo's name is set the line holds the text and a space only (the
        // name is set only after the first photo is decoded and written on the worker).
        QCOMPARE(part<QLabel>(view, "uploadingLabel")->text(),
                 lookUpText("uploadView.uploading") + QLatin1Char(' ') + view->uploadingFileName);
        // Both states are accepted, because the click may return before or after the first name is
        // set. Any other name would mean that the run did not begin with the first listed photo.
        QVERIFY(view->uploadingFileName.isEmpty() ||
                view->uploadingFileName == QFileInfo(listed.first()).fileName());
        QVERIFY(!shown(view, "uploadButton"));
        QVERIFY(shown(view, "cancelUploadButton"));
        // All three still count as left right after the click; the number goes down as photos are
        // accepted.
        QCOMPARE(part<QLabel>(view, "remainingLabel")->text(),
                 QStringLiteral("3 ") + lookUpText("uploadView.uploadsLeft"));
        QCOMPARE(part<QPushButton>(view, "cancelButton")->text(), lookUpText("uploadView.cancel"));
        // The user may scroll during a run: the cells' marks keep track of it.
        QVERIFY(view->grid()->verticalScrollBar()->isEnabled());
        // The cross-fade takes its time: the top bar is gone only after it.
        QVERIFY(QTest::qWaitFor([&] { return !shown(view, "topBar") || finished.size() > 0; }));

        // Once the first photo is under way the panel names it.
        QVERIFY(QTest::qWaitFor([&] {
            // Equal texts are not enough, since label and view also agree while the name is still
            // empty. The wait therefore asks for a name as well.
            return part<QLabel>(view, "uploadingLabel")->text() ==
                       lookUpText("uploadView.uploading") + QLatin1Char(' ') +
                           view->uploadingFileName &&
                   !view->uploadingFileName.isEmpty();
        }));
        QVERIFY(waitForEmissions(finished));

        // The top bar comes back; the upload button returns.
        QVERIFY(
            QTest::qWaitFor([&] { return shown(view, "topBar") && !shown(view, "loadingBody"); }));
        // The bar must take clicks again; if it stayed transparent to the mouse it would look
        // normal while its buttons did nothing.
        QVERIFY(!part(view, "topBar")->testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(shown(view, "uploadButton"));
        // The copies written for sending are removed by the end of the run.
        QCOMPARE(outFiles(folder), QStringList());
    }

    // A person who cannot see the grid hears each cell's name and state, the failed one with
    // its cause, and reaches every cell with the arrow keys.
    void gridCellsReachAScreenReaderAndTheKeys() {
        QStringList names;
        for (int i = 1; i <= 11; ++i)
            names << QStringLiteral("k%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        const QString folder = tmp_->filePath(QStringLiteral("reach"));
        const QStringList listed = writePhotos(folder, names);
        // Cuts the third photo to its first half. It still begins as a JPEG but its data ends
        // early, so this one photo fails while the ten others are uploaded.
        const QByteArray whole = photo_factory::readFile(listed[2]);
        photo_factory::writeFile(listed[2], whole.left(whole.size() / 2));
        UploadView* view = show();
        choose(view, folder);
        runToEnd(view, "uploadButton");
        PhotoGrid* grid = view->grid();

        QAccessibleInterface* cells = QAccessible::queryAccessibleInterface(grid);
        QVERIFY(cells);
        QCOMPARE(cells->childCount(), 11);
        const QString first = QFileInfo(listed[0]).fileName();
        // The spoken name is the file name, a comma and the state. A failed cell puts the cause
        // after the state, which is checked by its beginning only, as more text may follow.
        QCOMPARE(cells->child(0)->text(QAccessible::Name), first + QStringLiteral(", Uploaded"));
        const QString failed = cells->child(2)->text(QAccessible::Name);
        QVERIFY2(failed.startsWith(QFileInfo(listed[2]).fileName() +
                                   QStringLiteral(", Could not be uploaded: Damaged JPEG")),
                 qPrintable(failed));
        // Just the sizes are compared: an accessible rectangle is in screen coordinates,
        // visualRect in those of the viewport, so the positions differ by design.
        QCOMPARE(cells->child(0)->rect().size(),
                 grid->visualRect(grid->model()->index(0, 0)).size());

        // Eight columns at this width.
        QCOMPARE(grid->geometry().columns, 8);
        grid->setFocus();
        // Presses the key and returns the row of the current index, which in this one-column model
        // is the photo's position and not its line in the grid.
        const auto press = [&](Qt::Key key) {
            QTest::keyClick(grid, key);
            return grid->currentIndex().row();
        };
        QCOMPARE(grid->currentIndex().row(), 0); // the first cell has the keyboard
        QCOMPARE(press(Qt::Key_Right), 1);
        // Down adds a whole line: 1 + 8 = 9. A second Down would be 17, past the last photo, so
        // the current cell stays where it is.
        QCOMPARE(press(Qt::Key_Down), 9);
        QCOMPARE(press(Qt::Key_Down), 9); // no row below
        QCOMPARE(press(Qt::Key_Left), 8);
        // From 8, the first cell of the second line, Up takes away 8 and lands on 0.
        QCOMPARE(press(Qt::Key_Up), 0);
        QCOMPARE(press(Qt::Key_End), 10);
        QCOMPARE(press(Qt::Key_Home), 0);
    }

    // Every button has a name a screen reader can say, also those that show only an icon, or
    // a text in a label of their own.
    void everyButtonHasAnAccessibleName() {
        const QString folder = tmp_->filePath(QStringLiteral("named"));
        writePhotos(folder, {QStringLiteral("n1.jpg")});
        UploadView* view = show();
        choose(view, folder);
        runToEnd(view, "uploadButton");
        // Hidden buttons are checked too, as findChildren returns them regardless, so a button
        // that comes up in another state cannot be left without a name.
        for (QAbstractButton* b : view->findChildren<QAbstractButton*>()) {
            QAccessibleInterface* at = QAccessible::queryAccessibleInterface(b);
            QVERIFY2(at && !at->text(QAccessible::Name).isEmpty(), qPrintable(b->objectName()));
        }
        // These two are compared with the exact text, since a name that is merely not empty could
        // still be the wrong one.
        QCOMPARE(QAccessible::queryAccessibleInterface(part(view, "uploadButton"))
                     ->text(QAccessible::Name),
                 lookUpText("uploadView.upload"));
        QCOMPARE(QAccessible::queryAccessibleInterface(part(view, "aspectButton"))
                     ->text(QAccessible::Name),
                 QStringLiteral("Aspect"));
    }

    // The progress panel is in the accessible tree only while it is shown, and the top bar
    // only while it is.
    void hiddenPanelLeavesTheAccessibleTree() {
        const QString folder = tmp_->filePath(QStringLiteral("panel"));
        writePhotos(folder, {QStringLiteral("q1.jpg"), QStringLiteral("q2.jpg")});
        UploadView* view = show();
        choose(view, folder);
        QVERIFY(!inTree(view, part(view, "loadingBody")));
        QVERIFY(inTree(view, part(view, "topBar")));
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        click(view, "uploadButton");
        // Checked straight after the click: the panel must be reachable from the moment it comes
        // in, not just when the fade is over.
        QVERIFY(inTree(view, part(view, "loadingBody")));
        QVERIFY(QTest::qWaitFor([&] { return !shown(view, "topBar") || finished.size() > 0; }));
        // The check makes sense only while the run goes on. If the run has ended already, the wait
        // above may have stopped for that reason and the top bar may rightly be in the tree.
        if (finished.isEmpty())
            QVERIFY(!inTree(view, part(view, "topBar")));
        QVERIFY(waitForEmissions(finished));
        QVERIFY(
            QTest::qWaitFor([&] { return shown(view, "topBar") && !shown(view, "loadingBody"); }));
        QVERIFY(!inTree(view, part(view, "loadingBody")));
        QVERIFY(inTree(view, part(view, "topBar")));
    }

    void cancelButton() {
        const QString folder = tmp_->filePath(QStringLiteral("cancel"));
        writePhotos(folder,
                    {QStringLiteral("c1.jpg"), QStringLiteral("c2.jpg"), QStringLiteral("c3.jpg")});
        // The service still holds what earlier tests uploaded, so the photos of this run are found
        // by subtraction.
        const int storedBefore = int(service_->photoNames(event_.etkinlikId).size());
        UploadView* view = show();
        choose(view, folder);
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        click(view, "uploadButton");
        click(view, "cancelButton");
        // The request is noted at once but the run ends later. When it does, the flag is cleared
        // again, or the next run would start out cancelled.
        QVERIFY(view->isCancelRequested);
        QVERIFY(waitForEmissions(finished));
        QVERIFY(!view->isUploading);
        QVERIFY(!view->isCancelRequested);
        // Honoured at the next decoded photo: the first one, or the second when the first had
        // already reached its upload when the button was pressed.
        const int uploaded = int(service_->photoNames(event_.etkinlikId).size()) - storedBefore;
        QVERIFY(uploaded <= 1);
        // What was not sent still counts as left: 3 when the cancel came in time for the first
        // photo, 2 when that one was already going out.
        QCOMPARE(view->remainingCount, 3 - uploaded);
        QCOMPARE(outFiles(folder), QStringList());
        QVERIFY(QTest::qWaitFor([&] { return shown(view, "topBar"); }));
    }

    void runErrorIsShownAndDismissed() {
        const QString folder = tmp_->filePath(QStringLiteral("blocked"));
        const QStringList listed = writePhotos(folder, {QStringLiteral("b1.jpg")});
        // A file where the "out" folder should be: the copy cannot be written.
        photo_factory::writeFile(folder + QStringLiteral("/out"), "in the way");
        UploadView* view = show();
        choose(view, folder);
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        click(view, "uploadButton");
        // A copy that cannot be written must still bring the run to its end; the signal comes for
        // failed runs as well as good ones.
        QVERIFY(waitForEmissions(finished));
        QVERIFY(!view->isUploading);
        QVERIFY(shown(view, "runMessage"));
        // The photo is named with the cause among those that need the photographer.
        const QString needs = part<QLabel>(view, "needsList")->text();
        QVERIFY2(needs.contains(QStringLiteral("b1.jpg")), qPrintable(needs));
        QVERIFY(QTest::qWaitFor([&] { return shown(view, "topBar"); }));
        click(view, "dismissMessageButton");
        QVERIFY(!shown(view, "runMessage"));
        // What stood in the way belongs to the user: the run must neither overwrite it nor remove
        // it when it clears up its copies.
        QCOMPARE(photo_factory::readFile(folder + QStringLiteral("/out")),
                 QByteArray("in the way"));
    }

    // The record of uploads held by another upload (another window or instance): the screen
    // says it waits for it while the run waits, and the run goes on once it is let go.
    void waitsForARecordInUse() {
        const QString data = tmp_->filePath(QStringLiteral("data"));
        const QString folder = tmp_->filePath(QStringLiteral("held"));
        writePhotos(folder, {QStringLiteral("h1.jpg")});
        UploadView* view = showWithLedgerIn(data);
        choose(view, folder);
        // The first run is needed for two things: it creates the ledger file, whose path is looked
        // up next, and it records h1.jpg as sent.
        runToEnd(view, "uploadButton");
        const QString ledger = ledgerIn(data);
        QVERIFY(!ledger.isEmpty());
        // A run lists the folder afresh: the new photo takes part.
        writePhotos(folder, {QStringLiteral("h2.jpg")});

        // Takes the ledger the way another upload would and keeps it until holder is reset. It has
        // to happen after the first run, which needs the ledger itself.
        auto holder = Ledger::openExclusive(ledger);
        const int before = int(service_->photoNames(event_.etkinlikId).size());
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        click(view, "uploadButton");
        // Waiting is a state of a running upload, not an end of it, so the view's flag is polled
        // here; runFinished would not come while holder exists.
        QVERIFY(QTest::qWaitFor([&] { return view->waitingForLedger; }, 30000));
        QVERIFY(shown(view, "runMessage"));
        QVERIFY2(messageOf(view).contains(AppMessages::waitingForLedger()),
                 qPrintable(messageOf(view)));
        QVERIFY(view->isUploading);
        // Letting go is all that is done: the waiting run has to notice it and carry on without
        // another click.
        holder.reset();
        QVERIFY(waitForEmissions(finished));
        QVERIFY(QTest::qWaitFor([&] { return shown(view, "topBar"); }));
        QVERIFY(!view->waitingForLedger);
        QVERIFY(!messageOf(view).contains(AppMessages::waitingForLedger()));
        // h2.jpg alone was sent. h1.jpg is in the record from the first run, so it counts as
        // skipped, which also shows that the record was read after the wait.
        QCOMPARE(int(service_->photoNames(event_.etkinlikId).size()), before + 1);
        QCOMPARE(view->skippedCount, 1);
    }

    // A damaged record of uploads: the run stops before sending and the screen asks, again
    // after a restart (here in Turkish), until "Send anyway" sends the photos.
    void damagedRecordAsksBeforeSendingAgain() {
        const QString data = tmp_->filePath(QStringLiteral("data"));
        const QString folder = tmp_->filePath(QStringLiteral("damaged"));
        writePhotos(folder, {QStringLiteral("d1.jpg"), QStringLiteral("d2.jpg")});
        UploadView* view = showWithLedgerIn(data);
        choose(view, folder);
        runToEnd(view, "uploadButton");
        const QString ledger = ledgerIn(data);
        {
            // The braces close the file before the next run: QFile buffers what it writes, and
            // leaving the block puts the bytes on disk and gives the file free.
            QFile file(ledger);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.size() >= 3 * 4096);
            // Goes to the start of the middle 4096-byte block. For 20480 bytes that is 20480 /
            // 4096 = 5, 5 / 2 = 2, so offset 8192. The size check above makes sure it is never the
            // first block: the smallest file allowed, 12288 bytes, gives 4096.
            QVERIFY(file.seek(file.size() / 4096 / 2 * 4096));
            file.write(QByteArray(64, char(0x5A)));
        }
        const int before = int(service_->photoNames(event_.etkinlikId).size());
        runToEnd(view, "uploadButton");
        // The stop is a question and not a failure: the run ends, runFailure stays empty, and the
        // count of stored photos shows that nothing went out.
        QVERIFY(view->damagedLedgerQuestion);
        QVERIFY2(messageOf(view).contains(AppMessages::ledgerDamagedQuestion()),
                 qPrintable(messageOf(view)));
        QVERIFY(shown(view, "sendAnywayButton"));
        QVERIFY(!view->runFailure);
        QCOMPARE(int(service_->photoNames(event_.etkinlikId).size()), before);

        LocaleScope::setCurrentLocale({QStringLiteral("tr"), {}, {}});
        // A new screen on the same data folder stands for the restart. Nothing is carried over
        // from the old view, so the question can come back only if the damage is still known on
        // disk.
        view = showWithLedgerIn(data);
        choose(view, folder);
        runToEnd(view, "uploadButton");
        QVERIFY(view->damagedLedgerQuestion);
        QVERIFY2(messageOf(view).contains(QStringLiteral(
                     "Bu etkinliğe yüklemelerin kaydı bozulmuştu: etkinlikte zaten olan "
                     "fotoğraflar yeniden gönderilebilir.")),
                 qPrintable(messageOf(view)));
        QCOMPARE(part<QPushButton>(view, "sendAnywayButton")->text(),
                 QStringLiteral("Yine de gönder"));
        LocaleScope::setCurrentLocale({QStringLiteral("en"), {}, {}});
        // Two runs have now ended without sending a photo; the count is still the one taken right
        // after the damage.
        QCOMPARE(int(service_->photoNames(event_.etkinlikId).size()), before);

        runToEnd(view, "sendAnywayButton");
        QVERIFY(!view->damagedLedgerQuestion);
        QVERIFY(!shown(view, "sendAnywayButton"));
        // Both photos go out a second time although the service has them, which is what the
        // question warned about.
        QCOMPARE(int(service_->photoNames(event_.etkinlikId).size()), before + 2);
        runToEnd(view, "uploadButton");
        // Sending anyway also leaves a working record behind: the next run finds both photos in it
        // and sends neither.
        QCOMPARE(view->skippedCount, 2);
        QCOMPARE(int(service_->photoNames(event_.etkinlikId).size()), before + 2);
    }

    // "Keep watching this folder" shows each change where the photographer looks: the knob's
    // side in what is painted and what a screen reader hears; the folder's session keeps it.
    void watchSwitchShowsEveryChange_data() {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("mouse") << false;
        QTest::newRow("space") << true;
    }

    void watchSwitchShowsEveryChange() {
        QFETCH(bool, byKey);
        const QString folder = tmp_->filePath(QStringLiteral("switch"));
        writePhotos(folder, {QStringLiteral("s1.jpg")});
        UploadView* view = show();
        QVERIFY(view);
        choose(view, folder);
        auto* toggle = part<ToggleSwitch>(view, "watchSwitch");
        QVERIFY(toggle && toggle->isVisible());
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(toggle);
        QVERIFY(access);
        QCOMPARE(access->text(QAccessible::Name), QStringLiteral("Keep watching this folder"));
        // The switch starts off, which the sequence below relies on, since each press merely flips
        // the state.
        QVERIFY(!knobDrawnOn(toggle));

        // On, off and on again, so that the second turning on is covered too, after the watch has
        // been stopped once.
        for (const bool on : {true, false, true}) {
            if (byKey) {
                // The Space key reaches the switch as it would for a keyboard user, who has to be
                // on it first.
                toggle->setFocus();
                QTest::keyClick(toggle, Qt::Key_Space);
            } else {
                QTest::mouseClick(toggle, Qt::LeftButton);
            }
            QCOMPARE(view->keepWatching, on);
            // The view, the session and the accessible state must agree as soon as the press is
            // handled. The painted knob may follow later, so that one alone is polled.
            QCOMPARE(view->session()->keepWatching(), on);
            QCOMPARE(bool(access->state().checked), on);
            QTRY_VERIFY_WITH_TIMEOUT(knobDrawnOn(toggle) == on, 10000);
        }
    }

    // "Newest photos first" orders the watch's uploads: it shows only with the watch on, is on
    // until turned off, tells the folder's session at once, is heard under its name in both
    // languages, and is kept for the next folder.
    void newestFirstSwitchOrdersTheWatch() {
        const QString folder = tmp_->filePath(QStringLiteral("newest"));
        writePhotos(folder, {QStringLiteral("n1.jpg")});
        UploadView* view = show();
        QVERIFY(view);
        choose(view, folder);
        auto* watch = part<ToggleSwitch>(view, "watchSwitch");
        auto* newest = part<ToggleSwitch>(view, "newestFirstSwitch");
        QVERIFY(watch && newest);
        // With the watch off there is nothing to order, so the second switch is hidden until the
        // first is turned on.
        QVERIFY(!newest->isVisible());
        QTest::mouseClick(watch, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(newest->isVisible(), 10000);
        QVERIFY(view->newestFirst);
        QVERIFY(view->session()->newestFirst());
        QTRY_VERIFY_WITH_TIMEOUT(knobDrawnOn(newest), 10000);
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(newest);
        QVERIFY(access);
        QCOMPARE(access->text(QAccessible::Name), QStringLiteral("Newest photos first"));
        QVERIFY(bool(access->state().checked));

        QTest::mouseClick(newest, Qt::LeftButton);
        // The session has to hear of the change with the click, not with the next run, because a
        // watch may be uploading already.
        QVERIFY(!view->newestFirst);
        QVERIFY(!view->session()->newestFirst());
        QVERIFY(!bool(access->state().checked));
        QTRY_VERIFY_WITH_TIMEOUT(!knobDrawnOn(newest), 10000);
        // Where the preferences store could not be opened the choice cannot be kept, so whatever
        // depends on it is checked only when the store is open.
        if (PreferencesStore::shared().isOpen()) {
            QTRY_COMPARE_WITH_TIMEOUT(
                PreferencesStore::shared().getBool(UploadViewModel::kNewestFirstPreferenceKey),
                std::optional<bool>(false), 10000);
        }

        // The language is set before the screen is built. The new screen and the other folder also
        // show that the choice is not tied to the old view or its session.
        LocaleScope::setCurrentLocale({QStringLiteral("tr"), {}, {}});
        UploadView* turkish = show();
        QVERIFY(turkish);
        const QString other = tmp_->filePath(QStringLiteral("newest-tr"));
        writePhotos(other, {QStringLiteral("t1.jpg")});
        choose(turkish, other);
        QTest::mouseClick(part<ToggleSwitch>(turkish, "watchSwitch"), Qt::LeftButton);
        auto* label = part<QLabel>(turkish, "newestFirstLabel");
        // The null check comes first, so a missing label fails the test instead of crashing it.
        QTRY_VERIFY_WITH_TIMEOUT(label && label->isVisible(), 10000);
        QCOMPARE(label->text(), QStringLiteral("Önce en yeni fotoğraflar"));
        // The choice made for the last folder holds for this one, where it is kept.
        if (PreferencesStore::shared().isOpen())
            QVERIFY(!turkish->session()->newestFirst());
        LocaleScope::setCurrentLocale({QStringLiteral("en"), {}, {}});
        // Back as it was for the tests after this one.
        if (PreferencesStore::shared().isOpen()) {
            // One click is enough, because the choice read back from the store is "off". Waiting
            // for the stored value matters: the next test could otherwise start before it is
            // written.
            QTest::mouseClick(part<ToggleSwitch>(turkish, "newestFirstSwitch"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(
                PreferencesStore::shared().getBool(UploadViewModel::kNewestFirstPreferenceKey),
                std::optional<bool>(true), 10000);
        }
        // The second click on this switch turns the watch of this folder off again.
        QTest::mouseClick(part<ToggleSwitch>(turkish, "watchSwitch"), Qt::LeftButton);
    }

    void eventPageAndNavigation() {
        UploadView* view = show();
        // The fake plugins outlive a single test, so addresses opened earlier are dropped; the
        // comparison below expects exactly one.
        plugins_->openedUrls.clear();
        click(view, "eventTitleButton");
        QVERIFY(QTest::qWaitFor([&] { return !plugins_->openedUrls.isEmpty(); }));
        QCOMPARE(plugins_->openedUrls,
                 QStringList{service_->webUrl().toString() +
                             QStringLiteral("#/etkinlik/etkinlikekleguncelle;id=") +
                             QString::number(event_.etkinlikId)});

        click(view, "changeEventButton");
        // From here on the frame shows another screen, and the old view must not be used any more.
        QVERIFY(dynamic_cast<SelectEvent*>(frame_->currentScreen()));

        frame_->replace(std::make_unique<Upload>(event_));
        // Screens given up with deleteLater go when their DeferredDelete event is handled. Sending
        // those events here clears them away before the new view is fetched.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        view = qobject_cast<UploadView*>(frame_->currentState());
        QVERIFY(view);
        QVERIFY(!view->isFolderSelected); // a fresh screen
        click(view, "logoutButton");
        QVERIFY(dynamic_cast<Login*>(frame_->currentScreen()));
    }

    void qrCode() {
        UploadView* view = show();
        // Rendered when the screen is first shown.
        QVERIFY(QTest::qWaitFor([&] { return view->qrImage.has_value(); }, 30000));
        // The eight bytes every PNG file begins with, so the image is known to be encoded as PNG
        // and not just to be there.
        QVERIFY(view->qrImage->startsWith("\x89PNG\r\n\x1a\n"));

        const QString folder = tmp_->filePath(QStringLiteral("qr"));
        QDir().mkpath(folder);
        chooser_->prompts.clear();
        // The answer is queued before the click, since the chooser hands it out when the button
        // asks for a folder.
        chooser_->addAnswer(folder);
        click(view, "qrButton");
        const QString file =
            folder + QLatin1Char('/') + event_.etkinlikBaslik + QStringLiteral("_qr.png");
        // QFileInfo gives size 0 for a missing file, so one test covers both "not there yet" and
        // "still empty". It is built anew on each pass because it keeps what it has read.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(file).size() > 0; }));
        QCOMPARE(chooser_->prompts, QStringList{lookUpText("uploadView.qrPath")});
        // The saved file must be the image already rendered for the screen, byte for byte, and not
        // a second rendering.
        QCOMPARE(photo_factory::readFile(file), *view->qrImage);
        QTRY_COMPARE(messageOf(view), QStringLiteral("The QR code was saved to ") + file);
    }

    // Saving the QR code says where it went, in calm colours, or why it could not be written
    // there, as a warning; in the screen's language.
    void qrSaveIsTold_data() {
        // Each row names the language, the state of the target folder, the start of the message
        // and, for a failed save, the system's reason, which has to be in the screen's language as
        // well.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("place"); // "folder", "gone", "blocked"
        QTest::addColumn<QString>("lead");
        QTest::addColumn<QString>("reason");
        QTest::newRow("saved, English") << "en"
                                        << "folder"
                                        << "The QR code was saved to "
                                        << "";
        QTest::newRow("saved, Turkish") << "tr"
                                        << "folder"
                                        << "Karekod şuraya kaydedildi: "
                                        << "";
        QTest::newRow("the folder is gone, English")
            << "en"
            << "gone"
            << "The QR code could not be saved: Cannot create "
            << "No such file or directory";
        QTest::newRow("the folder is gone, Turkish") << "tr"
                                                     << "gone"
                                                     << "Karekod kaydedilemedi: "
                                                     << "Böyle bir dosya ya da klasör yok";
        QTest::newRow("a folder stands where the file goes")
            << "en"
            << "blocked"
            << "The QR code could not be saved: Cannot replace "
            << "Is a directory";
    }

    void qrSaveIsTold() {
        QFETCH(QString, language);
        QFETCH(QString, place);
        QFETCH(QString, lead);
        QFETCH(QString, reason);
        // Set before show(), so the screen is built in this language.
        LocaleScope::setCurrentLocale({language, {}, {}});
        UploadView* view = show();
        QVERIFY(view);
        QVERIFY(QTest::qWaitFor([&] { return view->qrImage.has_value(); }, 30000));
        // "nowhere" is never created, so the save finds no folder. The two other cases share "qr",
        // which is made below.
        const QString folder = tmp_->filePath(
            place == QLatin1String("gone") ? QStringLiteral("nowhere") : QStringLiteral("qr"));
        const QString file =
            folder + QLatin1Char('/') + event_.etkinlikBaslik + QStringLiteral("_qr.png");
        if (place != QLatin1String("gone"))
            QDir().mkpath(folder);
        // Makes a folder with the very name of the image file. The target folder is there and can
        // be written to, yet the file cannot take its place.
        if (place == QLatin1String("blocked"))
            QDir().mkpath(file);
        chooser_->addAnswer(folder);
        click(view, "qrButton");
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "runMessage"), 30000);

        const QString text = messageOf(view);
        QVERIFY2(text.startsWith(lead), qPrintable(text));
        // The full path is told in either outcome, so the user knows where to look or what to put
        // right.
        QVERIFY2(text.contains(file), qPrintable(text));
        QVERIFY2(text.contains(reason), qPrintable(text));
        // A calm blue for news, amber for a warning.
        const QColor bar = part(view, "runMessage")->grab().toImage().pixelColor(3, 3);
        if (reason.isEmpty()) {
            // A good save says nothing beyond the lead and the path, so the whole text is compared
            // and not just its beginning.
            QCOMPARE(text, lead + file);
            QCOMPARE(photo_factory::readFile(file), *view->qrImage);
            QVERIFY2(bar.blue() > bar.red(), qPrintable(bar.name()));
        } else {
            QVERIFY2(bar.red() > bar.blue(), qPrintable(bar.name()));
        }
        click(view, "dismissMessageButton");
        QVERIFY(!shown(view, "runMessage"));
    }

    // A page no browser opened is told, with its address to open by hand; once a browser
    // takes it the message goes.
    void eventPageThatDoesNotOpen_data() {
        // Two ways to fail must read the same to the user: the opener answers that no page was
        // opened, or the call to the opener itself fails.
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("openerFails");
        QTest::addColumn<QString>("lead");
        QTest::newRow("no browser, English")
            << "en" << false
            << "The event page could not be opened in a web browser. Its address: ";
        QTest::newRow("the opener fails, English")
            << "en" << true << "The event page could not be opened in a web browser. Its address: ";
        QTest::newRow("no browser, Turkish")
            << "tr" << false << "Etkinlik sayfası bir web tarayıcısında açılamadı. Adresi: ";
    }

    void eventPageThatDoesNotOpen() {
        QFETCH(QString, language);
        QFETCH(bool, openerFails);
        QFETCH(QString, lead);
        LocaleScope::setCurrentLocale({language, {}, {}});
        UploadView* view = show();
        QVERIFY(view);
        // Just one of the two is changed in each row, so the row shows which way of failing is
        // handled.
        if (openerFails)
            plugins_->failingPlugin = QString::fromLatin1(kestrova::kUrlOpenerPlugin);
        else
            plugins_->urlOpens = false;
        click(view, "eventTitleButton");
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "runMessage"), 30000);
        // An exact comparison: the address must be the last thing in the message, with nothing
        // after it that would be copied along.
        QCOMPARE(messageOf(view), lead + view->eventUrl());

        // The second half uses the same screen with the opener working again. The list is emptied
        // so that it holds the second click's address alone.
        plugins_->failingPlugin.clear();
        plugins_->urlOpens = true;
        plugins_->openedUrls.clear();
        click(view, "eventTitleButton");
        QTRY_COMPARE(plugins_->openedUrls, QStringList{view->eventUrl()});
        // Nobody presses the dismiss button here: opening the page has to take the old message
        // away by itself.
        QTRY_VERIFY(!shown(view, "runMessage"));
    }

    // A title longer than the top bar has room for ends in "…" instead of being cut under the
    // buttons; it is whole again when the window is wide enough, and always whole for a
    // screen reader.
    void longTitleIsShortened() {
        Event longTitle = event_;
        longTitle.etkinlikBaslik = QStringLiteral(
            "Ege Üniversitesi Mühendislik Fakültesi 2026 Mezuniyet Töreni ve Gala Yemeği & Balo");
        // show() uses the fixture's event, so this test builds its own frame for the changed one.
        // The first width, 700 px, is too narrow for the title.
        frame_ = std::make_unique<ScreenFrame>(std::make_unique<Upload>(longTitle));
        frame_->resize(700, 600);
        frame_->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
        auto* view = qobject_cast<UploadView*>(frame_->currentState());
        auto* title = part<QPushButton>(view, "eventTitleButton");
        // Hides the fixture helper of the same name for the rest of this test: here shown() is the
        // text the button displays, not whether a widget is visible.
        const auto shown = [title] { return title->property("shownText").toString(); };
        // Polled, as the text is fitted again when the layout has given the button its width.
        QTRY_VERIFY2(shown().endsWith(QStringLiteral("…")), qPrintable(shown()));
        QVERIFY(shown().startsWith(QStringLiteral("Ege Üniversitesi")));
        // The accessible name is the title itself, with neither the "…" nor a doubled "&".
        QCOMPARE(title->accessibleName(), longTitle.etkinlikBaslik);
        // Nothing of the title lies under the QR button beside it.
        QVERIFY(title->geometry().right() < part(view, "qrButton")->geometry().left());

        frame_->resize(1600, 600);
        // A button takes a single "&" as the mark of a shortcut key and shows "&&" as one "&", so
        // "Yemeği & Balo" must be set as "Yemeği && Balo". The title is copied first because
        // replace() changes the string it is called on.
        const QString whole =
            QString(longTitle.etkinlikBaslik).replace(QStringLiteral("&"), QStringLiteral("&&"));
        QTRY_COMPARE(shown(), whole);
        QCOMPARE(title->text(), whole);
    }

    void qrCodeThatCannotBeEncoded() {
        Event tooLong = event_;
        tooLong.karekod = QString(3000, QLatin1Char('x')); // beyond version 40 at level L
        // Its own frame again, for an event whose code is too long; the other fields are those of
        // the fixture's event.
        frame_ = std::make_unique<ScreenFrame>(std::make_unique<Upload>(tooLong));
        frame_->resize(800, 600);
        frame_->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
        auto* view = qobject_cast<UploadView*>(frame_->currentState());
        const QString folder = tmp_->filePath(QStringLiteral("qr"));
        QDir().mkpath(folder);
        chooser_->addAnswer(folder);
        click(view, "qrButton");
        // The failure is told when the user asks for the code. The view then holds a failure and
        // no image, never both.
        QVERIFY(QTest::qWaitFor([&] { return shown(view, "runMessage"); }, 30000));
        QVERIFY(view->qrFailure);
        QVERIFY(!view->qrImage);
        // Hidden files are listed too, so a half-written or temporary file left in the folder
        // would be found.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
        click(view, "dismissMessageButton");
        QVERIFY(!shown(view, "runMessage"));
    }

    void turkishTexts() {
        // Switches the catalog directly instead of through LocaleScope, and before the screen is
        // built. The English one is put back at the end, because the texts are shared by the whole
        // program.
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("tr")));
        const QString folder = tmp_->filePath(QStringLiteral("tr"));
        writePhotos(folder, {QStringLiteral("t1.jpg"), QStringLiteral("t2.jpg")});
        UploadView* view = show();
        QCOMPARE(part<QPushButton>(view, "changeEventButton")->text(),
                 QStringLiteral("Etkinlik Değiştir"));
        QCOMPARE(part(view, "logoutButton")->toolTip(), QStringLiteral("Çıkış yap."));
        choose(view, folder);
        QCOMPARE(part<QLabel>(view, "photoCount")->text(), QStringLiteral("2 fotoğraf"));
        // The same word as in the English test: this text does not change with the language.
        QCOMPARE(part<QLabel>(view, "aspectButtonText")->text(), QStringLiteral("Aspect"));
        QCOMPARE(part<QPushButton>(view, "clearDirectoryButton")->text(),
                 QStringLiteral("Temizle"));
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so moc's output for it has to be included
// after it; without that the test slots are not known and the program does not link.
QTEST_MAIN(TestUploadScreen)
#include "tst_upload_screen.moc"
