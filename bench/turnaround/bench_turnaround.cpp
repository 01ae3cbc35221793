// How long the client leaves the link idle between uploads: a run of tiny photos through the
// Upload screen (1280 x 800) at one upload in flight, against the local service over TLS,
// through a relay in front of the service that notes when each byte passes. Two clients take
// turns in one process: the product's HTTP client and Qt's HTTP client sending the upload the
// way the product did before (a body device that cannot be rewound, Nagle's algorithm left
// on), each run to an event of its own. Printed: the run's time and, at the relay, the time
// from each reply to the next request's first byte and to its last byte.
//
//   bench_turnaround [--count 200] [--rounds 2]
//
// It signs in through the product, so it needs a D-Bus session with an unlocked keyring;
// run.sh sets that up.

#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/api/upload_outcome.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/model/auth/login_request.h"
#include "core/model/event/event_response.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/net/one_shot_body.h"
#include "core/storage/credential_store.h"
#include "core/upload/upload_engine.h"
#include "main/my_app.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload_view.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QApplication>
#include <QCoro/QCoroNetworkReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Moments of the run on the client's side, on the relay's clock.
struct Marks {
    std::vector<qint64> stored;  // the engine's photoStored
    std::vector<qint64> started; // the engine's uploadStarted
    std::vector<qint64> hooked;  // the request has its token and goes to the transport
    std::vector<qint64> bodyBytes;
};
Marks marks;

// The last request hook: notes when a request leaves the hooks for the transport.
class NoteHookTime : public Interceptor {
  public:
    QCoro::Task<void> onRequest(HttpRequest request, RequestInterceptorHandler& handler) override {
        if (request.body)
            marks.hooked.push_back(nowNs());
        handler.next(std::move(request));
        co_return;
    }
};

// A plain TCP relay on its own thread in front of the service (TLS passes through it
// untouched) that notes the time and direction of every piece it forwards. It sends at once
// on both sides, as the service does, so it adds no wait of its own.
class TimingRelay : public QThread {
  public:
    struct Piece {
        qint64 ns = 0;
        bool toService = false;
        qint64 bytes = 0;
    };

    explicit TimingRelay(quint16 upstreamPort) : upstreamPort_(upstreamPort) {
        start();
        ready_.acquire();
    }
    ~TimingRelay() override {
        quit();
        wait();
    }
    quint16 port() const { return port_; }
    std::vector<Piece> takeLog() {
        std::lock_guard lock(mutex_);
        std::vector<Piece> log;
        log.swap(log_);
        return log;
    }

  protected:
    void run() override {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port_ = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            while (QTcpSocket* client = server.nextPendingConnection())
                relay(client);
        });
        ready_.release();
        exec();
    }

  private:
    void note(bool toService, qint64 bytes) {
        std::lock_guard lock(mutex_);
        log_.push_back({nowNs(), toService, bytes});
    }

    void relay(QTcpSocket* client) {
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto* upstream = new QTcpSocket(client);
        auto pending = std::make_shared<QByteArray>();
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, pending] {
            const QByteArray data = client->readAll();
            note(true, data.size());
            if (upstream->state() == QAbstractSocket::ConnectedState)
                upstream->write(data);
            else
                *pending += data;
        });
        QObject::connect(upstream, &QTcpSocket::connected, upstream, [upstream, pending] {
            upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            upstream->write(*pending);
            pending->clear();
        });
        QObject::connect(upstream, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
            const QByteArray data = upstream->readAll();
            note(false, data.size());
            client->write(data);
        });
        QObject::connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
            upstream->disconnectFromHost();
            client->deleteLater();
        });
        QObject::connect(upstream, &QTcpSocket::disconnected, client,
                         [client] { client->disconnectFromHost(); });
        upstream->connectToHost(QHostAddress::LocalHost, upstreamPort_);
    }

    quint16 upstreamPort_;
    quint16 port_ = 0;
    QSemaphore ready_;
    std::mutex mutex_;
    std::vector<Piece> log_;
};

// From the relay's log: for each reply (a run of pieces towards the client) followed by a
// request (a run towards the service), the time from the reply's last piece to the request's
// first piece and to its last piece.
struct Gaps {
    std::vector<double> firstMs;
    std::vector<double> wholeMs;
    // From a request's last piece to its reply's first: the service's own time.
    std::vector<double> serviceMs;
};

