/*
 * Drives the upload screen through whole runs against a local service and compares what the user
 * is shown with what the service then holds. The screen tests write photos into a folder below
 * tmp_, show the view, choose the folder and let a run end; then they read the grid's marks, the
 * labels, the window's title or the service's list of names. The wording tests need no view: they
 * set a locale and call AppMessages directly. The locale is shared state that outlives a test, so
 * tests that compare translated text set it first. Watching and retry times are cut to
 * milliseconds, and must be set before the run that is to use them.
 */
#include "main/desktop_notifier.h"
#include "main/screen_frame.h"
#include "screen_fixture.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/fake_plugins.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/raw_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/upload_checks.h"
#include "support/wait.h"
#include "translations/app_messages.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"
#include "widgets/toggle_switch.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace upload_test;

// Stands in for the desktop's notification service on the test's private session bus.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    // The texts of one Notify call, kept so that a test can compare them after the run.
    struct Shown {
        QString app;
        QString summary;
        QString body;
    };
    // In order of arrival. Its size tells a test how many notifications were sent, and also gives
    // the next id.
    QList<Shown> shown;

  public slots:
    // The parameter types make up the D-Bus signature that callers address, so they must stay as
    // the notification interface has them, even for the arguments left unnamed here.
    uint Notify(const QString& app, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        shown.append({app, summary, body});
        // The id is the size after the append: 1 for the first call, 2 for the second. It is thus
        // never 0, which the interface does not allow as an id.
        return uint(shown.size());
    }
};

// What a run shows while it goes on and when it ends: the cells' marks, the bar, the summary,
// the window's title, the notification; the watched folder and the dropped folder.
class TestUploadProgress : public QObject, protected ScreenFixture {
    Q_OBJECT

    UploadView* show(QSize size = {800, 600}) {
        // May be null when the screen could not be shown; the null is handed on, which is why
        // callers check the result with QVERIFY before they use it.
        UploadView* view = showUpload(size);
        if (view) {
            // Retries start from a wait of 5 ms so that a repeated request does not hold up the
            // test. The other options keep their defaults.
            RetryPolicy::Options quick;
            quick.base = std::chrono::milliseconds(5);
            view->sessions().setRetryOptions(quick);
        }
        return view;
    }

    void choose(UploadView* view, const QString& folder) { chooseFolder(view, folder); }

    // Finds the label by its object name, so the name given in the view and the one here must stay
    // the same; the label has to exist below the given widget.
    static QString message(QWidget* view) {
        return view->findChild<QLabel*>(QStringLiteral("runMessageText"))->text();
    }

  private slots:
    // Qt Test calls these four by their names: the service starts once before the first test and
    // stops after the last, while init() and cleanup() run around each test and each data row.
    // What one row stores can therefore matter to the next, as they share the service.
    void initTestCase() { startService(); }
    void init() { beginTest(); }
    void cleanup() { endTest(); }
    void cleanupTestCase() { stopService(); }

    // Every photo's fate on its cell, with its cause in the tooltip, in both languages.
    void marksOnTheGrid_data() {
        // The test compares stored and skipped with the end of a cell's description, and failed
        // and cause with its beginning. QFETCH finds a column by name and type, so both must match
        // the declarations here.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("skipped");
        QTest::addColumn<QString>("failed");
        QTest::addColumn<QString>("cause");
        // Plain string literals become QString through UTF-8, which lets the Turkish row below
        // write its letters directly.
        QTest::newRow("English") << "en"
                                 << "Uploaded"
                                 << "Already on the event: skipped"
                                 << "Could not be uploaded"
                                 << "Damaged JPEG: ";
        QTest::newRow("Turkish") << "tr"
                                 << "Yüklendi"
                                 << "Etkinlikte zaten var: atlandı"
                                 << "Yüklenemedi"
                                 << "Bozuk JPEG: ";
    }

