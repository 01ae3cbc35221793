// bench_watch_folder [photos] [per second] [long side in pixels]
//
// A watched folder as a photographer uses it at a live event: the local service (the real
// kestrova-service process over TLS on loopback), an upload engine with its ledger, a
// FolderWatcher with the application's settle time (2 s) and WatchedUploads. A writer thread
// copies photos into the folder (200 at 5 per second by default), each slowly in pieces, so
// several are half written at any moment; every 25th pauses 2.5 s (longer than the settle
// time) before its last pieces, cut inside its compressed data.
//
// Prints what the service stored (each photo exactly once, counted in its own store), whether
// any was read half written (every stored photo must decode and be byte for byte the prepared
// copy of its complete source), and the time from each photo's arrival (its last byte
// written) to its stored reply: for the last photo to arrive, the longest and the median,
// beside the settle time they include. Goal: the last photo stored within 5 s of its arrival.
// Beside it, the rate of an ordinary run (one press of Upload) over 40 of the same photos
// already in a folder, measured first: arrivals faster than that rate queue up whatever the
// watcher does.
//
// The photos are 3000 x 2000 (6 megapixels) unless a long side is given (3:2).
// Exits with 1 when a photo is missing, stored twice or does not match its source.

#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/photo/image_helper.h"
#include "core/upload/folder_watcher.h"
#include "core/upload/upload_engine.h"
#include "core/upload/watched_uploads.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

qint64 msSince(Clock::time_point origin) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count();
}

constexpr int kBases = 10;       // distinct pictures; each copy differs by a comment segment
constexpr int kPieces = 8;       // pieces per photo
constexpr int kPieceGapMs = 100; // pause between pieces: about 0.7 s per photo
constexpr int kLongPauseMs = 2500;
constexpr int kLongPauseEvery = 25;

