// kestrova-service against clients that do not play fair: connections held open or never
// finishing TLS, requests trickled a byte at a time, descriptor shortage, bodies refused from
// their head, JSON nested without end, floods of sign-ins. Each check talks raw HTTP over TLS, so
// it controls exactly what is sent and when.
#include "support/local_service.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;

struct RawReply {
    int status = 0; // 0: no reply (connection closed or timed out)
    QByteArray head;
    QByteArray body;
    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

std::unique_ptr<QSslSocket> openTls(const LocalService& service) {
    auto socket = std::make_unique<QSslSocket>();
    socket->setSslConfiguration(service.sslConfiguration());
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), service.port());
    if (!socket->waitForEncrypted(kWaitMs))
        return nullptr;
    return socket;
}

// Reads one reply: the head, then as many body bytes as it announces.
RawReply readReply(QSslSocket& socket, int timeoutMs = kWaitMs) {
    QByteArray data;
    RawReply r;
    QElapsedTimer clock;
    clock.start();
    qint64 want = -1;
    while (clock.elapsed() < timeoutMs) {
        data += socket.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end >= 0 && want < 0) {
            r.head = data.left(end);
            r.status = r.head.mid(9, 3).toInt();
            want = r.header("content-length").toLongLong();
            data.remove(0, end + 4);
        }
        if (want >= 0 && data.size() >= want) {
            r.body = data.left(want);
            return r;
        }
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
        socket.waitForReadyRead(100);
    }
    return want >= 0 ? r : RawReply{};
}

QByteArray requestHead(const QByteArray& method, const QByteArray& path, qint64 length,
                       const QByteArray& token = {}) {
    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        head += "AUTH_TOKEN: " + token + "\r\n";
    if (length >= 0)
        head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(length) +
                "\r\n";
    return head + "\r\n";
}

RawReply send(const LocalService& service, const QByteArray& method, const QByteArray& path,
              const QByteArray& body, const QByteArray& token = {}) {
    auto socket = openTls(service);
    if (!socket)
        return {};
    socket->write(requestHead(method, path, method == "POST" ? body.size() : -1, token) + body);
    return readReply(*socket);
}

QByteArray signInBody(const LocalService& service) {
    return QJsonDocument(QJsonObject{{QStringLiteral("eposta"), service.email()},
                                     {QStringLiteral("sifre"), service.password()}})
        .toJson(QJsonDocument::Compact);
}

// Signs in through QNAM, the client the application uses.
int signInStatus(const LocalService& service, int timeoutMs = 60000) {
    QNetworkAccessManager nam;
    QNetworkRequest request(service.baseUrl().resolved(QUrl(QStringLiteral("kullanici/login"))));
    request.setSslConfiguration(service.sslConfiguration());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(nam.post(request, signInBody(service)));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(timeoutMs))
        return -1;
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Signs in as a well-behaved client: after a 503 it waits the second Retry-After asks for.
int signInStatusRetrying(const LocalService& service) {
    int status = 0;
    for (int attempt = 0; attempt < 60; ++attempt) {
        status = signInStatus(service);
        if (status != 503)
            break;
        QTest::qWait(1000);
    }
    return status;
}

LocalService::Options withArguments(const QStringList& arguments) {
    LocalService::Options o;
    o.events = {{QStringLiteral("E"), QStringLiteral("Q"), 0, 4, 1.0, {}}};
    o.extraArguments = arguments;
    return o;
}

const QByteArray kLogin = "/api/kullanici/login";
const QByteArray kEvents = "/api/etkinlik?EtkinlikDurumId=4";
const QByteArray kUpload = "/api/etkinlikresim/etkinlikresimuncompress";

// A client that holds its connection by sending its request a byte at a time, each byte
// soon enough that the connection is never silent for long.
class Trickler : public QObject {
  public:
    enum class Trickled {
        FirstHead, // the first request head
        LaterHead, // the head of a second request on a kept connection
        Body,      // a sign-in body, after a whole head
    };

    Trickler(const LocalService& service, Trickled trickled) : trickled_(trickled) {
        const QByteArray longHead =
            "POST " + kLogin + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + QByteArray(400, 'a') +
            "\r\n\r\n";
        socket_.setSslConfiguration(service.sslConfiguration());
        connect(&socket_, &QSslSocket::encrypted, this, [this, longHead] {
            switch (trickled_) {
            case Trickled::FirstHead:
                pending_ = longHead;
                break;
            case Trickled::LaterHead:
                // Answered (401) once the whole request is in, so the connection stays.
                socket_.write(requestHead("GET", kEvents, -1));
                break;
            case Trickled::Body:
                socket_.write(requestHead("POST", kLogin, 16000));
                pending_ = QByteArray(16000, ' ');
                break;
            }
        });
        connect(&socket_, &QSslSocket::readyRead, this, [this, longHead] {
            // The first request's answer is in: the next head starts on the same connection.
            reply_ += socket_.readAll();
            if (trickled_ == Trickled::LaterHead && pending_.isEmpty() && reply_.endsWith('}'))
                pending_ = longHead;
        });
        socket_.connectToHostEncrypted(QStringLiteral("127.0.0.1"), service.port());
    }

