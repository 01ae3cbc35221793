// The upload limit measured on the wire. A byte meter of this program sits between the client
// and the local service's throttle (an 8 MB/s uplink): it passes what the client sends on, no
// faster than the link takes it, and counts it in 10 ms bins. Three runs of the upload engine
// over the same photos, each to an event of its own, side by side in one process:
//   - no limit: the link busy (body bytes / link rate / span, as bench_upload_figures);
//   - 4 MB/s: the rate on the wire from the first upload's start to the last one's end, and
//     how much of that time the wire carried the limit (each 100 ms window counts for at most
//     its share, so a burst never makes up for a gap);
//   - 4 MB/s, then 2 MB/s at a third of the run and 6 MB/s at two thirds: how long after each
//     change the rate over 500 ms windows stays within 5 % of the new limit.
//
//   bench_upload_limit [photos] [long side]

#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/upload/upload_engine.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 kLink = 8'000'000;
constexpr qint64 kCap = 4'000'000;
constexpr int kBinMs = 10;
constexpr int kBins = 100 * 60 * 20; // 20 minutes

// Counts what clients send through it, in bins of kBinMs from `start`.
struct WireBins {
    Clock::time_point start = Clock::now();
    std::vector<std::atomic<qint64>> bins = std::vector<std::atomic<qint64>>(kBins);
    void add(qint64 bytes) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        bins[size_t(std::clamp<qint64>(ms / kBinMs, 0, kBins - 1))] += bytes;
    }
    qint64 msNow() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
    // Bytes in [fromMs, toMs).
    qint64 bytes(qint64 fromMs, qint64 toMs) const {
        qint64 sum = 0;
        for (qint64 b = fromMs / kBinMs; b < toMs / kBinMs && b < kBins; ++b)
            sum += bins[size_t(b)];
        return sum;
    }
};

// One client connection through the meter: client -> upstream with back-pressure (it reads
// only while the upstream's buffer is nearly empty, so the link's pace reaches the client),
// upstream -> client as it comes.
class MeterPipe : public QObject {
  public:
    MeterPipe(QTcpSocket* client, quint16 upstreamPort, WireBins& bins)
        : client_(client), upstream_(new QTcpSocket(this)), bins_(bins) {
        client->setParent(this);
        client->setReadBufferSize(64 * 1024);
        connect(client, &QTcpSocket::readyRead, this, &MeterPipe::pump);
        connect(upstream_, &QTcpSocket::bytesWritten, this, &MeterPipe::pump);
        connect(upstream_, &QTcpSocket::connected, this, &MeterPipe::pump);
        connect(upstream_, &QTcpSocket::readyRead, this,
                [this] { client_->write(upstream_->readAll()); });
        for (QTcpSocket* s : {client_.data(), upstream_.data()}) {
            connect(s, &QTcpSocket::disconnected, this, &MeterPipe::close);
            connect(s, &QTcpSocket::errorOccurred, this, &MeterPipe::close);
        }
        upstream_->connectToHost(QHostAddress::LocalHost, upstreamPort);
    }

  private:
    void pump() {
        if (!client_ || !upstream_ || upstream_->state() != QAbstractSocket::ConnectedState)
            return;
        while (client_->bytesAvailable() > 0 && upstream_->bytesToWrite() < 32 * 1024) {
            const QByteArray piece = client_->read(16 * 1024);
            if (piece.isEmpty())
                break;
            upstream_->write(piece);
            bins_.add(piece.size());
        }
    }
    void close() {
        if (closing_)
            return;
        closing_ = true;
        if (upstream_)
            upstream_->disconnectFromHost();
        if (client_)
            client_->disconnectFromHost();
        deleteLater();
    }

    QPointer<QTcpSocket> client_;
    QPointer<QTcpSocket> upstream_;
    WireBins& bins_;
    bool closing_ = false;
};

class Meter : public QTcpServer {
  public:
    Meter(quint16 upstreamPort, WireBins& bins) : upstreamPort_(upstreamPort), bins_(bins) {}

  protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket;
        socket->setSocketDescriptor(descriptor);
        new MeterPipe(socket, upstreamPort_, bins_);
    }

  private:
    quint16 upstreamPort_;
    WireBins& bins_;
};

