#include "throughput_bench.h"

#include "bench_common.h"
#include "core/api/event_service.h"
#include "core/model/photo/photo_request.h"
#include "core/net/network_manager.h"
#include "core/photo/image_helper.h"
#include "core/upload/upload_engine.h"
#include "support/local_service.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <map>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Our own preparation as the run does it (decode, scale, encode, write the copy into "out",
// fsync), on `width` threads at once pulling photos from one list: photos per second.
double preparationRate(const QString& folder, const QStringList& photos, int width) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < width; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i < photos.size(); i = next++) {
                const std::optional<DecodedPhoto> photo = decodePhoto(photos[i]);
                if (!photo) {
                    failed = true;
                    return;
                }
                const PreparedCopy copy = placePreparedCopy(folder, photos[i], *photo);
                QFile::remove(copy.path);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    if (failed)
        throw std::runtime_error("a benchmark photo did not decode");
    return double(photos.size()) / (double(clock.nsecsElapsed()) / 1e9);
}

struct RunFigures {
    double rate = 0; // photos per second, the run's start to its end
    double peakMiB = 0;
    int stored = 0;
    // Where the time went: the run's start to its first upload's start, and the last photo's
    // end to the run's end; CPU per photo of the UI thread and of all other threads.
    double firstUploadMs = 0;
    double afterLastMs = 0;
    double uiCpuMs = 0;
    double otherCpuMs = 0;
    double wireMs = 0; // mean time from a request's start to its photo's end
};

// CPU per photo of this (the UI) thread, and of every other thread of the process.
std::pair<double, double> cpuSplit(const std::map<qint64, bench::ThreadCpu>& before,
                                   const std::map<qint64, bench::ThreadCpu>& after) {
    const qint64 self = ::gettid();
    double ui = 0, other = 0;
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const double ms = t.ms - (was == before.end() ? 0 : was->second.ms);
        (tid == self ? ui : other) += ms;
    }
    return {ui, other};
}

RunFigures engineRate(const LocalService& service, const QString& folder, int workers,
                      int inFlight) {
    bench::ServiceClient to(service);
    UploadEngine engine(to.events);
    if (workers > 0)
        engine.setPreparationWorkers(workers);
    engine.setInFlight(inFlight);
    bench::resetPeakRss();
    QElapsedTimer clock;
    qint64 firstStart = -1, lastEnd = -1;
    std::map<int, qint64> startedAt;
    double wire = 0;
    QObject::connect(&engine, &UploadEngine::uploadStarted, &engine, [&](int row) {
        startedAt[row] = clock.nsecsElapsed();
        if (firstStart < 0)
            firstStart = clock.nsecsElapsed();
    });
    QObject::connect(&engine, &UploadEngine::photoStored, &engine, [&](int row) {
        lastEnd = clock.nsecsElapsed();
        wire += double(lastEnd - startedAt[row]) / 1e6;
    });
    const auto threadsBefore = bench::threadCpuMs();
    clock.start();
    const UploadEngine::Summary summary =
        waitForTask(engine.run(folder, to.target), 30 * 60 * 1000);
    const qint64 total = clock.nsecsElapsed();
    const auto [ui, other] = cpuSplit(threadsBefore, bench::threadCpuMs());
    RunFigures f;
    f.rate = double(summary.stored) / (double(total) / 1e9);
    f.peakMiB = bench::mib(bench::procStatusKiB("VmHWM"));
    f.stored = summary.stored;
    f.firstUploadMs = double(firstStart) / 1e6;

    f.afterLastMs = double(total - lastEnd) / 1e6;
    const double n = std::max(1, summary.stored);
    f.uiCpuMs = ui / n;
    f.wireMs = wire / n;
    f.otherCpuMs = other / n;
    return f;
}

// Moves the service to the machine's cores this process may not use, so that its work (TLS,
// reading the bodies, storing) does not take the cores both sides are measured on. False when
// there are none left for it.
bool serviceElsewhere(qint64 pid) {
    cpu_set_t ours;
    if (pid <= 0 || sched_getaffinity(0, sizeof ours, &ours) != 0)
        return false;
    cpu_set_t rest;
    CPU_ZERO(&rest);
    const long all = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < all && c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &ours))
            CPU_SET(c, &rest);
    }
    if (CPU_COUNT(&rest) == 0)
        return false;
    return sched_setaffinity(pid_t(pid), sizeof rest, &rest) == 0;
}

QCoro::Task<int> sendRepeatedly(IEventService& events, QByteArray body, int* left) {
    int stored = 0;
    while ((*left)-- > 0) {
        const UploadOutcome outcome = co_await events.sendPhoto(body, {});
        stored += outcome.kind == UploadOutcome::Kind::Stored ? 1 : 0;
    }
    co_return stored;
}