    void sendOneByte() {
        if (pending_.isEmpty() || socket_.state() != QAbstractSocket::ConnectedState)
            return;
        socket_.write(pending_.left(1));
        pending_.remove(0, 1);
    }
    bool closed() const { return socket_.state() == QAbstractSocket::UnconnectedState; }
    // Holding its place: trickling its request, or (a kept connection) answered first.
    bool settled() const {
        if (closed())
            return true;
        return trickled_ == Trickled::LaterHead ? !reply_.isEmpty() : socket_.isEncrypted();
    }
    // The first request of a kept connection was answered (the ones over the service's
    // limit are told to come back instead, and closed).
    bool keptAfterAnAnswer() const { return reply_.startsWith("HTTP/1.1 401"); }

  private:
    Trickled trickled_;
    QSslSocket socket_;
    QByteArray pending_;
    QByteArray reply_;
};

} // namespace

class TestServiceLimits : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void connectionCap();
    void descriptorLimit();
    void timeouts_data();
    void timeouts();
    void idleConnectionsDoNotHoldOthers();
    void slowClientsDoNotHoldEveryConnection_data();
    void slowClientsDoNotHoldEveryConnection();
    void refusedFromTheHead_data();
    void refusedFromTheHead();
    void refusedBodyReadThrough_data();
    void refusedBodyReadThrough();
    void nestedJson_data();
    void nestedJson();
    void signInQueue();

  private:
    std::unique_ptr<LocalService> service_;
    QByteArray token_;
};

void TestServiceLimits::initTestCase() {
    service_ = std::make_unique<LocalService>();
    QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
    token_ = service_->issueToken();
    QVERIFY(!token_.isEmpty());
}

void TestServiceLimits::connectionCap() {
    LocalService service(withArguments({QStringLiteral("--max-connections"), QStringLiteral("4")}));
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));

    std::vector<std::unique_ptr<QSslSocket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(openTls(service));
        QVERIFY(held.back());
    }
    // A fifth connection is still taken, and told to come back.
    const RawReply busy = send(service, "POST", kLogin, signInBody(service));
    QCOMPARE(busy.status, 503);
    QCOMPARE(busy.header("retry-after"), QByteArray("1"));
    QCOMPARE(busy.json().value(QStringLiteral("BasariDurumu")), QJsonValue(false));
    QVERIFY(busy.json().contains(QStringLiteral("SonGuncellenmeZamani"))); // a sign-in reply

    // Once the others have gone, it is served.
    held.clear();
    int status = 0;
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        status = send(service, "POST", kLogin, signInBody(service)).status;
        if (status != 200)
            QTest::qWait(100);
    }
    QCOMPARE(status, 200);
}

void TestServiceLimits::descriptorLimit() {
    // The service starts under a low descriptor limit (inherited from this process), and
    // many more connections than it has descriptors for arrive, hold on, then all close.
    rlimit saved = {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    LocalService service(
        withArguments({QStringLiteral("--handshake-timeout"), QStringLiteral("1")}));
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));

    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 150; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QStringLiteral("127.0.0.1"), service.port());
    }
    for (auto& s : flood)
        s->waitForConnected(kWaitMs); // the kernel completes them; the service takes its share
    // While they hold on, a real client gets in as silent connections time out.
    QCOMPARE(signInStatusRetrying(service), 200);
    flood.clear();
    // And after they have all gone, accepting goes on.
    QCOMPARE(signInStatus(service), 200);
    QCOMPARE(send(service, "GET", kEvents, {}, service.issueToken()).status, 200);
}

void TestServiceLimits::timeouts_data() {
    QTest::addColumn<QString>("stage");
    QTest::newRow("no TLS handshake") << "tcp";
    QTest::newRow("TLS, no request") << "tls";
    QTest::newRow("idle after a request") << "request";
}

