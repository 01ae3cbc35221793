#include "throughput_bench.h"

#include "bench_common.h"
#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/photo/image_helper.h"
#include "core/upload/upload_engine.h"
#include "support/local_service.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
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
    double rate = 0; // photos per second, first upload's start to the run's end
    double peakMiB = 0;
    int stored = 0;
};

RunFigures engineRate(const LocalService& service, const QString& folder, int workers,
                      int inFlight) {
    bench::ServiceClient to(service);
    UploadEngine engine(to.events);
    if (workers > 0)
        engine.setPreparationWorkers(workers);
    engine.setInFlight(inFlight);
    bench::resetPeakRss();
    QElapsedTimer clock;
    clock.start();
    const UploadEngine::Summary summary =
        waitForTask(engine.run(folder, to.target), 30 * 60 * 1000);
    RunFigures f;
    f.rate = double(summary.stored) / (double(clock.nsecsElapsed()) / 1e9);
    f.peakMiB = bench::mib(bench::procStatusKiB("VmHWM"));
    f.stored = summary.stored;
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
        const double wide = preparationRate(photoFolder, photos, cores);
        const RunFigures now = engineRate(service, photoFolder, 0, 3);
        const RunFigures two = engineRate(service, photoFolder, 2, 3);
        const RunFigures all = engineRate(service, photoFolder, std::max(2, cores - 1), 3);
        const double wideAfter = preparationRate(photoFolder, photos, cores);
        const double reference = (wide + wideAfter) / 2;
        std::printf("  preparation %d wide           : %6.1f photos/s (%.1f before, %.1f after)\n",
                    cores, reference, wide, wideAfter);
        std::printf("  run, %d workers, 3 in flight  : %6.1f photos/s  = %.2f x  peak %.0f MiB%s\n",
                    workers, now.rate, now.rate / reference, now.peakMiB,
                    now.rate / reference >= 0.9 ? "  (goal >= 0.9 x: met)"
                                                : "  (goal >= 0.9 x: NOT met)");
        std::printf("  run, 2 workers, 3 in flight  : %6.1f photos/s  = %.2f x  peak %.0f MiB\n",
                    two.rate, two.rate / reference, two.peakMiB);
        std::printf("  run, %d workers, 3 in flight  : %6.1f photos/s  = %.2f x  peak %.0f MiB "
                    "(a core left out for the UI thread)\n",
                    std::max(2, cores - 1), all.rate, all.rate / reference, all.peakMiB);
        if (now.stored != photos.size() || two.stored != photos.size() ||
            all.stored != photos.size()) {
            std::fprintf(stderr, "not every photo was stored (%d, %d of %d)\n", now.stored,
                         two.stored, int(photos.size()));
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "throughput bench: %s\n", e.what());
        return 1;
    }
}