struct Change {
    double atFraction; // of the photos stored
    qint64 rate;
};

struct Figures {
    qint64 startMs = -1;
    qint64 endMs = 0;
    qint64 bodyBytes = 0;
    int stored = 0;
    std::vector<std::pair<qint64, qint64>> changes; // (ms, new rate)
};

Figures run(HttpClient& client, EventService& events, const UploadEngine::Target& target,
            const QString& folder, WireBins& bins, qint64 cap, const std::vector<Change>& plan) {
    client.setUploadRate(cap);
    UploadEngine engine(events);
    Figures f;
    int stored = 0;
    size_t next = 0;
    int total = 0;
    QObject::connect(&engine, &UploadEngine::runStarted, &engine, [&](int n) { total = n; });
    QObject::connect(&engine, &UploadEngine::uploadStarted, &engine, [&](int) {
        if (f.startMs < 0)
            f.startMs = bins.msNow();
    });
    QObject::connect(&engine, &UploadEngine::photoStored, &engine, [&](int) {
        f.endMs = bins.msNow();
        ++stored;
        while (next < plan.size() && stored >= plan[next].atFraction * total) {
            client.setUploadRate(plan[next].rate);
            f.changes.emplace_back(bins.msNow(), plan[next].rate);
            ++next;
        }
    });
    const UploadEngine::Summary summary = waitForTask(engine.run(folder, target), 30 * 60 * 1000);
    for (const PhotoItem& item : engine.photos())
        f.bodyBytes += item.bytesTotal;
    f.stored = summary.stored;
    client.setUploadRate(0);
    return f;
}

// Of [from, to), how much of the time the wire carried `rate`: each 100 ms window counts for
// at most its share.
double busyAt(const WireBins& bins, qint64 from, qint64 to, qint64 rate) {
    double sum = 0;
    int windows = 0;
    for (qint64 t = from; t + 100 <= to; t += 100) {
        sum += std::min(1.0, double(bins.bytes(t, t + 100)) / (double(rate) * 0.1));
        ++windows;
    }
    return windows > 0 ? sum / windows : 0;
}

