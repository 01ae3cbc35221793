// bench_upload_faults [photos]
//
// Runs against the local service (the real kestrova-service process over TLS on loopback),
// counting what it stores in its own data folder.
//
// 1. The same folder (200 photos by default) uploaded in one press (one engine run) to a fresh
//    service without faults, then to one that loses 10 % of replies after storing, drops 10 %
//    of connections halfway through the body (before storing), answers 5 % with 503 and
//    Retry-After: 1 and holds 5 % unanswered and unstored until it closes them after 5 s of
//    silence, spread evenly over the uploads (its --lose-replies, --drop-uploads,
//    --busy-uploads, --stall-uploads and --idle-timeout switches), while a second station
//    stores 2 photos a second on the same event. The engine waits as it does in the
//    application (back-off from 1 s, the service's Retry-After). Prints both times side by
//    side with their ratio, how many copies of each photo the service stored, and how many
//    photos were sent again after a lost reply (the only ones that may be there twice).
// 2. Five runs of a child process, each killed (SIGKILL) at a random moment of the run, then
//    one run to its end, all with one ledger folder, while the second station stores 2 photos
//    a second; prints how many copies of each photo the service stored and how many the
//    ledger notes as sent again.
//
// Exits with 1 when a photo is missing, stored more than once without having been sent again
// after a lost reply, or left in "out".

#include "core/api/event_service.h"
#include "core/model/photo/photo_request.h"
#include "core/net/network_manager.h"
#include "core/upload/ledger.h"
#include "core/upload/upload_engine.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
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
    int moreNotSentAgain = 0; // stored more than once without having been sent again
};

