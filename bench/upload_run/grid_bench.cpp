/*
 * Drives the Upload screen through a scripted folder choice and prints how long thumbnails take to
 * appear, how much memory they need and how long the event loop stalls. A paint watcher on the
 * grid's viewport stamps the moment a full screen has been drawn; the main function arms it before
 * each step, triggers the step, then waits in the event loop for the stamp. Stamps and page start
 * times come from one shared clock, so they can be subtracted from each other. A wait for a screen
 * that runs out throws, and the handler at the end turns that into exit code 1.
 */
#include "grid_bench.h"

#include "bench_common.h"
#include "core/model/event/event.h"
#include "core/photo/directory_helper.h"
#include "core/photo/thumbnail.h"
#include "main/my_app.h"
#include "main/screen_frame.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

namespace {

// Notes when the grid's viewport has been painted with every cell in view holding its
// thumbnail: the moment the user sees a full screen of photos.
class PaintWatch : public QObject {
  public:
    explicit PaintWatch(PhotoGrid* grid) : grid_(grid) {
        grid->viewport()->installEventFilter(this);
    }

    // Forgets earlier paints; the next complete one counts.
    void arm() {
        // The old time stamp stays in place, so completedAtNs() means something only after
        // complete() has turned true again.
        complete_ = false;
        pending_ = false;
    }
    bool complete() const { return complete_; }
    qint64 completedAtNs() const { return completedAtNs_; }
    void setClock(const QElapsedTimer* clock) { clock_ = clock; }

  protected:
    // The filter sees the paint event before the viewport does, so a stamp taken right here would
    // leave out the drawing itself. pending_ keeps a second paint from queueing another stamp, and
    // testing the flags first spares the cell scan once a screen is complete.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !complete_ && !pending_ && allInViewReady()) {
            // This paint draws them all; it ends when control is back in the event loop.
            pending_ = true;
            QTimer::singleShot(0, this, [this] {
                pending_ = false;
                if (!complete_) {
                    complete_ = true;
                    completedAtNs_ = clock_ ? clock_->nsecsElapsed() : 0;
                }
            });
        }
        // The event is passed on, never swallowed; otherwise the viewport would not draw.
        return QObject::eventFilter(watched, event);
    }

  private:
    bool allInViewReady() const {
        const QList<int> cells = grid_->visibleCells();
        // std::all_of is true for an empty range, so without the isEmpty() test a paint of the
        // still empty grid would count as a finished screen.
        return !cells.isEmpty() && std::all_of(cells.begin(), cells.end(),
                                               [this](int i) { return grid_->hasThumbnail(i); });
    }

    PhotoGrid* grid_;
    const QElapsedTimer* clock_ = nullptr;
    bool complete_ = false;
    bool pending_ = false;
    qint64 completedAtNs_ = 0;
};

// Waits in the event loop (no busy polling, which would take a core from the decoders).
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    // The 1 ms check only decides when the wait ends. Screen times are taken from the watcher's
    // stamp, so the polling delay does not get into them.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Asked once more because the loop may also have ended by timeout; a condition met at the last
    // moment still counts as success.
    return done();
}

} // namespace

