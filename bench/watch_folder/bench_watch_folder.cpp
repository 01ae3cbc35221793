// bench_watch_folder [photos per rate] [long side in pixels]
//
// A watched folder as a photographer uses it at a live event: the local service (the real
// kestrova-service process over TLS on loopback), an upload engine with its ledger, a
// FolderWatcher with the application's settle time (2 s) and WatchedUploads. A writer thread
// writes photos into the folder at 1 and at 5 per second (40 at each rate by default), each
// opened once, written in pieces and closed by its writer, so several are half written at any
// moment; every 25th pauses 2.5 s (longer than the settle time) before its last pieces, cut
// inside its compressed data, with its writer holding it open.
//
// Each rate runs twice in the same run, each time on a folder of its own: with the writer's
// close told (inotify: a JPEG goes at its close) and with the previous behaviour
// (closeNotices off: the folder's change notices and the quiet period, as where the system
// tells no more). Printed for each: what the service stored (each photo exactly once, counted
// in its own store), whether any was read half written (every stored photo must decode and be
// byte for byte the prepared copy of its complete source), and the time from each photo's
// arrival (its writer's close) to its report by the watcher and to its stored reply: median
// and longest, with the ratio of the previous behaviour to the new. Goal: every photo stored
// within 5 s of its arrival. Then a writer that keeps each photo open well after its last byte:
// it must still go, after the quiet period and before its close.
//
// Beside it, the rate of an ordinary run (one press of Upload) over 40 of the same photos
// already in a folder, measured first: arrivals faster than that rate queue up whatever the
// watcher does.
//
// The photos are 3000 x 2000 (6 megapixels) unless a long side is given (3:2).
// Exits with 1 when a photo is missing, stored twice, read half written, or a held-open photo
// did not go before its close.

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
#include <fcntl.h>
#include <limits>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

qint64 msSince(Clock::time_point origin) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count();
}

qint64 usSince(Clock::time_point origin) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count();
}

constexpr int kBases = 10;       // distinct pictures; each copy differs by a comment segment
constexpr int kPieces = 8;       // pieces per photo
constexpr int kPieceGapMs = 100; // pause between pieces: about 0.7 s per photo
constexpr int kLongPauseMs = 2500;
constexpr int kLongPauseEvery = 25;
constexpr int kHeldPhotos = 5;
constexpr int kHoldMs = 6000; // how long the held-open writer keeps each photo after its last byte

// What a run of the bench shares between its scenarios.
struct Bench {
    LocalService* service = nullptr;
    UploadEngine* engine = nullptr;
    UploadEngine::Target target;
    QTemporaryDir* tmp = nullptr;
    std::vector<QByteArray> bases;
    std::vector<QByteArray> preparedOf;
    QSize sourceSize;
};

struct Scenario {
    QString tag; // also the photos' name prefix, so that scenarios never share a name
    QString label;
    double perSecond = 1;
    int count = 0;
    bool closeNotices = true;
    int holdMs = 0; // how long the writer keeps a photo open after its last byte
};

struct Outcome {
    int once = 0, twice = 0, missing = 0, failed = 0, runs = 0;
    qint64 stored = 0, decoded = 0, rightSize = 0, exact = 0;
    std::vector<qint64> toReported; // arrival to the watcher's report, µs
    std::vector<qint64> toStored;   // arrival to the stored reply, µs
    int reportedBeforeClose = 0;
    bool writeError = false;
};

struct Piece {
    qint64 atMs;
    int photo;
    qsizetype from;
    qsizetype to;
    bool opens;
    bool last;
};

