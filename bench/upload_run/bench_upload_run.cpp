// Measures, side by side in one process, against the local service over TLS:
//   1. an upload run of N realistic 24-megapixel photos: time per photo of the run beside the
//      bare preparation time per photo (decode, scale, encode, write, as the run does it),
//      the peak resident memory of this process during the run, and the longest stall of
//      the UI event loop during the run;
//   2. a folder of M such photos in the Upload screen's grid: time from choosing the folder
//      until the first screen of thumbnails is drawn, and peak memory while scrolling
//      through all of them.
//
//   bench_upload_run [N=20] [M=500]
// Needs a keychain (run inside a private D-Bus session like the tests). Meaningful in a
// release build.

#include "main/screen_frame.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "upload_test_support.h"
#include "util/helpers/image/image_helper.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace upload_test;

namespace {

qint64 statusKiB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

// Resets the peak resident size (VmHWM) to the present size.
void resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) {
        f.write("5");
    }
}

double mib(qint64 kib) { return double(kib) / 1024.0; }

// The longest gap between ticks of a 5 ms timer on the UI thread, minus the interval.
class StallMeter : public QObject {
public:
    StallMeter() {
        timer_.setInterval(5);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ >= 0) {
                worst_ = std::max(worst_, now - last_);
            }
            last_ = now;
        });
    }
    void start() {
        clock_.start();
        last_ = -1;
        worst_ = 0;
        timer_.start();
    }
    double stop() {
        timer_.stop();
        return std::max(0.0, double(worst_) / 1e6 - 5.0);
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 worst_ = 0;
};

