/*
 * Runs sign-in, event listing and photo upload through the real client classes, first against
 * replies scripted per test, then against a local service. Both kinds of test share one
 * process-wide credential store: sign-in writes the token there, and the interceptor reads it back
 * for later requests, so the token left by one step decides what the next one sends. The setup
 * must name the keychain service and fill in the shared API constants before any test touches the
 * shared client. Scripted tests build their own client and server, yet still use that common
 * store.
 */
#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/net/interceptor.h"
#include "core/storage/credential_store.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QTemporaryFile>
#include <QTest>
#include <cstdio>
#include <unistd.h>

// The three service calls: their storing rules against scripted replies, and end to end
// against the local service.

namespace {

// An absent token comes back as an empty optional, which differs from a stored empty string; the
// empty-token row depends on that difference.
std::optional<QString> storedToken() {
    return waitForTask(CredentialStore::shared().getToken());
}

// Catches what the process writes to standard output meanwhile.
class StdoutCapture {
  public:
    // Redirects the descriptor itself, so output is caught whether it is written through stdio or
    // straight to descriptor 1.
    StdoutCapture() {
        // The temporary file has no valid descriptor until it is opened.
        file_.open();
        // Text buffered before the capture must leave now, or it would end up in the captured
        // bytes.
        std::fflush(stdout);
        // Keeps the original output reachable, since dup2 closes what descriptor 1 referred to.
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_.handle(), STDOUT_FILENO);
    }
    // Call once per capture: it puts the original output back and closes the saved descriptor.
    QByteArray finish() {
        // Must come before the descriptor is switched back, or buffered text would miss the file.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        // Descriptor 1 shared its offset with this file, so the writes left it at the end.
        file_.seek(0);
        return file_.readAll();
    }

  private:
    QTemporaryFile file_;
    int saved_ = -1;
};

// The interceptor is given the shared store, not one per client, so requests carry whatever token
// init() or an earlier sign-in saved.
std::unique_ptr<HttpClient> clientFor(const WireRecorder& server) {
    HttpClientOptions options;
    options.baseUrl = server.baseUrl().toString();
    options.extraCaFile = WireRecorder::caFile();
    auto client = std::make_unique<HttpClient>(std::move(options));
    client->addInterceptor(std::make_shared<TokenInterceptor>(CredentialStore::shared()));
    return client;
}

// Labels even the HTML bodies as JSON, so a row fails because of its body and not its content
// type.
WireRecorder::Reply reply(int status, const QByteArray& body) {
    return WireRecorder::Reply{
        status, body, {{"Content-Type", "application/json"}}, WireRecorder::Behaviour::Answer};
}

} // namespace

class TestServiceCalls : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();

    // Qt Test runs this before every data row too, so a row that stores "new" cannot affect the
    // next one.
    void init() {
        waitForTask(CredentialStore::shared().saveToken(QStringLiteral("earlier-token")));
    }
    void cleanupTestCase() {
        waitForTask(CredentialStore::shared().clearKeys({CredentialKey::token}));
    }

    void bothServicesShareOneClient();

    // Which sign-in replies store their token; the status code never matters.
    void loginStoringRules_data();
    void loginStoringRules();

    void uploadReplyIsWrittenBeforeItIsRead();

    // End to end against the local service, through the shared instances.
    void signInListEventsAndUpload();

  private:
    std::unique_ptr<LocalService> service_;
};

void TestServiceCalls::initTestCase() {
    // Secrets of its own, apart from the test programs running beside it.
    CredentialStore::setKeychainService(
        QStringLiteral("Kestrova-test-%1").arg(QCoreApplication::applicationPid()));
    // Started after the keychain name is set; its address and CA file can be read once it is
    // ready.
    service_ = std::make_unique<LocalService>();
    QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
    // Before the first use of the shared client, which copies these.
    ApiConstants::shared().baseUrl = service_->baseUrl().toString();
    ApiConstants::shared().extraCaFile = service_->caFile();
}