qint64 median(std::vector<qint64> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

qint64 longest(const std::vector<qint64>& v) {
    return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

qint64 shortest(const std::vector<qint64>& v) {
    return v.empty() ? -1 : *std::min_element(v.begin(), v.end());
}

double ratio(qint64 before, qint64 now) {
    return now > 0 ? double(before) / double(now) : 0.0;
}

Outcome runScenario(Bench& bench, const Scenario& scenario) {
    Outcome outcome;
    const QString folder = bench.tmp->filePath(scenario.tag);
    QDir().mkpath(folder);
    std::vector<QByteArray> photos;
    QStringList names;
    for (int i = 0; i < scenario.count; ++i) {
        photos.push_back(photo_factory::withSegment(bench.bases[size_t(i % kBases)], 0xFE,
                                                    scenario.tag.toUtf8() + QByteArray(" copy ") +
                                                        QByteArray::number(i)));
        names << QStringLiteral("%1_%2.JPG").arg(scenario.tag).arg(i + 1, 4, 10, QLatin1Char('0'));
    }

    // The writer's plan: photo i starts at i / perSecond; its pieces follow each other.
    std::vector<Piece> plan;
    for (int i = 0; i < scenario.count; ++i) {
        const qint64 start = qint64(double(i) * 1000.0 / scenario.perSecond);
        const qsizetype size = photos[size_t(i)].size();
        qint64 at = start;
        for (int k = 0; k < kPieces; ++k) {
            if (k == kPieces - 2 && i % kLongPauseEvery == kLongPauseEvery - 1)
                at += kLongPauseMs;
            plan.push_back(Piece{at, i, size * k / kPieces, size * (k + 1) / kPieces, k == 0,
                                 k == kPieces - 1});
            at += kPieceGapMs;
        }
    }
    std::stable_sort(plan.begin(), plan.end(),
                     [](const Piece& a, const Piece& b) { return a.atMs < b.atMs; });

    FolderWatcher watcher; // the application's settle time and scan interval
    FolderWatcher::Options options = watcher.options();
    options.closeNotices = scenario.closeNotices;
    watcher.setOptions(options);
    WatchedUploads watched(*bench.engine, watcher);
    UploadEngine& engine = *bench.engine;

    const Clock::time_point origin = Clock::now();
    const auto n = static_cast<size_t>(scenario.count);
    std::vector<std::atomic<qint64>> arrivedUs(n); // the last byte written (µs, as all below)
    std::vector<std::atomic<qint64>> closedUs(n);
    for (size_t i = 0; i < n; ++i) {
        arrivedUs[i] = -1;
        closedUs[i] = -1;
    }
    QHash<QString, int> indexOf;
    for (int i = 0; i < scenario.count; ++i)
        indexOf.insert(names[i], i);
    QHash<QString, qint64> reportedUs;
    QHash<QString, qint64> storedUs;
    const auto reported =
        QObject::connect(&watcher, &FolderWatcher::photosArrived, [&](const QStringList& paths) {
            const qint64 now = usSince(origin);
            for (const QString& path : paths) {
                const QString name = QFileInfo(path).fileName();
                if (reportedUs.contains(name))
                    continue;
                reportedUs.insert(name, now);
                const int i = indexOf.value(name, -1);
                if (i >= 0 && closedUs[size_t(i)] < 0)
                    ++outcome.reportedBeforeClose;
            }
        });
    QObject::connect(&watched, &WatchedUploads::runStarting,
                     [&](const QStringList&) { ++outcome.runs; });
    const auto stored = QObject::connect(&engine, &UploadEngine::photoStored, [&](int index) {
        const QString name = engine.photos().at(index).name;
        if (indexOf.contains(name) && !storedUs.contains(name))
            storedUs.insert(name, usSince(origin));
    });
    const auto finished =
        QObject::connect(&engine, &UploadEngine::runFinished, [&](const UploadEngine::Summary& s) {
            outcome.failed += s.failed + s.refused + s.uncertain + s.notPhotos;
        });
    const QStringList storedBefore = upload_test::storedNames(*bench.service, bench.target.eventId);
    watched.start(folder, bench.target, {});

    std::atomic_bool writeError = false;
    std::thread writer([&] {
        std::vector<int> fds(n, -1);
        std::vector<std::pair<qint64, int>> closes; // (when in µs, photo) for held-open writers
        const auto closeDue = [&](qint64 untilUs) {
            for (auto it = closes.begin(); it != closes.end();) {
                if (it->first > untilUs) {
                    ++it;
                    continue;
                }
                std::this_thread::sleep_until(origin + std::chrono::microseconds(it->first));
                ::close(fds[size_t(it->second)]);
                closedUs[size_t(it->second)] = usSince(origin);
                it = closes.erase(it);
            }
        };
        for (const Piece& p : plan) {
            closeDue(p.atMs * 1000);
            std::this_thread::sleep_until(origin + std::chrono::milliseconds(p.atMs));
            const size_t i = size_t(p.photo);
            if (p.opens) {
                const QString path = folder + QLatin1Char('/') + names[p.photo];
                fds[i] = ::open(QFile::encodeName(path).constData(),
                                O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            }
            const QByteArray& bytes = photos[i];
            if (fds[i] < 0 || ::write(fds[i], bytes.constData() + p.from, size_t(p.to - p.from)) !=
                                  p.to - p.from) {
                writeError = true;
                return;
            }
            if (!p.last)
                continue;
            arrivedUs[i] = usSince(origin);
            if (scenario.holdMs > 0) {
                closes.emplace_back(arrivedUs[i] + qint64(scenario.holdMs) * 1000, p.photo);
                continue;
            }
            ::close(fds[i]);
            closedUs[i] = usSince(origin);
            // The arrival is the writer's close.
            arrivedUs[i] = closedUs[i].load();
        }
        closeDue(std::numeric_limits<qint64>::max());
    });

    // Until every photo is stored, or long after the last one arrived.
    {
        QEventLoop loop;
        QTimer poll;
        qint64 lastArrival = -1;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            bool allClosed = true;
            for (const auto& c : closedUs)
                allClosed = allClosed && c >= 0;
            if (storedUs.size() >= scenario.count && allClosed)
                loop.quit();
            if (allClosed && lastArrival < 0)
                lastArrival = usSince(origin);
            if (writeError || (lastArrival >= 0 && usSince(origin) - lastArrival > 60'000'000))
                loop.quit();
        });
        poll.start(20);
        loop.exec();
    }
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
    QObject::disconnect(reported);
    QObject::disconnect(stored);
    QObject::disconnect(finished);
    outcome.writeError = writeError;

    // What the service holds, from its own store.
    QStringList storedNow = upload_test::storedNames(*bench.service, bench.target.eventId);
    storedNow = storedNow.mid(storedBefore.size());
    const QStringList recordNames =
        bench.service->photoNames(bench.target.eventId).mid(storedBefore.size());
    outcome.stored = recordNames.size();
    for (int i = 0; i < scenario.count; ++i) {
        const auto k = storedNow.count(names[i]);
        outcome.once += k == 1 ? 1 : 0;
        outcome.twice += k > 1 ? 1 : 0;
        outcome.missing += k == 0 ? 1 : 0;
    }
    for (int j = 0; j < recordNames.size(); ++j) {
        const QByteArray bytes = bench.service->photoBytes(bench.target.eventId, recordNames[j]);
        const int i = int(names.indexOf(storedNow[j]));
        QImage image;
        if (image.loadFromData(bytes))
            ++outcome.decoded;
        if (i >= 0 && image.size() == ImageHelper::targetSize(bench.sourceSize))
            ++outcome.rightSize;
        if (i >= 0 && bytes == bench.preparedOf[size_t(i % kBases)])
            ++outcome.exact;
    }
    for (int i = 0; i < scenario.count; ++i) {
        const qint64 arrived = arrivedUs[size_t(i)];
        if (reportedUs.contains(names[i]))
            outcome.toReported.push_back(reportedUs.value(names[i]) - arrived);
        if (storedUs.contains(names[i]))
            outcome.toStored.push_back(storedUs.value(names[i]) - arrived);
    }
    return outcome;
}

bool printOutcome(const Scenario& scenario, const Outcome& o) {
    std::printf("\n%s\n", qPrintable(scenario.label));
    std::printf("  stored by the service: %d of %d photos exactly once, %d more than once, %d "
                "missing; %d others failed, refused or uncertain; %d runs of arrivals\n",
                o.once, scenario.count, o.twice, o.missing, o.failed, o.runs);
    std::printf("  half written read: stored photos that decode %lld of %lld, of the prepared "
                "size %lld, byte for byte the prepared copy of their complete source %lld\n",
                qlonglong(o.decoded), qlonglong(o.stored), qlonglong(o.rightSize),
                qlonglong(o.exact));
    std::printf("  arrival to reported: median %.1f ms, longest %.1f ms\n",
                double(median(o.toReported)) / 1000.0, double(longest(o.toReported)) / 1000.0);
    std::printf("  arrival to stored:   median %.1f ms, longest %.1f ms (goal <= 5000 ms: %.2f "
                "of it)\n",
                double(median(o.toStored)) / 1000.0, double(longest(o.toStored)) / 1000.0,
                double(longest(o.toStored)) / 5e6);
    std::fflush(stdout);
    return !o.writeError && o.once == scenario.count && o.twice == 0 && o.exact == o.stored;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 40;
    const int longSide = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 3000;

    LocalService service;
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

    QTemporaryDir tmp;
    Bench bench;
    bench.service = &service;
    bench.target = UploadEngine::Target{listed.first().etkinlikId, listed.first().etkinlikDizini};
    bench.tmp = &tmp;
    bench.sourceSize = QSize(longSide, longSide * 2 / 3);
    const QString scratch = tmp.filePath(QStringLiteral("scratch"));
    QDir().mkpath(scratch);

    // Camera-like sources and, for the check, the prepared copy of each.
    std::printf("making %d sources of %dx%d and their prepared copies...\n", kBases,
                bench.sourceSize.width(), bench.sourceSize.height());
    std::fflush(stdout);
    for (int b = 0; b < kBases; ++b) {
        // The test texture at half size, enlarged smoothly: grain closer to a camera's than
        // the texture's pixel noise, so the prepared copies have about a camera photo's size.
        const QImage picture =
            photo_factory::texture(bench.sourceSize.width() / 2, bench.sourceSize.height() / 2,
                                   quint32(b + 1))
                .scaled(bench.sourceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        bench.bases.push_back(photo_factory::jpeg(picture, 92, photo_factory::Sampling::s420));
        const QString path = scratch + QStringLiteral("/base%1.jpg").arg(b);
        photo_factory::writeFile(path, bench.bases.back());
        const std::optional<DecodedPhoto> decoded = decodePhoto(path);
        if (!decoded)
            return 1;
        bench.preparedOf.push_back(
            placePreparedCopy(scratch, path, *decoded, QLatin1Char('/')).bytes);
    }

    UploadEngine engine(events);
    engine.setLedgerFolder(tmp.filePath(QStringLiteral("ledger")));
    bench.engine = &engine;

    // The ordinary run beside it: the same photos, already whole in a folder.
    {
        const QString plain = tmp.filePath(QStringLiteral("plain"));
        QDir().mkpath(plain);
        const int n = 40;
        for (int i = 0; i < n; ++i)
            photo_factory::writeFile(
                plain + QStringLiteral("/PLAIN_%1.JPG").arg(i, 4, 10, QLatin1Char('0')),
                photo_factory::withSegment(bench.bases[size_t(i % kBases)], 0xFE,
                                           QByteArray("plain ") + QByteArray::number(i)));
        const Clock::time_point t0 = Clock::now();
        const UploadEngine::Summary s = waitForTask(engine.run(plain, bench.target), 600000);
        const qint64 ms = std::max<qint64>(1, msSince(t0));
        std::printf("an ordinary run of %d of these photos: %d stored, %.2f photos per second\n", n,
                    s.stored, s.stored * 1000.0 / double(ms));
    }
    std::printf("writing %d photos at each rate, each opened once, written in %d pieces %d ms "
                "apart and closed, every %dth pausing %d ms before its last pieces; settle time "
                "%lld ms\n",
                count, kPieces, kPieceGapMs, kLongPauseEvery, kLongPauseMs,
                qlonglong(FolderWatcher::Options{}.settle.count()));
    std::fflush(stdout);

    bool ok = true;
    for (const double perSecond : {1.0, 5.0}) {
        const QString rate = QString::number(perSecond, 'f', 0);
        const Scenario now{
            QStringLiteral("R%1_CLOSE").arg(rate),
            QStringLiteral("%1 per second, the writer's close told (inotify):").arg(rate),
            perSecond, count, true};
        const Scenario before{
            QStringLiteral("R%1_QUIET").arg(rate),
            QStringLiteral("%1 per second, previous behaviour (closeNotices off: folder changes "
                           "and the quiet period):")
                .arg(rate),
            perSecond, count, false};
        const Outcome a = runScenario(bench, now);
        ok = printOutcome(now, a) && ok;
        const Outcome b = runScenario(bench, before);
        ok = printOutcome(before, b) && ok;
        std::printf("\n%s per second, previous / now: to reported median %.1fx, longest %.1fx; "
                    "to stored median %.1fx, longest %.1fx\n",
                    qPrintable(rate), ratio(median(b.toReported), median(a.toReported)),
                    ratio(longest(b.toReported), longest(a.toReported)),
                    ratio(median(b.toStored), median(a.toStored)),
                    ratio(longest(b.toStored), longest(a.toStored)));
        std::fflush(stdout);
    }

    // A writer that keeps each photo open long after its last byte: the quiet period lets it go.
    const Scenario held{QStringLiteral("HELD"),
                        QStringLiteral("1 per second, each held open %1 ms after its last byte "
                                       "(arrival: the last byte):")
                            .arg(kHoldMs),
                        1.0,
                        kHeldPhotos,
                        true,
                        kHoldMs};
    const Outcome h = runScenario(bench, held);
    ok = printOutcome(held, h) && ok;
    const qint64 settleMs = FolderWatcher::Options{}.settle.count();
    std::printf("  reported before its writer closed it: %d of %d; shortest from the last byte "
                "%.1f ms (the quiet period is %lld ms)\n",
                h.reportedBeforeClose, kHeldPhotos, double(shortest(h.toReported)) / 1000.0,
                qlonglong(settleMs));
    // (The watcher reads its clock in whole milliseconds.)
    ok = ok && h.reportedBeforeClose == kHeldPhotos &&
         shortest(h.toReported) >= (settleMs - 2) * 1000;
    std::fflush(stdout);
    return ok ? 0 : 1;
}