int gridBenchMain(int count, const QString& photoFolder) {
    try {
        QStringList photos;
        qint64 bytes = 0;
        if (!bench::listBenchPhotos(photoFolder, count, &photos, &bytes))
            return 1;

        // The grid needs no service: the screen's event is only shown.
        Event event;
        event.etkinlikId = 1;
        event.etkinlikBaslik = QStringLiteral("Bench");
        event.karekod = QStringLiteral("https://example.com/e/1");

        MyApp::applyLook();
        ScreenFrame::setTransitionDuration(0);
        ScreenFrame frame(std::make_unique<Upload>(event));
        frame.resize(1280, 800);
        frame.show();
        auto* view = qobject_cast<UploadView*>(frame.currentState());
        if (!view || !view->grid()) {
            std::fprintf(stderr, "the Upload screen has no grid\n");
            return 1;
        }
        PhotoGrid* grid = view->grid();
        // The QR code renders when the screen is first shown; let it finish first.
        waitUntil([view] { return view->qrImage.has_value(); }, 60000);
        // Handles events still queued after the QR wait, so they don't fall into the measured
        // time.
        QCoreApplication::processEvents();

        auto chooser = std::make_shared<ScriptedFolderChooser>();
        chooser->addAnswer(photoFolder);
        FolderChooser::setCurrent(chooser);

        PaintWatch watch(grid);
        QElapsedTimer clock;
        watch.setClock(&clock);
        bench::StallMeter stall;
        // Read before choosing the folder, as the baseline printed beside the peak. If the reset
        // on the next line fails, the peak covers the whole process and the report labels it so.
        const qint64 rssBeforeKiB = bench::procStatusKiB("VmRSS");
        const bool peakReset = bench::resetPeakRss();
        bench::RssSampler sampler;

        // 1. Choosing the folder until the first screen of thumbnails is on screen.
        watch.arm();
        // Watcher, stall meter and CPU reading are all in place before the folder is picked, since
        // the first complete paint may already happen while the pick task is awaited.
        stall.start();
        double firstScreenCpuMs = bench::selfCpuMs();
        clock.start();
        waitForTask(view->pickFolderOnTap());
        const double listedMs = double(clock.nsecsElapsed()) / 1e6;
        if (!waitUntil([&] { return watch.complete(); }, 120000))
            throw std::runtime_error("the first screen of thumbnails never completed");
        const double firstScreenMs = double(watch.completedAtNs()) / 1e6;
        // The variable held the starting value until now and becomes the difference. It counts CPU
        // time of the whole process, so with several decoding threads it can exceed the elapsed
        // time.
        firstScreenCpuMs = bench::selfCpuMs() - firstScreenCpuMs;
        const int cellsPerScreen = int(grid->visibleCells().size());
        const double firstScreenStall = stall.maxGapMs();
        const int firstScreenDecodes = grid->decodeCount();

        // 2. Page by page to the end, each screen complete before the next.
        QScrollBar* bar = grid->verticalScrollBar();
        std::vector<double> pageMs;
        QElapsedTimer scrollClock;
        scrollClock.start();
        // The last step is cut to what is left: at value 900 with maximum 1000 and page step 400
        // the bar goes to 1000 and the loop ends. When everything fits on one screen the loop
        // never runs and pageMs stays empty.
        while (bar->value() < bar->maximum()) {
            watch.arm();
            const qint64 start = clock.nsecsElapsed();
            bar->setValue(std::min(bar->maximum(), bar->value() + bar->pageStep()));
            if (!waitUntil([&] { return watch.complete(); }, 120000))
                throw std::runtime_error("a screen of thumbnails never completed");
            pageMs.push_back(double(watch.completedAtNs() - start) / 1e6);
        }
        const double pagedMs = double(scrollClock.nsecsElapsed()) / 1e6;
        const qint64 pagedPeakKiB = bench::procStatusKiB("VmHWM");

        // 3. A fling back to the top, a page every 30 ms without waiting, then the last screen.
        scrollClock.restart();
        while (bar->value() > 0) {
            bar->setValue(std::max(0, bar->value() - bar->pageStep()));
            QElapsedTimer step;
            step.start();
            while (step.elapsed() < 30)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Armed only after the fling, so screens passed on the way don't count. The forced repaint
        // is needed because the top screen may already be fully drawn; no further paint would come
        // and the wait would time out.
        watch.arm();
        grid->viewport()->update();
        if (!waitUntil([&] { return watch.complete(); }, 120000))
            throw std::runtime_error("the top screen never completed after the fling");
        const double flingMs = double(scrollClock.nsecsElapsed()) / 1e6;
        // The meter stops and both peaks are read before the decodes below, which block this
        // thread and would otherwise show up as stalls and extra memory.
        stall.stop();
        const qint64 peakKiB = bench::procStatusKiB("VmHWM");
        const qint64 sampledKiB = sampler.maxKiB();

        // One thumbnail decode alone, at the grid's size, on this thread: the unit of work the
        // first screen is made of.
        const PhotoGrid::Geometry geometry = PhotoGrid::geometryFor(grid->viewport()->width());
        // Twice the cell's size in device pixels, rounded up to a multiple of 50 and at least 50:
        // a 148-pixel cell at ratio 1 gives 296, hence 300.
        const int side =
            std::max(50, int(std::ceil(geometry.cell * grid->devicePixelRatioF() * 2 / 50.0)) * 50);
        std::vector<double> decodeMs;
        for (int i = 0; i < std::min<int>(10, int(photos.size())); ++i) {
            QElapsedTimer one;
            one.start();
            const QImage thumb = decodeThumbnail(photos[i], side);
            decodeMs.push_back(double(one.nsecsElapsed()) / 1e6);
            if (thumb.isNull())
                throw std::runtime_error("a thumbnail did not decode");
        }

        std::printf("\n== thumbnail grid: %d photos (%.1f MB average, 6000x4000), Upload screen "
                    "1280x800 offscreen ==\n",
                    count, double(bytes) / count / 1e6);
        std::printf("folder listed (fileCount, files set): %.1f ms after choosing\n", listedMs);
        std::printf("first screen of thumbnails painted  : %.0f ms after choosing (%d cells, %d "
                    "decodes started)  "
                    "(goal <= 1500 ms) %s\n",
                    firstScreenMs, cellsPerScreen, firstScreenDecodes,
                    firstScreenMs <= 1500 ? "MET" : "MISSED");
        std::printf("one thumbnail decode alone (%d px)   : median %.1f ms; CPU used until the "
                    "first screen %.0f ms; "
                    "machine load %s\n",
                    side, bench::median(decodeMs), firstScreenCpuMs,
                    qPrintable(bench::loadAverage()));
        // With no further screens, max_element would return the end iterator, which must not be
        // dereferenced; hence the 0.0.
        std::printf("paging through all %zu further screens: %.1f s (per screen median %.0f ms, "
                    "worst %.0f ms)\n",
                    pageMs.size(), pagedMs / 1000.0, bench::median(pageMs),
                    pageMs.empty() ? 0.0 : *std::max_element(pageMs.begin(), pageMs.end()));
        std::printf("fling back to the top and its screen: %.0f ms; decodes in all: %d\n", flingMs,
                    grid->decodeCount());
        std::printf("peak resident memory                : %.1f MiB VmHWM%s (after paging %.1f "
                    "MiB; resident before "
                    "choosing %.1f MiB; sampled every 5 ms %.1f MiB)  (goal < 400 MiB) %s\n",
                    bench::mib(peakKiB),
                    peakReset ? " since choosing the folder" : " (whole process)",
                    bench::mib(pagedPeakKiB), bench::mib(rssBeforeKiB), bench::mib(sampledKiB),
                    bench::mib(peakKiB) < 400.0 ? "MET" : "MISSED");
        std::printf("longest UI event-loop stall         : %.1f ms (first screen %.1f ms; gaps > "
                    "50 ms: %d)\n\n",
                    stall.maxGapMs(), firstScreenStall, stall.gapsOver(50));
        std::fflush(stdout);
        FolderChooser::setCurrent(nullptr);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "grid benchmark failed: %s\n", error.what());
        return 1;
    }
}
