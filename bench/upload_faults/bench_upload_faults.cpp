// bench_upload_faults [photos]
//
// Runs against the local service (the real kestrova-service process over TLS on loopback),
// counting what it stores in its own data folder.
//
// 1. The same folder (200 photos by default) uploaded in one press (one engine run) to a fresh
//    service without faults, then to one that loses 10 % of replies after storing, drops 10 %
//    of connections halfway through the body (before storing) and answers 5 % with 503 and
//    Retry-After: 1, spread evenly over the uploads (its --lose-replies, --drop-uploads and
//    --busy-uploads switches). The engine waits as it does in the application (back-off from
//    1 s, the service's Retry-After). Prints both times side by side with their ratio, how
//    many copies of each photo the service stored, and what is left in "out".
// 2. Five runs of a child process, each killed (SIGKILL) at a random moment of the run, then
//    one run to its end, all with one ledger folder; prints how many copies of each photo the
//    service stored.
//
// Exits with 1 when a photo is missing or stored more than once.

#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/upload/upload_engine.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct Copies {
    int once = 0, more = 0, missing = 0;
};

Copies copiesOf(const QStringList& names, const QStringList& stored) {
    Copies c;
    for (const QString& n : names) {
        const auto k = stored.count(n);
        c.once += k == 1 ? 1 : 0;
        c.more += k > 1 ? 1 : 0;
        c.missing += k == 0 ? 1 : 0;
    }
    return c;
}

// Where a run sends its photos: the service's address, its CA, a token it issued and the
// event as its list shows it.
struct Where {
    QString baseUrl;
    QString caFile;
    QByteArray token;
    UploadEngine::Target target;
};

struct Run {
    UploadEngine::Summary summary;
    qint64 ms = 0;
    int waits = 0;       // waits announced before a try again
    qint64 waitedMs = 0; // their announced length, summed
};

Run runOnce(const Where& where, const QString& folder, const QString& ledgers) {
    HttpClientOptions options;
    options.baseUrl = where.baseUrl;
    options.extraCaFile = where.caFile;
    HttpClient client(std::move(options));
    client.addInterceptor(std::make_shared<upload_test::FixedToken>(where.token));
    EventService events(client);
    UploadEngine engine(events);
    engine.setLedgerFolder(ledgers);
    Run run;
    QObject::connect(&engine, &UploadEngine::waitingToRetry, &engine,
                     [&run](int, const QDateTime& next, const QString&, bool) {
                         ++run.waits;
                         run.waitedMs +=
                             std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(next));
                     });
    QElapsedTimer clock;
    clock.start();
    run.summary = waitForTask(engine.run(folder, where.target), 3600000);
    run.ms = clock.elapsed();
    return run;
}

// The first event the service lists for the account, as the application would pick it.
std::optional<Where> whereIn(const LocalService& service) {
    Where where;
    where.baseUrl = service.baseUrl().toString();
    where.caFile = service.caFile();
    where.token = service.issueToken();
    HttpClientOptions options;
    options.baseUrl = where.baseUrl;
    options.extraCaFile = where.caFile;
    HttpClient client(std::move(options));
    client.addInterceptor(std::make_shared<upload_test::FixedToken>(where.token));
    EventService events(client);
    const QList<Event> listed = waitForTask(events.fetchEvents());
    if (listed.isEmpty())
        return std::nullopt;
    where.target = {listed.first().etkinlikId, listed.first().etkinlikDizini,
                    listed.first().etkinlikSahibiId};
    return where;
}

LocalService::Options oneEvent(QStringList faults = {}) {
    LocalService::Options options;
    options.events = {{QStringLiteral("Bench"), QStringLiteral("BENCH"), 0, 4, 10.0, {}}};
    options.extraArguments = std::move(faults);
    return options;
}

int outCount(const QString& folder) {
    return int(upload_test::outFiles(folder).size());
}

