#pragma once

// The set-up the Upload screen's tests against the local service share: one signed-in service
// and its event "Spring Gala", the fake plug-ins, a scripted folder dialog and a temporary
// folder for each test, and the screen shown in a frame as the application's window holds it.
// A test class derives from it (after QObject) and calls its steps from its own slots.

#include "core/async/worker_pool.h"
#include "main/screen_frame.h"
#include "screen_parts.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/fake_plugins.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"

#include <QAbstractButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace upload_test {

class ScreenFixture {
  protected:
    std::unique_ptr<LocalService> service_;
    std::shared_ptr<ScriptedFolderChooser> chooser_;
    std::unique_ptr<FakePluginRegistry> plugins_;
    std::unique_ptr<ScreenFrame> frame_;
    std::unique_ptr<QTemporaryDir> tmp_;
    Event event_;

    // Once, from initTestCase: the service (with `options`), signed in, its event, the
    // plug-ins, English texts and screens that change without animation.
    void startService(const LocalService::Options& options = {}) {
        QStandardPaths::setTestModeEnabled(true);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        ScreenFrame::setTransitionDuration(0);
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        signIn(*service_);
        event_ = eventTitled(QStringLiteral("Spring Gala"));
        plugins_ = std::make_unique<FakePluginRegistry>();
        plugins_->install();
    }

    // From init: a fresh folder and a fresh script for the dialog (an answer a test left unused
    // must not reach the next one).
    void beginTest() {
        tmp_ = std::make_unique<QTemporaryDir>();
        chooser_ = std::make_shared<ScriptedFolderChooser>();
        FolderChooser::setCurrent(chooser_);
    }

    // From cleanup: the screen closed, English again.
    void endTest(int qrWaitMs = 10000) {
        // The screen renders its QR code on a worker from its first showing: a test that ends
        // sooner would leave that render's coroutine waiting when the process exits (a leak to
        // the sanitizer).
        if (frame_) {
            if (auto* view = qobject_cast<UploadView*>(frame_->currentState())) {
                if (!QTest::qWaitFor([view] { return view->qrImage || view->qrFailure; }, qrWaitMs))
                    qInfo("the QR code was not rendered when the test ended");
            }
        }
        frame_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        LocaleScope::setCurrentLocale({QStringLiteral("en"), {}, {}});
    }

    // From cleanupTestCase.
    void stopService() {
        frame_.reset();
        FolderChooser::setCurrent(nullptr);
        QVERIFY(WorkerPool::background().waitForDone(60000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        service_.reset();
    }

    // The event's Upload screen in a frame of `size`, shown; null when it never showed. With
    // `sessions`, the screen works on those (as the application's), else on its own.
    UploadView* showUpload(QSize size, UploadSessions* sessions = nullptr) {
        frame_ = std::make_unique<ScreenFrame>(sessions ? std::make_unique<Upload>(event_, sessions)
                                                        : std::make_unique<Upload>(event_));
        frame_->resize(size);
        frame_->show();
        if (!QTest::qWaitForWindowExposed(frame_.get()))
            return nullptr;
        return qobject_cast<UploadView*>(frame_->currentState());
    }

    // Chooses `folder` by a click on the folder button, the dialog answering it.
    void clickFolder(UploadView* view, const QString& folder) {
        chooser_->addAnswer(folder);
        auto* b = view->findChild<QAbstractButton*>(QStringLiteral("folderButton"));
        QVERIFY(b && b->isVisible());
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return view->isFolderSelected; }));
    }

    // Chooses `folder` as the folder button's tap does, without a click.
    void chooseFolder(UploadView* view, const QString& folder) {
        chooser_->addAnswer(folder);
        waitForTask(view->pickFolderOnTap());
        QVERIFY(view->isFolderSelected);
    }

    // Upload pressed; true once the run has ended.
    static bool runToEnd(UploadView* view) {
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        view->uploadButtonOnPress();
        return waitForEmissions(finished);
    }
};

} // namespace upload_test
