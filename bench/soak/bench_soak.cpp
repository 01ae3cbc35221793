// bench_soak [photos] [long side in pixels]
//
// A long run as a busy day has them: one upload session (the one list of photos, the engine,
// the estimator, the list model, as the Upload screen holds them) over a folder of 3,000
// photos of 1500 x 1000 (unless given), all different, to the local service (the real
// kestrova-service process over TLS on loopback, unthrottled). Printed: photos per second in
// the first and in the last tenth of the run and their ratio (goal: flat, within 10 %), and the
// resident memory at the end of the first tenth and at the end, as growth per photo between
// them (goal: at most 1 KB a photo). Exits with 1 when a photo was not stored once.
//
// To tell the client from the service, each tenth also shows the service's time for a request
// (its start to its photo's end, the median) and this process's CPU time per photo; the
// service runs on the cores this process may not use, where there are any. Memory is also shown
// at equal moments of the run (the end of the first tenth and the start of the last, both with
// photos in flight) and as the heap in use there, which tells memory the run holds from memory
// the allocator keeps for the next photos.

#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/upload/upload_session.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

qint64 residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

// Bytes the allocator has handed out and not had back (its own arenas and mapped blocks).
qint64 heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Moves the service (a child of this process) to the cores this process may not use, so that
// its work does not count against the client's cores. False when there are none or no child.
bool serviceElsewhere() {
    QFile children(QStringLiteral("/proc/self/task/%1/children").arg(::getpid()));
    if (!children.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> pids = children.readAll().trimmed().split(' ');
    cpu_set_t ours;
    if (pids.size() != 1 || sched_getaffinity(0, sizeof ours, &ours) != 0)
        return false;
    cpu_set_t rest;
    CPU_ZERO(&rest);
    const long all = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < all && c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &ours))
            CPU_SET(c, &rest);
    }
    return CPU_COUNT(&rest) > 0 &&
           sched_setaffinity(pid_t(pids.first().toLongLong()), sizeof rest, &rest) == 0;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 3000;
    const int longSide = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 1500;

    LocalService service;
    if (!service.isReady()) {
        std::fprintf(stderr, "local service: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    const bool apart = serviceElsewhere();
    const std::unique_ptr<HttpClient> client = upload_test::signedInClient(service);
    // The service's replies stay out of the figures this program prints.
    EventService events(*client, EventService::ReplyEcho::None);
    const QList<Event> listed = waitForTask(events.fetchEvents());
    if (listed.isEmpty())
        return 1;
    const UploadSession::Target target{listed.first().etkinlikId, listed.first().etkinlikDizini};
    const qsizetype before = service.photoNames(target.eventId).size();

    std::printf("making %d photos of %dx%d...\n", count, longSide, longSide * 2 / 3);
    std::fflush(stdout);
    QList<QByteArray> bases;
    const QSize size(longSide, longSide * 2 / 3);
    for (int b = 0; b < 10; ++b) {
        const QImage picture =
            photo_factory::texture(size.width() / 2, size.height() / 2, quint32(b + 1))
                .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        bases << photo_factory::jpeg(picture, 92, photo_factory::Sampling::s420);
    }
    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("day"));
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        // Each photo different (a comment segment): the run sends the same bytes once.
        QByteArray bytes = bases[i % bases.size()];
        bytes.insert(2, QByteArray("\xFF\xFE\x00\x08", 4) +
                            QByteArray::number(i).rightJustified(6, '0'));
        photo_factory::writeFile(
            folder + QStringLiteral("/IMG_%1.jpg").arg(i + 1, 5, 10, QLatin1Char('0')), bytes);
    }

    UploadSession::Settings settings;
    UploadSession session(events, target, folder, settings);
    waitForTask(session.list());
    std::vector<double> doneAt; // ms since the start, per photo settled
    doneAt.reserve(size_t(count));
    std::vector<double> cpuAt; // this process's CPU time then
    cpuAt.reserve(size_t(count));
    QList<double> startedAt(session.photoCount(), -1); // by row
    std::vector<double> wireMs;                        // per photo settled: its request's time
    wireMs.reserve(size_t(count));
    QElapsedTimer clock;
    const int tenth = std::max(1, count / 10);
    struct Moment {
        qint64 residentKiB = -1;
        qint64 heapBytes = -1;
    };
    Moment firstTenth, lastTenth;
    // The resident size as each photo of the second and of the last tenth settles: its median
    // there is steadier than one reading, which catches however many bodies are in flight.
    std::vector<double> residentEarly, residentLate;
    QObject::connect(&session, &UploadSession::photoUploading, &session, [&](int row) {
        if (row >= 0 && row < startedAt.size())
            startedAt[row] = double(clock.nsecsElapsed()) / 1e6;
    });
    QObject::connect(&session, &UploadSession::photoSettled, &session, [&](int row) {
        const double now = double(clock.nsecsElapsed()) / 1e6;
        doneAt.push_back(now);
        cpuAt.push_back(cpuMs());
        wireMs.push_back(
            row >= 0 && row < startedAt.size() && startedAt[row] >= 0 ? now - startedAt[row] : -1);
        const int done = int(doneAt.size());
        if (done == tenth)
            firstTenth = {residentKiB(), heapInUse()};
        if (done > tenth && done <= 2 * tenth)
            residentEarly.push_back(double(residentKiB()));
        if (done > count - tenth)
            residentLate.push_back(double(residentKiB()));
        if (done == count - tenth)
            lastTenth = {residentKiB(), heapInUse()};
    });
    std::printf("uploading %d photos (the service %s)...\n", count,
                apart ? "on the other cores" : "on the same cores");
    std::fflush(stdout);
    clock.start();
    const double cpuAtStart = cpuMs();
    const UploadSession::Summary summary = waitForTask(session.run(), 3600000);
    const qint64 rssAtEnd = residentKiB();
    const int n = int(doneAt.size());
    if (n < 2 * tenth) {
        std::fprintf(stderr, "only %d photos settled\n", n);
        return 1;
    }
    const double firstRate = (tenth - 1) / ((doneAt[size_t(tenth - 1)] - doneAt[0]) / 1000);
    const double lastRate =
        (tenth - 1) / ((doneAt[size_t(n - 1)] - doneAt[size_t(n - tenth)]) / 1000);
    const double growthPerPhoto =
        double(rssAtEnd - firstTenth.residentKiB) * 1024 / double(n - tenth);
    const double between = double(n - 2 * tenth);
    const qsizetype storedNow = service.photoNames(target.eventId).size() - before;
    std::printf("\nstored %d (service: %lld) of %d; %d failed\n", summary.stored,
                qlonglong(storedNow), count, summary.failed);
    std::printf("by tenth: photos/s, the service's time for a request (median ms), this "
                "process's CPU per photo (ms)\n");
    for (int t = 0; t < 10 && (t + 1) * tenth <= n; ++t) {
        const size_t from = size_t(t * tenth), to = size_t((t + 1) * tenth - 1);
        const double startMs = t == 0 ? 0 : doneAt[from - 1];
        const double startCpu = t == 0 ? cpuAtStart : cpuAt[from - 1];
        const std::vector<double> wire(wireMs.begin() + qsizetype(from),
                                       wireMs.begin() + qsizetype(to) + 1);
        std::printf("  %2d: %6.1f  %6.1f  %6.2f\n", t + 1,
                    double(to - from + 1) / ((doneAt[to] - startMs) / 1000), median(wire),
                    (cpuAt[to] - startCpu) / double(to - from + 1));
    }
    std::printf("photos per second: first tenth %.1f, last tenth %.1f, last / first %.2f "
                "(goal: 0.90 to 1.10)\n",
                firstRate, lastRate, lastRate / firstRate);
    std::printf("resident: %.1f MiB after the first tenth, %.1f MiB at the end: %.0f bytes a "
                "photo (goal: at most 1024)\n",
                double(firstTenth.residentKiB) / 1024, double(rssAtEnd) / 1024, growthPerPhoto);
    std::printf("at equal moments (first tenth's end, last tenth's start): resident %.1f -> %.1f "
                "MiB, %.0f bytes a photo; heap in use %.1f -> %.1f MiB, %.0f bytes a photo\n",
                double(firstTenth.residentKiB) / 1024, double(lastTenth.residentKiB) / 1024,
                double(lastTenth.residentKiB - firstTenth.residentKiB) * 1024 / between,
                double(firstTenth.heapBytes) / 1048576, double(lastTenth.heapBytes) / 1048576,
                double(lastTenth.heapBytes - firstTenth.heapBytes) / between);
    const double early = median(residentEarly), late = median(residentLate);
    std::printf("median resident in the second tenth %.1f MiB, in the last %.1f MiB: %.0f bytes "
                "a photo\n",
                early / 1024, late / 1024, (late - early) * 1024 / double(n - 2 * tenth));
    return summary.stored == count && storedNow == count ? 0 : 1;
}
