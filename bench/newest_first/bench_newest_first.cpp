// bench_newest_first [backlog photos] [bytes per second] [latency ms]
//
// The live event's worst moment: a watched folder has a backlog uploading (a card copied in)
// over the venue's link, and the photographer shoots one more photo that guests wait to see.
// The local service (the real kestrova-service process over TLS on loopback) reads request
// bytes at 8 MB/s and answers each request 100 ms late (unless given). A watch (FolderWatcher,
// WatchedUploads, the engine) takes the backlog (300 photos of 3000 x 2000 by default, the
// photographer's copy, reported at once), and once ten of them are stored the new photo is
// written and closed in the folder, which the watcher sees by itself.
//
// Run twice in the same run, each on a folder of its own: with "newest photos first" and
// without. Printed for each: the time from the new photo's close to its stored reply, its own
// preparation time and upload time (request start to reply), and the ratio of the wait to
// "its preparation plus two of its upload times" (goal: at most 1 with newest first); then
// whether the backlog still left in name order and every photo was stored once. Without
// newest first the new photo waits for the whole backlog; the run with it is cancelled once
// the new photo is stored (what is on the wire finishes).

#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/upload/folder_watcher.h"
#include "core/upload/upload_engine.h"
#include "core/upload/watched_uploads.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

namespace {

struct Outcome {
    double waitMs = -1;    // close of the new photo -> its stored reply
    double prepareMs = -1; // its preparation (handed to a worker -> prepared)
    double uploadMs = -1;  // its request (start -> stored reply)
    int backlogStored = 0;
    bool inOrder = true;
    bool once = true;
};

Outcome runOnce(const LocalService& service, EventService& events,
                const UploadEngine::Target& target, const QString& folder,
                const QStringList& backlog, const QByteArray& newPhoto, bool newestFirst) {
    Outcome outcome;
    UploadEngine engine(events);
    FolderWatcher watcher;
    WatchedUploads watched(engine, watcher);
    watched.setNewestFirst(newestFirst);
    const QString arrival = folder + QStringLiteral("/ZZ_new.jpg");
    const QString arrivalName = QStringLiteral("ZZ_new.jpg");
    QElapsedTimer clock;
    clock.start();
    double closedAt = -1, preparingAt = -1, preparedAt = -1, startedAt = -1;
    QStringList left;
    QHash<QString, int> stored;
    int storedCount = 0;
    QObject::connect(&engine, &UploadEngine::photoChanged, &engine, [&](int row) {
        const PhotoItem& item = engine.photos().at(row);
        if (item.name != arrivalName)
            return;
        if (item.state == PhotoState::Preparing && preparingAt < 0)
            preparingAt = double(clock.nsecsElapsed()) / 1e6;
        if (item.state == PhotoState::Prepared && preparedAt < 0)
            preparedAt = double(clock.nsecsElapsed()) / 1e6;
    });
    QObject::connect(&engine, &UploadEngine::uploadStarted, &engine, [&](int row) {
        const QString name = engine.photos().at(row).name;
        left << name;
        if (name == arrivalName)
            startedAt = double(clock.nsecsElapsed()) / 1e6;
    });
    QObject::connect(&engine, &UploadEngine::photoStored, &engine, [&](int row) {
        const QString name = engine.photos().at(row).name;
        ++stored[name];
        ++storedCount;
        if (name == arrivalName) {
            const double now = double(clock.nsecsElapsed()) / 1e6;
            outcome.waitMs = now - closedAt;
            outcome.uploadMs = now - startedAt;
            outcome.prepareMs = preparedAt - preparingAt;
            if (newestFirst)
                watched.stop(WatchedUploads::RunningRun::Cancel);
        }
    });
    watched.start(folder, target, backlog);
    emit watcher.photosArrived(backlog);
    (void)QTest::qWaitFor([&] { return storedCount >= 10; }, 600000);
    photo_factory::writeFile(arrival, newPhoto);
    closedAt = double(clock.nsecsElapsed()) / 1e6;
    (void)QTest::qWaitFor([&] { return outcome.waitMs >= 0; }, 1800000);
    (void)QTest::qWaitFor([&] { return !engine.isRunning(); }, 600000);
    watched.stop();
    QStringList order;
    for (const QString& name : std::as_const(left)) {
        if (name != arrivalName)
            order << name;
    }
    QStringList sorted = order;
    sorted.sort();
    outcome.inOrder = order == sorted;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (it.value() != 1)
            outcome.once = false;
        if (it.key() != arrivalName)
            ++outcome.backlogStored;
    }
    Q_UNUSED(service);
    return outcome;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 300;
    const QString rate = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("8000000");
    const QString latency = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("100");