struct Piece {
    qint64 atMs;
    int photo;
    qsizetype from;
    qsizetype to;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 200;
    const double perSecond = argc > 2 ? QString::fromLocal8Bit(argv[2]).toDouble() : 5.0;
    const int longSide = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 3000;
    const QSize sourceSize(longSide, longSide * 2 / 3);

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
    const UploadEngine::Target target{listed.first().etkinlikId, listed.first().etkinlikDizini};

    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("event"));
    const QString scratch = tmp.filePath(QStringLiteral("scratch"));
    QDir().mkpath(folder);
    QDir().mkpath(scratch);

    // Camera-like sources and, for the check, the prepared copy of each.
    std::printf("making %d sources of %dx%d and their prepared copies...\n", kBases,
                sourceSize.width(), sourceSize.height());
    std::fflush(stdout);
    std::vector<QByteArray> bases;
    std::vector<QByteArray> preparedOf;
    for (int b = 0; b < kBases; ++b) {
        // The test texture at half size, enlarged smoothly: grain closer to a camera's than
        // the texture's pixel noise, so the prepared copies have about a camera photo's size.
        const QImage picture =
            photo_factory::texture(sourceSize.width() / 2, sourceSize.height() / 2, quint32(b + 1))
                .scaled(sourceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        bases.push_back(photo_factory::jpeg(picture, 92, photo_factory::Sampling::s420));
        const QString path = scratch + QStringLiteral("/base%1.jpg").arg(b);
        photo_factory::writeFile(path, bases.back());
        const std::optional<DecodedPhoto> decoded = decodePhoto(path);
        if (!decoded)
            return 1;
        preparedOf.push_back(placePreparedCopy(scratch, path, *decoded, QLatin1Char('/')).bytes);
    }
    std::vector<QByteArray> photos;
    QStringList names;
    qint64 sourceBytes = 0;
    for (int i = 0; i < count; ++i) {
        photos.push_back(photo_factory::withSegment(bases[size_t(i % kBases)], 0xFE,
                                                    QByteArray("copy ") + QByteArray::number(i)));
        names << QStringLiteral("DSC_%1.JPG").arg(i + 1, 4, 10, QLatin1Char('0'));
        sourceBytes += photos.back().size();
    }

    // The writer's plan: photo i starts at i / perSecond; its pieces follow each other.
    std::vector<Piece> plan;
    for (int i = 0; i < count; ++i) {
        const qint64 start = qint64(double(i) * 1000.0 / perSecond);
        const qsizetype size = photos[size_t(i)].size();
        qint64 at = start;
        for (int k = 0; k < kPieces; ++k) {
            if (k == kPieces - 2 && i % kLongPauseEvery == kLongPauseEvery - 1)
                at += kLongPauseMs;
            plan.push_back(Piece{at, i, size * k / kPieces, size * (k + 1) / kPieces});
            at += kPieceGapMs;
        }
    }
    std::stable_sort(plan.begin(), plan.end(),
                     [](const Piece& a, const Piece& b) { return a.atMs < b.atMs; });

    UploadEngine engine(events);
    engine.setLedgerFolder(tmp.filePath(QStringLiteral("ledger")));

    // The ordinary run beside it: the same photos, already whole in a folder.
    double plainRate = 0;
    {
        const QString plain = tmp.filePath(QStringLiteral("plain"));
        QDir().mkpath(plain);
        const int n = 40;
        for (int i = 0; i < n; ++i)
            photo_factory::writeFile(
                plain + QStringLiteral("/PLAIN_%1.JPG").arg(i, 4, 10, QLatin1Char('0')),
                photo_factory::withSegment(bases[size_t(i % kBases)], 0xFE,
                                           QByteArray("plain ") + QByteArray::number(i)));
        // Time with a request on the wire (sent until stored), to tell the network and the
        // service from the preparation.
        qint64 wireMs = 0;
        Clock::time_point sentAt;
        const auto c1 =
            QObject::connect(&engine, &UploadEngine::uploadStarted, [&] { sentAt = Clock::now(); });
        const auto c2 = QObject::connect(&engine, &UploadEngine::photoStored,
                                         [&] { wireMs += msSince(sentAt); });
        const Clock::time_point t0 = Clock::now();
        const UploadEngine::Summary s = waitForTask(engine.run(plain, target), 600000);
        const qint64 ms = std::max<qint64>(1, msSince(t0));
        QObject::disconnect(c1);
        QObject::disconnect(c2);
        plainRate = s.stored * 1000.0 / double(ms);
        qint64 preparedBytes = 0;
        for (const QByteArray& b : preparedOf)
            preparedBytes += b.size();
        std::printf("an ordinary run of %d of these photos: %d stored, %.2f photos per second; "
                    "a request on the wire %.0f %% of the time (prepared copies of %.2f MB)\n",
                    n, s.stored, plainRate, 100.0 * double(wireMs) / double(ms),
                    double(preparedBytes) / kBases / 1e6);
        std::fflush(stdout);
    }
    const QStringList storedBefore = upload_test::storedNames(service, target.eventId);

    FolderWatcher watcher; // the application's settle time and scan interval
    WatchedUploads watched(engine, watcher);
    const qint64 settleMs = watcher.options().settle.count();

    const Clock::time_point origin = Clock::now();
    std::vector<std::atomic<qint64>> arrivedMs(static_cast<size_t>(count));
    for (auto& a : arrivedMs)
        a = -1;
    QHash<QString, qint64> storedMs;
    int runs = 0;
    int failed = 0;
    QObject::connect(&watched, &WatchedUploads::runStarting, [&](const QStringList&) { ++runs; });
    // The share of time a request is on the wire, from the first upload to the last stored:
    // what is missing beside the ordinary run is the time between runs of arrivals (listing,
    // the event's count, the first photo's preparation) and waiting for arrivals.
    qint64 watchWireMs = 0;
    qint64 firstUploadMs = -1;
    qint64 lastStoredMs = 0;
    qint64 watchSentAt = 0;
    QObject::connect(&engine, &UploadEngine::uploadStarted, [&] {
        watchSentAt = msSince(origin);
        if (firstUploadMs < 0)
            firstUploadMs = watchSentAt;
    });
    QObject::connect(&engine, &UploadEngine::photoStored, [&](int index) {
        const QString name = engine.photos().at(index).name;
        lastStoredMs = msSince(origin);
        watchWireMs += lastStoredMs - watchSentAt;
        if (!storedMs.contains(name))
            storedMs.insert(name, lastStoredMs);
    });
    QObject::connect(&engine, &UploadEngine::runFinished, [&](const UploadEngine::Summary& s) {
        failed += s.failed + s.refused + s.uncertain + s.notPhotos;
    });
    watched.start(folder, target, {});

    std::printf("writing %d photos (%.1f MB) at %.1f per second, each in %d pieces %d ms apart, "
                "every %dth pausing %d ms...\n",
                count, double(sourceBytes) / 1e6, perSecond, kPieces, kPieceGapMs, kLongPauseEvery,
                kLongPauseMs);
    std::fflush(stdout);
    std::atomic_bool writeError = false;
    std::thread writer([&] {
        std::vector<int> piecesLeft(size_t(count), kPieces);
        for (const Piece& p : plan) {
            std::this_thread::sleep_until(origin + std::chrono::milliseconds(p.atMs));
            const QString path = folder + QLatin1Char('/') + names[p.photo];
            QFile file(path);
            const QByteArray& bytes = photos[size_t(p.photo)];
            if (!file.open(QIODevice::WriteOnly | QIODevice::Append) ||
                file.write(bytes.constData() + p.from, p.to - p.from) != p.to - p.from) {
                writeError = true;
                return;
            }
            file.close();
            if (--piecesLeft[size_t(p.photo)] == 0)
                arrivedMs[size_t(p.photo)] = msSince(origin);
        }
    });

    // Until every photo is stored, or long after the last one arrived.
    QEventLoop loop;
    QTimer poll;
    qint64 lastArrival = -1;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (storedMs.size() >= count)
            loop.quit();
        bool allArrived = true;
        for (const auto& a : arrivedMs)
            allArrived = allArrived && a >= 0;
        if (allArrived && lastArrival < 0)
            lastArrival = msSince(origin);
        if (writeError || (lastArrival >= 0 && msSince(origin) - lastArrival > 60000))
            loop.quit();
    });
    poll.start(20);
    loop.exec();
    writer.join();
    // Three more seconds of watching: a photo sent twice would show now. Then any run under
    // way ends.
    {
        QEventLoop quiet;
        QTimer::singleShot(3000, &quiet, &QEventLoop::quit);
        quiet.exec();
        watched.stop();
        QTimer idle;
        QObject::connect(&idle, &QTimer::timeout, [&] {
            if (!engine.isRunning())
                quiet.quit();
        });
        idle.start(20);
        quiet.exec();
    }
    if (writeError) {
        std::fprintf(stderr, "the writer could not write\n");
        return 1;
    }

    // What the service holds, from its own store.
    QStringList stored = upload_test::storedNames(service, target.eventId);
    stored = stored.mid(storedBefore.size());
    const QStringList recordNames = service.photoNames(target.eventId).mid(storedBefore.size());
    int once = 0, twice = 0, missing = 0, decoded = 0, exact = 0, rightSize = 0;
    for (int i = 0; i < count; ++i) {
        const auto k = stored.count(names[i]);
        once += k == 1 ? 1 : 0;
        twice += k > 1 ? 1 : 0;
        missing += k == 0 ? 1 : 0;
    }
    for (int j = 0; j < recordNames.size(); ++j) {
        const QByteArray bytes = service.photoBytes(target.eventId, recordNames[j]);
        const int i = int(names.indexOf(stored[j]));
        QImage image;
        if (image.loadFromData(bytes))
            ++decoded;
        if (i >= 0 && image.size() == ImageHelper::targetSize(sourceSize))
            ++rightSize;
        if (i >= 0 && bytes == preparedOf[size_t(i % kBases)])
            ++exact;
    }

    std::vector<qint64> delays;
    int lastIndex = -1;
    for (int i = 0; i < count; ++i) {
        if (lastIndex < 0 || arrivedMs[size_t(i)] > arrivedMs[size_t(lastIndex)])
            lastIndex = i;
        if (storedMs.contains(names[i]))
            delays.push_back(storedMs.value(names[i]) - arrivedMs[size_t(i)]);
    }
    std::vector<qint64> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    const qint64 median = sorted.empty() ? -1 : sorted[sorted.size() / 2];
    const qint64 longest = sorted.empty() ? -1 : sorted.back();
    const qint64 lastDelay = storedMs.contains(names[lastIndex])
                                 ? storedMs.value(names[lastIndex]) - arrivedMs[size_t(lastIndex)]
                                 : -1;

    std::printf("\nstored by the service: %d of %d photos exactly once, %d more than once, %d "
                "missing; %d others failed, refused or uncertain; %d runs of arrivals\n",
                once, count, twice, missing, failed, runs);
    std::printf("half written read: stored photos that decode %d of %lld, of the prepared size "
                "%d, byte for byte the prepared copy of their complete source %d\n",
                decoded, qlonglong(recordNames.size()), rightSize, exact);
    std::printf("arrival (last byte written) to stored, settle time %lld ms included:\n",
                qlonglong(settleMs));
    std::printf("  last photo to arrive (%s): %lld ms (goal <= 5000 ms: %.2f of it)\n",
                qPrintable(names[lastIndex]), qlonglong(lastDelay), double(lastDelay) / 5000.0);
    std::printf("  median %lld ms, longest %lld ms; beyond the settle time: median %lld ms, "
                "longest %lld ms\n",
                qlonglong(median), qlonglong(longest), qlonglong(median - settleMs),
                qlonglong(longest - settleMs));
    std::printf("arrivals %.2f per second beside an ordinary run's %.2f per second (ratio %.2f)\n",
                perSecond, plainRate, plainRate > 0 ? perSecond / plainRate : 0.0);
    std::printf("a request on the wire %.0f %% of the time from the first upload to the last "
                "stored\n",
                100.0 * double(watchWireMs) /
                    double(std::max<qint64>(1, lastStoredMs - firstUploadMs)));
    std::fflush(stdout);
    const bool ok = once == count && twice == 0 && exact == int(recordNames.size());
    return ok ? 0 : 1;
}