// Milliseconds after `at` from which every 500 ms window up to `until` is within 5 % of rate.
qint64 settleMs(const WireBins& bins, qint64 at, qint64 until, qint64 rate) {
    qint64 settled = -1;
    for (qint64 t = at; t + 500 <= until; t += 10) {
        const double r = double(bins.bytes(t, t + 500)) / 0.5;
        const bool within = std::abs(r - double(rate)) <= 0.05 * double(rate);
        if (!within)
            settled = -1;
        else if (settled < 0)
            settled = t;
    }
    return settled < 0 ? -1 : settled - at;
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 30;
    const int longSide = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 3000;

    LocalService::Options linkOptions;
    linkOptions.throttleBytesPerSecond = kLink;
    // An event for each run, so that none finds the photos already stored.
    for (const char* title : {"Limit A", "Limit B", "Limit C"}) {
        LocalService::Event event;
        event.title = QString::fromLatin1(title);
        event.qrText = event.title;
        linkOptions.events << event;
    }
    LocalService service(linkOptions);
    if (!service.isReady()) {
        std::fprintf(stderr, "local service: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    WireBins bins;
    QThread meterThread;
    meterThread.setObjectName(QStringLiteral("meter"));
    meterThread.start();
    struct Joined {
        QThread& thread;
        ~Joined() {
            thread.quit();
            thread.wait();
        }
    } joined{meterThread};
    auto* meter = new Meter(quint16(service.baseUrl().port()), bins);
    meter->moveToThread(&meterThread);
    quint16 meterPort = 0;
    QMetaObject::invokeMethod(
        meter,
        [meter, &meterPort] {
            meter->listen(QHostAddress::LocalHost);
            meterPort = meter->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (meterPort == 0) {
        std::fprintf(stderr, "the meter cannot listen\n");
        return 1;
    }
    QUrl through = service.baseUrl();
    through.setPort(meterPort);
    HttpClientOptions options;
    options.baseUrl = through.toString();
    options.extraCaFile = service.caFile();
    HttpClient client(std::move(options));
    client.addInterceptor(std::make_shared<upload_test::FixedToken>(service.issueToken()));
    EventService events(client, EventService::ReplyEcho::None);
    const QList<Event> listed = waitForTask(events.fetchEvents());

    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("photos"));
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        const QImage picture = photo_factory::texture(longSide, longSide * 2 / 3, quint32(i + 1));
        photo_factory::writeFile(folder +
                                     QStringLiteral("/IMG_%1.JPG").arg(i + 1, 4, 10, QChar('0')),
                                 photo_factory::jpeg(picture, 92));
    }
    QList<Event> ours;
    for (const Event& e : listed) {
        if (e.etkinlikBaslik.startsWith(QLatin1String("Limit ")))
            ours << e;
    }
    if (ours.size() != 3) {
        std::fprintf(stderr, "the local service does not list the benchmark's events\n");
        return 1;
    }
    const auto targetOf = [&](int i) {
        return UploadEngine::Target{ours[i].etkinlikId, ours[i].etkinlikDizini};
    };

    const Figures open = run(client, events, targetOf(0), folder, bins, 0, {});
    const Figures capped = run(client, events, targetOf(1), folder, bins, kCap, {});
    const Figures changed = run(client, events, targetOf(2), folder, bins, kCap,
                                {{1.0 / 3, 2'000'000}, {2.0 / 3, 6'000'000}});
    meterThread.quit();
    meterThread.wait();

    const auto span = [](const Figures& f) { return double(f.endMs - f.startMs) / 1000.0; };
    std::printf("%d photos of %d x %d px, %.1f MB of bodies per run, through an %.0f MB/s link "
                "(load %s)\n",
                count, longSide, longSide * 2 / 3, double(open.bodyBytes) / 1e6,
                double(kLink) / 1e6, qPrintable(loadAverage()));
    const double openBusy = double(open.bodyBytes) / double(kLink) / span(open);
    std::printf("no limit         : link busy %.1f %% (bodies / link rate / span; %.2f s; "
                "%.2f MB/s on the wire)  (goal >= 97 %%) %s\n",
                openBusy * 100, span(open),
                double(bins.bytes(open.startMs, open.endMs)) / span(open) / 1e6,
                openBusy >= 0.97 ? "MET" : "MISSED");
    const double wireRate = double(bins.bytes(capped.startMs, capped.endMs)) / span(capped);
    const double off = wireRate / double(kCap) - 1;
    const double busy = busyAt(bins, capped.startMs, capped.endMs, kCap);
    std::printf("limit 4 MB/s     : %.3f MB/s on the wire = %+.2f %% of the limit (goal within "
                "3 %%) %s; bodies %.3f MB/s; wire at the limit %.1f %% of %.2f s (goal >= 97 %%) "
                "%s\n",
                wireRate / 1e6, off * 100, std::abs(off) <= 0.03 ? "MET" : "MISSED",
                double(capped.bodyBytes) / span(capped) / 1e6, busy * 100, span(capped),
                busy >= 0.97 ? "MET" : "MISSED");
    std::printf("side by side     : limited / open time %.2f (bytes at 4 vs %.2f MB/s)\n",
                span(capped) / span(open), double(open.bodyBytes) / span(open) / 1e6);
    for (size_t i = 0; i < changed.changes.size(); ++i) {
        const auto [at, rate] = changed.changes[i];
        // The last change holds to the last photo's body; its reply comes after the wire is
        // quiet.
        const qint64 until =
            i + 1 < changed.changes.size() ? changed.changes[i + 1].first : changed.endMs - 1000;
        const qint64 settle = settleMs(bins, at, until, rate);
        const double after =
            double(bins.bytes(at + 1000, until)) / (double(until - at - 1000) / 1000);
        std::printf("change to %.0f MB/s: within 5 %% after %lld ms (goal <= 1000 ms) %s; then "
                    "%.3f MB/s on the wire (%+.2f %%)\n",
                    double(rate) / 1e6, static_cast<long long>(settle),
                    settle >= 0 && settle <= 1000 ? "MET" : "MISSED", after / 1e6,
                    (after / double(rate) - 1) * 100);
    }
    if (open.stored != count || capped.stored != count || changed.stored != count) {
        std::fprintf(stderr, "not every photo was stored (%d, %d, %d of %d)\n", open.stored,
                     capped.stored, changed.stored, count);
        return 1;
    }
    return 0;
}