    LocalService::Options serviceOptions;
    serviceOptions.extraArguments = {QStringLiteral("--throttle"), rate,
                                     QStringLiteral("--reply-latency"), latency};
    LocalService service(serviceOptions);
    if (!service.isReady()) {
        std::fprintf(stderr, "local service: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    const std::unique_ptr<HttpClient> client = upload_test::signedInClient(service);
    // The service's replies stay out of the figures this program prints.
    EventService events(*client, EventService::ReplyEcho::None);
    const QList<Event> listed = waitForTask(events.fetchEvents());
    if (listed.isEmpty())
        return 1;
    const UploadEngine::Target target{listed.first().etkinlikId, listed.first().etkinlikDizini};

    std::printf("making %d photos of 3000x2000...\n", count);
    std::fflush(stdout);
    QList<QByteArray> bases;
    for (int b = 0; b < 10; ++b) {
        const QImage picture =
            photo_factory::texture(1500, 1000, quint32(b + 1))
                .scaled(QSize(3000, 2000), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        bases << photo_factory::jpeg(picture, 92, photo_factory::Sampling::s420);
    }
    QTemporaryDir tmp;
    Outcome outcomes[2];
    for (const bool newestFirst : {true, false}) {
        const QString folder =
            tmp.filePath(newestFirst ? QStringLiteral("newest") : QStringLiteral("in-order"));
        QDir().mkpath(folder);
        QStringList backlog;
        for (int i = 0; i < count; ++i) {
            backlog << folder + QStringLiteral("/IMG_%1.jpg").arg(i + 1, 4, 10, QLatin1Char('0'));
            // Each photo different: the run sends the same bytes once.
            QByteArray bytes = bases[i % bases.size()];
            bytes.insert(2, QByteArray("\xFF\xFE\x00\x08", 4) +
                                QByteArray::number(i).rightJustified(6, '0'));
            photo_factory::writeFile(backlog.last(), bytes);
        }
        QByteArray fresh = bases[3];
        fresh.insert(2, QByteArray("\xFF\xFE\x00\x08newnew", 10));
        std::printf("%s: backlog of %d at %s B/s, %s ms...\n",
                    newestFirst ? "newest first" : "name order", count, qPrintable(rate),
                    qPrintable(latency));
        std::fflush(stdout);
        outcomes[newestFirst ? 0 : 1] =
            runOnce(service, events, target, folder, backlog, fresh, newestFirst);
    }
    std::printf("\n%-14s %10s %10s %10s %12s %8s %8s %8s\n", "mode", "wait s", "prep s", "upload s",
                "wait/(p+2u)", "backlog", "inOrder", "once");
    bool ok = true;
    for (int m = 0; m < 2; ++m) {
        const Outcome& o = outcomes[m];
        const double bound = o.prepareMs + 2 * o.uploadMs;
        std::printf("%-14s %10.2f %10.2f %10.2f %12.2f %8d %8s %8s\n",
                    m == 0 ? "newest first" : "name order", o.waitMs / 1000, o.prepareMs / 1000,
                    o.uploadMs / 1000, o.waitMs / bound, o.backlogStored, o.inOrder ? "yes" : "NO",
                    o.once ? "yes" : "NO");
        ok = ok && o.inOrder && o.once && o.waitMs >= 0;
    }
    std::printf("\nnew photo's wait, name order / newest first: %.1fx\n",
                outcomes[1].waitMs / outcomes[0].waitMs);
    std::printf("goal: newest first within its preparation plus two upload times: %s\n",
                outcomes[0].waitMs <= outcomes[0].prepareMs + 2 * outcomes[0].uploadMs ? "met"
                                                                                       : "MISSED");
    return ok ? 0 : 1;
}
