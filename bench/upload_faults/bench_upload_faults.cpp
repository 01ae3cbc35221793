// bench_upload_faults [photos]
//
// 1. The same folder (200 photos by default) uploaded twice in one press each, to two fresh
//    events of a peer on loopback over TLS: once without faults, once with 10 % of replies lost
//    after storing, 10 % of connections dropped before storing and 5 % answered 503, spread
//    evenly over the requests. Prints the time of both, their ratio, and how many copies of
//    each photo the peer stored, and what is left in "out".
// 2. Five runs of a child process, each killed (SIGKILL) at a random moment, then one run to
//    its end; prints how many copies of each photo the peer stored.

#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/upload/upload_engine.h"
#include "support/photo_factory.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

constexpr qint64 kAccount = 5;

// Fires on an evenly spread share of calls: with 0.1, on every tenth.
class Spread {
  public:
    // `phase` shifts the firing positions, so that plans of the same rate do not fall on the
    // same requests.
    explicit Spread(double fraction, qint64 phase = 0) : fraction_(fraction), count_(phase) {}
    bool next() {
        ++count_;
        const auto due = qint64(std::floor(double(count_) * fraction_ + 1e-9));
        if (due <= fired_)
            return false;
        fired_ = due;
        return true;
    }

  private:
    double fraction_;
    qint64 count_ = 0;
    qint64 fired_ = 0;
};

// The peer: stores uploads per event and counts them in its event list.
class Peer {
  public:
    explicit Peer(WireRecorder& server) {
        server.setResponder([this](const WireRecorder::Request& r) { return answer(r); });
    }
    void setFaults(double lost, double dropped, double busy) {
        lost_ = Spread(lost);
        dropped_ = Spread(dropped, 5);
        busy_ = Spread(busy, 3);
    }
    QHash<qint64, QStringList> stored;
    int lostReplies = 0, droppedConnections = 0, busyAnswers = 0, requests = 0;

  private:
    WireRecorder::Reply answer(const WireRecorder::Request& r) {
        using B = WireRecorder::Behaviour;
        if (r.method == "GET") {
            nlohmann::json list = nlohmann::json::array();
            for (qint64 id : {qint64(1), qint64(2), qint64(3)}) {
                list.push_back({{"EtkinlikId", id},
                                {"EtkinlikSahibiId", kAccount},
                                {"EtkinlikBaslik", "Event"},
                                {"EtkinlikBaslangicTarihi", "2026-06-01T10:00:00"},
                                {"EtkinlikBitisTarihi", "2026-06-01T20:00:00"},
                                {"EtkinlikDizini", "e"},
                                {"YuklenenResimSayisi", stored.value(id).size()},
                                {"Kredi", 10.0},
                                {"Karekod", "Q"},
                                {"AdSoyad", "A B"}});
            }
            const nlohmann::json reply = {{"ToplamKayitSayisi", 3}, {"Veri", list}};
            return {200, QByteArray::fromStdString(reply.dump()), {}, B::Answer};
        }
        ++requests;
        const auto body = nlohmann::json::parse(r.body.toStdString());
        const qint64 event = body.at("EtkinlikId").get<qint64>();
        const QString name = QString::fromStdString(body.at("DosyaAdi").get<std::string>());
        const bool lose = lost_.next();
        const bool drop = dropped_.next() && !lose;
        const bool busy = busy_.next() && !lose && !drop;
        if (drop) {
            ++droppedConnections;
            return {200, {}, {}, B::CloseWithoutAnswer};
        }
        if (busy) {
            ++busyAnswers;
            return {503, "busy", {}, B::Answer};
        }
        stored[event] << name;
        if (lose) {
            ++lostReplies;
            return {200, {}, {}, B::CloseWithoutAnswer};
        }
        return {200,
                QByteArray(R"({"BasariDurumu":true,"Mesaj":"","KayitNo":)") +
                    QByteArray::number(stored[event].size()) + '}',
                {},
                B::Answer};
    }
    Spread lost_{0}, dropped_{0}, busy_{0};
};

struct Copies {
    int once = 0, twice = 0, missing = 0;
};

Copies copiesOf(const QStringList& names, const QStringList& stored) {
    Copies c;
    for (const QString& n : names) {
        const auto k = stored.count(n);
        c.once += k == 1 ? 1 : 0;
        c.twice += k > 1 ? 1 : 0;
        c.missing += k == 0 ? 1 : 0;
    }
    return c;
}

