#include "core/storage/preferences_store.h"
#include "main/screen_frame.h"
#include "screen_fixture.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/fake_plugins.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace upload_test;

namespace {

QByteArray rated(int stars, const QByteArray& more = {}) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"" +
           QByteArray::number(stars) + "\" " + more + "/></rdf:RDF></x:xmpmeta>";
}

// Mean lightness of a region of an image.
double lightness(const QImage& image, const QRect& area) {
    double sum = 0;
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); y += 2) {
        for (int x = area.left(); x <= area.right(); x += 2) {
            sum += QColor(image.pixel(x, y)).lightnessF();
            ++n;
        }
    }
    return n ? sum / n : 0;
}

// Mean colour saturation of a region of an image: 0 for grey.
double saturation(const QImage& image, const QRect& area) {
    double sum = 0;
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); y += 2) {
        for (int x = area.left(); x <= area.right(); x += 2) {
            sum += QColor(image.pixel(x, y)).hslSaturationF();
            ++n;
        }
    }
    return n ? sum / n : 0;
}

} // namespace

// The choice of which photos go, on the Upload screen through its widgets: what the photographer
// picks in it, what the grid and the title row then show and tell a screen reader, what a run
// sends, and what is remembered.
class TestUploadSelectionScreen : public QObject, protected ScreenFixture {
    Q_OBJECT

    UploadView* show() {
        UploadView* view = showUpload({900, 600});
        if (view)
            view->sessions().setLedgerFolder(tmp_->filePath(QStringLiteral("data")));
        return view;
    }

    void choose(UploadView* view, const QString& folder) { clickFolder(view, folder); }

