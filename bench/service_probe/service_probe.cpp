// service_probe: hostile clients against kestrova-service on loopback, one scenario at a
// time, each against a fresh service, optionally side by side with another build of it.
// Prints per figure the value of each build and their ratio; memory is the service's peak
// (VmHWM, reset before each measurement) above its resident size just before.
//
//   service_probe [--service BIN] [--before BIN] [--ca-dir DIR] [scenario...]
//   scenarios: descriptors idle brackets upload signins names slowheads slowbodies
//   (default: all)
//
// run.sh builds the service without sanitizers from this tree and from an older revision
// and runs this program on both.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kAnswerMs = 30000;
const char kEmail[] = "probe@example.com";
const char kPassword[] = "Probe-Parola-1";

QString gCaDir;

// One kestrova-service in a temporary data folder, with one account and one event.
class Service {
  public:
    Service(const QString& binary, int iterations, int descriptorLimit = 0) {
        QFile seed(dir_.filePath(QStringLiteral("seed.json")));
        seed.open(QIODevice::WriteOnly);
        seed.write(
            QJsonDocument(
                QJsonObject{
                    {QStringLiteral("account"),
                     QJsonObject{{QStringLiteral("email"), QLatin1String(kEmail)},
                                 {QStringLiteral("password"), QLatin1String(kPassword)}}},
                    {QStringLiteral("events"),
                     QJsonArray{QJsonObject{{QStringLiteral("title"), QStringLiteral("Probe")}}}}})
                .toJson());
        seed.close();
        // Freed memory is given back at once under AddressSanitizer, so that peaks mean
        // what is held at one time, not what was ever allocated.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   QStringLiteral("detect_leaks=0:quarantine_size_mb=0"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        rlimit saved = {};
        getrlimit(RLIMIT_NOFILE, &saved);
        if (descriptorLimit > 0) {
            rlimit low = saved;
            low.rlim_cur = rlim_t(descriptorLimit);
            setrlimit(RLIMIT_NOFILE, &low); // inherited by the service
        }
        process_.start(binary,
                       {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cert"),
                        gCaDir + QStringLiteral("/server.pem"), QStringLiteral("--key"),
                        gCaDir + QStringLiteral("/server.key"), QStringLiteral("--data"),
                        dir_.filePath(QStringLiteral("data")), QStringLiteral("--seed"),
                        seed.fileName(), QStringLiteral("--pbkdf2-iterations"),
                        QString::number(iterations)});
        process_.waitForStarted();
        setrlimit(RLIMIT_NOFILE, &saved);
        QElapsedTimer clock;
        clock.start();
        while (port_ == 0 && clock.elapsed() < 60000 && process_.state() == QProcess::Running) {
            process_.waitForReadyRead(200);
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine().trimmed();
                if (line.startsWith("event "))
                    eventId_ = line.mid(6).toLongLong();
                if (line.startsWith("listening "))
                    port_ = quint16(line.split(' ').value(1).toUInt());
            }
        }
    }
    ~Service() {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    bool ok() const { return port_ != 0; }
    quint16 port() const { return port_; }
    qint64 eventId() const { return eventId_; }
    qint64 pid() const { return process_.processId(); }
    QSslConfiguration ssl() const {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.addCaCertificates(gCaDir + QStringLiteral("/ca.pem"));
        return c;
    }

  private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    qint64 eventId_ = 0;
};

std::unique_ptr<QSslSocket> openTls(const Service& s) {
    auto socket = std::make_unique<QSslSocket>();
    socket->setSslConfiguration(s.ssl());
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), s.port());
    if (!socket->waitForEncrypted(kAnswerMs))
        return nullptr;
    return socket;
}

struct RawReply {
    int status = 0; // 0: no answer
    QByteArray body;
};