Gaps gapsOf(const std::vector<TimingRelay::Piece>& log) {
    Gaps gaps;
    std::size_t i = 0;
    while (i < log.size() && log[i].toService)
        ++i;
    while (i < log.size()) {
        // A reply: pieces towards the client.
        while (i + 1 < log.size() && !log[i + 1].toService)
            ++i;
        const qint64 replyEnd = log[i].ns;
        ++i;
        if (i >= log.size())
            break;
        const qint64 first = log[i].ns;
        while (i + 1 < log.size() && log[i + 1].toService)
            ++i;
        gaps.firstMs.push_back(double(first - replyEnd) / 1e6);
        gaps.wholeMs.push_back(double(log[i].ns - replyEnd) / 1e6);
        if (i + 1 < log.size())
            gaps.serviceMs.push_back(double(log[i + 1].ns - log[i].ns) / 1e6);
        ++i;
    }
    return gaps;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto k = std::size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(k, values.size() - 1)];
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// The event calls the upload run makes, over Qt's HTTP client the way the product made them
// before its own transport: the same headers, the token read anew for each request, the
// upload's body streamed from a device that cannot be rewound, the reply written to standard
// output before it is read.
class QtClientEventService : public IEventService {
  public:
    QtClientEventService(HttpClient& unused, QString baseUrl, QSslConfiguration tls)
        : IEventService(QStringLiteral("etkinlik"), unused), baseUrl_(std::move(baseUrl)),
          tls_(std::move(tls)) {
        manager_.setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    }

    QCoro::Task<QList<Event>> fetchEvents() override {
        const auto [status, body] =
            co_await exchange("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, {});
        (void)status;
        co_return eventResponseFromJson(QString::fromUtf8(body)).veri;
    }
    QCoro::Task<UploadResponse> uploadImage(PhotoRequest) override {
        throw KestrovaError(QStringLiteral("not used by the run"));
    }
    QCoro::Task<UploadOutcome> sendPhoto(QByteArray body,
                                         std::function<void(qint64, qint64)> onProgress) override {
        std::optional<UploadOutcome> failed;
        std::pair<int, QByteArray> reply;
        try {
            reply = co_await exchange("POST", QString::fromLatin1(EventService::kUploadPath),
                                      std::move(body), std::move(onProgress));
        } catch (const TransportError& e) {
            failed = UploadOutcome::failed(UploadOutcome::Failure::Transport, e.message());
            failed->transportCause = TransportError::Cause::ConnectionLost;
        }
        if (failed)
            co_return std::move(*failed);
        std::fwrite(reply.second.constData(), 1, std::size_t(reply.second.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        co_return uploadOutcomeOf(reply.first, QString::fromUtf8(reply.second));
    }

  private:
    QCoro::Task<std::pair<int, QByteArray>> exchange(QByteArray method, QString path,
                                                     std::optional<QByteArray> body,
                                                     std::function<void(qint64, qint64)> progress) {
        const std::optional<QString> token = co_await CredentialStore::shared().getToken();
        if (body)
            marks.hooked.push_back(nowNs());
        QNetworkRequest request(QUrl(baseUrl_ + path));
        request.setTransferTimeout(120000);
        request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 3);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        request.setSslConfiguration(tls_);
        if (token)
            request.setRawHeader("auth_token", token->toUtf8());
        QNetworkReply* reply = nullptr;
        if (body) {
            request.setRawHeader("content-type", HttpClient::kJsonContentType);
            request.setRawHeader("content-length", QByteArray::number(body->size()));
            request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            auto* device = new OneShotBody(std::move(*body));
            reply = manager_.sendCustomRequest(request, method, device);
            device->setParent(reply);
            if (progress)
                QObject::connect(reply, &QNetworkReply::uploadProgress, reply, progress);
        } else {
            reply = manager_.sendCustomRequest(request, method);
        }
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
            reply, [](QNetworkReply* r) { r->deleteLater(); });
        co_await reply;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            throw TransportError(reply->errorString());
        co_return std::pair<int, QByteArray>{status.toInt(), reply->readAll()};
    }

    QString baseUrl_;
    QSslConfiguration tls_;
    QNetworkAccessManager manager_;
};

// Where the time from a reply to the next request goes, per photo: the reply's last byte at
// the relay -> the engine's photoStored -> the next uploadStarted -> the request out of the
// hooks (the token read) -> its first byte at the relay; and the whole exchange, from the
// request out of the hooks to its photo stored. Without the relay only the client's steps.
struct Steps {
    std::vector<double> toStored, toStarted, toHooked, toWire, exchange;
};

Steps stepsOf(const std::vector<TimingRelay::Piece>& log, const Marks& m) {
    Steps steps;
    const auto lastToClientBefore = [&](qint64 t) -> qint64 {
        qint64 found = -1;
        for (const TimingRelay::Piece& p : log) {
            if (p.ns > t)
                break;
            if (!p.toService)
                found = p.ns;
        }
        return found;
    };
    const auto firstToServiceAfter = [&](qint64 t) -> qint64 {
        for (const TimingRelay::Piece& p : log) {
            if (p.ns >= t && p.toService)
                return p.ns;
        }
        return -1;
    };
    const std::size_t n = std::min({m.stored.size(), m.started.size(), m.hooked.size()});
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const qint64 stored = m.stored[i];
        const qint64 started = m.started[i + 1];
        const qint64 hooked = m.hooked[i + 1];
        if (started < stored || hooked < started || m.stored[i + 1] < hooked)
            continue;
        steps.toStarted.push_back(double(started - stored) / 1e6);
        steps.toHooked.push_back(double(hooked - started) / 1e6);
        steps.exchange.push_back(double(m.stored[i + 1] - hooked) / 1e6);
        const qint64 reply = lastToClientBefore(stored);
        const qint64 wire = firstToServiceAfter(hooked);
        if (reply >= 0 && wire >= 0) {
            steps.toStored.push_back(double(stored - reply) / 1e6);
            steps.toWire.push_back(double(wire - hooked) / 1e6);
        }
    }
    return steps;
}