// The service alone: `count` uploads of one prepared photo's body, `inFlight` at once, as
// fast as the service takes them (photos per second). Nothing is prepared meanwhile, so this
// is the most any run can reach against this service on this machine.
double serviceAloneRate(const LocalService& service, const QString& photo, int count,
                        int inFlight) {
    bench::ServiceClient to(service);
    const std::optional<DecodedPhoto> decoded = decodePhoto(photo);
    if (!decoded)
        throw std::runtime_error("a benchmark photo did not decode");
    const QString folder = QFileInfo(photo).absolutePath();
    const PreparedCopy copy = placePreparedCopy(folder, photo, *decoded);
    QFile::remove(copy.path);
    const PhotoRequest fields =
        PhotoRequest::fromBase64(to.target.eventId, QStringLiteral("ALONE.JPG"), copy.bytes.size(),
                                 QStringLiteral("JPG"), {}, to.target.eventFolder);
    const QByteArray body = photoRequestBodyFromCopy(fields, copy.bytes);
    int left = count;
    QElapsedTimer clock;
    clock.start();
    std::vector<QCoro::Task<int>> senders;
    for (int i = 0; i < inFlight; ++i)
        senders.push_back(sendRepeatedly(to.events, body, &left));
    int stored = 0;
    for (QCoro::Task<int>& sender : senders)
        stored += waitForTask(std::move(sender), 10 * 60 * 1000);
    if (stored != count)
        throw std::runtime_error("the service did not store every upload of the probe");
    return double(count) / (double(clock.nsecsElapsed()) / 1e9);
}

} // namespace

int throughputBenchMain(int count, const QString& photoFolder) {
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
        const int cores = QThread::idealThreadCount();
        const int workers = UploadEngine::workersFor(cores);
        const bool apart = serviceElsewhere(bench::childPid("kestrova-service"));
        std::printf("%d photos of 24 MP, %d cores usable (load %s), %d preparation workers; the "
                    "service %s\n",
                    int(photos.size()), cores, qPrintable(bench::loadAverage()), workers,
                    apart ? "on the other cores" : "on the same cores");
        // A warm-up pass so that every side reads the photos from the page cache.
        preparationRate(photoFolder, photos.mid(0, std::min<qsizetype>(4, photos.size())), 1);
        // The machine's load drifts within seconds: the preparation and the run take turns, and
        // each run is set against the preparation passes just before and after it. The figure
        // is the median of the rounds.
        constexpr int kRounds = 3;
        std::vector<double> wide;
        std::vector<RunFigures> runs;
        double prepCpu = 0;
        for (int round = 0; round < kRounds; ++round) {
            const double cpuBefore = bench::selfCpuMs();
            wide.push_back(preparationRate(photoFolder, photos, cores));
            prepCpu += bench::selfCpuMs() - cpuBefore;
            runs.push_back(engineRate(service, photoFolder, 0, 3));
        }
        wide.push_back(preparationRate(photoFolder, photos, cores));
        std::vector<double> ratios;
        double peakMiB = 0;
        for (int round = 0; round < kRounds; ++round) {
            ratios.push_back(runs[size_t(round)].rate /
                             ((wide[size_t(round)] + wide[size_t(round) + 1]) / 2));
            peakMiB = std::max(peakMiB, runs[size_t(round)].peakMiB);
        }
        const double ratio = bench::median(ratios);
        const double reference = bench::median(wide);
        std::printf("  preparation %d wide           : %6.1f photos/s (median of %d passes:", cores,
                    reference, int(wide.size()));
        for (const double w : wide)
            std::printf(" %.1f", w);
        std::printf(")\n");
        std::printf("  run, %d workers, 3 in flight  : %6.1f photos/s  = %.3f x (median of %d "
                    "rounds:",
                    workers, bench::median([&] {
                        std::vector<double> r;
                        for (const RunFigures& f : runs)
                            r.push_back(f.rate);
                        return r;
                    }()),
                    ratio, kRounds);
        for (const double r : ratios)
            std::printf(" %.3f", r);
        std::printf(")  peak %.0f MiB  (goals >= 0.9 x: %s; peak <= 200 MiB: %s)\n", peakMiB,
                    ratio >= 0.9 ? "met" : "NOT met", peakMiB <= 200 ? "met" : "NOT met");
        const RunFigures& now = runs[0];
        const double alone = serviceAloneRate(service, photos.front(), int(photos.size()), 3);
        std::printf("  the service alone, 3 in flight: %6.1f photos/s (one prepared body sent "
                    "%d times: the most a run can reach here)\n",
                    alone, int(photos.size()));
        const RunFigures two = engineRate(service, photoFolder, 2, 3);
        const RunFigures all = engineRate(service, photoFolder, std::max(2, cores - 1), 3);
        std::printf("  run, 2 workers, 3 in flight  : %6.1f photos/s  = %.2f x  peak %.0f MiB\n",
                    two.rate, two.rate / reference, two.peakMiB);
        std::printf("  run, %d workers, 3 in flight  : %6.1f photos/s  = %.2f x  peak %.0f MiB "
                    "(a core left out for the UI thread)\n",
                    std::max(2, cores - 1), all.rate, all.rate / reference, all.peakMiB);
        std::printf("  where the time went (first run): first upload after %.0f ms, the run's end "
                    "%.0f ms after the last photo's; %.1f ms from a request's start to its "
                    "photo's end; CPU a photo: UI thread %.1f ms, other threads %.1f ms "
                    "(preparation alone %.1f ms)\n",
                    now.firstUploadMs, now.afterLastMs, now.wireMs, now.uiCpuMs, now.otherCpuMs,
                    prepCpu / double(kRounds * photos.size()));
        bool allStored = two.stored == photos.size() && all.stored == photos.size();
        for (const RunFigures& f : runs)
            allStored = allStored && f.stored == photos.size();
        if (!allStored) {
            std::fprintf(stderr, "not every photo was stored in every run\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "throughput bench: %s\n", e.what());
        return 1;
    }
}