RawReply readReply(QSslSocket& socket) {
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kAnswerMs) {
        data += socket.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end >= 0) {
            qint64 want = 0;
            for (const QByteArray& line : data.left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    want = line.mid(15).trimmed().toLongLong();
            if (data.size() >= end + 4 + want)
                return {data.mid(9, 3).toInt(), data.mid(end + 4, want)};
        }
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
        socket.waitForReadyRead(20);
    }
    return {};
}

QByteArray head(const QByteArray& path, qint64 length, const QByteArray& token = {}) {
    QByteArray h = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        h += "AUTH_TOKEN: " + token + "\r\n";
    return h + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(length) +
           "\r\n\r\n";
}

// Writes the request, all of it unless the service answers or closes first.
RawReply exchange(const Service& s, const QByteArray& requestHead, const QByteArray& body) {
    auto socket = openTls(s);
    if (!socket)
        return {};
    socket->write(requestHead);
    const qsizetype step = 256 * 1024;
    for (qsizetype at = 0; at < body.size(); at += step) {
        socket->write(body.mid(at, step));
        while (socket->bytesToWrite() > 4 * step &&
               socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
            socket->waitForBytesWritten(20);
        if (socket->bytesAvailable() > 0 || socket->state() != QAbstractSocket::ConnectedState)
            break;
    }
    return readReply(*socket);
}

QByteArray signInBody() {
    return QJsonDocument(QJsonObject{{QStringLiteral("eposta"), QLatin1String(kEmail)},
                                     {QStringLiteral("sifre"), QLatin1String(kPassword)}})
        .toJson(QJsonDocument::Compact);
}

struct Timed {
    int status = 0; // -1: no answer in time
    double ms = 0;
};

// A sign-in the way the application makes it (a fresh client, so a fresh connection).
// A 503 is tried again after the second Retry-After asks for, as a client would.
Timed signIn(const Service& s, int limitMs = kAnswerMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QNetworkAccessManager nam;
        QNetworkRequest request(
            QUrl(QStringLiteral("https://127.0.0.1:%1/api/kullanici/login").arg(s.port())));
        request.setSslConfiguration(s.ssl());
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> reply(nam.post(request, signInBody()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        const int left = int(limitMs - clock.elapsed());
        if (!reply->isFinished() && (left <= 0 || !finished.wait(left)))
            return {-1, double(clock.elapsed())};
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 503 || clock.elapsed() + 1000 > limitMs)
            return {status, double(clock.nsecsElapsed()) / 1e6};
        QTest::qWait(1000);
    }
}

QByteArray token(const Service& s) {
    auto socket = openTls(s);
    if (!socket)
        return {};
    socket->write(head("/api/kullanici/login", signInBody().size()) + signInBody());
    return QJsonDocument::fromJson(readReply(*socket).body)
        .object()
        .value(QStringLiteral("Token"))
        .toString()
        .toUtf8();
}

double statusMb(qint64 pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').value(0).toDouble() /
                   1024.0;
    return -1;
}

// Starts a new peak measurement (Linux: "5" written to clear_refs resets VmHWM) and
// returns the resident size it starts from.
double startPeak(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
    return statusMb(pid, "VmRSS:");
}

double peakAbove(qint64 pid, double start) {
    return statusMb(pid, "VmHWM:") - start;
}

QByteArray fakeJpeg(qsizetype size) {
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32*>(b.data()), size / 4);
    const char start[] = {char(0xFF), char(0xD8), char(0xFF)};
    std::memcpy(b.data(), start, 3);
    b[size - 2] = char(0xFF);
    b[size - 1] = char(0xD9);
    return b;
}