void TestServiceLimits::timeouts() {
    QFETCH(QString, stage);
    LocalService service(withArguments({QStringLiteral("--handshake-timeout"), QStringLiteral("1"),
                                        QStringLiteral("--idle-timeout"), QStringLiteral("2")}));
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));
    std::unique_ptr<QTcpSocket> socket;
    if (stage == QLatin1String("tcp")) {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), service.port());
        QVERIFY(socket->waitForConnected(kWaitMs));
    } else {
        auto tls = openTls(service);
        QVERIFY(tls);
        if (stage == QLatin1String("request")) {
            tls->write(requestHead("POST", kLogin, signInBody(service).size()) +
                       signInBody(service));
            QCOMPARE(readReply(*tls).status, 200);
            QCOMPARE(tls->state(), QAbstractSocket::ConnectedState); // kept alive...
        }
        socket = std::move(tls);
    }
    // ...until the service closes it for its silence.
    QElapsedTimer clock;
    clock.start();
    while (socket->state() == QAbstractSocket::ConnectedState && clock.elapsed() < kWaitMs)
        socket->waitForReadyRead(200);
    QVERIFY(socket->state() != QAbstractSocket::ConnectedState);
}

void TestServiceLimits::idleConnectionsDoNotHoldOthers() {
    // Connections that never start TLS take no place in front of real clients.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), service_->port());
        QVERIFY(idle.back()->waitForConnected(kWaitMs));
    }
    QCOMPARE(signInStatus(*service_), 200);
    for (auto& s : idle)
        QCOMPARE(s->state(), QAbstractSocket::ConnectedState);
}

void TestServiceLimits::slowClientsDoNotHoldEveryConnection_data() {
    QTest::addColumn<int>("trickled");
    QTest::newRow("first heads trickled") << int(Trickler::Trickled::FirstHead);
    QTest::newRow("later heads trickled on kept connections") << int(Trickler::Trickled::LaterHead);
    QTest::newRow("bodies trickled") << int(Trickler::Trickled::Body);
}

void TestServiceLimits::slowClientsDoNotHoldEveryConnection() {
    QFETCH(int, trickled);
    // Under a descriptor limit of 128 the service holds about a hundred connections; 120
    // slow clients would take them all for as long as they keep trickling. Here the head
    // is due 5 s after it starts and a body must bring 1 KiB/s over each 2 s.
    rlimit saved = {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 128;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    LocalService service(
        withArguments({QStringLiteral("--handshake-timeout"), QStringLiteral("5"),
                       QStringLiteral("--min-body-rate"), QStringLiteral("1024"),
                       QStringLiteral("--body-rate-window"), QStringLiteral("2")}));
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));

    std::vector<std::unique_ptr<Trickler>> slow;
    const auto allSettled = [&slow] {
        return std::all_of(slow.begin(), slow.end(), [](const auto& t) { return t->settled(); });
    };
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&slow] {
        for (auto& t : slow)
            t->sendOneByte();
    });
    tick.start(1000);
    // A first few settle before the rest come: the service answers requests with 503 while
    // more connections are open than it serves, so on a slow machine every first request of
    // 120 connections arriving at once could be turned away and none kept after an answer.
    for (int i = 0; i < 20; ++i)
        slow.push_back(std::make_unique<Trickler>(service, Trickler::Trickled(trickled)));
    QTRY_VERIFY_WITH_TIMEOUT(allSettled(), 15000);
    if (Trickler::Trickled(trickled) == Trickler::Trickled::LaterHead)
        QVERIFY(std::all_of(slow.begin(), slow.end(),
                            [](const auto& t) { return t->keptAfterAnAnswer(); }));
    for (int i = 0; i < 100; ++i)
        slow.push_back(std::make_unique<Trickler>(service, Trickler::Trickled(trickled)));
    QTest::qWait(1500); // the service has taken all it can

    // Another client is answered within its budget of 20 s, trying again after a 503.
    QElapsedTimer clock;
    clock.start();
    int status = -1;
    while (clock.elapsed() < 20000) {
        status = signInStatus(service, int(20000 - clock.elapsed()));
        if (status != 503)
            break;
        QTest::qWait(1000);
    }
    QCOMPARE(status, 200);
    // Every slow client is let go, those that waited for a place too.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(slow.begin(), slow.end(), [](const auto& t) { return t->closed(); }), 20000);
}

void TestServiceLimits::refusedFromTheHead_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("token"); // "live": a real one
    QTest::addColumn<int>("status");
    const qint64 photo = 50LL * 1024 * 1024;
    QTest::newRow("upload without token")
        << QByteArray("POST") << kUpload << photo << QByteArray() << 401;
    QTest::newRow("upload with unknown token")
        << QByteArray("POST") << kUpload << photo
        << QByteArray("GanQ81cLf0rnfyn-1xcw16b-5U1CtcKcPpYc6Nj_EuI") << 401;
    QTest::newRow("sign-in of 8 MB")
        << QByteArray("POST") << kLogin << qint64(8 << 20) << QByteArray() << 413;
    QTest::newRow("event list with a body")
        << QByteArray("GET") << kEvents << qint64(1 << 20) << QByteArray("live") << 413;
}

