// bench_soak [photos] [long side in pixels]
//
// A long run as a busy day has them: one upload session (the one list of photos, the engine,
// the estimator, the list model, as the Upload screen holds them) over a folder of 3,000
// photos of 1500 x 1000 (unless given), all different, to the local service (the real
// kestrova-service process over TLS on loopback, unthrottled). Printed: photos per second in
// the first and in the last tenth of the run and their ratio (goal: flat, within 10 %), and the
// resident memory at the end of the first tenth and at the end, as growth per photo between
// them (goal: at most 1 KB a photo). Exits with 1 when a photo was not stored once.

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
#include <cstdio>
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
    HttpClientOptions options;
    options.baseUrl = service.baseUrl().toString();
    options.extraCaFile = service.caFile();
    HttpClient client(std::move(options));
    client.addInterceptor(std::make_shared<upload_test::FixedToken>(service.issueToken()));
    EventService events(client);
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
    QElapsedTimer clock;
    qint64 rssAtTenth = -1;
    const int tenth = std::max(1, count / 10);
    QObject::connect(&session, &UploadSession::photoSettled, &session, [&] {
        doneAt.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (int(doneAt.size()) == tenth)
            rssAtTenth = residentKiB();
    });
    std::printf("uploading %d photos...\n", count);
    std::fflush(stdout);
    clock.start();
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
    const double growthPerPhoto = double(rssAtEnd - rssAtTenth) * 1024 / double(n - tenth);
    const qsizetype storedNow = service.photoNames(target.eventId).size() - before;
    std::printf("\nstored %d (service: %lld) of %d; %d failed\n", summary.stored,
                qlonglong(storedNow), count, summary.failed);
    std::printf("photos per second: first tenth %.1f, last tenth %.1f, last / first %.2f "
                "(goal: 0.90 to 1.10)\n",
                firstRate, lastRate, lastRate / firstRate);
    std::printf("resident: %.1f MiB after the first tenth, %.1f MiB at the end: %.0f bytes a "
                "photo (goal: at most 1024)\n",
                double(rssAtTenth) / 1024, double(rssAtEnd) / 1024, growthPerPhoto);
    return summary.stored == count && storedNow == count ? 0 : 1;
}
