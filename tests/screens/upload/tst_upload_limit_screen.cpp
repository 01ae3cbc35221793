#include "core/net/network_manager.h"
#include "core/storage/preferences_store.h"
#include "main/screen_frame.h"
#include "screen_fixture.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_limit_control.h"
#include "screens/upload/upload_view.h"
#include "support/fake_plugins.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace upload_test;

// The upload limit as the photographer sets it on the Upload screen: chosen before a run and
// while one goes, felt by the application's one client at once, stored for the next start, in
// both languages.
class TestUploadLimitScreen : public QObject, protected ScreenFixture {
    Q_OBJECT

    UploadView* show() { return showUpload({1000, 700}); }

    static HttpClient& client() { return NetworkManager::instance().client(); }

    // Picks the entry showing `shown` with the keyboard, as a user would step to it.
    static bool choose(QComboBox* box, const QString& shown) {
        const int target = box->findText(shown);
        if (target < 0)
            return false;
        box->setFocus();
        while (box->currentIndex() != target) {
            QTest::keyClick(box, box->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        }
        return true;
    }

  private slots:
    void initTestCase() {
        LocalService::Options slow;
        // Slow enough that a run of a few photos is still on its way when the limit changes.
        slow.throttleBytesPerSecond = 300 * 1000;
        startService(slow);
        waitForTask(PreferencesStore::shared().open());
    }

    void init() {
        beginTest();
        client().setUploadRate(0);
    }

    void cleanup() {
        endTest();
        client().setUploadRate(0);
    }

    void cleanupTestCase() { stopService(); }

    // Chosen in the title row before a run: the client has it at once and the preferences keep
    // it; a client made at the next start takes the stored limit.
    void chosenBeforeARunIsKept_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("none");
        QTest::addColumn<QString>("four");
        QTest::newRow("English") << "en"
                                 << "Upload limit"
                                 << "No limit"
                                 << "4 MB/s";
        QTest::newRow("Turkish") << "tr"
                                 << "Yükleme sınırı"
                                 << "Sınırsız"
                                 << "4 MB/sn";
    }
    void chosenBeforeARunIsKept() {
        QFETCH(QString, language);
        QFETCH(QString, label);
        QFETCH(QString, none);
        QFETCH(QString, four);
        LocaleScope::setCurrentLocale({language, {}, {}});
        const QString folder = tmp_->filePath(QStringLiteral("shoot"));
        writePhotos(folder, {QStringLiteral("a.jpg")});
        UploadView* view = show();
        QVERIFY(view);
        chooser_->addAnswer(folder);
        waitForTask(view->pickFolderOnTap());
        auto* row = view->findChild<QWidget*>(QStringLiteral("folderAccount"));
        QVERIFY(row && row->isVisible());
        auto* box = row->findChild<QComboBox*>(QStringLiteral("uploadLimitChoice"));
        QVERIFY(box && box->isVisible());
        QCOMPARE(row->findChild<QLabel*>(QStringLiteral("uploadLimitLabel"))->text(), label);
        QCOMPARE(box->accessibleName(), label);
        // A screen reader hears the choice in force and, through its label, what it is.
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(box);
        QCOMPARE(heard->text(QAccessible::Name), none);
        QStringList labels;
        for (const auto& [other, relation] : heard->relations(QAccessible::Label))
            labels << other->text(QAccessible::Name);
        QCOMPARE(labels, QStringList{label});
        QCOMPARE(box->currentText(), none);
        QCOMPARE(box->cursor().shape(), Qt::PointingHandCursor);

        QVERIFY(choose(box, four));
        QCOMPARE(client().uploadRate(), qint64(4'000'000));
        QCOMPARE(PreferencesStore::shared().getString(UploadLimitControl::kPreferenceKey),
                 std::optional<QString>(QStringLiteral("4M")));
        // The next start: a fresh client over the same stored values.
        HttpClientOptions options;
        options.baseUrl = service_->baseUrl().toString();
        options.extraCaFile = service_->caFile();
        HttpClient next(options);
        UploadLimitControl::applyStored(next);
        QCOMPARE(next.uploadRate(), qint64(4'000'000));

        QVERIFY(choose(box, none));
        QCOMPARE(client().uploadRate(), qint64(0));
        QCOMPARE(PreferencesStore::shared().getString(UploadLimitControl::kPreferenceKey),
                 std::optional<QString>(QStringLiteral("0")));
    }

    // While a run goes, the progress panel shows the limit in force and changes it for the
    // uploads on the wire; the run still stores each photo once.
    void changedWhileARunGoes() {
        const QString folder = tmp_->filePath(QStringLiteral("run"));
        const QStringList photos = writePhotos(
            folder, {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        // Stored by an earlier start.
        waitForTask(PreferencesStore::shared().setString(UploadLimitControl::kPreferenceKey, "1M"));
        UploadView* view = show();
        QVERIFY(view);
        QCOMPARE(client().uploadRate(), qint64(1'000'000));
        chooser_->addAnswer(folder);
        waitForTask(view->pickFolderOnTap());
        const qint64 before = service_->photoNames(event_.etkinlikId).size();
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        QSignalSpy uploading(view, &UploadViewModel::photoUploading);
        view->uploadButtonOnPress();
        QVERIFY(waitForEmissions(uploading));
        auto* panel = view->findChild<QWidget*>(QStringLiteral("panelUploadLimit"));
        QVERIFY(panel);
        QTRY_VERIFY(panel->isVisible());
        auto* box = panel->findChild<QComboBox*>(QStringLiteral("uploadLimitChoice"));
        QCOMPARE(box->currentText(), QStringLiteral("1 MB/s"));
        QVERIFY(choose(box, QStringLiteral("500 kB/s")));
        QCOMPARE(client().uploadRate(), qint64(500'000));
        QVERIFY(view->isUploading);
        QVERIFY(waitForEmissions(finished, 1, 120000));
        QCOMPARE(service_->photoNames(event_.etkinlikId).size() - before, photos.size());
        // The row under the title shows the same limit once the run is over.
        auto* row = view->findChild<QWidget*>(QStringLiteral("folderAccount"));
        QCOMPARE(row->findChild<QComboBox*>(QStringLiteral("uploadLimitChoice"))->currentText(),
                 QStringLiteral("500 kB/s"));
    }
};

QTEST_MAIN(TestUploadLimitScreen)
#include "tst_upload_limit_screen.moc"