    // Opens the choice with the mouse, walks to the entry that reads `shown` with the arrow
    // keys and takes it with Return (a click in the list right after it opened is ignored by
    // the popup on purpose, as a press that only opened it).
    static void pick(QComboBox* combo, const QString& shown) {
        QVERIFY(combo && combo->isVisible());
        QTest::mouseClick(combo, Qt::LeftButton);
        QAbstractItemView* list = combo->view();
        QVERIFY(QTest::qWaitFor([&] { return list->isVisible(); }));
        const int row = combo->findText(shown);
        QVERIFY2(row >= 0, qPrintable(shown));
        while (list->currentIndex().row() < row)
            QTest::keyClick(list, Qt::Key_Down);
        while (list->currentIndex().row() > row)
            QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return !list->isVisible(); }));
        QCOMPARE(combo->currentText(), shown);
    }

    QString folderOfCulledPhotos() {
        const QString folder = tmp_->filePath(QStringLiteral("culled"));
        writePhotos(folder, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
        photo_factory::writeFile(folder + "/a.xmp", rated(4));
        photo_factory::writeFile(folder + "/b.jpg.xmp", rated(1, "xmp:Label=\"Red\""));
        photo_factory::writeFile(folder + "/c.xmp", rated(-1));
        return folder;
    }

  private slots:
    void initTestCase() {
        waitForTask(PreferencesStore::shared().open());
        startService();
    }

    void init() {
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        waitForTask(PreferencesStore::shared().remove(UploadViewModel::kSelectionPreferenceKey));
        beginTest();
    }

    void cleanup() { endTest(); }
    void cleanupTestCase() { stopService(); }

    // "Rated ★★★ and up": the others stay in the grid, dimmed with their mark, the title row
    // says how many are left out, a screen reader hears it, and the run sends the one selected.
    void choosingStarsLeavesTheOthersOut() {
        UploadView* view = show();
        QVERIFY(view);
        choose(view, folderOfCulledPhotos());
        auto* combo = part<QComboBox>(view, "selectionChoice");
        QVERIFY(combo);
        QCOMPARE(combo->currentText(), QStringLiteral("All photos"));
        QVERIFY(!part(view, "notSelectedLabel")->isVisible());
        PhotoGrid* grid = view->grid();
        QTRY_COMPARE(grid->cullingBadge(0), QString(4, QChar(0x2605)));
        QCOMPARE(grid->cullingBadge(1), QString(QChar(0x2605)) + QStringLiteral(" \u00B7 Red"));
        QTest::qWait(300); // thumbnails painted
        const QRect cellB = grid->visualRect(grid->model()->index(1, 0)).adjusted(4, 30, -4, -4);
        const double before = lightness(grid->viewport()->grab().toImage(), cellB);

        pick(combo, QStringLiteral("Rated \u2605\u2605\u2605 and up"));
        QTRY_COMPARE(part<QLabel>(view, "notSelectedLabel")->text(),
                     QStringLiteral("3 not selected"));
        QVERIFY(part(view, "notSelectedLabel")->isVisible());
        // The folder's account does not count the photos left out as due.
        QTRY_COMPARE(part<QLabel>(view, "folderAccountLine")->text(),
                     QStringLiteral("On the event 0 \u00B7 1 not yet sent \u00B7 3 not selected"));
        QTRY_VERIFY(lightness(grid->viewport()->grab().toImage(), cellB) > before + 0.1);
        // Left out, it is grey: a run's photo waiting for its turn is veiled too, but keeps
        // its colours, and the two must not be taken for each other.
        const QRect cellA = grid->visualRect(grid->model()->index(0, 0)).adjusted(4, 30, -4, -4);
        const QImage painted = grid->viewport()->grab().toImage();
        QVERIFY2(saturation(painted, cellB) < 0.02,
                 qPrintable(QString::number(saturation(painted, cellB))));
        QVERIFY2(saturation(painted, cellA) > 0.1,
                 qPrintable(QString::number(saturation(painted, cellA))));
        QAccessibleInterface* cells = QAccessible::queryAccessibleInterface(grid);
        QVERIFY(cells);
        QStringList heard;
        for (int i = 0; i < cells->childCount(); ++i)
            heard << cells->child(i)->text(QAccessible::Name);
        QVERIFY2(heard.size() == 4 && heard[0].contains("4 stars") &&
                     !heard[0].contains("not selected") && heard[1].contains("Red") &&
                     heard[1].contains("not selected") && heard[2].contains("rejected") &&
                     heard[3].contains("not selected"),
                 qPrintable(heard.join(" | ")));
        QCOMPARE(PreferencesStore::shared().getString(UploadViewModel::kSelectionPreferenceKey),
                 std::optional<QString>(QStringLiteral("rating:3")));

        const qsizetype had = service_->photoNames(event_.etkinlikId).size();
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        QTest::mouseClick(part<QAbstractButton>(view, "uploadButton"), Qt::LeftButton);
        // While it goes, what is left is the one selected photo, not the folder.
        QTRY_VERIFY(view->isUploading);
        QCOMPARE(view->remainingCount, 1);
        QVERIFY(waitForEmissions(finished));
        QTRY_COMPARE(part<QLabel>(view, "folderAccountLine")->text(),
                     QStringLiteral("On the event 1 (1 sent now) \u00B7 3 not selected"));
        const QStringList names = service_->photoNames(event_.etkinlikId);
        QCOMPARE(names.size(), had + 1);
        QVERIFY(names.constLast().endsWith(QStringLiteral("a.jpg")));
    }

    // A card chosen at its DCIM folder: no photos of its own, so the screen offers its
    // subfolders at once; one click lists both camera folders, each cell saying which.
    void aCardsFolderOffersItsSubfolders() {
        UploadView* view = show();
        QVERIFY(view);
        const QString root = tmp_->filePath(QStringLiteral("DCIM"));
        writePhotos(root + "/100CANON", {"IMG_0001.JPG"});
        writePhotos(root + "/101CANON", {"IMG_0001.JPG"});
        writePhotos(root + "/out", {"IMG_0009.JPG"});
        choose(view, root);
        QTRY_VERIFY(part(view, "includeSubfoldersButton") &&
                    part(view, "includeSubfoldersButton")->isVisible());
        QVERIFY(part<QLabel>(view, "subfoldersOfferText")->text().contains("subfolders"));
        QTest::mouseClick(part<QAbstractButton>(view, "includeSubfoldersButton"), Qt::LeftButton);
        QTRY_COMPARE(view->grid()->count(), 2);
        QVERIFY(part<QAbstractButton>(view, "includeSubfolders")->isChecked());
        QAccessibleInterface* cells = QAccessible::queryAccessibleInterface(view->grid());
        QTRY_VERIFY(cells->childCount() == 2 &&
                    cells->child(0)->text(QAccessible::Name).contains("100CANON") &&
                    cells->child(1)->text(QAccessible::Name).contains("101CANON"));
        // Unticked, the folder lists nothing of its own again.
        QTest::mouseClick(part<QAbstractButton>(view, "includeSubfolders"), Qt::LeftButton);
        QTRY_VERIFY(part(view, "includeSubfoldersButton")->isVisible());
    }

    // The choice is remembered for the next screen and folder, and worded in Turkish there.
    void theChoiceIsRememberedAndSpeaksTurkish() {
        {
            UploadView* view = show();
            QVERIFY(view);
            choose(view, folderOfCulledPhotos());
            pick(part<QComboBox>(view, "selectionChoice"), QStringLiteral("With colour label Red"));
            QTRY_COMPARE(part<QLabel>(view, "notSelectedLabel")->text(),
                         QStringLiteral("3 not selected"));
        }
        cleanup();
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("tr")));
        UploadView* view = show();
        QVERIFY(view);
        const QString folder = tmp_->filePath(QStringLiteral("second"));
        writePhotos(folder, {"x.jpg", "y.jpg"});
        photo_factory::writeFile(folder + "/x.xmp", rated(2, "xmp:Label=\"red\""));
        choose(view, folder);
        auto* combo = part<QComboBox>(view, "selectionChoice");
        QTRY_COMPARE(combo->currentText(), QStringLiteral("Renk etiketi: Kırmızı"));
        QTRY_COMPARE(part<QLabel>(view, "notSelectedLabel")->text(), QStringLiteral("1 seçilmedi"));
        QCOMPARE(combo->accessibleName(), QStringLiteral("Gönderilecek fotoğraflar"));
        QVERIFY(combo->findText(QStringLiteral("\u2605\u2605 ve üzeri puanlı")) >= 0);
        QTRY_VERIFY(view->grid()->cullingText(1).contains(QStringLiteral("seçilmedi")));

        // Back to every photo: nothing is left out.
        pick(combo, QStringLiteral("Tüm fotoğraflar"));
        QTRY_VERIFY(!part(view, "notSelectedLabel")->isVisible());
        QCOMPARE(PreferencesStore::shared().getString(UploadViewModel::kSelectionPreferenceKey),
                 std::optional<QString>(QStringLiteral("all")));
    }
};

QTEST_MAIN(TestUploadSelectionScreen)
#include "tst_upload_selection_screen.moc"