// Compares addresses, not values: both services must hold the very object the network manager
// owns.
void TestServiceCalls::bothServicesShareOneClient() {
    QCOMPARE(&AuthService::shared().client(), &EventService::shared().client());
    QCOMPARE(&AuthService::shared().client(), &NetworkManager::instance().client());
    QCOMPARE(AuthService::shared().path(), QStringLiteral("kullanici/login"));
    QCOMPARE(EventService::shared().path(), QStringLiteral("etkinlik"));
}

void TestServiceCalls::loginStoringRules_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("fails");
    // What the store holds afterwards; "earlier-token" means the sign-in left it untouched.
    QTest::addColumn<QString>("stored");
    // Part of every row but the HTML page and the last, as a reply without it is unreadable.
    const QByteArray time = R"("SonGuncellenmeZamani":"2024-05-01T10:00:00")";
    QTest::newRow("token, true: stored")
        << 200 << "{" + time + R"(,"Token":"new","BasariDurumu":true})" << false << "new";
    QTest::newRow("token, true, status 401: stored")
        << 401 << "{" + time + R"(,"Token":"new","BasariDurumu":true})" << false << "new";
    // An empty token still counts as present, so it replaces the earlier one.
    QTest::newRow("empty token, true: stored")
        << 200 << "{" + time + R"(,"Token":"","BasariDurumu":true})" << false << "";
    QTest::newRow("token, false: nothing stored")
        << 200 << "{" + time + R"(,"Token":"new","BasariDurumu":false})" << false
        << "earlier-token";
    QTest::newRow("no token, true: nothing stored")
        << 200 << "{" + time + R"(,"BasariDurumu":true})" << false << "earlier-token";
    QTest::newRow("token without flag: fails")
        << 200 << "{" + time + R"(,"Token":"new"})" << true << "earlier-token";
    QTest::newRow("HTML error page: fails")
        << 502 << QByteArray("<html>bad gateway</html>") << true << "earlier-token";
    QTest::newRow("time missing: fails")
        << 200 << QByteArray(R"({"Token":"new","BasariDurumu":true})") << true << "earlier-token";
}

void TestServiceCalls::loginStoringRules() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, fails);
    QFETCH(QString, stored);
    WireRecorder server;
    // Captures by reference; status and body are declared before the server and so outlive it.
    server.setResponder([&](const WireRecorder::Request&) { return reply(status, body); });
    auto client = clientFor(server);
    AuthService auth(*client);
    const LoginRequest request{QStringLiteral("a@b.c"), QStringLiteral("pw")};
    if (fails) {
        QVERIFY_THROWS_EXCEPTION(FormatError, waitForTask(auth.loginUser(request)));
    } else {
        const LoginResponse response = waitForTask(auth.loginUser(request));
        QVERIFY(response.basariDurumu.has_value());
    }
    // Checked after failures too. The sign-in task must not finish before its token is saved, or
    // this would read the old one.
    QCOMPARE(storedToken(), std::optional<QString>(stored));
    QCOMPARE(server.requests()[0].target, QByteArray("/api/kullanici/login"));
    // Byte for byte, so key order and the lack of spaces count as well.
    QCOMPARE(server.requests()[0].body, QByteArray(R"({"eposta":"a@b.c","sifre":"pw"})"));
    // The sign-in request carries the token of an earlier sign-in.
    QCOMPARE(*server.requests()[0].header("auth_token"), QByteArray("earlier-token"));
}

