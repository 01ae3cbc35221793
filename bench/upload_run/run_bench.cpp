/*
 * Measures the Upload screen's run against preparing the same photos alone, prints each figure
 * with its goal, and turns completeness into the exit status. One process does the work in
 * sequence: sign in, open the screen, choose the folder, time a preparation pass, run the upload,
 * time a second pass, time single upload calls, then drive a bare UploadEngine through a throttled
 * service four times. The order matters, because counters such as the peak resident size, the
 * stored photo count and the process CPU time are cumulative and are read as differences around
 * each stage. Errors thrown by the helpers end in runBenchMain's catch block.
 */
#include "run_bench.h"

#include "bench_common.h"
#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/constants/api_constants.h"
#include "core/model/photo/photo_request.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "core/upload/upload_engine.h"
#include "main/my_app.h"
#include "main/screen_frame.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view_model.h"
#include "support/local_service.h"
#include "support/scripted_folder_chooser.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cstdio>
#include <exception>

namespace {

// One photo prepared exactly as the run prepares it, without the upload: decode, write the
// copy into "out" (scaled, encoded, stamped, fsynced). The copy is removed afterwards.
std::vector<double> preparationPass(const QString& folder, const QStringList& photos) {
    // Holds one wall-clock time in milliseconds per photo, in the order of the list, so the caller
    // can pool passes and take a median.
    std::vector<double> ms;
    for (const QString& path : photos) {
        QElapsedTimer clock;
        clock.start();
        const std::optional<DecodedPhoto> photo = decodePhoto(path);
        // A photo that does not decode ends the whole benchmark, since a skipped one would leave
        // the pass with fewer samples and less CPU time than the run it is compared with.
        if (!photo)
            throw std::runtime_error("a benchmark photo did not decode");
        const PreparedCopy copy = placePreparedCopy(folder, path, *photo);
        // The time is taken before the removal, so deleting the copy is not charged to
        // preparation. The removal itself is needed because runBenchMain later requires the photo
        // folder's "out" folder to be empty.
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        QFile::remove(copy.path);
    }
    return ms;
}

// Lets queued work (thumbnails, the QR code) finish so it does not land inside the run: waits
// until the process has used almost no CPU for half a second.
void settle(int minimumMs) {
    const auto cpuMs = [] { return bench::selfCpuMs(); };
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer window;
    window.start();
    double windowCpu = cpuMs();
    // After 120 seconds the wait gives up and returns normally, so on a busy machine the caller
    // goes on measuring without a quiet process.
    while (clock.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Without this sleep the loop would spin, and its own CPU use would keep the process above
        // the quiet limit below.
        QThread::msleep(10);
        if (window.elapsed() >= 500) {
            const double used = cpuMs() - windowCpu;
            // Less than 25 ms of CPU in a window of at least 500 ms is about 5 % of one core. The
            // test runs only when a window closes, so settle(200) still takes at least 500 ms,
            // while settle(1500) also passes over quiet windows that close before 1500 ms.
            if (clock.elapsed() >= minimumMs && used < 25)
                return;
            window.restart();
            windowCpu = cpuMs();
        }
    }
}

// The same photos through the service's throttle, like a venue uplink: how much of the time
// from the first upload's start to the last upload's end the link carries body bytes.
struct LinkFigures {
    // A share from 0 to 1. For example, 60 MB of bodies at 8 MB/s need 7.5 s; if the span is 10 s,
    // the link was busy 0.75 of it.
    double busy = 0;      // body bytes / rate / span
    double spanS = 0;     // first upload start to last upload end
    double bodyMB = 0;    // all bodies
    double meanGapMs = 0; // from one reply to the next request's start
    int stored = 0;
};

// Starts a service of its own, uploads the folder through an engine without a screen, and derives
// the figures from the engine's signals. It blocks until the run ends and throws when the service
// is not ready or lists no event.
LinkFigures throttledRun(const QString& folder, qint64 bytesPerSecond, int latencyMs,
                         int inFlight) {
    LocalService::Options options;
    options.throttleBytesPerSecond = bytesPerSecond;
    // The argument is left out for zero latency, so those runs use the service's own default for
    // replies.
    if (latencyMs > 0)
        options.extraArguments << QStringLiteral("--reply-latency") << QString::number(latencyMs);
    LocalService service(options);
    if (!service.isReady())
        throw std::runtime_error("throttled local service: " + service.errorString().toStdString());
    bench::ServiceClient to(service);
    UploadEngine engine(to.events);
    engine.setInFlight(inFlight);
    QElapsedTimer clock;
    // The value -1 means "not seen yet" for both the first start and the last reply; 0 would be a
    // possible clock reading.
    qint64 firstStartNs = -1;
    qint64 lastEndNs = 0;
    qint64 lastReplyNs = -1;
    double gapsMs = 0;
    int gaps = 0;
    QObject::connect(&engine, &UploadEngine::uploadStarted, &engine, [&](int) {
        const qint64 now = clock.nsecsElapsed();
        if (firstStartNs < 0)
            firstStartNs = now;
        // The gap runs from the latest reply of whichever photo, and starts before the first reply
        // add none. With several uploads in flight one reply can precede two starts: a reply at
        // 100 ms and starts at 102 and 130 ms add 2 and 30, a mean of 16 ms.
        if (lastReplyNs >= 0) {
            gapsMs += double(now - lastReplyNs) / 1e6;
            ++gaps;
        }
    });
    // A refused photo also ends an upload, so it moves the end of the span just as a stored one
    // does. Each ending overwrites the previous one, which leaves the last.
    const auto ended = [&](int) { lastEndNs = lastReplyNs = clock.nsecsElapsed(); };
    QObject::connect(&engine, &UploadEngine::photoStored, &engine, ended);
    QObject::connect(&engine, &UploadEngine::photoRefused, &engine, ended);
    // The clock has to run before the engine does, because the handlers above read it from the
    // first upload on.
    clock.start();
    const UploadEngine::Summary summary =
        waitForTask(engine.run(folder, to.target), 30 * 60 * 1000);
    // Sums the sizes of the photos the engine lists, whether stored or refused; the stored count
    // is reported separately and checked by the caller.
    qint64 bodyBytes = 0;
    for (const PhotoItem& item : engine.photos())
        bodyBytes += item.bytesTotal;
    LinkFigures f;
    f.stored = summary.stored;
    f.spanS = double(lastEndNs - firstStartNs) / 1e9;
    f.bodyMB = double(bodyBytes) / 1e6;
    f.busy = double(bodyBytes) / double(bytesPerSecond) / f.spanS;
    f.meanGapMs = gaps > 0 ? gapsMs / gaps : 0;
    return f;
}

} // namespace

