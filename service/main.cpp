// kestrova-service: a small local stand-in for the event-photo service, for the demo
// and the end-to-end tests. See --help.
#include "api_server.h"
#include "credentials.h"
#include "service_options.h"
#include "store.h"
#include "throttle_relay.h"
#include "upload_check.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Exits with status 1 through std::exit, which does not unwind the stack: destructors of locals in
// main() do not run. Whatever must be shut down first, such as the relay thread, has to be stopped
// before calling this.
[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "kestrova-service: %s\n", qPrintable(message));
    std::exit(1);
}

// The photo comes from the Qt resource system, so it is built into the program and needs no file
// on disk.
QByteArray samplePhoto() {
    QFile f(QStringLiteral(":/service/sample.jpg"));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Reads the image once and stores the same bytes `count` times under numbered names: a count of 3
// gives ornek_1.jpg to ornek_3.jpg. With a count of 0 or less the loop stores nothing.
void addSamplePhotos(Store& store, qint64 eventId, int count) {
    const QByteArray bytes = samplePhoto();
    for (int i = 1; i <= count; ++i) {
        const QString name = QStringLiteral("ornek_%1.jpg").arg(i);
        store.storePhoto(eventId, name, upload_check::safeFileName(name), bytes);
    }
}

// Runs at every start with the demo option. The account is upserted each time, with a newly salted
// hash of the configured password, while the events are added only if the account has none, so a
// restart does not duplicate them.
void seedDemo(Store& store, const ServiceOptions& o) {
    const qint64 account = store.upsertAccount(
        o.demoEmail, credentials::hashPassword(o.demoPassword, o.pbkdf2Iterations),
        QStringLiteral("Deniz"), QStringLiteral("Yıldırım"), QStringLiteral("+90 555 010 20 30"));
    if (store.eventCount(account) > 0)
        return;
    const QString contact = QStringLiteral("Deniz Yıldırım");
    // Filled by position, so the order here must follow the field order of Store::NewEvent. The
    // last two values are credit and status: three events have status 4 and one has status 5, so
    // queries for the two statuses give different lists.
    const Store::NewEvent events[] = {
        {QStringLiteral("Ayşe & Mehmet Düğünü"),
         QStringLiteral("https://kestrova.app/e/ayse-mehmet-2026"),
         {},
         QStringLiteral("2026-06-13T18:00:00"),
         QStringLiteral("2026-06-14T02:00:00"),
         contact,
         25.0,
         4},
        {QStringLiteral("Spring Charity Gala"),
         QStringLiteral("GALA26"),
         {},
         QStringLiteral("2026-04-25T19:30:00"),
         QStringLiteral("2026-04-25T23:30:00"),
         contact,
         12.5,
         4},
        {QStringLiteral(
             "Ege Üniversitesi Mühendislik Fakültesi 2026 Mezuniyet Töreni ve Gala Yemeği "
             "(Faculty of Engineering Graduation Ceremony and Gala Dinner)"),
         QStringLiteral("MEZUNIYET-2026-EGE-MUHENDISLIK"),
         {},
         QStringLiteral("2026-07-02T10:00:00Z"),
         QStringLiteral("2026-07-02T23:00:00Z"),
         contact,
         100.0,
         4},
        {QStringLiteral("Kış Konseri 2025"),
         QStringLiteral("KONSER25"),
         {},
         QStringLiteral("2025-12-20T20:00:00"),
         QStringLiteral("2025-12-20T22:30:00"),
         contact,
         5.0,
         5},
    };
    // Only the first event gets sample photos, three of them; the others start without any.
    bool first = true;
    for (const auto& e : events) {
        const qint64 id = store.addEvent(account, e);
        if (first)
            addSamplePhotos(store, id, 3);
        first = false;
    }
}

// {"account": {"email", "password", "firstName", "lastName", "phone"},
//  "events": [{"title", "qrText", "folder", "startsAt", "endsAt", "contactName",
//              "credit", "status", "photos"}]}
// or an array of such objects for several accounts. Prints "event <id>" per event, in order.
void seedAccount(Store& store, const ServiceOptions& o, const nlohmann::json& j) {
    // The fallback applies only when the key is absent. A key that holds another type, null
    // included, makes value() throw, which seedFromFile() turns into a "bad seed file" message.
    auto str = [](const nlohmann::json& obj, const char* key, const char* fallback = "") {
        return QString::fromStdString(obj.value(key, std::string(fallback)));
    };
    // at() throws when "account" is missing, so a seed object without it ends the program, whereas
    // a missing "events" just means no events.
    const auto& a = j.at("account");
    const qint64 account = store.upsertAccount(
        str(a, "email"), credentials::hashPassword(str(a, "password"), o.pbkdf2Iterations),
        str(a, "firstName", "Test"), str(a, "lastName", "Kullanıcı"),
        str(a, "phone", "+90 555 000 00 00"));
    for (const auto& e : j.value("events", nlohmann::json::array())) {
        Store::NewEvent ev;
        ev.title = str(e, "title");
        ev.qrText = str(e, "qrText");
        ev.folder = str(e, "folder");
        ev.startsAt = str(e, "startsAt", "2026-06-13T18:00:00");
        ev.endsAt = str(e, "endsAt", "2026-06-14T02:00:00");
        ev.contactName = str(e, "contactName", "Test Kullanıcı");
        ev.credit = e.value("credit", 10.0);
        ev.status = e.value("status", 4);
        const qint64 id = store.addEvent(account, ev);
        addSamplePhotos(store, id, e.value("photos", 0));
        std::printf("event %lld\n", static_cast<long long>(id));
    }
}

void seedFromFile(Store& store, const ServiceOptions& o) {
    QFile f(o.seedFile);
    if (!f.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read the seed file %1").arg(o.seedFile));
    const QByteArray text = f.readAll();
    // Covers both malformed JSON and well-formed JSON of the wrong shape, since seedAccount()
    // throws from the same exception family. A Store::Failure passes through to the handler in
    // main().
    try {
        const auto j = nlohmann::json::parse(text.constData(), text.constData() + text.size());
        if (j.is_array()) {
            for (const auto& one : j)
                seedAccount(store, o, one);
        } else {
            seedAccount(store, o, j);
        }
    } catch (const nlohmann::json::exception& e) {
        fail(QStringLiteral("bad seed file %1: %2").arg(o.seedFile, QString::fromUtf8(e.what())));
    }
}

int adminCommand(Store& store, const ServiceOptions& o) {
    const QString email = o.issueTokenFor.isEmpty() ? o.expireTokensFor : o.issueTokenFor;
    const auto account = store.accountByEmail(email);
    if (!account)
        fail(QStringLiteral("no account %1").arg(email));
    // Expiry comes before issuing, so when both options are set the token printed below is not
    // among those expired.
    if (!o.expireTokensFor.isEmpty())
        store.expireTokens(account->id);
    if (!o.issueTokenFor.isEmpty())
        std::printf("%s\n", store.issueToken(account->id, o.tokenLifetimeSeconds).constData());
    return 0;
}

struct Identity {
    QByteArray certificatePem;
    QByteArray keyPem;
};

// The server's certificate chain and key as PEM, checked here so that a wrong file gets
// a clear message.
Identity serverIdentity(const ServiceOptions& o) {
    QFile certFile(o.certFile);
    if (!certFile.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read the certificate %1").arg(o.certFile));
    Identity id;
    id.certificatePem = certFile.readAll();
    if (QSslCertificate::fromData(id.certificatePem, QSsl::Pem).isEmpty())
        fail(QStringLiteral("no certificate in %1").arg(o.certFile));
    QFile keyFile(o.keyFile);
    if (!keyFile.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read the key %1").arg(o.keyFile));
    id.keyPem = keyFile.readAll();
    // The key's algorithm is not known in advance, so it is tried as EC and then as RSA; it is
    // refused only when neither reading gives a key.
    if (QSslKey(id.keyPem, QSsl::Ec).isNull() && QSslKey(id.keyPem, QSsl::Rsa).isNull())
        fail(QStringLiteral("no usable private key in %1").arg(o.keyFile));
    return id;
}

#ifdef Q_OS_UNIX
// A connected socket pair: onSignal() writes to end 1, and the notifier in quitOnSignals() watches
// end 0 from the event loop.
int signalPipe[2] = {-1, -1};

// May interrupt the program at any point, so it does nothing but write(), which is
// async-signal-safe. Calling QCoreApplication::quit() from here would not be. The byte's value
// carries no meaning.
void onSignal(int) {
    const char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

// SIGTERM and SIGINT end the event loop, so the database closes cleanly.
void quitOnSignals() {
    // Without the pair no handler is installed, and both signals keep their default action of
    // ending the process at once.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    // Runs in the event loop, where Qt calls are allowed. The byte is read so that the descriptor
    // does not stay readable. A signal that arrives before exec() is not lost: its byte waits in
    // the socket until the loop starts.
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char c;
        (void)!::read(signalPipe[0], &c, 1);
        QCoreApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Lets system calls interrupted by the signal resume where the system supports it, rather than
    // fail with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}
#else
void quitOnSignals() {}
#endif

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrova-service"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    // ApiServer keeps a reference to these options, so they must outlive it; being declared
    // earlier, they are destroyed later.
    const ServiceOptions options = ServiceOptions::parse(QCoreApplication::arguments());

    // Declared outside the try block because the server uses the store until main() returns.
    std::unique_ptr<Store> store;
    try {
        store = std::make_unique<Store>(options.dataDir);
        // Admin commands finish here, before any seeding, and need neither a certificate nor a
        // port.
        if (options.isAdminCommand())
            return adminCommand(*store, options);
        if (options.seedDemo)
            seedDemo(*store, options);
        if (!options.seedFile.isEmpty())
            seedFromFile(*store, options);
    } catch (const Store::Failure& e) {
        fail(QString::fromUtf8(e.what()));
    }

    // A peer that closes early must not end the process; writes report it instead.
    std::signal(SIGPIPE, SIG_IGN);

    const Identity identity = serverIdentity(options);
    ApiServer server(*store, options);
    quint16 port = 0;
    // The throttle is the link: it runs on a thread of its own, so that it keeps passing bytes
    // while the service works on a request, as a real uplink does.
    QThread relayThread;
    QObject relayContext;
    ThrottleRelay* relay = nullptr;
    // The relay is deleted on the thread it lives on, as a QObject with live sockets must be, and
    // only then does that thread's loop end. The blocking call would deadlock if made from the
    // relay thread itself. Without a throttle the thread never started, and this returns at once.
    const auto stopRelay = [&] {
        if (!relayThread.isRunning())
            return;
        QMetaObject::invokeMethod(
            &relayContext, [&] { delete std::exchange(relay, nullptr); },
            Qt::BlockingQueuedConnection);
        relayThread.quit();
        relayThread.wait();
    };
    if (options.throttleBytesPerSecond > 0) {
        // With a throttle, the HTTPS server takes a free port on loopback and the relay takes the
        // public address. If port 8443 is requested, clients reach the relay on 8443, and it
        // forwards to whatever port the server was given.
        if (!server.listen(QHostAddress::LocalHost, 0, identity.certificatePem, identity.keyPem))
            fail(QStringLiteral("cannot listen: %1").arg(server.errorString()));
        // Gives the calls below a target whose thread is the relay's, so that they run there and
        // not on the main thread.
        relayContext.moveToThread(&relayThread);
        relayThread.start();
        QString relayError;
        const quint16 upstream = server.port();
        // The relay is created inside the call so that it belongs to the relay thread and its
        // events are handled there. The call blocks until the lambda ends, which makes it sound to
        // capture locals by reference and to read `port` and `relayError` afterwards without a
        // lock.
        QMetaObject::invokeMethod(
            &relayContext,
            [&] {
                relay = new ThrottleRelay(upstream, options.throttleBytesPerSecond);
                if (relay->listen(options.address, options.port))
                    port = relay->port();
                else
                    relayError = relay->errorString();
            },
            Qt::BlockingQueuedConnection);
        if (!relayError.isEmpty()) {
            // Must come before fail(), which would exit with the relay thread still running.
            stopRelay();
            fail(QStringLiteral("cannot listen on port %1: %2").arg(options.port).arg(relayError));
        }
    } else {
        if (!server.listen(options.address, options.port, identity.certificatePem, identity.keyPem))
            fail(QStringLiteral("cannot listen on port %1: %2")
                     .arg(options.port)
                     .arg(server.errorString()));
        port = server.port();
    }

    // An IPv6 address needs brackets in a URL, to keep its colons apart from the one before the
    // port: ::1 becomes [::1].
    const QString host = options.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(options.address.toString())
                             : options.address.toString();
    // Reports the port actually bound, so a caller that asked for port 0 learns it here.
    std::printf("listening %u https://%s:%u%s\n", unsigned(port), qPrintable(host), unsigned(port),
                qPrintable(options.basePath));
    // Stdout is normally fully buffered when it is a pipe, and exec() blocks next; without the
    // flush, a program waiting for this line or the "event" lines might not see them until exit.
    std::fflush(stdout);
    quitOnSignals();
    const int status = app.exec();
    // The relay goes first, while the server it forwards to still exists.
    stopRelay();
    return status;
}
