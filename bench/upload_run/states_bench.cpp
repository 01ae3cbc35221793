/*
 * Makes a folder of small JPEGs, signs in to a local service and drives the Upload screen through
 * one whole run by calling the handlers behind its buttons. The folder is picked and the event
 * loop given time to settle before the counters and the stall meter start, so their figures belong
 * to the run and not to the loading. The service's photo count before the run is subtracted from
 * the one after it. A missed goal is only printed; the exit code depends on the setup and on the
 * final storage check.
 */
#include "states_bench.h"

#include "bench_common.h"
#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/constants/api_constants.h"
#include "core/upload/photo_list_model.h"
#include "main/my_app.h"
#include "main/screen_frame.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// A capacity of 20 characters counts as 20 * 2 + 16 = 56 bytes. A buffer shared by several strings
// is counted once for each of them.
qint64 stringBytes(const QString& s) {
    // The text's buffer (UTF-16) and its header, when it has one of its own.
    return s.isNull() ? 0 : qint64(s.capacity()) * 2 + 16;
}

} // namespace

int statesBenchMain(int count) {
    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("small"));
    QDir().mkpath(folder);
    std::printf("making %d small photos ...\n", count);
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        // The last texture argument differs for each photo, because files with the same bytes
        // count as one photo and would leave the stored count below `count`.
        const QByteArray jpeg =
            photo_factory::jpeg(photo_factory::texture(96, 64, quint32(i + 1)), 80);
        photo_factory::writeFile(
            QStringLiteral("%1/S_%2.JPG").arg(folder).arg(i, 5, 10, QLatin1Char('0')), jpeg);
    }

    LocalService service;
    if (!service.isReady()) {
        std::fprintf(stderr, "local service: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    const std::optional<Event> found = bench::signInToFirstEvent(service);
    if (!found)
        return 1;
    const Event event = *found;
    const qint64 storedBefore = service.photoNames(event.etkinlikId).size();

    MyApp::applyLook();
    ScreenFrame::setTransitionDuration(0);
    ScreenFrame frame(std::make_unique<Upload>(event));
    frame.resize(1280, 800);
    frame.show();
    auto* view = qobject_cast<UploadView*>(frame.currentState());
    if (!view)
        return 1;
    auto chooser = std::make_shared<ScriptedFolderChooser>();
    chooser->addAnswer(folder);
    FolderChooser::setCurrent(chooser);
    waitForTask(view->pickFolderOnTap());
    // A fixed 1.5 s of event handling, not a wait for a condition: work queued by the folder pick
    // would otherwise show up as stalls and cell changes of the run.
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    int markChanges = 0;
    QObject::connect(view->photoModel(), &QAbstractItemModel::dataChanged, view,
                     [&](const QModelIndex& first, const QModelIndex& last) {
                         // Counts cells, not signals: both ends belong to the range, so rows 4 to
                         // 6 add 3.
                         markChanges += last.row() - first.row() + 1;
                     });
    int redraws = 0;
    QObject::connect(view, &UploadViewModel::stateChanged, view, [&] { ++redraws; });

    bench::StallMeter stall;
    // The spy has to exist before the button is pressed. The wait ends after an hour at the
    // latest, and the storage check below then decides the result.
    QSignalSpy finished(view, &UploadViewModel::runFinished);
    QElapsedTimer clock;
    clock.start();
    stall.start();
    view->uploadButtonOnPress();
    finished.wait(60 * 60 * 1000);
    stall.stop();
    const double runS = clock.nsecsElapsed() / 1e9;

    // What the states hold once the run is over (they stay until the folder changes): the
    // session's one record per photo; the screen and the grid hold none.
    const qint64 marks = 0;
    const qint64 gridMarks = 0;
    qint64 engine = 0;
    for (int row = 0; row < view->session()->photoCount(); ++row) {
        const PhotoItem& item = view->session()->photo(row);
        engine += qint64(sizeof(PhotoItem)) + stringBytes(item.path) + stringBytes(item.name) +
                  stringBytes(item.message);
    }
    const qint64 total = marks + gridMarks + engine;

    const qint64 stored = service.photoNames(event.etkinlikId).size() - storedBefore;
    std::printf("photos                           : %d small JPEGs (96 x 64)\n", count);
    std::printf("run                              : %.1f s, %lld stored, %d cell changes, %d "
                "redraws of the screen\n",
                runS, static_cast<long long>(stored), markChanges, redraws);
    std::printf("longest UI event-loop stall      : %.1f ms at %.0f ms into the run; gaps > 16 ms: "
                "%d, > 50 ms: %d (of %lld ticks)   goal < 50 ms: %s\n",
                stall.maxGapMs(), stall.maxGapAtMs(), stall.gapsOver(16), stall.gapsOver(50),
                static_cast<long long>(stall.ticks()), stall.maxGapMs() < 50.0 ? "MET" : "MISSED");
    std::printf("memory of the states             : %.2f MiB (screen's marks %.2f, grid's marks "
                "%.2f, engine's list %.2f)   goal < 10 MiB: %s\n",
                total / 1048576.0, marks / 1048576.0, gridMarks / 1048576.0, engine / 1048576.0,
                total < 10 * 1048576 ? "MET" : "MISSED");
    // Equality catches both a lost photo and one stored twice; the second condition catches
    // prepared copies left behind.
    const bool allStored = stored == count && upload_test::outFiles(folder).isEmpty();
    std::printf("check                            : every photo stored once, \"out\" empty: %s\n",
                allStored ? "yes" : "NO");
    FolderChooser::setCurrent(nullptr);
    return allStored ? 0 : 1;
}
