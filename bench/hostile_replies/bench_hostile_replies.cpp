// bench_hostile_replies
//
// 1. Memory: one upload-sized exchange (a 200-byte body) against a plain answer, an endless body
//    without length and a chunk of 0x7fffffffffffffff bytes followed by endless data, each in a
//    child process of its own so that its peak resident size (VmHWM) is its own: printed as the
//    growth over the process's size before the exchange, beside the most the reply parser held.
// 2. Time: how long each crawling reply takes to end (body dripping, header lines dripping,
//    endless interim replies, an endless trailer line), with the deadlines it ran under and the
//    production ones; where the production ones would take long, shortened deadlines and a
//    faster pace are run, and the line says so.
//
// The figures of a sanitizer build are larger than a release build's (its freed memory is not
// kept aside in the children here, though); their ratio is what counts.

#include "core/errors.h"
#include "core/net/http_reply_parser.h"
#include "core/net/network_manager.h"
#include "support/hostile_peer.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <cstdio>

using namespace std::chrono_literals;
using Act = HostilePeer::Act;

namespace {

qint64 statusKiB(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

struct Run {
    qint64 ms = 0;
    QString ending; // the reply's status, or the failure's words
};

Run exchange(Act act, int dripMs, std::chrono::milliseconds window) {
    HostilePeer peer;
    peer.defaultAct = act;
    peer.dripMs = dripMs;
    HttpClientOptions options;
    options.baseUrl = peer.baseUrl().toString();
    options.extraCaFile = HostilePeer::caFile();
    options.replyWindow = window;
    HttpClient client(std::move(options));
    const QByteArray body(200, 'A');
    QElapsedTimer clock;
    clock.start();
    Run run;
    try {
        const HttpReply reply = waitForTask(client.post(QStringLiteral("x"), body), 300000);
        run.ending = QStringLiteral("HTTP %1").arg(reply.statusCode);
    } catch (const TransportError& e) {
        run.ending = e.message().section(QStringLiteral(": "), 1);
    }
    run.ms = clock.elapsed();
    return run;
}

// The child: one exchange, then its memory figures on one line.
int child(const QString& name) {
    const Act act = name == u"endless"      ? Act::EndlessBody
                    : name == u"huge-chunk" ? Act::HugeChunk
                                            : Act::Answer;
    // A first exchange warms the TLS and socket machinery, so the figure is the reply's alone.
    exchange(Act::Answer, 0, 30s);
    // The peak is counted from here on ("5" resets VmHWM to the current size).
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    const qint64 before = statusKiB("VmRSS:");
    HttpReplyParser::resetPeakHeldBytes();
    const Run run = exchange(act, 0, 30s);
    const qint64 peak = statusKiB("VmHWM:");
    std::printf("%lld %lld %lld %lld %s\n", static_cast<long long>(before),
                static_cast<long long>(peak),
                static_cast<long long>(HttpReplyParser::peakHeldBytes()),
                static_cast<long long>(run.ms), qPrintable(run.ending));
    return 0;
}

void memory() {
    std::printf("Peak memory of one exchange (each in its own process):\n");
    std::printf("  %-28s %14s %14s %10s  %s\n", "reply", "growth (KiB)", "parser (KiB)",
                "time (ms)", "ending");
    qint64 plainGrowth = 0;
    for (const auto& [name, label] :
         {std::pair{"plain", "plain answer"}, std::pair{"endless", "endless body, no length"},
          std::pair{"huge-chunk", "chunk 0x7fffffffffffffff"}}) {
        QProcess process;
        // A sanitizer build keeps freed memory aside for a while; that would hide what the
        // exchange itself holds.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":quarantine_size_mb=0:detect_leaks=0"));
        process.setProcessEnvironment(environment);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--one"), QString::fromLatin1(name)});
        process.waitForFinished(300000);
        const QList<QByteArray> words = process.readAllStandardOutput().trimmed().split(' ');
        if (words.size() < 5) {
            std::printf("  %-28s failed: %s\n", label, process.readAllStandardError().constData());
            continue;
        }
        const qint64 growth = std::max<qint64>(0, words[1].toLongLong() - words[0].toLongLong());
        if (QByteArrayView(name) == "plain")
            plainGrowth = std::max<qint64>(growth, 1);
        std::printf("  %-28s %14lld %14lld %10lld  %s", label, static_cast<long long>(growth),
                    static_cast<long long>(words[2].toLongLong() / 1024),
                    static_cast<long long>(words[3].toLongLong()),
                    words.mid(4).join(' ').constData());
        if (plainGrowth > 0 && QByteArrayView(name) != "plain")
            std::printf("  (%.1fx the plain one)", double(growth) / double(plainGrowth));
        std::printf("\n");
    }
    std::printf("  The parser holds at most %lld KiB of body and %lld KiB of head.\n\n",
                static_cast<long long>(HttpReplyParser::kMaxBodyBytes / 1024),
                static_cast<long long>(HttpReplyParser::kMaxHeadBytes / 1024));
}

void crawls() {
    struct Crawl {
        const char* label;
        Act act;
        const char* production; // the pace and the end under the production deadlines
        int dripMs;             // the pace run
        std::chrono::milliseconds window;
        const char* shortened; // empty: run with the production deadlines
    };
    const Crawl crawls[] = {
        {"body, 1 byte every 5 s", Act::DripBody,
         "ends after one 30 s window (less than 1 KiB in it)", 500, 3s,
         "run at 1 byte every 0.5 s with a 3 s window"},
        {"header line every 0.5 s", Act::DripHeaders, "ends after one 30 s window (head not whole)",
         50, 3s, "run at a line every 50 ms with a 3 s window"},
        {"102 Processing every 1 s", Act::EndlessInterim,
         "ends at the 9th interim reply, after 9 s", 100, 30s,
         "run at one every 100 ms, production window"},
        {"endless trailer line", Act::EndlessTrailer,
         "ends at the 4 KiB trailer line bound, at once", 0, 30s, ""},
    };
    std::printf("Crawling replies, time to end:\n");
    for (const Crawl& c : crawls) {
        const Run run = exchange(c.act, c.dripMs, c.window);
        std::printf("  %-26s %7lld ms  %s\n", c.label, static_cast<long long>(run.ms),
                    qPrintable(run.ending));
        std::printf("  %-26s production: %s%s%s\n", "", c.production,
                    *c.shortened ? "; shortened: " : "; run with the production deadlines",
                    c.shortened);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 3 && arguments[1] == u"--one")
        return child(arguments[2]);
    memory();
    crawls();
    return 0;
}