QByteArray uploadBody(qint64 eventId, const QString& name, const QByteArray& photo) {
    const QString b64 = QString::fromLatin1(photo.toBase64());
    return QJsonDocument(QJsonObject{{QStringLiteral("EtkinlikId"), eventId},
                                     {QStringLiteral("DosyaAdi"), name},
                                     {QStringLiteral("FotografBoyutu"), photo.size()},
                                     {QStringLiteral("Uzanti"), name.section(QLatin1Char('.'), -1)},
                                     {QStringLiteral("ResimByte"), b64},
                                     {QStringLiteral("ResimYolu"),
                                      QStringLiteral("etkinlikler/%1").arg(eventId)},
                                     {QStringLiteral("DosyaBase64"), b64}})
        .toJson(QJsonDocument::Compact);
}

const QByteArray kUpload = "/api/etkinlikresim/etkinlikresimuncompress";

struct Figure {
    QString name;
    double value;
    QString unit;
};
using Figures = std::vector<Figure>;
using Scenario = std::function<Figures(const QString& binary)>;

Figures descriptors(const QString& binary) {
    // The service starts under a descriptor limit of 128; 150 connections come and stay.
    Service s(binary, 1000, 128);
    if (!s.ok())
        return {};
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 150; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QStringLiteral("127.0.0.1"), s.port());
    }
    for (auto& c : flood)
        c->waitForConnected(kAnswerMs);
    QTest::qWait(500);
    const Timed during = signIn(s);
    flood.clear();
    QTest::qWait(500);
    const Timed after = signIn(s);
    return {{QStringLiteral("sign-in while 150 hold on: status"), double(during.status), {}},
            {QStringLiteral("sign-in while 150 hold on: time"), during.ms, QStringLiteral("ms")},
            {QStringLiteral("sign-in after they closed: status"), double(after.status), {}},
            {QStringLiteral("sign-in after they closed: time"), after.ms, QStringLiteral("ms")}};
}

Figures idle(const QString& binary) {
    Service s(binary, 1000);
    if (!s.ok())
        return {};
    signIn(s); // warm up
    Figures out;
    for (int n : {0, 31, 60}) {
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < n; ++i) {
            held.push_back(std::make_unique<QTcpSocket>());
            held.back()->connectToHost(QStringLiteral("127.0.0.1"), s.port());
            held.back()->waitForConnected(kAnswerMs);
        }
        QTest::qWait(200);
        const Timed t = signIn(s);
        out.push_back({QStringLiteral("sign-in beside %1 idle TCP connections").arg(n),
                       t.status == 200 ? t.ms : -1, QStringLiteral("ms")});
    }
    return out;
}

Figures brackets(const QString& binary) {
    Service s(binary, 1000);
    if (!s.ok())
        return {};
    Figures out;
    for (qint64 mb : {8, 16}) {
        const QByteArray body(mb << 20, '[');
        const double start = startPeak(s.pid());
        QElapsedTimer clock;
        clock.start();
        const RawReply r = exchange(s, head("/api/kullanici/login", body.size()), body);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        out.push_back(
            {QStringLiteral("sign-in of %1 MB of \"[\": status").arg(mb), double(r.status), {}});
        out.push_back(
            {QStringLiteral("sign-in of %1 MB of \"[\": time").arg(mb), ms, QStringLiteral("ms")});
        out.push_back({QStringLiteral("sign-in of %1 MB of \"[\": service peak").arg(mb),
                       peakAbove(s.pid(), start), QStringLiteral("MB")});
        const Timed after = signIn(s);
        out.push_back({QStringLiteral("sign-in of %1 MB of \"[\": a real sign-in after").arg(mb),
                       after.status == 200 ? after.ms : -1, QStringLiteral("ms")});
    }
    return out;
}