UploadEngine::Summary runOnce(const QString& baseUrl, const QString& folder, const QString& ledgers,
                              qint64 event) {
    HttpClientOptions options;
    options.baseUrl = baseUrl;
    options.extraCaFile = WireRecorder::caFile();
    HttpClient client(std::move(options));
    EventService events(client);
    UploadEngine engine(events);
    engine.setLedgerFolder(ledgers);
    RetryPolicy::Options fast; // the peer fails on a plan, not from load: short waits
    fast.base = std::chrono::milliseconds(50);
    fast.cap = std::chrono::milliseconds(400);
    engine.setRetryOptions(fast);
    return waitForTask(engine.run(folder, UploadEngine::Target{event, "e", kAccount}), 3600000);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Child: one run, as the application would make it.
    if (argc == 6 && QByteArray(argv[1]) == "--child") {
        runOnce(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                QString::fromLocal8Bit(argv[4]), QByteArray(argv[5]).toLongLong());
        return 0;
    }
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
    WireRecorder server;
    Peer peer(server);
    const QString base = server.baseUrl().toString();

    QElapsedTimer clock;
    clock.start();
    const auto clean = runOnce(base, folder, tmp.filePath("ledgers"), 1);
    const qint64 cleanMs = clock.elapsed();
    peer.setFaults(0.10, 0.10, 0.05);
    clock.restart();
    const auto faulty = runOnce(base, folder, tmp.filePath("ledgers"), 2);
    const qint64 faultyMs = clock.elapsed();
    const Copies c = copiesOf(names, peer.stored.value(2));
    const int left = int(QDir(folder + "/out").entryList(QDir::Files | QDir::Hidden).size());
    std::printf("%d photos, one press each, peer over TLS on loopback\n", count);
    std::printf("  without faults: %lld ms, stored %d\n", static_cast<long long>(cleanMs),
                clean.stored);
    std::printf("  with faults:    %lld ms, stored %d; %d replies lost after storing, %d "
                "connections dropped before storing, %d answered 503; %d retries\n",
                static_cast<long long>(faultyMs), faulty.stored, peer.lostReplies,
                peer.droppedConnections, peer.busyAnswers, faulty.retries);
    std::printf("  copies on the peer: %d once, %d more than once, %d missing; %d uncertain; "
                "%d files left in out\n",
                c.once, c.twice, c.missing, faulty.uncertain, left);
    std::printf("  time with faults / without: %.2f\n",
                cleanMs > 0 ? double(faultyMs) / double(cleanMs) : 0.0);
    std::fflush(stdout);

    // Killed runs: the peer stays, the uploader is a child killed with SIGKILL.
    peer.setFaults(0, 0, 0);
    const QString ledgers = tmp.filePath("ledgers-killed");
    QStringList kills;
    for (int round = 0; round < 6; ++round) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.start(QCoreApplication::applicationFilePath(),
                    {"--child", base, folder, ledgers, "3"});
        child.waitForStarted();
        const bool last = round == 5;
        const int killAfter = last ? -1 : 300 + int(QRandomGenerator::global()->bounded(4000));
        if (killAfter > 0)
            QTimer::singleShot(killAfter, &child,
                               [&child] { ::kill(pid_t(child.processId()), SIGKILL); });
        QEventLoop loop;
        QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
        if (child.state() != QProcess::NotRunning)
            loop.exec();
        kills << (last ? QStringLiteral("to the end (%1 stored so far)")
                       : QStringLiteral("killed after %1 ms (%2 stored so far)").arg(killAfter))
                     .arg(peer.stored.value(3).size());
    }
    const Copies k = copiesOf(names, peer.stored.value(3));
    std::printf("runs killed with SIGKILL and started again:\n");
    for (const QString& line : kills)
        std::printf("  %s\n", qPrintable(line));
    std::printf("  copies on the peer: %d once, %d more than once, %d missing; %d files left in "
                "out\n",
                k.once, k.twice, k.missing,
                int(QDir(folder + "/out").entryList(QDir::Files | QDir::Hidden).size()));
    return c.once == count && k.once == count ? 0 : 1;
}