struct RunFigures {
    double seconds = 0;
    Gaps gaps;
    Steps steps;
    double meanBodyKiB = 0;
};

// One press of Upload over the folder, on the screen, with `events` sending the uploads.
std::optional<RunFigures> runOnce(LocalService& service, TimingRelay* relay, const Event& event,
                                  IEventService& events, const QString& folder, int count) {
    const qint64 storedBefore = service.photoNames(event.etkinlikId).size();
    UploadView view(event, events);
    view.sessions().setInFlight(1);
    view.resize(1280, 800);
    view.show();
    auto chooser = std::make_shared<ScriptedFolderChooser>();
    chooser->addAnswer(folder);
    FolderChooser::setCurrent(chooser);
    waitForTask(view.pickFolderOnTap());
    // The grid's thumbnails settle before anything is timed.
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (relay)
        relay->takeLog();

    marks = Marks();
    UploadEngine& engine = view.session()->engine();
    QObject::connect(&engine, &UploadEngine::photoStored, &view,
                     [](int) { marks.stored.push_back(nowNs()); });
    QObject::connect(&engine, &UploadEngine::uploadStarted, &view, [&engine](int index) {
        marks.started.push_back(nowNs());
        marks.bodyBytes.push_back(engine.photos()[index].bytesTotal);
    });
    // A real event loop: a polling wait would sleep between its looks and add to every gap.
    bool ended = false;
    QEventLoop loop;
    QObject::connect(&view, &UploadViewModel::runFinished, &loop, [&] {
        ended = true;
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    view.uploadButtonOnPress();
    if (!ended)
        loop.exec();
    RunFigures f;
    f.seconds = double(clock.nsecsElapsed()) / 1e9;
    const std::vector<TimingRelay::Piece> log =
        relay ? relay->takeLog() : std::vector<TimingRelay::Piece>();
    f.gaps = gapsOf(log);
    f.steps = stepsOf(log, marks);
    double bytes = 0;
    for (qint64 b : marks.bodyBytes)
        bytes += double(b);
    f.meanBodyKiB = marks.bodyBytes.empty() ? 0 : bytes / double(marks.bodyBytes.size()) / 1024;
    const qint64 stored = service.photoNames(event.etkinlikId).size() - storedBefore;
    FolderChooser::setCurrent(nullptr);
    if (stored != count || !upload_test::outFiles(folder).isEmpty()) {
        std::fprintf(stderr, "the run stored %lld of %d photos\n", static_cast<long long>(stored),
                     count);
        return std::nullopt;
    }
    return f;
}

void makeTinyPhotos(const QString& folder, int count, quint32 firstSeed) {
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        photo_factory::writeFile(
            QStringLiteral("%1/S_%2.JPG").arg(folder).arg(i, 5, 10, QLatin1Char('0')),
            photo_factory::jpeg(photo_factory::texture(96, 64, firstSeed + quint32(i)), 80));
    }
}

int usage() {
    std::fprintf(stderr, "usage: bench_turnaround [--count N] [--relay-count N] [--rounds N]\n");
    return 2;
}

// The runs of one client: straight to the service (the run's time) and through the relay (the
// gaps at the peer).
struct Side {
    const char* name;
    std::vector<RunFigures> direct;
    std::vector<RunFigures> relayed;
};

std::vector<double> joined(const std::vector<RunFigures>& runs, std::vector<double> Steps::*field) {
    std::vector<double> values;
    for (const RunFigures& r : runs)
        values.insert(values.end(), (r.steps.*field).begin(), (r.steps.*field).end());
    return values;
}

std::vector<double> joinedGaps(const std::vector<RunFigures>& runs,
                               std::vector<double> Gaps::*field) {
    std::vector<double> values;
    for (const RunFigures& r : runs)
        values.insert(values.end(), (r.gaps.*field).begin(), (r.gaps.*field).end());
    return values;
}

void printRow(const char* what, double before, double after, bool ratio) {
    if (ratio && before > 0)
        std::printf("%-50s %14.2f %14.2f %8.2f\n", what, before, after, after / before);
    else
        std::printf("%-50s %14.2f %14.2f\n", what, before, after);
}

} // namespace