Figures upload(const QString& binary) {
    // Each measurement in a fresh service: memory freed by an earlier one would otherwise
    // be reused without showing.
    Figures out;
    {
        Service s(binary, 1000);
        if (!s.ok())
            return {};
        // Four connections at once without a token, each sending 60 MB.
        const QByteArray junk(60 << 20, 'A');
        const double start = startPeak(s.pid());
        std::vector<std::unique_ptr<QSslSocket>> four;
        for (int i = 0; i < 4; ++i) {
            four.push_back(openTls(s));
            four.back()->write(head(kUpload, junk.size()));
        }
        const qsizetype step = 256 * 1024;
        for (qsizetype at = 0; at < junk.size(); at += step)
            for (auto& c : four)
                if (c->state() == QAbstractSocket::ConnectedState && c->bytesAvailable() == 0) {
                    c->write(junk.mid(at, step));
                    c->waitForBytesWritten(20);
                }
        int refused = 0;
        for (auto& c : four)
            refused += readReply(*c).status == 401;
        out.push_back(
            {QStringLiteral("4 x 60 MB without a token: answered 401"), double(refused), {}});
        out.push_back({QStringLiteral("4 x 60 MB without a token: service peak"),
                       peakAbove(s.pid(), start), QStringLiteral("MB")});
    }
    for (qint64 mb : {4, 16}) {
        Service s(binary, 1000);
        if (!s.ok())
            return out;
        const QByteArray live = token(s);
        const QByteArray body =
            uploadBody(s.eventId(), QStringLiteral("big.jpg"), fakeJpeg(mb << 20));
        const double start = startPeak(s.pid());
        QElapsedTimer clock;
        clock.start();
        const RawReply r = exchange(s, head(kUpload, body.size(), live), body);
        const double peak = peakAbove(s.pid(), start);
        const QString what = QStringLiteral("upload of a %1 MB photo (%2 MB body)")
                                 .arg(mb)
                                 .arg(double(body.size()) / 1048576.0, 0, 'f', 1);
        out.push_back({what + QStringLiteral(": status"), double(r.status), {}});
        out.push_back(
            {what + QStringLiteral(": time"), double(clock.elapsed()), QStringLiteral("ms")});
        out.push_back({what + QStringLiteral(": service peak per body byte"),
                       peak * 1048576.0 / double(body.size()), QStringLiteral("B/B")});
    }
    return out;
}

Figures signins(const QString& binary) {
    // The service's real password cost.
    Service s(binary, 310000);
    if (!s.ok())
        return {};
    const Timed normal = signIn(s);
    const QByteArray request = head("/api/kullanici/login", signInBody().size()) + signInBody();
    std::vector<std::unique_ptr<QSslSocket>> abandoned;
    for (int i = 0; i < 40; ++i) {
        abandoned.push_back(openTls(s));
        if (abandoned.back()) {
            abandoned.back()->write(request);
            abandoned.back()->flush();
        }
    }
    for (auto& c : abandoned)
        if (c) {
            c->waitForBytesWritten(1000);
            c->abort();
        }
    const Timed after = signIn(s, 120000);
    return {{QStringLiteral("sign-in, nothing else going on"), normal.ms, QStringLiteral("ms")},
            {QStringLiteral("sign-in right after 40 abandoned ones"),
             after.status == 200 ? after.ms : -1, QStringLiteral("ms")}};
}

// 120 clients under a descriptor limit of 128, each sending one byte every 4 s of a head
// (or, after a whole head, of a sign-in body), and another client signing in meanwhile.
Figures trickled(const QString& binary, bool bodies, int limitMs) {
    Service s(binary, 1000, 128);
    if (!s.ok())
        return {};
    const QByteArray longHead =
        "POST /api/kullanici/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + QByteArray(400, 'a') +
        "\r\n\r\n";
    struct Slow {
        QSslSocket socket;
        QByteArray pending;
    };
    std::vector<std::unique_ptr<Slow>> slow;
    for (int i = 0; i < 120; ++i) {
        slow.push_back(std::make_unique<Slow>());
        Slow* c = slow.back().get();
        c->socket.setSslConfiguration(s.ssl());
        QObject::connect(&c->socket, &QSslSocket::encrypted, [c, bodies, longHead] {
            if (bodies) {
                c->socket.write(head("/api/kullanici/login", 16000));
                c->pending = QByteArray(16000, ' ');
            } else {
                c->pending = longHead;
            }
        });
        c->socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), s.port());
    }
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&slow] {
        for (auto& c : slow)
            if (!c->pending.isEmpty() && c->socket.state() == QAbstractSocket::ConnectedState) {
                c->socket.write(c->pending.left(1));
                c->pending.remove(0, 1);
            }
    });
    tick.start(4000);
    QTest::qWait(1000);
    const Timed t = signIn(s, limitMs);
    const QString what = bodies ? QStringLiteral("sign-in while 120 trickle their bodies")
                                : QStringLiteral("sign-in while 120 trickle their heads");
    return {{what + QStringLiteral(": status"), double(t.status), {}},
            {what + QStringLiteral(": time"), t.ms, QStringLiteral("ms")}};
}