// The child: one run, as the application would make it; the token comes on standard input so
// that it never shows in the process list.
int child(const QStringList& args) {
    QTextStream in(stdin);
    Where where;
    where.token = in.readLine().trimmed().toLatin1();
    where.baseUrl = args[2];
    where.caFile = args[3];
    where.target = {args[6].toLongLong(), args[7], args[8].toLongLong()};
    runOnce(where, args[4], args[5]);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 9 && args[1] == QLatin1String("--child"))
        return child(args);

    // The upload call writes each reply to standard output, as the application does; the
    // figures go to the original standard output and those replies nowhere.
    std::fflush(stdout);
    FILE* figures = fdopen(dup(STDOUT_FILENO), "w");
    const int null = ::open("/dev/null", O_WRONLY);
    if (!figures || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "cannot set standard output aside\n");
        return 2;
    }
    ::close(null);

    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 200;
    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("shoot"));
    QDir().mkpath(folder);
    QStringList names;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
        photo_factory::writeFile(
            folder + QLatin1Char('/') + name,
            photo_factory::jpeg(photo_factory::texture(64, 48, quint32(i + 1)), 90));
        names << name;
    }

    // 1. One press without faults, one with them, each against a fresh service.
    Run clean;
    {
        LocalService service(oneEvent());
        const auto where = service.isReady() ? whereIn(service) : std::nullopt;
        if (!where) {
            std::fprintf(stderr, "the service did not start: %s\n",
                         qPrintable(service.errorString()));
            return 2;
        }
        clean = runOnce(*where, folder, tmp.filePath(QStringLiteral("ledgers-clean")));
    }
    Run faulty;
    Copies c;
    int left = 0;
    {
        LocalService service(oneEvent({QStringLiteral("--lose-replies"), QStringLiteral("0.10"),
                                       QStringLiteral("--drop-uploads"), QStringLiteral("0.10"),
                                       QStringLiteral("--busy-uploads"), QStringLiteral("0.05"),
                                       QStringLiteral("--retry-after"), QStringLiteral("1")}));
        const auto where = service.isReady() ? whereIn(service) : std::nullopt;
        if (!where) {
            std::fprintf(stderr, "the service did not start: %s\n",
                         qPrintable(service.errorString()));
            return 2;
        }
        faulty = runOnce(*where, folder, tmp.filePath(QStringLiteral("ledgers-faults")));
        c = copiesOf(names, upload_test::storedNames(service, where->target.eventId));
        left = outCount(folder);
    }
    std::fprintf(figures, "%d photos, one press each, the local service over TLS on loopback\n",
                 count);
    std::fprintf(figures, "  without faults: %lld ms, stored %d, %d retries\n",
                 static_cast<long long>(clean.ms), clean.summary.stored, clean.summary.retries);
    std::fprintf(figures,
                 "  with faults:    %lld ms, stored %d, %d retries (%d waits announced, %lld ms "
                 "in all); of the upload requests the service lost 10 %% of replies after "
                 "storing, dropped 10 %% before storing, answered 5 %% with 503\n",
                 static_cast<long long>(faulty.ms), faulty.summary.stored, faulty.summary.retries,
                 faulty.waits, static_cast<long long>(faulty.waitedMs));
    std::fprintf(figures,
                 "  copies in the service's store: %d once, %d more than once, %d missing; "
                 "%d uncertain, %d failed; %d files left in out\n",
                 c.once, c.more, c.missing, faulty.summary.uncertain, faulty.summary.failed, left);
    std::fprintf(figures, "  time with faults / without: %.2f\n",
                 clean.ms > 0 ? double(faulty.ms) / double(clean.ms) : 0.0);
    std::fflush(figures);

    // 2. Killed runs: the service stays, the uploader is a child killed with SIGKILL at a
    // random moment within the time a whole run took above.
    LocalService service(oneEvent());
    const auto where = service.isReady() ? whereIn(service) : std::nullopt;
    if (!where) {
        std::fprintf(stderr, "the service did not start: %s\n", qPrintable(service.errorString()));
        return 2;
    }
    const qint64 event = where->target.eventId;
    const QString ledgers = tmp.filePath(QStringLiteral("ledgers-killed"));
    QStringList kills;
    for (int round = 0; round < 6; ++round) {
        QProcess proc;
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--child"), where->baseUrl, where->caFile, folder, ledgers,
                    QString::number(event), where->target.eventFolder,
                    QString::number(where->target.accountId)});
        if (!proc.waitForStarted()) {
            std::fprintf(stderr, "cannot start the child: %s\n", qPrintable(proc.errorString()));
            return 2;
        }
        proc.write(where->token + '\n');
        proc.closeWriteChannel();
        const bool last = round == 5;
        // Somewhere in the time the photos still to send would take, after the child's start.
        const qint64 remaining = count - service.photoNames(event).size();
        const int window = int(std::max<qint64>(clean.ms * remaining / std::max(count, 1), 500));
        const int killAfter = last ? -1 : 200 + int(QRandomGenerator::global()->bounded(window));
        QElapsedTimer clock;
        clock.start();
        if (killAfter > 0)
            QTimer::singleShot(killAfter, &proc,
                               [&proc] { ::kill(pid_t(proc.processId()), SIGKILL); });
        QEventLoop loop;
        QObject::connect(&proc, &QProcess::finished, &loop, &QEventLoop::quit);
        if (proc.state() != QProcess::NotRunning)
            loop.exec();
        const bool killed = proc.exitStatus() == QProcess::CrashExit;
        const int stored = int(service.photoNames(event).size());
        kills << (last ? QStringLiteral("run to its end in %1 ms (%2 stored in all)")
                             .arg(clock.elapsed())
                             .arg(stored)
                  : killed ? QStringLiteral("killed after %1 ms (%2 stored so far, %3 in out)")
                                 .arg(killAfter)
                                 .arg(stored)
                                 .arg(outCount(folder))
                           : QStringLiteral("ended by itself before the kill at %1 ms (%2 "
                                            "stored so far)")
                                 .arg(killAfter)
                                 .arg(stored));
    }
    const Copies k = copiesOf(names, upload_test::storedNames(service, event));
    std::fprintf(figures, "runs killed with SIGKILL and started again:\n");
    for (const QString& line : kills)
        std::fprintf(figures, "  %s\n", qPrintable(line));
    std::fprintf(figures,
                 "  copies in the service's store: %d once, %d more than once, %d missing; %d "
                 "files left in out\n",
                 k.once, k.more, k.missing, outCount(folder));
    std::fclose(figures);
    return c.once == count && k.once == count && left == 0 ? 0 : 1;
}