// A few distinct camera-like 24-megapixel JPEGs; the folder holds copies (or links) of them.
QList<QByteArray> makeSources(int distinct) {
    QList<QByteArray> sources;
    for (int i = 0; i < distinct; ++i) {
        const QImage image = photo_factory::texture(6000, 4000, quint32(100 + i));
        sources << photo_factory::jpeg(image, 92, photo_factory::Sampling::s420);
    }
    return sources;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int runCount = argc > 1 ? std::atoi(argv[1]) : 20;
    const int gridCount = argc > 2 ? std::atoi(argv[2]) : 500;
    QStandardPaths::setTestModeEnabled(true);

    LocalService::Options options;
    options.events = {LocalService::Event{QStringLiteral("Bench"), QStringLiteral("QR"), 0, 4, 10.0, {}}};
    LocalService service(options);
    if (!service.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(service.errorString()));
        return 1;
    }
    signIn(service);
    const Event event = eventTitled(QStringLiteral("Bench"));
    auto chooser = std::make_shared<ScriptedFolderChooser>();
    FolderChooser::setCurrent(chooser);

    QTemporaryDir tmp;
    QStringList distinctPaths;
    {
        const QList<QByteArray> sources = makeSources(4);
        qint64 sourceBytes = 0;
        for (int i = 0; i < sources.size(); ++i) {
            sourceBytes += sources[i].size();
            const QString p = tmp.filePath(QStringLiteral("source_%1.jpg").arg(i));
            photo_factory::writeFile(p, sources[i]);
            distinctPaths << p;
        }
        std::printf("source photos: 6000 x 4000, %.1f MiB on average\n",
                    double(sourceBytes) / sources.size() / 1048576.0);
    }

    // ---- 1. the run -------------------------------------------------------------------------
    const QString folder = tmp.filePath(QStringLiteral("run"));
    QDir().mkpath(folder);
    for (int i = 0; i < runCount; ++i) {
        QFile::copy(distinctPaths[i % distinctPaths.size()],
                    QStringLiteral("%1/IMG_%2.JPG").arg(folder).arg(i, 4, 10, QLatin1Char('0')));
    }
    const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(folder);

    // Bare preparation, as the run does it, one photo after the other on this thread.
    QTemporaryDir scratch;
    QElapsedTimer clock;
    clock.start();
    for (const QString& path : listed) {
        const auto photo = decodePhoto(path);
        const PreparedCopy copy = writePreparedCopy(scratch.path(), path, *photo, QLatin1Char('/'));
        QFile::remove(copy.path);
    }
    const double preparePerPhoto = double(clock.elapsed()) / listed.size();

    double runPerPhoto = 0;
    double stallMs = 0;
    qint64 runPeakKiB = 0;
    qint64 baseKiB = 0;
    {
        ScreenFrame::setTransitionDuration(0);
        ScreenFrame frame(std::make_unique<Upload>(event));
        frame.resize(1000, 700);
        frame.show();
        (void)QTest::qWaitForWindowExposed(&frame);
        auto* view = qobject_cast<UploadView*>(frame.currentState());
        chooser->addAnswer(folder);
        waitForTask(view->pickFolderOnTap());
        // Let the grid's first thumbnails settle so that only the run is measured.
        (void)QTest::qWaitFor([&] { return view->grid()->hasThumbnail(view->grid()->visibleCells().last()); }, 60000);
        QTest::qWait(200);

        QSignalSpy finished(view, &UploadViewModel::runFinished);
        StallMeter stalls;
        resetPeak();
        baseKiB = statusKiB("VmRSS:");
        stalls.start();
        clock.restart();
        view->uploadButtonOnPress();
        finished.wait(30 * 60 * 1000);
        runPerPhoto = double(clock.elapsed()) / listed.size();
        stallMs = stalls.stop();
        runPeakKiB = statusKiB("VmHWM:");
        if (view->runFailure || view->remainingCount != 0) {
            std::fprintf(stderr, "the run did not complete\n");
            return 1;
        }
    }
    std::printf("\nrun of %d photos over TLS to the local service\n", int(listed.size()));
    std::printf("  preparation per photo (bare)   %8.1f ms\n", preparePerPhoto);
    std::printf("  run per photo                  %8.1f ms   ratio %.3f (goal <= 1.15)\n", runPerPhoto,
                runPerPhoto / preparePerPhoto);
    std::printf("  peak resident memory in run    %8.1f MiB (before the run %.1f MiB; goal <= 160)\n",
                mib(runPeakKiB), mib(baseKiB));
    std::printf("  longest UI event-loop stall    %8.1f ms  (goal <= 50)\n", stallMs);

    // ---- 2. the grid ------------------------------------------------------------------------
    if (gridCount > 0) {
        const QString many = tmp.filePath(QStringLiteral("many"));
        QDir().mkpath(many);
        // Links keep the disk use small; each one is read and decoded like its own photo.
        for (int i = 0; i < gridCount; ++i) {
            QFile::link(distinctPaths[i % distinctPaths.size()],
                        QStringLiteral("%1/DSC_%2.JPG").arg(many).arg(i, 4, 10, QLatin1Char('0')));
        }
        ScreenFrame frame(std::make_unique<Upload>(event));
        frame.resize(1280, 800);
        frame.show();
        (void)QTest::qWaitForWindowExposed(&frame);
        auto* view = qobject_cast<UploadView*>(frame.currentState());
        PhotoGrid* grid = view->grid();
        resetPeak();
        StallMeter stalls;
        stalls.start();
        chooser->addAnswer(many);
        clock.restart();
        waitForTask(view->pickFolderOnTap());
        const auto allInView = [&] {
            const QList<int> cells = grid->visibleCells();
            return std::all_of(cells.begin(), cells.end(), [&](int i) { return grid->hasThumbnail(i); });
        };
        (void)QTest::qWaitFor(allInView, 120000);
        const double firstScreenMs = double(clock.elapsed());
        const int firstCells = int(grid->visibleCells().size());

        QScrollBar* bar = grid->verticalScrollBar();
        clock.restart();
        while (bar->value() < bar->maximum()) {
            bar->setValue(std::min(bar->maximum(), bar->value() + bar->pageStep()));
            (void)QTest::qWaitFor(allInView, 120000);
        }
        const double scrollMs = double(clock.elapsed());
        const double gridStall = stalls.stop();
        std::printf("\ngrid of %d photos, window 1280 x 800 (%d cells per screen)\n", gridCount, firstCells);
        std::printf("  first screen of thumbnails     %8.0f ms  (goal <= 1500)\n", firstScreenMs);
        std::printf("  scrolling through all of them  %8.0f ms, %d decodes\n", scrollMs, grid->decodeCount());
        std::printf("  peak resident memory           %8.1f MiB (goal < 400)\n", mib(statusKiB("VmHWM:")));
        std::printf("  longest UI event-loop stall    %8.1f ms\n", gridStall);
    }
    FolderChooser::setCurrent(nullptr);
    return 0;
}