Figures slowheads(const QString& binary) {
    return trickled(binary, false, 30000);
}

Figures slowbodies(const QString& binary) {
    return trickled(binary, true, 60000);
}

Figures names(const QString& binary) {
    Service s(binary, 1000);
    if (!s.ok())
        return {};
    const QByteArray body = uploadBody(
        s.eventId(), QString(83, QChar(0x4E00)) + QStringLiteral(".jpg"), fakeJpeg(4096));
    const RawReply r = exchange(s, head(kUpload, body.size(), token(s)), body);
    auto socket = openTls(s);
    socket->write("GET /web/events/" + QByteArray::number(s.eventId()) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return {
        {QStringLiteral("upload named with 83 Chinese characters: status"), double(r.status), {}},
        {QStringLiteral("event's web data without sign-in: status"),
         double(readReply(*socket).status),
         {}}};
}

void print(const QString& scenario, const Figures& before, const Figures& after, bool both) {
    std::printf("%s\n", qPrintable(scenario));
    for (size_t i = 0; i < after.size(); ++i) {
        const Figure& a = after[i];
        if (!both) {
            std::printf("  %-62s %10.1f %s\n", qPrintable(a.name), a.value, qPrintable(a.unit));
            continue;
        }
        const double b = i < before.size() ? before[i].value : NAN;
        if (a.unit.isEmpty() || b <= 0 || a.value < 0)
            std::printf("  %-62s %10.1f -> %10.1f %s\n", qPrintable(a.name), b, a.value,
                        qPrintable(a.unit));
        else
            std::printf("  %-62s %10.1f -> %10.1f %-4s (after/before %.3f)\n", qPrintable(a.name),
                        b, a.value, qPrintable(a.unit), a.value / b);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString after = QStringLiteral(KESTROVA_SERVICE_BIN);
    QString before;
    gCaDir = QStringLiteral(KESTROVA_TEST_CA_DIR);
    QStringList wanted;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--service") && i + 1 < args.size())
            after = args[++i];
        else if (args[i] == QLatin1String("--before") && i + 1 < args.size())
            before = args[++i];
        else if (args[i] == QLatin1String("--ca-dir") && i + 1 < args.size())
            gCaDir = args[++i];
        else
            wanted << args[i];
    }
    const std::vector<std::pair<QString, Scenario>> all = {
        {QStringLiteral("descriptors"), descriptors}, {QStringLiteral("idle"), idle},
        {QStringLiteral("brackets"), brackets},       {QStringLiteral("upload"), upload},
        {QStringLiteral("signins"), signins},         {QStringLiteral("names"), names},
        {QStringLiteral("slowheads"), slowheads},     {QStringLiteral("slowbodies"), slowbodies}};
    std::printf("service: %s\n", qPrintable(after));
    if (!before.isEmpty())
        std::printf("before:  %s\n", qPrintable(before));
    for (const auto& [name, scenario] : all) {
        if (!wanted.isEmpty() && !wanted.contains(name))
            continue;
        const Figures b = before.isEmpty() ? Figures{} : scenario(before);
        print(name, b, scenario(after), !before.isEmpty());
    }
    return 0;
}