    // Goes through three runs on one folder: the first stores two photos, the second skips them
    // and meets two bad files, and the third sends again what the event already has.
    void marksOnTheGrid() {
        QFETCH(QString, language);
        QFETCH(QString, stored);
        QFETCH(QString, skipped);
        QFETCH(QString, failed);
        QFETCH(QString, cause);
        // Set before the view is made, so that texts built with the view and texts asked for later
        // are in the same language.
        LocaleScope::setCurrentLocale({language, {}, {}});
        const QString folder = tmp_->filePath(QStringLiteral("marks"));
        const QStringList listed =
            writePhotos(folder, {QStringLiteral("a.jpg"), QStringLiteral("c.jpg")});
        UploadView* view = show();
        QVERIFY(view);
        choose(view, folder);
        QVERIFY(runToEnd(view));
        // A second run: the two are on the event; a damaged photo and a file that is no photo
        // came in meanwhile.
        const QByteArray whole = photo_factory::jpeg(photo_factory::texture(40, 30, 7), 90);
        // Half of a real JPEG still begins like one, so it is judged a damaged photo (Failed). The
        // plain text in d.jpg has nothing of a JPEG but its name and is judged NotAPhoto.
        photo_factory::writeFile(folder + QStringLiteral("/b.jpg"), whole.left(whole.size() / 2));
        photo_factory::writeFile(folder + QStringLiteral("/d.jpg"), "just text");
        // The folder is not chosen again: the run itself has to find the files that came in since
        // the first one.
        QVERIFY(runToEnd(view));

        PhotoGrid* grid = view->grid();
        QCOMPARE(view->files().size(), 4); // the two new ones joined the grid at its end
        // Cells are looked up by path because their order is not the alphabet's: b.jpg arrived
        // after the first run and lies behind c.jpg. A missing file would give -1.
        const auto cellOf = [&](const char* name) {
            return int(view->files().indexOf(folder + QLatin1Char('/') + QLatin1String(name)));
        };
        QCOMPARE(grid->mark(cellOf("a.jpg")).state, PhotoState::Skipped);
        QCOMPARE(grid->mark(cellOf("c.jpg")).state, PhotoState::Skipped);
        QCOMPARE(grid->mark(cellOf("b.jpg")).state, PhotoState::Failed);
        QCOMPARE(grid->mark(cellOf("d.jpg")).state, PhotoState::NotAPhoto);
        for (int i = 0; i < 4; ++i)
            QVERIFY(grid->mark(i).shown);
        // Compared at the end because the description opens with the photo's name.
        QVERIFY(view->describeMark(cellOf("a.jpg")).endsWith(skipped));
        // In the English row the text begins "b.jpg", a line break, then "Could not be uploaded:
        // Damaged JPEG: ". What follows is the decoder's own reason, which is left open here.
        const QString tip = view->describeMark(cellOf("b.jpg"));
        QVERIFY2(tip.startsWith(QStringLiteral("b.jpg\n") + failed + QStringLiteral(": ") + cause),
                 qPrintable(tip));

        // Upload again: the cells tell the new run's story.
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        // The spy exists before this call, so the end of the run cannot be missed. Sending again
        // does not pass over what the event holds: a.jpg goes from Skipped to Stored.
        view->uploadAgainConfirmed();
        QVERIFY(waitForEmissions(finished));
        QCOMPARE(grid->mark(cellOf("a.jpg")).state, PhotoState::Stored);
        QVERIFY(view->describeMark(cellOf("a.jpg")).endsWith(stored));

        // Marks belong to the folder: a new one starts clean.
        view->clearSelection();
        QVERIFY(view->files().isEmpty());
        // No cell is left at this point, so the grid has to answer for a position it no longer
        // has, with a mark that is not shown.
        QVERIFY(!grid->mark(0).shown);
    }

    // A card shot in RAW+JPEG, with a RAW alone and a damaged RAW: the pair is one cell (the
    // JPEG's, tagged and naming its RAW), the JPEG goes and the RAW does not; the lone RAW goes
    // as a JPEG of its name; the damaged one fails alone with LibRaw's reason, in both languages.
    void rawFilesOnTheGrid_data() {
        // pairText is looked for in the first cell's tooltip and accessible text, cause in the
        // damaged RAW's description, and kept in the summary of the run.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("pairText");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("kept");
        QTest::newRow("English") << "en"
                                 << "IMG_0001.CR3: RAW of IMG_0001.JPG"
                                 << "Damaged RAW: "
                                 << "1 RAW file kept with its JPEG, not sent.";
        QTest::newRow("Turkish") << "tr"
                                 << "IMG_0001.CR3: IMG_0001.JPG fotoğrafının RAW dosyası"
                                 << "Bozuk RAW: "
                                 << "1 RAW dosyası JPEG'iyle birlikte tutuldu, gönderilmedi.";
    }