// The second reply cannot be parsed, so finding it in the output proves that writing comes before
// parsing.
void TestServiceCalls::uploadReplyIsWrittenBeforeItIsRead() {
    WireRecorder server;
    server.setResponder([](const WireRecorder::Request& request) {
        return request.body.contains("\"DosyaAdi\":\"bad.jpg\"")
                   ? reply(500, "<html>oops \xc3\xa7</html>")
                   : reply(200, R"({"BasariDurumu":false,"Mesaj":"full","KayitNo":0})");
    });
    auto client = clientFor(server);
    EventService events(*client);
    // Three raw bytes, matching the length of 3 passed with each request.
    const QByteArray base64 = QByteArray("abc").toBase64();

    StdoutCapture capture;
    const UploadResponse refused = waitForTask(events.uploadImage(PhotoRequest::fromBase64(
        5, QStringLiteral("ok.jpg"), 3, QStringLiteral("jpg"), base64, QStringLiteral("d"))));
    // Recorded in a flag and checked after finish(): a failing QVERIFY returns at once and would
    // leave the output redirected.
    bool failed = false;
    try {
        waitForTask(events.uploadImage(PhotoRequest::fromBase64(
            5, QStringLiteral("bad.jpg"), 3, QStringLiteral("jpg"), base64, QStringLiteral("d"))));
    } catch (const FormatError&) {
        failed = true;
    }
    const QByteArray written = capture.finish();

    QCOMPARE(refused,
             (UploadResponse{false, QStringLiteral("full"), 0})); // returned, not a failure
    QVERIFY(failed);
    // Both bodies unchanged, in request order, each followed by one newline; the two-byte
    // character must survive as sent.
    QCOMPARE(written, QByteArray("{\"BasariDurumu\":false,\"Mesaj\":\"full\",\"KayitNo\":0}\n<html>"
                                 "oops \xc3\xa7</html>\n"));
    QCOMPARE(server.requests()[0].target, QByteArray("/api/etkinlikresim/etkinlikresimuncompress"));
}

// The steps depend on their order: the refused sign-in leaves the invalid token that makes listing
// fail, and the accepted one replaces it for the listing and upload.
void TestServiceCalls::signInListEventsAndUpload() {
    // A refused sign-in stores nothing.
    const LoginRequest wrong{service_->email(), QStringLiteral("not-the-password")};
    const LoginResponse refused = waitForTask(AuthService::shared().loginUser(wrong));
    QCOMPARE(refused.basariDurumu, std::optional<bool>(false));
    QCOMPARE(storedToken(), std::optional<QString>(QStringLiteral("earlier-token")));

    // Without a valid token the event list is refused (401, no event list): the sign-in has
    // to be renewed.
    QVERIFY_THROWS_EXCEPTION(SignInExpired, waitForTask(EventService::shared().fetchEvents()));

    const LoginRequest right{service_->email(), service_->password()};
    const LoginResponse signedIn = waitForTask(AuthService::shared().loginUser(right));
    QCOMPARE(signedIn.basariDurumu, std::optional<bool>(true));
    QVERIFY(signedIn.token && !signedIn.token->isEmpty());
    QCOMPARE(storedToken(), signedIn.token);

    // The next request carries the stored token: the service lists the active events.
    const QList<Event> events = waitForTask(EventService::shared().fetchEvents());
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].etkinlikId, service_->eventIds()[0]);
    QCOMPARE(events[1].etkinlikId, service_->eventIds()[1]);
    QCOMPARE(events[0].etkinlikBaslik, LocalService::defaultEvents()[0].title);
    QCOMPARE(events[0].karekod, LocalService::defaultEvents()[0].qrText);

    const QByteArray jpeg = photo_factory::jpeg(photo_factory::texture(32, 24), 90);
    const Event& event = events[0];
    // Taken before the upload, so the later check holds however many photos the event already has.
    const QStringList before = service_->photoNames(event.etkinlikId);
    StdoutCapture capture;
    // The size given is that of the raw JPEG, not of its longer base64 text.
    const UploadResponse uploaded = waitForTask(EventService::shared().uploadImage(
        PhotoRequest::fromBase64(event.etkinlikId, QStringLiteral("IMG_0001.JPG"), jpeg.size(),
                                 QStringLiteral("JPG"), jpeg.toBase64(), event.etkinlikDizini)));
    const QByteArray written = capture.finish();
    QVERIFY2(uploaded.basariDurumu, qPrintable(uploaded.mesaj));
    QVERIFY(written.endsWith("}\n"));
    QVERIFY(written.contains("\"KayitNo\""));
    const QStringList after = service_->photoNames(event.etkinlikId);
    QCOMPARE(after.size(), before.size() + 1);
    // Expects the new photo to be listed last, and its bytes to come through encoding and decoding
    // unchanged.
    QCOMPARE(service_->photoBytes(event.etkinlikId, after.last()), jpeg);
}

QTEST_GUILESS_MAIN(TestServiceCalls)
#include "tst_service_calls.moc"
