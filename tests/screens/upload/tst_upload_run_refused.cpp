#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload_view_model.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace upload_test;

// Photos the service refuses (a reply with "BasariDurumu" false): a service that refuses
// every second upload. The one HTTP client of the process is fixed to one
// service, so this has its own program.
class TestUploadRunRefused : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::shared_ptr<RequestRecorder> recorder_;
    std::shared_ptr<ScriptedFolderChooser> chooser_;
    Event event_;

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        LocalService::Options options;
        options.refuseUploads = 0.5;
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        signIn(*service_);
        event_ = eventTitled(QStringLiteral("Spring Gala"));
        recorder_ = installRecorder();
        chooser_ = std::make_shared<ScriptedFolderChooser>();
        FolderChooser::setCurrent(chooser_);
    }

    void cleanupTestCase() {
        FolderChooser::setCurrent(nullptr);
        service_.reset();
    }

    void refusedPhotosAreListedAndNotCounted() {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("shoot"));
        const QStringList listed =
            writePhotos(folder, {QStringLiteral("r1.jpg"), QStringLiteral("r2.jpg"),
                                 QStringLiteral("r3.jpg"), QStringLiteral("r4.jpg")});
        const QStringList names = namesOf(listed);
        recorder_->folder = folder;

        UploadViewModel vm(event_);
        // The service's failures fall on every second upload as they arrive: one at a time, so
        // that they arrive in the folder's order.
        vm.sessions().setInFlight(1);
        chooser_->addAnswer(folder);
        waitForTask(vm.pickFolderOnTap());
        StepRecorder steps(&vm);
        QSignalSpy finished(&vm, &UploadViewModel::runFinished);
        vm.uploadButtonOnPress();
        QVERIFY(waitForEmissions(finished));

        // Every photo was sent; the second and fourth were refused.
        QCOMPARE(recorder_->names(), names);
        const QString why = QStringLiteral("refused by the service");
        const QList<UploadViewModel::PhotoWithCause> refused{{names[1], why}, {names[3], why}};
        QCOMPARE(vm.refusedPhotos, refused);
        QCOMPARE(storedNames(*service_, event_.etkinlikId), (QStringList{names[0], names[2]}));
        QVERIFY(!vm.runFailure);

        // Only accepted photos count; the run still ends when its list does.
        const QList<Step> expected{{4, true}, {3, true}, {2, true}, {2, false}};
        QCOMPARE(steps.steps, expected);
        // The bar counts every photo the run is done with, refused ones too.
        QVERIFY(steps.progressMovedForward());
        QCOMPARE(steps.progress.last(), 1.0);
        QVERIFY(vm.lastRun);
        QCOMPARE(vm.lastRun->stored, 2);
        QCOMPARE(vm.lastRun->refused, 2);
        QCOMPARE(outFiles(folder), QStringList()); // refused copies are removed too

        // A new run starts without the old list.
        vm.uploadButtonOnPress();
        QVERIFY(vm.refusedPhotos.isEmpty());
        QVERIFY(waitForEmissions(finished, 2));
    }
};

QTEST_MAIN(TestUploadRunRefused)
#include "tst_upload_run_refused.moc"