    // Four files make three cells: IMG_0001.JPG with its CR3, IMG_0002.dng alone, and the damaged
    // IMG_0003.NEF. The cells are then checked before the run, after it, and against the service.
    void rawFilesOnTheGrid() {
        QFETCH(QString, language);
        QFETCH(QString, pairText);
        QFETCH(QString, cause);
        QFETCH(QString, kept);
        LocaleScope::setCurrentLocale({language, {}, {}});
        const QString folder = tmp_->filePath(QStringLiteral("card"));
        QDir().mkpath(folder);
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0001.JPG"),
                                 photo_factory::distinctPhoto());
        // Photos the event does not hold yet, in either row.
        const quint32 seed = language == QLatin1String("tr") ? 50 : 30;
        raw_factory::Dng raw;
        // The English row uses textures 30 and 31, the Turkish row 50 and 51. With the same
        // textures in both, the second row could meet photos already on the event and get Skipped
        // where it expects Stored.
        raw.previewJpeg = photo_factory::jpeg(photo_factory::texture(2400, 1600, seed), 90);
        // The content is a DNG whatever the suffix says. What matters for the pair is the base
        // name IMG_0001, shared with the JPEG written above.
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0001.CR3"), raw_factory::dng(raw));
        raw.previewJpeg = photo_factory::jpeg(photo_factory::texture(2400, 1600, seed + 1), 90);
        // Orientation 6 means that the picture must be turned a quarter clockwise to stand
        // upright. It is set after the first RAW was written, so it applies to the lone one and
        // not to the pair's.
        raw.orientation = 6;
        // Kept in memory so that the file on disk can be compared with it byte for byte at the
        // end.
        const QByteArray loneRaw = raw_factory::dng(raw);
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0002.dng"), loneRaw);
        // Two thirds of the file leave its beginning in place, so it is still taken for a RAW and
        // fails when its data runs out.
        const QByteArray whole = raw_factory::dng(raw_factory::Dng{});
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0003.NEF"),
                                 whole.left(whole.size() * 2 / 3));

        UploadView* view = show();
        QVERIFY(view);
        choose(view, folder);
        // The CR3 has no entry of its own, which fixes the cell numbers used below: 0 for the
        // pair, 1 for the lone RAW, 2 for the damaged one.
        QCOMPARE(view->files(), QStringList({folder + QStringLiteral("/IMG_0001.JPG"),
                                             folder + QStringLiteral("/IMG_0002.dng"),
                                             folder + QStringLiteral("/IMG_0003.NEF")}));
        PhotoGrid* grid = view->grid();
        // Polled rather than checked once, since the pair's text need not be there as soon as the
        // folder is chosen. Once it is, the accessible text is expected to hold it as well.
        QTRY_VERIFY(grid->toolTipText(0).contains(pairText));
        QVERIFY(grid->accessibleText(0).contains(pairText));
        // A RAW without a JPEG beside it gets no RAW text in its tooltip.
        QVERIFY(!grid->toolTipText(1).contains(QLatin1String("RAW")));

        QVERIFY(runToEnd(view));
        QCOMPARE(grid->mark(0).state, PhotoState::Stored);
        QCOMPARE(grid->mark(1).state, PhotoState::Stored);
        QCOMPARE(grid->mark(2).state, PhotoState::Failed);
        const QString tip = view->describeMark(2);
        QVERIFY2(tip.contains(QStringLiteral(": ") + cause), qPrintable(tip));
        // The summary counts two photos stored, one failed, and the RAW kept with its JPEG.
        QVERIFY2(message(view).contains(kept), qPrintable(message(view)));

        // On the event: the pair's JPEG and the lone RAW's copy, upright, under a JPEG's name.
        const QStringList names = service_->photoNames(event_.etkinlikId);
        // Finds a photo by the end of its stored name, as the service puts something and an
        // underscore before the original name. IMG_0001.JPG is thus looked for as "_IMG_0001.JPG",
        // with its case respected. An empty string means that no such photo is stored.
        const auto storedAs = [&](const QString& name) {
            for (const QString& stored : names) {
                if (stored.endsWith(QLatin1Char('_') + name))
                    return stored;
            }
            return QString();
        };
        QVERIFY2(!storedAs(QStringLiteral("IMG_0001.JPG")).isEmpty(), qPrintable(names.join(' ')));
        // The pair's RAW must be absent under its own name: its JPEG stands for it on the event.
        QVERIFY(storedAs(QStringLiteral("IMG_0001.CR3")).isEmpty());
        // The suffix changes from .dng to .jpg because a JPEG copy is what was sent.
        const QString lone = storedAs(QStringLiteral("IMG_0002.jpg"));
        QVERIFY2(!lone.isEmpty(), qPrintable(names.join(' ')));
        const QImage sent = QImage::fromData(service_->photoBytes(event_.etkinlikId, lone), "JPEG");
        // The preview is 2400 x 1600. Brought down to a long side of 2000 it is 2000 x 1333 (1600
        // * 2000 / 2400 = 1333.3), and the quarter turn makes that 1333 x 2000. A copy sent
        // without the turn would have width and height swapped.
        QCOMPARE(sent.size(), QSize(1333, 2000));
        // Nothing of the user's changed: the RAW is where it was, as it was.
        QCOMPARE(photo_factory::readFile(folder + QStringLiteral("/IMG_0002.dng")), loneRaw);
    }

    // The same bytes under a second name go once; the other's cell says which photo it is.
    void samePhotoUnderTwoNamesOnTheGrid_data() {
        // The %1 in the expected text is filled in by the test with the name of the photo that was
        // sent.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("skipped");
        QTest::newRow("English") << "en"
                                 << "Already on the event: skipped: same photo as %1";
        QTest::newRow("Turkish") << "tr"
                                 << "Etkinlikte zaten var: atlandı: %1 ile aynı fotoğraf";
    }

    void samePhotoUnderTwoNamesOnTheGrid() {
        QFETCH(QString, language);
        QFETCH(QString, skipped);
        LocaleScope::setCurrentLocale({language, {}, {}});
        const QString folder = tmp_->filePath(QStringLiteral("twins"));
        writePhotos(folder, {QStringLiteral("a.jpg")});
        // A byte for byte copy, so the two files differ in name alone.
        QVERIFY(QFile::copy(folder + QStringLiteral("/a.jpg"), folder + QStringLiteral("/b.jpg")));
        // Which twin goes first is taken from the folder's listing and not assumed: listed[0] is
        // the one expected to be sent, listed[1] the one that refers to it.
        const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(folder);
        UploadView* view = show();
        QVERIFY(view);
        choose(view, folder);
        QVERIFY(runToEnd(view));
        const QString first = QFileInfo(listed[0]).fileName();
        const int second = int(view->files().indexOf(listed[1]));
        QCOMPARE(view->grid()->mark(second).state, PhotoState::Skipped);
        QVERIFY2(view->describeMark(second).endsWith(skipped.arg(first)),
                 qPrintable(view->describeMark(second)));
        // The twin is counted as skipped, not as stored or failed, so the two counts add up to the
        // two files.
        QCOMPARE(view->lastRun->stored, 1);
        QCOMPARE(view->lastRun->skipped, 1);
        // The last row ran in Turkish. English is put back for tests that compare English text
        // without setting a locale in their own body.
        LocaleScope::setCurrentLocale({QStringLiteral("en"), {}, {}});
    }

    // The grid follows the photo on the wire until the user scrolls it, and the user may.
    void gridFollowsUntilTheUserScrolls() {
        // Runs the folder twice: once untouched, where the grid must have scrolled to the last
        // photo, and once with a scroll to the top in the middle, where it must stay at the top.
        const QString folder = tmp_->filePath(QStringLiteral("many"));
        // The numbers are padded to two digits, m00.jpg to m35.jpg, so that order by name is also
        // order by number and cell 35 is the last photo.
        QStringList names;
        for (int i = 0; i < 36; ++i)
            names << QStringLiteral("m%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        writePhotos(folder, names);
        UploadView* view = show({500, 360});
        QVERIFY(view);
        choose(view, folder);
        QScrollBar* bar = view->grid()->verticalScrollBar();
        // A precondition: if the 36 cells fitted into this small window there would be nothing to
        // scroll, and the checks below would say nothing about following.
        QVERIFY(bar->maximum() > 0);
        QVERIFY(runToEnd(view));
        // The last photo was followed into view (the summary then takes some of its height).
        QVERIFY(bar->value() > 0);
        QVERIFY(view->grid()->visibleCells().contains(35));

        // Scrolled back by the user during the next run: it stays where the user put it.
        bool scrolled = false;
        // Starts at a value that the scroll bar's minimum of 0 cannot be confused with, so the
        // comparison below fails if the scroll never took place.
        int after = -1;
        // Scrolls once, when the run has reached the fourth photo or a later one, so that
        // following is already under way and photos are still to come. A QVERIFY that fails in
        // here leaves the lambda alone; the test goes on, but counts as failed.
        QObject::connect(view, &UploadViewModel::photoUploading, view, [&](int index) {
            if (!scrolled && index >= 3) {
                scrolled = true;
                QVERIFY(bar->isEnabled());
                // triggerAction() emits actionTriggered, as a user's move of the bar does. A plain
                // setValue() would not, and so would not stand for the user.
                bar->triggerAction(QAbstractSlider::SliderToMinimum);
                after = bar->value();
            }
        });
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadAgainConfirmed();
        QVERIFY(waitForEmissions(finished));
        QVERIFY(scrolled);
        QCOMPARE(after, 0);
        // Still at the top after the remaining photos went up, so none of them pulled the grid
        // along.
        QCOMPARE(bar->value(), 0);
    }

    // The bar is as wide as it should be, moves during the run, and the title tells the run's
    // progress; afterwards the summary stays and the title is the application's again.
    void panelTitleAndSummary() {
        const QString folder = tmp_->filePath(QStringLiteral("title"));
        writePhotos(folder,
                    {QStringLiteral("t1.jpg"), QStringLiteral("t2.jpg"), QStringLiteral("t3.jpg")});
        UploadView* view = show();
        QVERIFY(view);
        choose(view, folder);
        QCOMPARE(view->findChild<QProgressBar*>(QStringLiteral("progressBar"))->width(), 200);
        // Collects the titles in order, leaving out repeats that follow directly on one another,
        // since the state can change without a change of title.
        QStringList titles;
        QObject::connect(view, &UploadViewModel::stateChanged, view, [&] {
            const QString t = view->window()->windowTitle();
            if (titles.isEmpty() || titles.last() != t)
                titles << t;
        });
        QVERIFY(runToEnd(view));
        // The first title to expect has nothing sent yet, 0 of 3. It and the 100% title can be
        // seen during the run alone, which is why they are recorded and not read afterwards.
        QVERIFY2(titles.contains(QStringLiteral("0% · 0/3 — Kestrova")),
                 qPrintable(titles.join('|')));
        QVERIFY2(titles.contains(QStringLiteral("100% · 3/3 — Kestrova")),
                 qPrintable(titles.join('|')));
        QCOMPARE(view->window()->windowTitle(), QStringLiteral("Kestrova"));
        QVERIFY(view->lastRun);
        QCOMPARE(view->lastRun->stored, 3);
        QVERIFY2(message(view).startsWith(QStringLiteral("Done: 3 photos sent in ")),
                 qPrintable(message(view)));
    }

    // The summary's wording, English and Turkish, with what else happened.
    void summaryText_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QList<int>>("counts"); // stored skipped refused failed uncertain notPhotos
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("expected");
        // The rate uses decimal units: 172,800,000 bytes in 72 s are 2,400,000 bytes a second, or
        // 2.4 MB/s, and 72 s are written as 1 min 12 s. Counts of zero are left out of the
        // sentence.
        QTest::newRow("all well") << "en" << QList<int>{17, 0, 0, 0, 0, 0} << qint64(72000)
                                  << qint64(172800000) << false
                                  << "17 photos uploaded in 1 min 12 s (2.4 MB/s).";
        // 400,000 bytes in 4 s give 100 kB/s. Each of the other counts appears here, in a fixed
        // order, and a count of one takes the singular ("1 photo", "1 not a photo").
        QTest::newRow("with the rest")
            << "en" << QList<int>{1, 3, 1, 2, 1, 1} << qint64(4000) << qint64(400000) << false
            << "1 photo uploaded in 4 s (100 kB/s). 3 skipped, 1 refused, 2 failed, 1 uncertain, "
               "1 not a photo.";
        // No bytes at all still give a rate, written as 0 kB/s.
        QTest::newRow("cancelled")
            << "en" << QList<int>{2, 0, 0, 0, 0, 0} << qint64(1000) << qint64(0) << true
            << "Upload cancelled. 2 photos uploaded in 1 s (0 kB/s).";
        // The time shown is never 0 s: 400 ms become 1 s. The rate is still worked out from the
        // real time, as 26,400,000 bytes in 0.4 s are 66 MB/s; over the shown second it would be
        // 26.4.
        QTest::newRow("under half a second")
            << "en" << QList<int>{8, 0, 0, 0, 0, 0} << qint64(400) << qint64(26400000) << false
            << "8 photos uploaded in 1 s (66 MB/s).";
        // The same time and bytes as the first row, here with a decimal comma and Turkish units.
        QTest::newRow("Turkish") << "tr" << QList<int>{17, 2, 0, 1, 0, 0} << qint64(72000)
                                 << qint64(172800000) << false
                                 << "17 fotoğraf 1 dk 12 sn içinde yüklendi (2,4 MB/sn). 2 "
                                    "atlandı, 1 yüklenemedi.";
        // The last count, when present: photos sent again after a lost reply.
        QTest::newRow("one sent again")
            << "en" << QList<int>{3, 0, 0, 0, 0, 0, 1} << qint64(3000) << qint64(300000) << false
            << "3 photos uploaded in 3 s (100 kB/s). 1 photo was sent again after a lost reply; "
               "it may appear twice on the event.";
        // The seventh count, 2, makes a sentence of its own behind the ordinary list, where the
        // one skipped photo stays.
        QTest::newRow("some sent again, Turkish")
            << "tr" << QList<int>{3, 1, 0, 0, 0, 0, 2} << qint64(3000) << qint64(300000) << false
            << "3 fotoğraf 3 sn içinde yüklendi (100 kB/sn). 1 atlandı. 2 fotoğraf yanıtı "
               "kaybolduktan sonra yeniden gönderildi; etkinlikte iki kez görünebilirler.";
    }

    void summaryText() {
        QFETCH(QString, language);
        QFETCH(QList<int>, counts);
        QFETCH(qint64, ms);
        QFETCH(qint64, bytes);
        QFETCH(bool, cancelled);
        QFETCH(QString, expected);
        LocaleScope::setCurrentLocale({language, {}, {}});
        // Most rows give six counts. value(6) returns 0 for them, where counts[6] would reach past
        // the end of the list.
        QCOMPARE(AppMessages::runSummary(counts[0], counts[1], counts[2], counts[3], counts[4],
                                         counts[5], ms, bytes, cancelled, false, counts.value(6)),
                 expected);
    }

    // The window's title during a run, in both languages (Turkish writes the sign first).
    void titleText_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("English") << "en"
                                 << "37% · 12/120";
        QTest::newRow("Turkish") << "tr"
                                 << "%37 · 12/120";
    }

    void titleText() {
        QFETCH(QString, language);
        QFETCH(QString, expected);
        LocaleScope::setCurrentLocale({language, {}, {}});
        // The percentage is passed in and not worked out from the counts: 12 of 120 would be 10%,
        // yet 37 is what must appear.
        QCOMPARE(AppMessages::titleProgress(37, 12, 120), expected);
    }

    // Causes reach the user in Turkish too; what only the file or the decoder can say stays.
    void causesInTurkish_data() {
        // The english column is both the input and, with the locale set to English, the expected
        // output.
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("turkish");
        // Two parts are translated: the prefix naming the kind of damage and the decoder's
        // sentence behind it.
        QTest::newRow("damaged JPEG, the decoder's words too")
            << "Damaged JPEG: Premature end of JPEG file"
            << "Bozuk JPEG: JPEG dosyası erken bitiyor";
        // The table's number comes from the file, so it has to be carried over as it stands,
        // although it moves to the front of the Turkish sentence.
        QTest::newRow("damaged JPEG, rarer words of the decoder")
            << "Damaged JPEG: Huffman table 0x05 was not defined"
            << "Bozuk JPEG: 0x05 Huffman tablosu tanımlanmamış";
        QTest::newRow("damaged RAW, LibRaw's words too")
            << "Damaged RAW: Corrupted data or unexpected EOF"
            << "Bozuk RAW: Bozuk veri ya da beklenmedik dosya sonu";
        // The system's reason in brackets is translated along with the words around it.
        QTest::newRow("RAW cut short, LibRaw's words kept")
            << "Damaged RAW: cut short or corrupt (Input/output error)"
            << "Bozuk RAW: eksik ya da bozuk (Giriş/çıkış hatası)";
        // An unknown reason does not stop the prefix from being translated; the reason itself
        // follows unchanged.
        QTest::newRow("damaged JPEG, words the decoder has not got kept")
            << "Damaged JPEG: Some new complaint"
            << "Bozuk JPEG: Some new complaint";
        QTest::newRow("too large") << "Photo too large: 30000 x 20000 pixels"
                                   << "Fotoğraf çok büyük: 30000 x 20000 piksel";
        // Method and address are kept as they are, and the reason behind them is translated by
        // itself. The address has colons of its own, so the text cannot simply be split at the
        // first one.
        QTest::newRow("network, nested")
            << "POST https://127.0.0.1:8443/api/x: Connection refused"
            << "POST https://127.0.0.1:8443/api/x: Bağlantı reddedildi";
        QTest::newRow("no progress") << "POST https://h/api/x: no progress for 30 s"
                                     << "POST https://h/api/x: 30 saniye boyunca ilerleme olmadı";
        // The path is carried over whole and lands before the Turkish suffixes and verb. The rows
        // on the record of uploads below do the same with other sentences.
        QTest::newRow("record of uploads on a full disk")
            << "The disk is full: the record of uploads /d/5-12.sqlite cannot be written"
            << "Disk dolu: yükleme kaydı /d/5-12.sqlite yazılamıyor";
        QTest::newRow("record of uploads in use")
            << "The record of uploads /d/5-12.sqlite is in use by another upload or program"
            << "Yükleme kaydı /d/5-12.sqlite başka bir yükleme ya da program tarafından "
               "kullanılıyor";
        QTest::newRow("record of uploads removed")
            << "The record of uploads /d/5-12.sqlite was removed while in use; what it held is "
               "written back"
            << "Yükleme kaydı /d/5-12.sqlite kullanılırken silindi; içindekiler geri yazıldı";
        QTest::newRow("lost reply")
            << "POST https://h/api/x: the connection closed before the service answered"
            << "POST https://h/api/x: bağlantı servis yanıt vermeden kapandı";
        // Two translations in one text: the sentence around the path, and the system's reason
        // after the colon.
        QTest::newRow("full disk, the system's reason")
            << "Cannot write /photos/out/IMG_0001.jpg: No space left on device"
            << "/photos/out/IMG_0001.jpg yazılamadı: Diskte yer kalmadı";
        QTest::newRow("folder not made, the system's reason")
            << "Cannot create folder /photos/out: Permission denied"
            << "/photos/out klasörü oluşturulamadı: İzin verilmedi";
        QTest::newRow("sent again")
            << "sent again after a lost reply; it may appear twice on the event"
            << "yanıtı kaybolduktan sonra yeniden gönderildi; etkinlikte iki kez görünebilir";
        // The name of the other photo is data and stays as it is, while the sentence turns around
        // it.
        QTest::newRow("same photo") << "same photo as IMG_0001.JPG"
                                    << "IMG_0001.JPG ile aynı fotoğraf";
        QTest::newRow("kept changing") << "the file kept changing"
                                       << "dosya okunurken değişip durdu";
        QTest::newRow("out folder a link")
            << "/s/out is a link, not a folder: copies are written only into a real folder. "
               "Remove or rename it and try again."
            << "/s/out bir sembolik bağlantı, klasör değil: kopyalar yalnızca gerçek bir klasöre "
               "yazılır. Onu kaldırın ya da adını değiştirin ve yeniden deneyin.";
        QTest::newRow("out folder a file")
            << "/s/out is not a folder: copies are written only into a real folder. Remove or "
               "rename it and try again."
            << "/s/out bir klasör değil: kopyalar yalnızca gerçek bir klasöre yazılır. Onu "
               "kaldırın ya da adını değiştirin ve yeniden deneyin.";
        QTest::newRow("photo swapped for a FIFO") << "Cannot read p1.jpg: not a regular file"
                                                  << "p1.jpg okunamadı: normal bir dosya değil";
        // A text that matches nothing known must come back whole, neither emptied nor cut.
        QTest::newRow("unknown text stays") << "something new"
                                            << "something new";
    }

    // Checks both directions that matter: Turkish gives the translation, and English leaves the
    // text exactly as it came in. English comes last and so is the locale left behind for the
    // tests that follow.
    void causesInTurkish() {
        QFETCH(QString, english);
        QFETCH(QString, turkish);
        LocaleScope::setCurrentLocale({QStringLiteral("tr"), {}, {}});
        QCOMPARE(AppMessages::cause(english), turkish);
        LocaleScope::setCurrentLocale({QStringLiteral("en"), {}, {}});
        QCOMPARE(AppMessages::cause(english), english);
    }

    // A run that ends while the window is not in front is told through the desktop's
    // notification service.
    void notificationWhenNotInFront() {
        // Plays the notification service on the session bus, runs once with another window in
        // front and once with the upload window in front, and expects one notification from the
        // two runs together.
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.isConnected());
        FakeNotifications fake;
        // The object is exported before the name is claimed, so that whoever sees the service
        // appear finds its object in place. Both calls must succeed; claiming the name fails if
        // another process owns it.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        const QString folder = tmp_->filePath(QStringLiteral("notify"));
        writePhotos(folder, {QStringLiteral("n1.jpg")});
        UploadView* view = show();
        QVERIFY(view);
        choose(view, folder);
        // Another window takes the front.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        // Checked by itself because the whole test rests on it: with the upload window still
        // active, no notification would be due.
        QVERIFY(!view->window()->isActiveWindow());
        // Made before the run, as the notification may be reported before runToEnd() returns.
        QSignalSpy shown(&DesktopNotifier::shared(), &DesktopNotifier::shown);
        QVERIFY(runToEnd(view));
        QVERIFY(waitForEmissions(shown, 1, 10000));
        QCOMPARE(shown.first().at(2).toBool(), true);
        // Compared in the fake as well as through the signal, which proves that the call arrived
        // over the bus, and arrived once.
        QCOMPARE(fake.shown.size(), 1);
        QCOMPARE(fake.shown.first().summary, QStringLiteral("Upload finished"));
        // Just the beginning is compared, since the time and rate that follow differ from run to
        // run.
        QVERIFY2(
            fake.shown.first().body.startsWith(QStringLiteral("Spring Gala\n1 photo uploaded")),
            qPrintable(fake.shown.first().body));

        // In front: nothing is sent.
        view->window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view->window()));
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadAgainConfirmed();
        QVERIFY(waitForEmissions(finished));
        // There is no signal to wait for when nothing is to be sent, so a stray call gets 200 ms
        // to arrive before the count is compared again.
        QTest::qWait(200);
        QCOMPARE(fake.shown.size(), 1);
        // The session bus connection belongs to the whole process, while the fake ends with this
        // function. The name goes first and the object after it, the reverse of how they were set
        // up.
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }

    // A folder dragged onto the screen is chosen; a file or a folder during a run is not.
    void droppedFolder() {
        const QString folder = tmp_->filePath(QStringLiteral("dropped"));
        const QStringList listed =
            writePhotos(folder, {QStringLiteral("x1.jpg"), QStringLiteral("x2.jpg")});
        UploadView* view = show();
        QVERIFY(view);

        // Plays a drag by sending the events straight to the view, and tells whether the drop was
        // taken. A refused enter ends it there, since Qt sends no drop to a widget that did not
        // accept the drag. The mime data is declared ahead of both events because they hold just a
        // pointer to it.
        const auto drag = [&](const QString& path) {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(path)});
            QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton,
                                  Qt::NoModifier);
            QCoreApplication::sendEvent(view, &enter);
            if (!enter.isAccepted())
                return false;
            QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(view, &drop);
            return drop.isAccepted();
        };
        QVERIFY(!drag(listed.first())); // a photo is not a folder
        QVERIFY(!view->isFolderSelected);
        QVERIFY(drag(folder));
        // Accepting the drop and having the folder chosen are two steps, so the second is waited
        // for.
        QVERIFY(QTest::qWaitFor([&] { return view->isFolderSelected; }));
        QCOMPARE(view->selectedDirectory, std::optional<QString>(folder));
        QCOMPARE(view->files(), listed);
    }

    // With the switch on, photos copied into the folder after a run go up as they arrive,
    // each once; half-written ones wait, "out" is left alone; the switch off ends it.
    void watchedFolder() {
        // Follows one folder through the switch's life: on but idle before the run, watching after
        // it, taking a complete photo at once and a half-written one when it is whole, and still
        // again once switched off.
        const QString folder = tmp_->filePath(QStringLiteral("watched"));
        writePhotos(folder, {QStringLiteral("w1.jpg")});
        UploadView* view = show();
        QVERIFY(view);
        // Short times keep the test quick, and the fixed waits below are measured against them:
        // 800 ms hold eight scan intervals and more than two settle times.
        FolderWatcher::Options quick;
        quick.settle = std::chrono::milliseconds(300);
        quick.scanInterval = std::chrono::milliseconds(100);
        view->setWatchOptions(quick);
        choose(view, folder);
        auto* toggle = view->findChild<ToggleSwitch*>(QStringLiteral("watchSwitch"));
        QVERIFY(toggle && toggle->isVisible());
        QCOMPARE(view->findChild<QLabel*>(QStringLiteral("watchLabel"))->text(),
                 QStringLiteral("Keep watching this folder"));
        toggle->click();
        QVERIFY(view->keepWatching);
        // The switch records the wish, and the watch itself starts when a run has ended.
        QVERIFY(!view->isWatching); // it begins after a run
        // Taken before the run because the service is shared by the tests, so the checks below
        // count from what was already stored.
        const QStringList before = storedNames(*service_, event_.etkinlikId);
        QVERIFY(runToEnd(view));
        QVERIFY(view->isWatching);
        QVERIFY2(message(view).contains(AppMessages::watching(0)), qPrintable(message(view)));

        // One complete photo, one still being written (no end marker yet).
        writePhotos(folder, {QStringLiteral("w2.jpg")});
        const QByteArray third = photo_factory::distinctPhoto();
        photo_factory::writeFile(folder + QStringLiteral("/w3.jpg"), third.left(third.size() / 2));
        // Two more names are expected, w1.jpg from the run and w2.jpg from the watch; the
        // half-written w3.jpg must not be among them.
        QVERIFY(QTest::qWaitFor(
            [&] { return storedNames(*service_, event_.etkinlikId).size() == before.size() + 2; },
            20000));
        QVERIFY(view->files().contains(folder + QStringLiteral("/w2.jpg")));
        // Longer than the settle time, so a watch that judged w3.jpg by its age alone would have
        // sent it by now.
        QTest::qWait(800);
        QVERIFY(!storedNames(*service_, event_.etkinlikId).contains(QStringLiteral("w3.jpg")));
        // Written to its end, it goes too, once.
        photo_factory::writeFile(folder + QStringLiteral("/w3.jpg"), third);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return storedNames(*service_, event_.etkinlikId).contains(QStringLiteral("w3.jpg"));
            },
            20000));
        // Leaves time for a second sending, which would show as an extra name in the comparison
        // below.
        QTest::qWait(800);
        const QStringList expected = before + QStringList{"w1.jpg", "w2.jpg", "w3.jpg"};
        // The whole list is compared, so a photo sent twice, a photo missing or a changed order
        // would each fail.
        QCOMPARE(storedNames(*service_, event_.etkinlikId), expected);
        // w3.jpg was seen both half-written and complete, yet has one cell and one entry.
        QCOMPARE(view->files().size(), 3);
        QCOMPARE(view->grid()->photos().size(), 3);
        QCOMPARE(view->grid()->mark(2).state, PhotoState::Stored);
        QCOMPARE(outFiles(folder), QStringList());

        // Off: a photo copied afterwards stays where it is.
        toggle->click();
        QVERIFY(!view->isWatching);
        writePhotos(folder, {QStringLiteral("w4.jpg")});
        // Five settle times and fifteen scan intervals: enough for a watch that was still running
        // to have taken w4.jpg.
        QTest::qWait(1500);
        QVERIFY(!storedNames(*service_, event_.etkinlikId).contains(QStringLiteral("w4.jpg")));
    }

    // A photo the run could not read whole, because its copy was still being written, goes
    // once it is complete, even when the copy ended before the run did: it is not among the
    // photos the watch takes as known.
    void watchTakesAPhotoTheRunCouldNotRead() {
        // Lets a photo's copy be finished in the middle of the run, after the run has given up on
        // it. By the time the watch starts the file is already whole and no longer changes, so it
        // can be sent only if the failed photo was not counted as done.
        const QString folder = tmp_->filePath(QStringLiteral("watched"));
        writePhotos(folder, {QStringLiteral("r1.jpg"), QStringLiteral("r3.jpg")});
        const QString cut = folder + QStringLiteral("/r2.jpg");
        const QByteArray whole = photo_factory::distinctPhoto();
        photo_factory::writeFile(cut, whole.left(whole.size() / 2));
        UploadView* view = show();
        QVERIFY(view);
        FolderWatcher::Options quick;
        quick.settle = std::chrono::milliseconds(300);
        quick.scanInterval = std::chrono::milliseconds(100);
        view->setWatchOptions(quick);
        choose(view, folder);
        view->findChild<ToggleSwitch*>(QStringLiteral("watchSwitch"))->click();
        QVERIFY(view->keepWatching);

        // The copy ends as soon as the run has given up on the photo.
        bool completed = false;
        // Connected after the folder is chosen and before the run starts, so that the first change
        // of r2.jpg is seen. The handler runs for each photo's changes and picks out the one by
        // its path.
        connect(&view->session()->engine(), &UploadEngine::photoChanged, this, [&](int index) {
            const PhotoItem& item = view->session()->engine().photos().at(index);
            // completed keeps the file from being written again: r2.jpg reaches a final state a
            // second time once it is stored.
            if (!completed && item.path == cut && isFinal(item.state)) {
                // Either state will do here, as what counts is that the run did not send the
                // photo.
                QCOMPARE(item.state == PhotoState::Failed || item.state == PhotoState::NotAPhoto,
                         true);
                photo_factory::writeFile(cut, whole);
                completed = true;
            }
        });
        const QStringList before = storedNames(*service_, event_.etkinlikId);
        QVERIFY(runToEnd(view));
        QVERIFY(completed);
        QVERIFY(view->isWatching);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return storedNames(*service_, event_.etkinlikId).contains(QStringLiteral("r2.jpg"));
            },
            20000));
        QTest::qWait(800);
        // The names added since the run began. They are sorted because r2.jpg is sent last, after
        // r3.jpg, while the expected list is in order of name.
        QStringList stored = storedNames(*service_, event_.etkinlikId).mid(before.size());
        stored.sort();
        QCOMPARE(stored, QStringList({"r1.jpg", "r2.jpg", "r3.jpg"}));
        // r2.jpg was in the folder when it was chosen and so has the middle cell; its mark must
        // change from the run's failure to Stored.
        QCOMPARE(view->grid()->mark(1).state, PhotoState::Stored);
    }
};

// Makes the main() that runs the private slots as tests. The include after it is needed because
// the classes with Q_OBJECT are declared in a .cpp file, so their generated code has to be
// compiled along with it.
QTEST_MAIN(TestUploadProgress)
#include "tst_upload_progress.moc"
