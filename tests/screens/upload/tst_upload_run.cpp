#include "core/errors.h"
#include "core/photo/image_helper.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload_view_model.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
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

// The upload run against the local service: photos made in temporary folders, prepared,
// uploaded, counted and deleted, with the request bodies read back as they leave the client.
class TestUploadRun : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::shared_ptr<RequestRecorder> recorder_;
    // Also installed as the current FolderChooser. An answer has to be queued here before the tap
    // that is to receive it; std::nullopt stands for a cancelled dialog.
    std::shared_ptr<ScriptedFolderChooser> chooser_;
    // One event serves all tests and its photos pile up, so expectations about stored names start
    // from a list taken before the run, or look at the newest entry.
    Event event_;
    // Held by pointer so that init() can replace it; destroying the old QTemporaryDir removes the
    // folder with everything in it.
    std::unique_ptr<QTemporaryDir> tmp_;

    // A view model with the folder chosen through the chooser.
    std::unique_ptr<UploadViewModel> withFolder(const QString& folder) {
        auto vm = std::make_unique<UploadViewModel>(event_);
        chooser_->addAnswer(folder);
        waitForTask(vm->pickFolderOnTap());
        // The recorder outlives the single test, so it is pointed at the new folder and emptied.
        // Requests left from an earlier test would otherwise show up in names() and in the size
        // checks.
        recorder_->folder = folder;
        recorder_->uploads.clear();
        return vm;
    }

    // Presses upload and waits for the run to end.
    static void runToEnd(UploadViewModel* vm) {
        // The spy exists before the press, so a runFinished emitted early in the run is still
        // counted.
        QSignalSpy finished(vm, &UploadViewModel::runFinished);
        vm->uploadButtonOnPress();
        // Checked before the event loop gets a chance to run: the press itself must set the flag,
        // not a later step of the run.
        QVERIFY(vm->isUploading);
        QVERIFY(waitForEmissions(finished));
    }

    // Gives a path inside the temporary directory without creating anything there; choosingFolders
    // relies on that for its folder that does not exist.
    QString folderPath(const QString& name) const { return tmp_->filePath(name); }

    static QByteArray preparedCopyOf(const QString& source) {
        QTemporaryDir scratch;
        const auto photo = decodePhoto(source);
        return placePreparedCopy(scratch.path(), source, *photo, QLatin1Char('/')).bytes;
    }

  private slots:
    // Runs once before the first test. The service must be up before signIn uses it, and the event
    // is fetched after signing in. A check that fails here makes Qt Test skip all the test
    // functions.
    void initTestCase() {
        // Moves the standard locations to test directories, so it comes before anything that may
        // ask for a settings or data path.
        QStandardPaths::setTestModeEnabled(true);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        // The limit is 2 * 1024 * 1024 = 2,097,152 bytes. The recorder finds the copy as Base64 in
        // two fields, each 4/3 of its size, so a prepared copy of 786,432 bytes already fills it:
        // 2 * 1,048,576.
        LocalService::Options options;
        // Bodies of the small test photos fit; the one noisy full-size photo does not.
        options.maxBodyBytes = 2 * 1024 * 1024;
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        signIn(*service_);
        event_ = eventTitled(QStringLiteral("Spring Gala"));
        recorder_ = installRecorder();
        chooser_ = std::make_shared<ScriptedFolderChooser>();
        FolderChooser::setCurrent(chooser_);
    }

    // Qt Test calls this before each test function and each data row, so the rows of requestFields
    // can share the folder name "fields" without seeing one another's files.
    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    void cleanupTestCase() {
        FolderChooser::setCurrent(nullptr);
        service_.reset();
    }

    void choosingFolders() {
        const QString shoot = folderPath(QStringLiteral("shoot"));
        writePhotos(shoot,
                    {QStringLiteral("a.JPG"), QStringLiteral("b.jpeg"), QStringLiteral("c.jpg")});
        photo_factory::writeFile(shoot + QStringLiteral("/notes.txt"), "text");
        const QString empty = folderPath(QStringLiteral("empty"));
        QDir().mkpath(empty);
        photo_factory::writeFile(empty + QStringLiteral("/readme.txt"), "text");
        const QString other = folderPath(QStringLiteral("other"));
        const QStringList otherListed =
            writePhotos(other, {QStringLiteral("x.jpg"), QStringLiteral("y.jpg")});

        UploadViewModel vm(event_);
        chooser_->prompts.clear();

        // Cancelling the chooser changes nothing.
        chooser_->addAnswer(std::nullopt);
        waitForTask(vm.pickFolderOnTap());
        QCOMPARE(chooser_->prompts,
                 QStringList{lookUpText(QStringLiteral("uploadView.selectFile"))});
        QVERIFY(!vm.selectedDirectory);
        QVERIFY(!vm.isFolderSelected);
        QCOMPARE(vm.fileCount, 0);

        chooser_->addAnswer(shoot);
        waitForTask(vm.pickFolderOnTap());
        QCOMPARE(vm.selectedDirectory, std::optional<QString>(shoot));
        QCOMPARE(vm.files(), DirectoryHelper::readPublicFilesInDirectory(shoot));
        QCOMPARE(vm.files().size(), 3);
        QCOMPARE(vm.fileCount, 3);
        QCOMPARE(vm.remainingCount, 3);
        QVERIFY(vm.isFolderSelected);

        // Cancelling again keeps the folder and its list.
        chooser_->addAnswer(std::nullopt);
        waitForTask(vm.pickFolderOnTap());
        QCOMPARE(vm.selectedDirectory, std::optional<QString>(shoot));
        QCOMPARE(vm.files().size(), 3);
        QVERIFY(vm.isFolderSelected);

        // Clearing empties the list and keeps the rest.
        vm.clearSelection();
        QVERIFY(vm.files().isEmpty());
        QVERIFY(!vm.isFolderSelected);
        QCOMPARE(vm.selectedDirectory, std::optional<QString>(shoot));
        QCOMPARE(vm.fileCount, 3);
        QCOMPARE(vm.remainingCount, 3);

        // Another folder: its photos, and the counts set again from it.
        chooser_->addAnswer(other);
        waitForTask(vm.pickFolderOnTap());
        QCOMPARE(vm.files(), otherListed);
        QCOMPARE(vm.fileCount, 2);
        QCOMPARE(vm.remainingCount, 2);

        // A folder without photos is chosen, with an empty list.
        chooser_->addAnswer(empty);
        waitForTask(vm.pickFolderOnTap());
        QVERIFY(vm.isFolderSelected);
        QVERIFY(vm.files().isEmpty());
        QCOMPARE(vm.fileCount, 0);

        // A folder that cannot be listed: the error ends the choice with the folder set and
        // the list and counts as they were.
        vm.clearSelection();
        chooser_->addAnswer(other);
        waitForTask(vm.pickFolderOnTap());
        const QString gone = folderPath(QStringLiteral("gone"));
        chooser_->addAnswer(gone);
        QVERIFY_THROWS_EXCEPTION(FileSystemError, waitForTask(vm.pickFolderOnTap()));
        QCOMPARE(vm.selectedDirectory, std::optional<QString>(gone));
        QCOMPARE(vm.files(), otherListed);
        QCOMPARE(vm.fileCount, 2);
    }

    void threePhotos() {
        const QString folder = folderPath(QStringLiteral("three"));
        const QStringList listed = writePhotos(
            folder, {QStringLiteral("p1.jpg"), QStringLiteral("p2.jpg"), QStringLiteral("p3.jpg")});
        QList<QByteArray> sources;
        for (const QString& p : listed) {
            sources << photo_factory::readFile(p);
        }
        const QStringList storedBefore = storedNames(*service_, event_.etkinlikId);

        auto vm = withFolder(folder);
        // The service's order of storing is compared with the folder's: one upload at a time.
        vm->session()->engine().setInFlight(1);
        StepRecorder steps(vm.get());
        runToEnd(vm.get());

        const QList<Step> expected{{3, true}, {2, true}, {1, true}, {0, true}, {0, false}};
        QCOMPARE(steps.steps, expected);
        // The bar moves with the bytes and ends the run full; it is empty afterwards.
        QVERIFY2(steps.progressMovedForward(), qPrintable(QString::number(steps.progress.size())));
        QCOMPARE(steps.progress.last(), 1.0);
        QCOMPARE(vm->uploadProgress, 0.0);
        QCOMPARE(vm->runDone, 3);
        QCOMPARE(vm->runTotal, 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(vm->session()->photo(i).state, PhotoState::Stored);
        QVERIFY(vm->lastRun);
        QCOMPARE(vm->lastRun->stored, 3);
        QVERIFY(vm->lastRun->bytes > 0);
        QVERIFY(!vm->isUploading);
        QVERIFY(!vm->runFailure);
        QVERIFY(vm->refusedPhotos.isEmpty());
        QCOMPARE(vm->uploadingFileName, QFileInfo(listed.last()).fileName());
        QCOMPARE(vm->files(), listed); // the run does not change the list

        // Uploaded in list order, each copy in "out" while it was sent and gone afterwards, with
        // the "out" the run made for them.
        QCOMPARE(recorder_->names(), namesOf(listed));
        for (const auto& u : recorder_->uploads) {
            QVERIFY(u.copyExisted);
        }
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/out")));
        QCOMPARE(outFiles(folder), QStringList());
        QCOMPARE(storedNames(*service_, event_.etkinlikId), storedBefore + namesOf(listed));
        for (int i = 0; i < listed.size(); ++i) {
            QCOMPARE(photo_factory::readFile(listed[i]), sources[i]);
        }
    }

    // The extension is the text after the last dot with its case kept: "IMG_7.JPG" gives "JPG" and
    // "Ayşe.final.jpeg" gives "jpeg". Without a dot the whole name is used, so "jpg" gives "jpg".
    // The "ş" also checks that a non-ASCII name arrives unchanged.
    void requestFields_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
        QTest::newRow("upper case") << QStringLiteral("IMG_7.JPG") << QStringLiteral("JPG");
        QTest::newRow("no dot") << QStringLiteral("jpg") << QStringLiteral("jpg");
        QTest::newRow("two dots") << QStringLiteral("Ayşe.final.jpeg") << QStringLiteral("jpeg");
    }

    void requestFields() {
        QFETCH(QString, name);
        QFETCH(QString, extension);
        const QString folder = folderPath(QStringLiteral("fields"));
        const QStringList listed = writePhotos(folder, {name});
        const QByteArray expectedCopy = preparedCopyOf(listed.first());

        auto vm = withFolder(folder);
        runToEnd(vm.get());

        QCOMPARE(recorder_->uploads.size(), 1);
        const auto& u = recorder_->uploads.first();
        QCOMPARE(u.etkinlikId, event_.etkinlikId);
        QCOMPARE(u.dosyaAdi, name);
        QCOMPARE(u.uzanti, extension);
        QCOMPARE(u.resimYolu, event_.etkinlikDizini);
        QVERIFY(u.copyExisted);
        QCOMPARE(u.copyBytes, expectedCopy);
        QCOMPARE(u.fotografBoyutu, qint64(expectedCopy.size()));
        // Makes sure the size check above can tell the two files apart: the size sent is that of
        // the prepared copy, not of the source.
        QVERIFY(u.fotografBoyutu != QFileInfo(listed.first()).size());
        QCOMPARE(u.resimByte, u.dosyaBase64);
        QVERIFY(!u.resimByte.contains('\n'));
        // With this option an illegal character makes decoding return an empty array, and the
        // comparison fails. The default would skip such characters and hide them.
        QCOMPARE(QByteArray::fromBase64(u.resimByte, QByteArray::AbortOnBase64DecodingErrors),
                 expectedCopy);
        QCOMPARE(u.resimByte, expectedCopy.toBase64());
        QCOMPARE(vm->uploadingFileName, name);
        QCOMPARE(outFiles(folder), QStringList());
        // The event also holds photos from earlier tests and rows; new ones are appended, so the
        // last name belongs to this run.
        const QStringList stored = service_->photoNames(event_.etkinlikId);
        QCOMPARE(service_->photoBytes(event_.etkinlikId, stored.last()), expectedCopy);
    }

    void cancelDuringSecondOfFive() {
        const QString folder = folderPath(QStringLiteral("five"));
        const QStringList listed = writePhotos(
            folder, {QStringLiteral("k1.jpg"), QStringLiteral("k2.jpg"), QStringLiteral("k3.jpg"),
                     QStringLiteral("k4.jpg"), QStringLiteral("k5.jpg")});
        const QStringList names = namesOf(listed);
        auto vm = withFolder(folder);

        // Cancel once the second photo's name is shown, that is while it is being uploaded.
        bool pressed = false;
        QObject::connect(vm.get(), &UploadViewModel::stateChanged, vm.get(), [&] {
            if (!pressed && vm->uploadingFileName == names[1]) {
                pressed = true;
                vm->cancelUploadOnPress();
            }
        });
        StepRecorder steps(vm.get());
        runToEnd(vm.get());
        QVERIFY(pressed);

        QCOMPARE(recorder_->names(), names.mid(0, 2));
        QCOMPARE(outFiles(folder), QStringList()); // photos prepared ahead: dropped, copies gone
        QVERIFY(!vm->isUploading);
        QVERIFY(!vm->isCancelRequested);
        QCOMPARE(vm->remainingCount, 3);
        QCOMPARE(vm->uploadProgress, 0.0);
        QCOMPARE(vm->uploadingFileName, names[1]);
        const QList<Step> expected{{5, true}, {4, true}, {3, true}, {3, false}};
        QCOMPARE(steps.steps, expected);
        QVERIFY(steps.progressMovedForward());
        QVERIFY(vm->lastRun && vm->lastRun->cancelled);
        QCOMPARE(vm->lastRun->stored, 2);
        // Photos never reached are left waiting on the grid.
        QCOMPARE(vm->session()->photo(4).state, PhotoState::Waiting);

        // A new run leaves out the two the event now holds and sends the rest.
        recorder_->uploads.clear();
        runToEnd(vm.get());
        QCOMPARE(recorder_->names(), names.mid(2));
        QCOMPARE(vm->skippedCount, 2);
        QCOMPARE(vm->remainingCount, 0);
        QVERIFY(!vm->isUploading);
    }

    void cancelDuringLastPhotoDoesNotStopTheNextRun() {
        const QString folder = folderPath(QStringLiteral("two"));
        const QStringList listed =
            writePhotos(folder, {QStringLiteral("m1.jpg"), QStringLiteral("m2.jpg")});
        const QStringList names = namesOf(listed);
        auto vm = withFolder(folder);
        bool pressed = false;
        QObject::connect(vm.get(), &UploadViewModel::stateChanged, vm.get(), [&] {
            if (!pressed && vm->uploadingFileName == names[1]) {
                pressed = true;
                vm->cancelUploadOnPress();
            }
        });
        runToEnd(vm.get());
        QCOMPARE(recorder_->names(), names); // nothing was left to cancel
        QVERIFY(!vm->isCancelRequested);

        // Asked to upload them again, the next run sends both: the cancel did not carry over.
        recorder_->uploads.clear();
        QSignalSpy finished(vm.get(), &UploadViewModel::runFinished);
        vm->uploadAgainConfirmed();
        QVERIFY(vm->isUploading);
        QVERIFY(waitForEmissions(finished));
        QCOMPARE(recorder_->names(), names);
        QCOMPARE(vm->skippedCount, 0);
    }

    // The same folder again: everything is left out and said so; "Upload again" sends it.
    void uploadedPhotosAreSkipped() {
        const QString folder = folderPath(QStringLiteral("again"));
        const QStringList names =
            namesOf(writePhotos(folder, {QStringLiteral("s1.jpg"), QStringLiteral("s2.jpg")}));
        auto vm = withFolder(folder);
        runToEnd(vm.get());
        QCOMPARE(recorder_->names(), names);
        QCOMPARE(vm->skippedCount, 0);
        recorder_->uploads.clear();
        runToEnd(vm.get());
        QCOMPARE(recorder_->names(), QStringList());
        QCOMPARE(vm->skippedCount, 2);
        QCOMPARE(vm->remainingCount, 0);
        QCOMPARE(vm->uploadProgress, 0.0);
        QVERIFY(!vm->runFailure);

        recorder_->uploads.clear();
        QSignalSpy finished(vm.get(), &UploadViewModel::runFinished);
        vm->uploadAgainConfirmed();
        QVERIFY(waitForEmissions(finished));
        QCOMPARE(recorder_->names(), names);
        QCOMPARE(vm->skippedCount, 0);
    }

    void undecodableFileSkipped() {
        const QString folder = folderPath(QStringLiteral("mixed"));
        writePhotos(folder, {QStringLiteral("good1.jpg"), QStringLiteral("good2.jpg")});
        // The listing accepts this file by its name, so it is counted in fileCount; it drops out
        // later, when decoding fails.
        photo_factory::writeFile(folder + QStringLiteral("/x.jpg"), "this is not a photo");
        const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(folder);
        QCOMPARE(listed.size(), 3);

        auto vm = withFolder(folder);
        QCOMPARE(vm->fileCount, 3);
        runToEnd(vm.get());

        // Expected names come from the folder listing, because uploads follow that order and not
        // the order in which the files were written.
        QStringList expected = namesOf(listed);
        expected.removeAll(QStringLiteral("x.jpg"));
        QCOMPARE(recorder_->names(), expected);
        // The list ran out before the count reached fileCount: the run still ended.
        QVERIFY(!vm->isUploading);
        QVERIFY(!vm->runFailure);
        QCOMPARE(vm->uploadProgress, 0.0);
        QCOMPARE(outFiles(folder), QStringList());
    }

    void photosAddedAfterChoosingAreUploadedBeforeTheRunEnds() {
        const QString folder = folderPath(QStringLiteral("grown"));
        writePhotos(folder, {QStringLiteral("g1.jpg")});
        auto vm = withFolder(folder);
        QCOMPARE(vm->fileCount, 1);
        // writePhotos returns the whole folder's listing, so g1.jpg is in it as well: three names,
        // although two files are written here. The view model still counts one.
        const QStringList listed =
            writePhotos(folder, {QStringLiteral("g2.jpg"), QStringLiteral("g3.jpg")});

        // Set when the view model shows a stopped run with fewer than three uploads, as would
        // happen if the run ended at the count of 1 taken when the folder was chosen. The flag is
        // checked outside, since a failing QVERIFY in the lambda would return from the lambda
        // alone.
        bool endedEarly = false;
        QObject::connect(vm.get(), &UploadViewModel::stateChanged, vm.get(), [&] {
            if (!vm->isUploading && recorder_->uploads.size() < 3) {
                endedEarly = true;
            }
        });
        runToEnd(vm.get());
        QVERIFY(!endedEarly);
        QCOMPARE(recorder_->names(), namesOf(listed));
        QVERIFY(!vm->isUploading);
        QCOMPARE(vm->remainingCount, 0);
    }

    // A photo the service will not take (its request is larger than it accepts) is refused
    // alone: listed with the service's own words, sent once, its copy removed, and the run
    // goes on.
    void oversizedPhotoIsRefusedAndTheRunGoesOn() {
        const QString folder = folderPath(QStringLiteral("failing"));
        const QStringList listed = writePhotos(
            folder, {QStringLiteral("f1.jpg"), QStringLiteral("f2.jpg"), QStringLiteral("f3.jpg")});
        const QStringList names = namesOf(listed);
        photo_factory::writeFile(listed[1],
                                 photo_factory::jpeg(photo_factory::texture(2000, 1500, 99), 98));
        const QByteArray secondSource = photo_factory::readFile(listed[1]);
        const QStringList storedBefore = storedNames(*service_, event_.etkinlikId);

        auto vm = withFolder(folder);
        QSignalSpy finished(vm.get(), &UploadViewModel::runFinished);
        vm->isUploading = true;
        waitForTask(vm->uploadChosenFolder());
        QCOMPARE(finished.size(), 1);

        QVERIFY(!vm->isUploading);
        QVERIFY(!vm->runFailure);
        QVERIFY(vm->failedPhotos.isEmpty());
        QCOMPARE(vm->refusedPhotos.size(), 1);
        QCOMPARE(vm->refusedPhotos.first().name, names[1]);
        QVERIFY2(vm->refusedPhotos.first().message.contains(QStringLiteral("larger than")),
                 qPrintable(vm->refusedPhotos.first().message));
        QCOMPARE(vm->remainingCount, 1);
        QCOMPARE(recorder_->names(), names);
        QCOMPARE(storedNames(*service_, event_.etkinlikId).mid(0, storedBefore.size()),
                 storedBefore);
        QCOMPARE(sorted(storedNames(*service_, event_.etkinlikId).mid(storedBefore.size())),
                 sorted({names[0], names[2]}));
        QCOMPARE(outFiles(folder), QStringList());
        QCOMPARE(photo_factory::readFile(listed[1]), secondSource);
        // The cell says so too.
        QCOMPARE(vm->session()->photo(1).state, PhotoState::Refused);
        QCOMPARE(vm->session()->photo(0).state, PhotoState::Stored);
        QVERIFY(vm->lastRun);
        QCOMPARE(vm->lastRun->stored, 2);
        QCOMPARE(vm->lastRun->refused, 1);

        // The messages go when dismissed.
        vm->dismissMessage();
        QVERIFY(vm->refusedPhotos.isEmpty());
        QVERIFY(!vm->lastRun);
    }

    void uploadButtonDoesNothingWhileARunGoesOn() {
        const QString folder = folderPath(QStringLiteral("once"));
        const QStringList listed =
            writePhotos(folder, {QStringLiteral("o1.jpg"), QStringLiteral("o2.jpg")});
        auto vm = withFolder(folder);
        QSignalSpy finished(vm.get(), &UploadViewModel::runFinished);
        vm->uploadButtonOnPress();
        // The second press comes before control returns to the event loop, so the first run cannot
        // have ended in between.
        vm->uploadButtonOnPress();
        QVERIFY(waitForEmissions(finished));
        // Leaves time for a wrongly started second run to finish and emit again; without the wait,
        // the count of one would prove little.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(recorder_->names(), namesOf(listed));
    }

    void eventPageAddress() {
        // Works on a copy so that the shared event keeps its real id; the fixed id lets the whole
        // address be compared as text.
        Event e = event_;
        e.etkinlikId = 4711;
        UploadViewModel vm(e);
        QCOMPARE(vm.eventUrl(), service_->webUrl().toString() +
                                    QStringLiteral("#/etkinlik/etkinlikekleguncelle;id=4711"));
    }
};

// Generates main(), which runs the private slots in the order they are declared. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestUploadRun)
#include "tst_upload_run.moc"
