#pragma once

// What the screenshot programs share: the local service with one event (a Turkish title, so
// that both languages show their letters), signed in, on a link slow enough to catch a run in
// progress; the application's look; the saved locale; a scripted folder dialog; screens that
// change without animation.

#include "main/my_app.h"
#include "main/screen_frame.h"
#include "screens/upload/folder_chooser.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/locale_scope.h"
#include "upload_test_support.h"

#include <QAbstractButton>
#include <QStandardPaths>
#include <QTest>
#include <cstdio>
#include <memory>

namespace screenshot_stage {

struct Stage {
    std::unique_ptr<LocalService> service;
    Event event;
    std::shared_ptr<ScriptedFolderChooser> chooser;

    ~Stage() { FolderChooser::setCurrent(nullptr); }
};

// Null, with the reason on standard error, when the service does not start.
inline std::unique_ptr<Stage> open() {
    QStandardPaths::setTestModeEnabled(true);
    MyApp::applyLook();
    LocalService::Options options;
    LocalService::Event gala{
        QStringLiteral("Yaz Düğünü – Ayşe & Mehmet"), QStringLiteral("QR-YAZ"), 0, 4, 10.0, {}};
    options.events = {gala};
    options.throttleBytesPerSecond = 400 * 1024;
    auto stage = std::make_unique<Stage>();
    stage->service = std::make_unique<LocalService>(options);
    if (!stage->service->isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(stage->service->errorString()));
        return nullptr;
    }
    upload_test::signIn(*stage->service);
    stage->event = upload_test::eventTitled(gala.title);
    waitForTask(LocaleScope::initialize());
    stage->chooser = std::make_shared<ScriptedFolderChooser>();
    FolderChooser::setCurrent(stage->chooser);
    ScreenFrame::setTransitionDuration(0);
    return stage;
}

// A click on the button of that name, where there is one (a picture is taken either way).
inline void press(QWidget* view, const char* name) {
    if (auto* b = view->findChild<QAbstractButton*>(QString::fromLatin1(name)))
        QTest::mouseClick(b, Qt::LeftButton);
}

} // namespace screenshot_stage