void TestServiceLimits::refusedFromTheHead() {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(qint64, length);
    QFETCH(QByteArray, token);
    QFETCH(int, status);
    // Only the head is sent: the answer must come without waiting for any of the body.
    auto socket = openTls(*service_);
    QVERIFY(socket);
    socket->write(requestHead(method, path, length, token == "live" ? token_ : token));
    const RawReply r = readReply(*socket);
    QCOMPARE(r.status, status);
    QCOMPARE(r.json().value(QStringLiteral("BasariDurumu")), QJsonValue(false));
    // Nothing more is read from this connection.
    QVERIFY(socket->waitForDisconnected(kWaitMs) ||
            socket->state() == QAbstractSocket::UnconnectedState);
    QCOMPARE(send(*service_, "GET", kEvents, {}, token_).status, 200);
}

void TestServiceLimits::refusedBodyReadThrough_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("status");
    QTest::newRow("photo-sized upload, unknown token")
        << kUpload << qint64(3 << 20) << QByteArray("GanQ81cLf0rnfyn-1xcw16b-5U1CtcKcPpYc6Nj_EuI")
        << 401;
    QTest::newRow("sign-in just above its limit")
        << kLogin << qint64(16 * 1024 + 1) << QByteArray() << 413;
}

void TestServiceLimits::refusedBodyReadThrough() {
    QFETCH(QByteArray, path);
    QFETCH(qint64, length);
    QFETCH(QByteArray, token);
    QFETCH(int, status);
    // A client that sends its whole body, as the application does, gets the refusal
    // itself every time, never a reset connection in its place.
    QNetworkAccessManager nam;
    QNetworkRequest request(service_->baseUrl().resolved(QUrl(QString::fromLatin1(path.mid(5)))));
    request.setSslConfiguration(service_->sslConfiguration());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!token.isEmpty())
        request.setRawHeader("AUTH_TOKEN", token);
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<QNetworkReply> reply(nam.post(request, QByteArray(length, ' ')));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(reply->isFinished() || finished.wait(kWaitMs));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    }
}

void TestServiceLimits::nestedJson_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("sign-in, 10000 arrays deep")
        << kLogin << QByteArray(10000, '[') << "nests too deeply";
    QTest::newRow("sign-in, objects deep")
        << kLogin << QByteArray("{\"a\":").repeated(2000) << "nests too deeply";
    QTest::newRow("upload, 4 MB of [") << kUpload << QByteArray(4 << 20, '[') << "nests deeper";
    QTest::newRow("upload, deep inside a field")
        << kUpload << "{\"EtkinlikId\":" + QByteArray(100, '[') + QByteArray(100, ']') + "}"
        << "nests deeper";
}

void TestServiceLimits::nestedJson() {
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const RawReply r = send(*service_, "POST", path, body, token_);
    QCOMPARE(r.status, 400);
    const QString said = r.json().value(QStringLiteral("Mesaj")).toString();
    QVERIFY2(said.contains(message), qPrintable(said));
    QCOMPARE(send(*service_, "GET", kEvents, {}, token_).status, 200);
}

void TestServiceLimits::signInQueue() {
    // Slow hashes and a queue of two: a burst of sign-ins is partly told to come back.
    LocalService service(
        withArguments({QStringLiteral("--sign-in-queue"), QStringLiteral("2"),
                       QStringLiteral("--pbkdf2-iterations"), QStringLiteral("50000")}));
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));
    const QByteArray body = signInBody(service);
    const QByteArray request = requestHead("POST", kLogin, body.size()) + body;

    std::vector<std::unique_ptr<QSslSocket>> burst;
    for (int i = 0; i < 8; ++i) {
        burst.push_back(openTls(service));
        QVERIFY(burst.back());
    }
    // All eight are on the wire before the first answer is awaited.
    for (auto& s : burst) {
        s->write(request);
        s->flush();
    }
    for (auto& s : burst)
        s->waitForBytesWritten(kWaitMs);
    int ok = 0;
    int busy = 0;
    for (auto& s : burst) {
        const RawReply r = readReply(*s);
        if (r.status == 200)
            ++ok;
        if (r.status == 503) {
            ++busy;
            QCOMPARE(r.header("retry-after"), QByteArray("1"));
            QVERIFY(r.json().contains(QStringLiteral("SonGuncellenmeZamani")));
        }
    }
    QCOMPARE(ok + busy, 8);
    QVERIFY(ok >= 1);
    QVERIFY(busy >= 1);

    // Sign-ins whose clients gave up do not stand in front of a real one.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<QSslSocket>> abandoned;
        for (int i = 0; i < 8; ++i) {
            abandoned.push_back(openTls(service));
            QVERIFY(abandoned.back());
            abandoned.back()->write(request);
            abandoned.back()->flush();
        }
        for (auto& s : abandoned)
            s->abort();
    }
    QCOMPARE(signInStatusRetrying(service), 200);
}

QTEST_MAIN(TestServiceLimits)
#include "tst_service_limits.moc"