int main(int argc, char** argv) {
    int count = 200;
    int relayCount = 40;
    int rounds = 2;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--count" && i + 1 < argc)
            count = atoi(argv[++i]);
        else if (arg == "--relay-count" && i + 1 < argc)
            relayCount = atoi(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else
            return usage();
    }
    if (count <= 0 || relayCount < 0 || rounds <= 0)
        return usage();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    MyApp::applyLook();

    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("tiny"));
    const QString relayFolder = tmp.filePath(QStringLiteral("tiny-relayed"));
    makeTinyPhotos(folder, count, 1);
    if (relayCount > 0)
        makeTinyPhotos(relayFolder, relayCount, 100000);

    // An event of its own for every run, so that no run finds its photos already stored.
    const int runsPerRound = relayCount > 0 ? 4 : 2;
    LocalService::Options options;
    options.events.clear();
    for (int i = 0; i < runsPerRound * rounds; ++i)
        options.events.append(
            {QStringLiteral("Run %1").arg(i + 1), QStringLiteral("R%1").arg(i + 1), 0, 4, 1.0, {}});
    LocalService service(options);
    if (!service.isReady()) {
        std::fprintf(stderr, "local service: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    ApiConstants::shared().baseUrl = service.baseUrl().toString();
    ApiConstants::shared().webUrl = service.webUrl().toString();
    ApiConstants::shared().extraCaFile = service.caFile();
    const LoginResponse signedIn = waitForTask(
        AuthService::shared().loginUser(LoginRequest{service.email(), service.password()}));
    if (!signedIn.token) {
        std::fprintf(stderr, "the sign-in gave no token\n");
        return 1;
    }
    QList<Event> listed = waitForTask(EventService::shared().fetchEvents());
    std::sort(listed.begin(), listed.end(),
              [](const Event& a, const Event& b) { return a.etkinlikId < b.etkinlikId; });
    if (listed.size() < runsPerRound * rounds) {
        std::fprintf(stderr, "the service listed %lld events\n",
                     static_cast<long long>(listed.size()));
        return 1;
    }

    // The token hook's read of the stored token, alone.
    std::vector<double> tokenReads;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer read;
        read.start();
        waitForTask(CredentialStore::shared().getToken());
        tokenReads.push_back(double(read.nsecsElapsed()) / 1e6);
    }

    TimingRelay relay(service.port());
    std::printf("photos        : %d tiny JPEGs (96 x 64), one upload in flight, through the "
                "Upload screen; %d more through the relay\n",
                count, relayCount);
    std::printf("peer          : the local service over TLS; for the gaps a timing relay on a "
                "thread of its own in front of it\n");
    std::printf("load before   : %s\n", qPrintable(loadAverage()));
    std::fflush(stdout);

    Side sides[2] = {{"Qt's client", {}, {}}, {"product's client", {}, {}}};
    int nextEvent = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int relayed = 0; relayed < (relayCount > 0 ? 2 : 1); ++relayed) {
            for (int side = 0; side < 2; ++side) {
                const Event& event = listed[nextEvent++];
                const QString base =
                    relayed ? QStringLiteral("https://127.0.0.1:%1/api/").arg(relay.port())
                            : service.baseUrl().toString();
                HttpClientOptions clientOptions;
                clientOptions.baseUrl = base;
                clientOptions.extraCaFile = service.caFile();
                HttpClient client(clientOptions);
                client.addInterceptor(
                    std::make_shared<TokenInterceptor>(CredentialStore::shared()));
                client.addInterceptor(std::make_shared<NoteHookTime>());
                TimingRelay* through = relayed ? &relay : nullptr;
                const QString& photos = relayed ? relayFolder : folder;
                const int n = relayed ? relayCount : count;
                std::optional<RunFigures> figures;
                if (side == 0) {
                    QtClientEventService events(client, base, service.sslConfiguration());
                    figures = runOnce(service, through, event, events, photos, n);
                } else {
                    EventService events(client);
                    figures = runOnce(service, through, event, events, photos, n);
                }
                if (!figures)
                    return 1;
                (relayed ? sides[side].relayed : sides[side].direct).push_back(*figures);
            }
        }
    }

    const Side& b = sides[0];
    const Side& a = sides[1];
    std::vector<double> bS;
    std::vector<double> aS;
    for (const RunFigures& r : b.direct)
        bS.push_back(r.seconds);
    for (const RunFigures& r : a.direct)
        aS.push_back(r.seconds);
    const double bRun = percentile(bS, 0.5);
    const double aRun = percentile(aS, 0.5);

    std::printf("\n%-50s %14s %14s %8s\n", "", "Qt's client", "product's", "ratio");
    std::printf("%-50s %14s %14s\n", "", "(before)", "(after)");
    std::printf("straight to the service, %d photos:\n", count);
    printRow("  run time, median of the rounds (s)", bRun, aRun, true);
    printRow("  per photo (ms)", 1000 * bRun / count, 1000 * aRun / count, true);
    const auto step = [](const char* what, const Side& before, const Side& after, bool relayed,
                         std::vector<double> Steps::*field) {
        printRow(what, percentile(joined(relayed ? before.relayed : before.direct, field), 0.5),
                 percentile(joined(relayed ? after.relayed : after.direct, field), 0.5), false);
    };
    std::printf("  medians per photo (ms):\n");
    step("    photo stored -> next upload started", b, a, false, &Steps::toStarted);
    step("    upload started -> past the token hook", b, a, false, &Steps::toHooked);
    step("    past the hook -> its photo stored", b, a, false, &Steps::exchange);
    printRow("  the stored token read alone, median of 20 (ms)", percentile(tokenReads, 0.5),
             percentile(tokenReads, 0.5), false);
    printRow("  mean request body (KiB)", b.direct.front().meanBodyKiB,
             a.direct.front().meanBodyKiB, false);
    if (relayCount > 0) {
        std::printf("through the relay (it slows both sides), %d photos, medians (ms):\n",
                    relayCount);
        const auto gap = [&](const char* what, std::vector<double> Gaps::*field, double p) {
            printRow(what, percentile(joinedGaps(b.relayed, field), p),
                     percentile(joinedGaps(a.relayed, field), p), p == 0.5);
        };
        gap("  reply -> next request's first byte", &Gaps::firstMs, 0.5);
        gap("      90th percentile", &Gaps::firstMs, 0.9);
        gap("  reply -> next request's last byte", &Gaps::wholeMs, 0.5);
        gap("      90th percentile", &Gaps::wholeMs, 0.9);
        gap("  request's last byte -> its reply (the service)", &Gaps::serviceMs, 0.5);
        std::printf("  where the first of these goes:\n");
        step("    reply's last byte -> photo stored", b, a, true, &Steps::toStored);
        step("    photo stored -> next upload started", b, a, true, &Steps::toStarted);
        step("    upload started -> past the token hook", b, a, true, &Steps::toHooked);
        step("    past the hook -> first byte at the relay", b, a, true, &Steps::toWire);
    }
    for (int round = 0; round < rounds; ++round)
        std::printf("round %d: %.2f s before, %.2f s after\n", round + 1, bS[round], aS[round]);
    std::printf("load after    : %s\n", qPrintable(loadAverage()));
    std::printf("goal: run time at most half of before's: %s\n",
                aRun <= bRun / 2 ? "MET" : "MISSED");
    if (relayCount > 0) {
        const double firstByte = percentile(joinedGaps(a.relayed, &Gaps::firstMs), 0.5);
        std::printf("goal: reply -> next request's first byte, median at most 5 ms: %s\n",
                    firstByte <= 5.0 ? "MET" : "MISSED");
    }
    return 0;
}