// Returns 0 only when the screen's run stored exactly `count` photos, no copies are left behind
// and each throttled run stored `count` as well. A missed performance goal is printed but does not
// change the result.
int runBenchMain(int count, const QString& photoFolder) {
    try {
        QStringList photos;
        qint64 sourceBytes = 0;
        if (!bench::listBenchPhotos(photoFolder, count, &photos, &sourceBytes))
            return 1;

        LocalService service;
        if (!service.isReady()) {
            std::fprintf(stderr, "local service: %s\n", qPrintable(service.errorString()));
            return 1;
        }
        const std::optional<Event> found = bench::signInToFirstEvent(service);
        if (!found)
            return 1;
        const Event event = *found;
        // The baseline for the completeness check: photos the event already holds must not count
        // as uploaded by this run.
        const qint64 storedBefore = service.photoNames(event.etkinlikId).size();

        MyApp::applyLook();
        // With no transition time, a screen animation cannot add work to the figures.
        ScreenFrame::setTransitionDuration(0);
        ScreenFrame frame(std::make_unique<Upload>(event));
        frame.resize(1280, 800);
        frame.show();
        auto* view = qobject_cast<UploadViewModel*>(frame.currentState());
        if (!view) {
            std::fprintf(stderr, "the Upload screen has no UploadViewModel state\n");
            return 1;
        }
        auto chooser = std::make_shared<ScriptedFolderChooser>();
        chooser->addAnswer(photoFolder);
        // The scripted chooser and its answer have to be in place before the folder is picked
        // below, so that no real dialog waits for a person.
        FolderChooser::setCurrent(chooser);
        waitForTask(view->pickFolderOnTap());
        settle(1500);

        // Preparation alone, before and after the run, so a change of machine load shows.
        const qint64 servicePid = bench::childPid("kestrova-service");
        // Holds the starting reading first and the difference after the pass. It covers the first
        // pass only, so dividing by `count` gives the CPU per photo, whereas the wall-clock median
        // uses both passes.
        double prepCpuMs = bench::selfCpuMs();
        const std::vector<double> before = preparationPass(photoFolder, photos);
        prepCpuMs = bench::selfCpuMs() - prepCpuMs;
        settle(200);

        bench::StallMeter stall;
        // Read before the reset to show what the process already held; the reading after the reset
        // is the level the run starts from.
        const qint64 rssBeforeKiB = bench::procStatusKiB("VmRSS");
        const bool peakReset = bench::resetPeakRss();
        const qint64 rssAtStartKiB = bench::procStatusKiB("VmRSS");
        qint64 runNs = 0;
        qint64 sampledPeakKiB = 0;
        double runCpuMs = 0;
        double runServiceCpuMs = 0;
        double samplerCpuMs = 0;
        std::map<qint64, bench::ThreadCpu> threadsBefore, threadsAfter;
        {
            // The sampler lives only in this block, so its thread does not run during the later
            // passes. Its CPU time is read at both ends of the run because it has already used
            // some before the run starts.
            bench::RssSampler sampler;
            // The upload is started by a direct call below, so the flag is set here by hand.
            // Reading it after the run shows whether the run switched it off again.
            view->setState([view] { view->isUploading = true; });
            threadsBefore = bench::threadCpuMs();
            runCpuMs = bench::selfCpuMs();
            samplerCpuMs = sampler.cpuMs();
            // The pid was looked up before throttledRun starts further services, so this figure
            // belongs to the service that receives the screen's run.
            runServiceCpuMs = bench::processCpuMs(servicePid);
            stall.start();
            QElapsedTimer clock;
            // The wall clock starts last and is read first, so the cost of the other readings,
            // such as walking the thread list, stays out of the run time.
            clock.start();
            waitForTask(view->uploadChosenFolder(), 30 * 60 * 1000);
            runNs = clock.nsecsElapsed();
            stall.stop();
            runCpuMs = bench::selfCpuMs() - runCpuMs;
            samplerCpuMs = sampler.cpuMs() - samplerCpuMs;
            threadsAfter = bench::threadCpuMs();
            runServiceCpuMs = bench::processCpuMs(servicePid) - runServiceCpuMs;
            sampledPeakKiB = sampler.maxKiB();
        }
        // Has to be read before the second preparation pass, which could raise the peak and have
        // its memory charged to the run.
        const qint64 peakKiB = bench::procStatusKiB("VmHWM");
        const bool stillUploading = view->isUploading;
        // Counted before the upload-alone photos go to the same event; afterwards the difference
        // would be too large by those ten.
        const qint64 storedAfterRun = service.photoNames(event.etkinlikId).size();
        settle(200);

        const std::vector<double> after = preparationPass(photoFolder, photos);

        // The upload call alone, with a copy like the run's, to show where the rest of the
        // run's time goes.
        constexpr int kUploads = 10;
        std::vector<double> uploadMs;
        double uploadCpuMs = 0;
        double uploadServiceCpuMs = 0;
        qint64 copyBytes = 0;
        {
            const std::optional<DecodedPhoto> photo = decodePhoto(photos.front());
            const PreparedCopy copy = placePreparedCopy(photoFolder, photos.front(), *photo);
            // Only the bytes held in memory are needed from here on, so the file goes at once and
            // does not show up as a left-over copy.
            QFile::remove(copy.path);
            copyBytes = copy.bytes.size();
            uploadCpuMs = bench::selfCpuMs();
            uploadServiceCpuMs = bench::processCpuMs(servicePid);
            for (int i = 0; i < kUploads; ++i) {
                QElapsedTimer clock;
                clock.start();
                // Building the request, base64 encoding included, lies inside the timed part, as
                // the printed label says. The index gives each of the ten photos its own name.
                PhotoRequest request = PhotoRequest::fromBase64(
                    event.etkinlikId, QStringLiteral("BENCH_%1.JPG").arg(i), copyBytes,
                    QStringLiteral("JPG"), copy.bytes.toBase64(), event.etkinlikDizini);
                const UploadResponse reply =
                    waitForTask(EventService::shared().uploadImage(std::move(request)));
                uploadMs.push_back(double(clock.nsecsElapsed()) / 1e6);
                if (!reply.basariDurumu)
                    throw std::runtime_error("the service refused the upload-alone photo");
            }
            // CPU time is a mean over the ten calls, because the process counter is read only
            // before and after the loop; the wall time has a sample per call and is reported as a
            // median.
            uploadCpuMs = (bench::selfCpuMs() - uploadCpuMs) / kUploads;
            uploadServiceCpuMs = (bench::processCpuMs(servicePid) - uploadServiceCpuMs) / kUploads;
        }

        // The link at a venue uplink's speed, with and without a distant service's round trip,
        // at the default number of uploads in flight beside one at a time. Each run has a
        // service (and an event) of its own, so no run finds the photos already stored.
        constexpr qint64 kUplink = 8'000'000;
        constexpr int kLatencyMs = 100;
        const int defaultN = UploadEngine::kDefaultInFlight;
        // The four runs follow one another, each waiting for the one before, so they never share
        // the processor or the photo folder's output.
        const LinkFigures link = throttledRun(photoFolder, kUplink, 0, defaultN);
        const LinkFigures linkOne = throttledRun(photoFolder, kUplink, 0, 1);
        const LinkFigures far = throttledRun(photoFolder, kUplink, kLatencyMs, defaultN);
        const LinkFigures farOne = throttledRun(photoFolder, kUplink, kLatencyMs, 1);

        // The run must have done its work for the figures to mean anything.
        const qint64 uploaded = storedAfterRun - storedBefore;
        // Listed after every stage, so a copy left by the passes, the screen's run or the
        // throttled runs is caught. A folder that does not exist gives an empty list, which counts
        // as nothing left.
        const QStringList leftInOut = QDir(QDir(photoFolder).filePath(QStringLiteral("out")))
                                          .entryList(QDir::Files | QDir::NoDotAndDotDot);
        // Compares total size, not content, with the sum taken at the start.
        qint64 sourceBytesAfter = 0;
        for (const QString& path : photos)
            sourceBytesAfter += QFileInfo(path).size();

        // Pools both passes, so 20 photos give 40 samples and a load change between them pulls the
        // median from both sides.
        std::vector<double> all = before;
        all.insert(all.end(), after.begin(), after.end());
        const double prepMs = bench::median(all);
        // Wall time of the whole run shared over the photos, so overlapping work lowers it. A run
        // of 6 s for 20 photos is 300 ms each; against a median preparation of 320 ms the ratio is
        // 0.94.
        const double runPerPhotoMs = double(runNs) / 1e6 / count;
        const double ratio = runPerPhotoMs / prepMs;

        std::printf("\n== upload run: %d photos of %.1f MB average (6000x4000, 4:2:0, q92), local "
                    "service over TLS ==\n",
                    count, double(sourceBytes) / count / 1e6);
        std::printf("load average at the end          : %s (2 cores, shared)\n",
                    qPrintable(bench::loadAverage()));
        std::printf("preparation per photo, median    : %.1f ms (before run %.1f ms, after run "
                    "%.1f ms; %zu samples)\n",
                    prepMs, bench::median(before), bench::median(after), all.size());
        std::printf("run time per photo               : %.1f ms (run %.2f s)\n", runPerPhotoMs,
                    double(runNs) / 1e9);
        std::printf("upload call alone, median of %d  : %.1f ms (copy of %.2f MB; base64, JSON "
                    "body, TLS, service); CPU per "
                    "upload: this process %.1f ms, service %.1f ms\n",
                    kUploads, bench::median(uploadMs), double(copyBytes) / 1e6, uploadCpuMs,
                    uploadServiceCpuMs);
        std::printf("CPU per photo                    : preparation %.1f ms; run: this process "
                    "%.1f ms + service %.1f ms "
                    "(CPU ratio %.3f, what the wall-clock ratio tends to on an idle machine)\n",
                    prepCpuMs / count, runCpuMs / count, runServiceCpuMs / count,
                    (runCpuMs + runServiceCpuMs) / prepCpuMs);
        // Where the run's CPU went, thread by thread (the UI thread carries the program's name).
        std::printf("CPU per photo by thread in run   :");
        // Threads are matched by id; one that started during the run has no earlier entry and
        // counts from zero. Inside this loop `after` is the thread's reading and hides the vector
        // of preparation times.
        for (const auto& [tid, after] : threadsAfter) {
            const auto was = threadsBefore.find(tid);
            const bool old = was != threadsBefore.end();
            const double used = after.ms - (old ? was->second.ms : 0.0);
            const qint64 slices = after.slices - (old ? was->second.slices : 0);
            // Leaves out threads below 0.05 ms per photo, which for 20 photos is less than 1 ms
            // over the whole run.
            if (used >= 0.05 * count)
                std::printf(" %s %.2f ms (%.0f runs);", after.name.constData(), used / count,
                            double(slices) / count);
        }
        std::printf(" (threads that ended during the run not shown)\n");
        // The application's own CPU for a photo in the run (preparing on the workers, sending,
        // the screen) against preparing it alone on one thread. The RSS sampler's thread is
        // this benchmark's, not the application's: the goal is on the figure without it.
        const double appCpuMs = runCpuMs - samplerCpuMs;
        // Unlike the CPU ratio printed earlier, this one leaves out the service's share as well as
        // the sampler's.
        const double appCpuRatio = appCpuMs / prepCpuMs;
        std::printf("CPU per photo in the application : run %.1f ms (this process %.1f ms less "
                    "the RSS sampler's thread %.2f ms) vs single-thread preparation %.1f ms = "
                    "%.3f x, with the sampler %.3f x  (goal <= 1.1) %s\n",
                    appCpuMs / count, runCpuMs / count, samplerCpuMs / count, prepCpuMs / count,
                    appCpuRatio, runCpuMs / prepCpuMs, appCpuRatio <= 1.1 ? "MET" : "MISSED");
        std::printf("ratio run / preparation          : %.3f  (goal <= 1.0) %s\n", ratio,
                    ratio <= 1.0 ? "MET" : "MISSED");
        // A goal of 0 means the line is for comparison only and gets no verdict; the runs with one
        // upload at a time use it.
        const auto linkLine = [&](const char* what, const LinkFigures& f, double goal) {
            std::printf("link busy at %.0f MB/s, %-17s: %.1f %% (%.1f MB of bodies in %.2f s from "
                        "the first upload's start to the last one's end; mean %.1f ms from a "
                        "reply to the next start; %d stored)",
                        double(kUplink) / 1e6, what, f.busy * 100, f.bodyMB, f.spanS, f.meanGapMs,
                        f.stored);
            if (goal > 0)
                std::printf("  (goal >= %.0f %%) %s", goal * 100,
                            f.busy >= goal ? "MET" : "MISSED");
            std::printf("\n");
        };
        // The labels are kept in named arrays because linkLine receives bare pointers into them.
        const QByteArray nearN = QStringLiteral("no latency, N=%1").arg(defaultN).toUtf8();
        const QByteArray farN =
            QStringLiteral("%1 ms, N=%2").arg(kLatencyMs).arg(defaultN).toUtf8();
        const QByteArray farN1 = QStringLiteral("%1 ms, N=1").arg(kLatencyMs).toUtf8();
        linkLine(nearN.constData(), link, 0.97);
        linkLine("no latency, N=1", linkOne, 0);
        linkLine(farN.constData(), far, 0.95);
        linkLine(farN1.constData(), farOne, 0);
        // Above 1 means that parallel uploads fill the link better: 0.96 busy against 0.60 gives
        // 1.60.
        std::printf("link busy with %d in flight / one: %.2f (no latency), %.2f (%d ms)\n",
                    defaultN, link.busy / linkOne.busy, far.busy / farOne.busy, kLatencyMs);
        // When the reset failed, the peak also covers start-up and the first preparation pass; the
        // text says so, but the goal is still judged on that number.
        std::printf("peak resident memory during run  : %.1f MiB VmHWM%s (resident at start %.1f "
                    "MiB, before reset "
                    "%.1f MiB; sampled every 5 ms: %.1f MiB)  (goal <= 160 MiB) %s\n",
                    bench::mib(peakKiB),
                    peakReset ? " after reset at run start" : " (no reset: whole process)",
                    bench::mib(rssAtStartKiB), bench::mib(rssBeforeKiB), bench::mib(sampledPeakKiB),
                    bench::mib(peakKiB) <= 160.0 ? "MET" : "MISSED");
        std::printf("longest UI event-loop stall      : %.1f ms at %.0f ms into the run; gaps > 16 "
                    "ms: %d, > 50 ms: %d "
                    "(of %lld ticks of a 2 ms timer)  (goal <= 50 ms) %s\n",
                    stall.maxGapMs(), stall.maxGapAtMs(), stall.gapsOver(16), stall.gapsOver(50),
                    stall.ticks(), stall.maxGapMs() <= 50.0 ? "MET" : "MISSED");
        std::printf("checks: uploaded %lld of %d, copies left in out %lld, uploading state after "
                    "run %s, sources %s\n\n",
                    uploaded, count, qint64(leftInOut.size()), stillUploading ? "STILL ON" : "off",
                    sourceBytesAfter == sourceBytes ? "unchanged" : "CHANGED");
        std::fflush(stdout);
        FolderChooser::setCurrent(nullptr);
        const bool linksStored = link.stored == count && linkOne.stored == count &&
                                 far.stored == count && farOne.stored == count;
        // The uploading flag and the source sizes are printed above for the reader and take no
        // part in this result.
        return uploaded == count && leftInOut.isEmpty() && linksStored ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload run benchmark failed: %s\n", error.what());
        return 1;
    }
}