Copies copiesOf(const QStringList& names, const QStringList& stored,
                const QSet<QString>& sentAgain) {
    Copies c;
    for (const QString& n : names) {
        const auto k = stored.count(n);
        c.once += k == 1 ? 1 : 0;
        c.more += k > 1 ? 1 : 0;
        c.missing += k == 0 ? 1 : 0;
        c.moreNotSentAgain += k > 1 && !sentAgain.contains(n) ? 1 : 0;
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
    int waits = 0;           // waits announced before a try again
    qint64 waitedMs = 0;     // their announced length, summed
    QSet<QString> sentAgain; // names of the photos sent again after a lost reply
};

// A second station on the same event: two loops of its own client, each storing a photo a
// second, so the event's count moves under every run as another photographer's would.
class SecondStation {
  public:
    explicit SecondStation(const Where& where);
    ~SecondStation() { stop(); }
    void start() {
        for (int i = 0; i < 2; ++i)
            loops_.push_back(loop(i));
    }
    void stop() {
        stopped_ = true;
        for (auto& task : loops_)
            waitForTask(std::move(task), 600000);
        loops_.clear();
    }
    int sent() const { return sent_; }

  private:
    QCoro::Task<void> loop(int which) {
        QElapsedTimer clock;
        clock.start();
        for (int n = 0; !stopped_; ++n) {
            const QString name =
                QStringLiteral("OTHER_%1_%2.jpg").arg(which).arg(n, 5, 10, QLatin1Char('0'));
            const PhotoRequest fields = PhotoRequest::fromBase64(
                eventId_, name, jpeg_.size(), QStringLiteral("jpg"), {}, eventFolder_);
            const QByteArray body = photoRequestBodyFromCopy(fields, jpeg_);
            const auto progress = [](qint64, qint64) {};
            co_await events_.sendPhoto(body, progress);
            ++sent_;
            const qint64 due = qint64(n + 1) * 1000 - clock.elapsed();
            if (due > 0) {
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(int(due));
                co_await timer;
            }
        }
    }

    HttpClient client_;
    EventService events_;
    qint64 eventId_;
    QString eventFolder_;
    QByteArray jpeg_;
    bool stopped_ = false;
    int sent_ = 0;
    std::vector<QCoro::Task<void>> loops_;
};

HttpClientOptions clientOptions(const Where& where) {
    HttpClientOptions options;
    options.baseUrl = where.baseUrl;
    options.extraCaFile = where.caFile;
    return options;
}

SecondStation::SecondStation(const Where& where)
    : client_(clientOptions(where)), events_(client_), eventId_(where.target.eventId),
      eventFolder_(where.target.eventFolder),
      jpeg_(photo_factory::jpeg(photo_factory::texture(64, 48, 4242), 90)) {
    client_.addInterceptor(std::make_shared<upload_test::FixedToken>(where.token));
}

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
    for (const PhotoItem& item : engine.photos()) {
        if (item.sentAgain)
            run.sentAgain.insert(item.name);
    }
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

// Our photos among those the service stored (the second station's left out).
int oursStored(const LocalService& service, qint64 event, const QStringList& names) {
    const QSet<QString> ours(names.begin(), names.end());
    int n = 0;
    for (const QString& name : upload_test::storedNames(service, event))
        n += ours.contains(name) ? 1 : 0;
    return n;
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
    int othersFaulty = 0;
    {
        LocalService service(oneEvent({QStringLiteral("--lose-replies"), QStringLiteral("0.10"),
                                       QStringLiteral("--drop-uploads"), QStringLiteral("0.10"),
                                       QStringLiteral("--busy-uploads"), QStringLiteral("0.05"),
                                       QStringLiteral("--stall-uploads"), QStringLiteral("0.05"),
                                       QStringLiteral("--idle-timeout"), QStringLiteral("5"),
                                       QStringLiteral("--retry-after"), QStringLiteral("1")}));
        const auto where = service.isReady() ? whereIn(service) : std::nullopt;
        if (!where) {
            std::fprintf(stderr, "the service did not start: %s\n",
                         qPrintable(service.errorString()));
            return 2;
        }
        SecondStation other(*where);
        other.start();
        faulty = runOnce(*where, folder, tmp.filePath(QStringLiteral("ledgers-faults")));
        other.stop();
        othersFaulty = other.sent();
        c = copiesOf(names, upload_test::storedNames(service, where->target.eventId),
                     faulty.sentAgain);
        left = outCount(folder);
    }
    std::fprintf(figures, "%d photos, one press each, the local service over TLS on loopback\n",
                 count);
    std::fprintf(figures, "  without faults: %lld ms, stored %d, %d retries\n",
                 static_cast<long long>(clean.ms), clean.summary.stored, clean.summary.retries);
    std::fprintf(figures,
                 "  with faults:    %lld ms, stored %d, %d retries (%d waits announced, %lld ms "
                 "in all); of the upload requests the service lost 10 %% of replies after "
                 "storing, dropped 10 %% before storing, answered 5 %% with 503, held 5 %% "
                 "unstored for 5 s; a second station sent %d photos to the event meanwhile\n",
                 static_cast<long long>(faulty.ms), faulty.summary.stored, faulty.summary.retries,
                 faulty.waits, static_cast<long long>(faulty.waitedMs), othersFaulty);
    std::fprintf(figures,
                 "  copies in the service's store: %d once, %d more than once (all but %d of "
                 "them among the %d sent again after a lost reply), %d missing; %d uncertain, %d "
                 "failed; %d files left in out\n",
                 c.once, c.more, c.moreNotSentAgain, faulty.summary.sentAgain, c.missing,
                 faulty.summary.uncertain, faulty.summary.failed, left);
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
    SecondStation other(*where);
    other.start();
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
        const qint64 remaining = count - oursStored(service, event, names);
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
        const int stored = oursStored(service, event, names);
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
    other.stop();
    // What the runs sent again after a lost reply (or a kill mid-upload), as their ledger
    // keeps it: the only photos that may be there twice.
    QSet<QString> sentAgain;
    {
        const auto ledger =
            Ledger::open(Ledger::pathFor(ledgers, where->baseUrl, where->target.accountId, event));
        for (const Ledger::Entry& e : ledger->sentAgain())
            sentAgain.insert(e.identity.name);
    }
    const Copies k = copiesOf(names, upload_test::storedNames(service, event), sentAgain);
    std::fprintf(figures,
                 "runs killed with SIGKILL and started again, a second station sending %d "
                 "photos to the event meanwhile:\n",
                 other.sent());
    for (const QString& line : kills)
        std::fprintf(figures, "  %s\n", qPrintable(line));
    std::fprintf(figures,
                 "  copies in the service's store: %d once, %d more than once (all but %d of "
                 "them among the %d sent again), %d missing; %d files left in out\n",
                 k.once, k.more, k.moreNotSentAgain, int(sentAgain.size()), k.missing,
                 outCount(folder));
    std::fclose(figures);
    const bool kept = c.missing == 0 && c.moreNotSentAgain == 0 && k.missing == 0 &&
                      k.moreNotSentAgain == 0 && left == 0 && outCount(folder) == 0;
    return kept ? 0 : 1;
}
