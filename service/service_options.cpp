/*
 * Turns the command line and an optional INI settings file into one checked ServiceOptions value.
 * parse() declares the options, lets QCommandLineParser read the arguments, opens the settings
 * file if one is named, and then fills the fields one by one through small lookups that ask the
 * command line first. Numbers and fractions go through range checks that end the process on bad
 * input, so a caller only gets a result that passed them. Rules that tie several fields together
 * run last, once every field has its final value.
 */
#include "service_options.h"

#include "credentials.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <cstdio>

namespace {

// Ends the process with status 2, so the checks below need no error result: whatever follows a
// call runs only for good input. std::exit does not unwind the stack, so locals of the caller are
// not destroyed.
[[noreturn]] void usageError(const QString& message) {
    // The message goes in through %s and not as the format itself, because it can quote the user's
    // text, and a percent sign there would be read as a conversion.
    std::fprintf(stderr, "kestrova-service: %s\nTry --help.\n", qPrintable(message));
    std::exit(2);
}

// Both bounds are inclusive. With 0 and 65535 for "port", "8443" is returned, while "70000" ends
// in the usage error that names the option, the range and the text.
qint64 toCount(const QString& name, const QString& text, qint64 min, qint64 max) {
    bool ok = false;
    // ok turns false for empty text, for text that is not a number and for one too large for 64
    // bits, so v is compared with the bounds only when it is real.
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min || v > max)
        usageError(QStringLiteral("--%1 must be a whole number from %2 to %3, not \"%4\"")
                       .arg(name)
                       .arg(min)
                       .arg(max)
                       .arg(text));
    return v;
}

double toFraction(const QString& name, const QString& text) {
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !(v >= 0.0 && v <= 1.0))
        usageError(
            QStringLiteral("--%1 must be a fraction from 0 to 1, not \"%2\"").arg(name, text));
    return v;
}

} // namespace

ServiceOptions ServiceOptions::parse(const QStringList& arguments) {
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Local event-photo service for the Kestrova demo and tests: the sign-in, event list "
        "and photo upload calls over HTTPS on a loopback address, accounts and events in "
        "SQLite, photos as files under the data folder, and each event's web page at \"/\".\n"
        "Once listening it prints \"listening <port> <API base address>\" on standard output."));
    p.addHelpOption();
    p.addVersionOption();
    // Each name here is repeated as a literal in the lookups further down, and the two must match:
    // isSet() on an undeclared name only warns and says false. An entry with a value name as its
    // third part takes an argument; those without one, seed-demo and log-requests, are plain
    // flags. Apart from the PBKDF2 count the defaults in the texts are typed by hand and must
    // follow the initialisers in ServiceOptions, for example 43200 for 12 * 3600 and 67108864 for
    // 64 * 1024 * 1024.
    const QList<QCommandLineOption> opts = {
        {QStringLiteral("settings"),
         QStringLiteral("INI file whose keys are these option names without dashes (e.g. "
                        "demo-password=...). The command line wins."),
         QStringLiteral("file")},
        {QStringLiteral("listen"),
         QStringLiteral("Loopback address to listen on (default 127.0.0.1)."),
         QStringLiteral("address")},
        {QStringLiteral("port"),
         QStringLiteral("Port to listen on; 0 picks a free one (default 8443)."),
         QStringLiteral("port")},
        {QStringLiteral("cert"),
         QStringLiteral("Server certificate chain, PEM (required to serve)."),
         QStringLiteral("file")},
        {QStringLiteral("key"), QStringLiteral("Server private key, PEM (required to serve)."),
         QStringLiteral("file")},
        {QStringLiteral("data"),
         QStringLiteral("Data folder: service.sqlite and photos/<event id>/ (required)."),
         QStringLiteral("dir")},
        {QStringLiteral("base-path"),
         QStringLiteral("Path under which the API lives (default /api/)."), QStringLiteral("path")},
        {QStringLiteral("token-lifetime"),
         QStringLiteral("Seconds a sign-in token stays valid (default 43200)."),
         QStringLiteral("seconds")},
        {QStringLiteral("max-body"),
         QStringLiteral("Largest request body in bytes; larger ones get 413 (default 67108864)."),
         QStringLiteral("bytes")},
        {QStringLiteral("pbkdf2-iterations"),
         QStringLiteral("PBKDF2-SHA256 iterations for new password hashes (default %1).")
             .arg(credentials::kDefaultIterations),
         QStringLiteral("count")},
        {QStringLiteral("max-connections"),
         QStringLiteral("Open connections served at once; requests on more get 503 (default "
                        "256, lowered to fit the file descriptor limit)."),
         QStringLiteral("count")},
        {QStringLiteral("handshake-timeout"),
         QStringLiteral("Seconds a new connection has for its TLS handshake and whole first "
                        "request head, however slowly it sends them; a later head on a kept "
                        "connection has as long from its first byte (default 10)."),
         QStringLiteral("seconds")},
        {QStringLiteral("idle-timeout"),
         QStringLiteral("Seconds a connection may stay silent after that (default 60)."),
         QStringLiteral("seconds")},
        {QStringLiteral("min-body-rate"),
         QStringLiteral("Bytes per second a request body must at least come at, judged over "
                        "each --body-rate-window; slower ones are closed. 0: no minimum "
                        "(default 1024; at most half of --throttle)."),
         QStringLiteral("bytes-per-second")},
        {QStringLiteral("body-rate-window"),
         QStringLiteral("Seconds over which a body's rate is judged (default 30)."),
         QStringLiteral("seconds")},
        {QStringLiteral("sign-in-queue"),
         QStringLiteral("Sign-ins waiting for the password check at most; more get 503 "
                        "(default 8)."),
         QStringLiteral("count")},
        {QStringLiteral("seed"),
         QStringLiteral("JSON file with an account and events to create before serving; prints "
                        "\"event <id>\" for each event."),
         QStringLiteral("file")},
        {QStringLiteral("seed-demo"), QStringLiteral("Create the demo account and its events if "
                                                     "missing (the password is set every time).")},
        {QStringLiteral("demo-email"),
         QStringLiteral("Demo account e-mail (default demo@kestrova.local)."),
         QStringLiteral("email")},
        {QStringLiteral("demo-password"),
         QStringLiteral(
             "Demo account password (required with --seed-demo; prefer the settings file)."),
         QStringLiteral("password")},
        {QStringLiteral("log-requests"),
         QStringLiteral("Write one line per answered request (method, path, status) to standard "
                        "error; never headers or bodies.")},
        {QStringLiteral("throttle"),
         QStringLiteral(
             "Read request bytes at most this fast, like a slow venue uplink (default: no limit)."),
         QStringLiteral("bytes-per-second")},
        {QStringLiteral("reply-latency"),
         QStringLiteral("Milliseconds every answer waits before it is sent, like the round trip "
                        "to a distant service (default 0)."),
         QStringLiteral("ms")},
        {QStringLiteral("fail-uploads"),
         QStringLiteral("Fraction (0..1) of uploads answered with 500, evenly spread (default 0)."),
         QStringLiteral("fraction")},
        {QStringLiteral("refuse-uploads"),
         QStringLiteral("Fraction (0..1) of uploads refused: answered 200 with \"BasariDurumu\" "
                        "false, not stored, evenly spread (default 0)."),
         QStringLiteral("fraction")},
        {QStringLiteral("drop-uploads"),
         QStringLiteral("Fraction (0..1) of uploads whose connection is dropped halfway through "
                        "the body (default 0)."),
         QStringLiteral("fraction")},
        {QStringLiteral("lose-replies"),
         QStringLiteral("Fraction (0..1) of uploads that are stored and then lose their reply: "
                        "the connection closes without an answer (default 0)."),
         QStringLiteral("fraction")},
        {QStringLiteral("busy-uploads"),
         QStringLiteral("Fraction (0..1) of uploads answered \"busy\" (--busy-status) with "
                        "Retry-After, without storing (default 0)."),
         QStringLiteral("fraction")},
        {QStringLiteral("busy-status"),
         QStringLiteral("Status of the busy answer: 503 or 429 (default 503)."),
         QStringLiteral("status")},
        {QStringLiteral("retry-after"),
         QStringLiteral("Seconds in the busy answer's Retry-After; 0 sends none (default 1)."),
         QStringLiteral("seconds")},
        {QStringLiteral("stall-uploads"),
         QStringLiteral("Fraction (0..1) of uploads whose body is read and then never answered, "
                        "until the idle timeout closes the connection (default 0)."),
         QStringLiteral("fraction")},
        {QStringLiteral("expire-token-after"),
         QStringLiteral("Uploads stored with one token, after which that token stops working "
                        "and gets 401 (default 0: never)."),
         QStringLiteral("count")},
        {QStringLiteral("issue-token"),
         QStringLiteral("Admin: print a new token for this account and exit."),
         QStringLiteral("email")},
        {QStringLiteral("expire-tokens"),
         QStringLiteral("Admin: make every token of this account stale and exit."),
         QStringLiteral("email")},
    };
    p.addOptions(opts);
    // Expects the program name as the first element and skips it. For --help, --version and
    // unknown options it prints and ends the process itself, so nothing below runs then.
    p.process(arguments);
    // No option takes a bare word, so one left over is a mistake, such as the "yes" in
    // "--log-requests yes", where the flag takes no value.
    if (!p.positionalArguments().isEmpty())
        usageError(
            QStringLiteral("unexpected argument \"%1\"").arg(p.positionalArguments().first()));

    // Stays null when no settings file is named; the lookups below depend on that to tell whether
    // there is a second source.
    std::unique_ptr<QSettings> settings;
    if (p.isSet(QStringLiteral("settings"))) {
        const QString file = p.value(QStringLiteral("settings"));
        // Checked up front because QSettings treats a missing file as an empty one, and the
        // service would then start on defaults without a word.
        if (!QFileInfo(file).isReadable())
            usageError(QStringLiteral("cannot read the settings file \"%1\"").arg(file));
        settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    }
    // An option given with an empty value still counts as present: "port=" in the settings file
    // reaches toCount as empty text and is refused, and the default is not used.
    auto has = [&](const QString& name) {
        return p.isSet(name) || (settings && settings->contains(name));
    };
    // Call it only after has(name) was true: when the command line lacks the option it
    // dereferences settings, which may be null.
    auto value = [&](const QString& name) {
        return p.isSet(name) ? p.value(name) : settings->value(name).toString();
    };
    // From the file, an empty value, "0" and "false" mean off and any other text means on. The
    // command line can only switch a flag on, so one that is on in the file stays on.
    auto flag = [&](const QString& name) {
        return p.isSet(name) || (settings && settings->value(name).toBool());
    };

    // Starts with the defaults from the struct; an option found in neither source leaves its field
    // as it is.
    ServiceOptions o;
    if (has(QStringLiteral("listen"))) {
        if (!o.address.setAddress(value(QStringLiteral("listen"))) || !o.address.isLoopback())
            usageError(QStringLiteral("--listen must be a loopback address"));
    }
    // The upper bound keeps the cast to 16 bits exact; without it 70000 would turn into port 4464.
    if (has(QStringLiteral("port")))
        o.port = quint16(toCount(QStringLiteral("port"), value(QStringLiteral("port")), 0, 65535));
    if (has(QStringLiteral("cert")))
        o.certFile = value(QStringLiteral("cert"));
    if (has(QStringLiteral("key")))
        o.keyFile = value(QStringLiteral("key"));
    if (has(QStringLiteral("data")))
        o.dataDir = value(QStringLiteral("data"));
    // The path ends up with a slash at both ends: "api" becomes "/api/", and an empty value
    // becomes "/", which the second test then leaves alone.
    if (has(QStringLiteral("base-path"))) {
        o.basePath = value(QStringLiteral("base-path"));
        if (!o.basePath.startsWith(QLatin1Char('/')))
            o.basePath.prepend(QLatin1Char('/'));
        if (!o.basePath.endsWith(QLatin1Char('/')))
            o.basePath.append(QLatin1Char('/'));
    }
    // The upper bound is ten years of 365 days, 315360000 seconds; zero is refused.
    if (has(QStringLiteral("token-lifetime")))
        o.tokenLifetimeSeconds =
            toCount(QStringLiteral("token-lifetime"), value(QStringLiteral("token-lifetime")), 1,
                    10LL * 365 * 86400);
    if (has(QStringLiteral("max-body")))
        o.maxBodyBytes =
            toCount(QStringLiteral("max-body"), value(QStringLiteral("max-body")), 1, 1LL << 30);
    // The minimum of 1 keeps 0 free to mean "not given", which the check near the end replaces
    // with the default.
    if (has(QStringLiteral("pbkdf2-iterations")))
        o.pbkdf2Iterations =
            int(toCount(QStringLiteral("pbkdf2-iterations"),
                        value(QStringLiteral("pbkdf2-iterations")), 1, 10'000'000));
    // For int fields: the bounds are ints as well, so the cast back from qint64 cannot cut the
    // value. The qint64 fields call toCount directly.
    auto count = [&](const char* name, int* out, int min, int max) {
        const QString key = QLatin1String(name);
        if (has(key))
            *out = int(toCount(key, value(key), min, max));
    };
    count("max-connections", &o.maxConnections, 1, 100000);
    count("handshake-timeout", &o.handshakeTimeoutSeconds, 1, 3600);
    count("idle-timeout", &o.idleTimeoutSeconds, 1, 86400);
    // Zero is allowed and switches the minimum off. The value can still be lowered at the end when
    // a throttle is set.
    if (has(QStringLiteral("min-body-rate")))
        o.minBodyBytesPerSecond = toCount(QStringLiteral("min-body-rate"),
                                          value(QStringLiteral("min-body-rate")), 0, 1LL << 30);
    count("body-rate-window", &o.bodyRateWindowSeconds, 1, 3600);
    count("sign-in-queue", &o.signInQueue, 1, 100000);
    if (has(QStringLiteral("seed")))
        o.seedFile = value(QStringLiteral("seed"));
    o.seedDemo = flag(QStringLiteral("seed-demo"));
    if (has(QStringLiteral("demo-email")))
        o.demoEmail = value(QStringLiteral("demo-email"));
    if (has(QStringLiteral("demo-password")))
        o.demoPassword = value(QStringLiteral("demo-password"));
    o.logRequests = flag(QStringLiteral("log-requests"));
    // Zero is refused here, since in the field it stands for no throttling. The rate also caps
    // minBodyBytesPerSecond at the end: 1000 lowers the default 1024 to 500, 4096 leaves it at
    // 1024, and 1 gives 1 / 2 = 0, which means no minimum.
    if (has(QStringLiteral("throttle")))
        o.throttleBytesPerSecond =
            toCount(QStringLiteral("throttle"), value(QStringLiteral("throttle")), 1, 1LL << 40);
    count("reply-latency", &o.replyLatencyMs, 0, 600000);
    // Each upload fraction is checked by itself; no rule is set here on their sum.
    if (has(QStringLiteral("fail-uploads")))
        o.failUploads =
            toFraction(QStringLiteral("fail-uploads"), value(QStringLiteral("fail-uploads")));
    if (has(QStringLiteral("refuse-uploads")))
        o.refuseUploads =
            toFraction(QStringLiteral("refuse-uploads"), value(QStringLiteral("refuse-uploads")));
    if (has(QStringLiteral("drop-uploads")))
        o.dropUploads =
            toFraction(QStringLiteral("drop-uploads"), value(QStringLiteral("drop-uploads")));
    auto fraction = [&](const char* name, double* out) {
        const QString key = QLatin1String(name);
        if (has(key))
            *out = toFraction(key, value(key));
    };
    fraction("lose-replies", &o.loseReplies);
    fraction("busy-uploads", &o.busyUploads);
    fraction("stall-uploads", &o.stallUploads);
    // Checked in two steps: toCount refuses what is not a number from 0 to 999, then the exact
    // test leaves 503 and 429. So "abc" gets the range message and "500" the one naming the two.
    if (has(QStringLiteral("busy-status"))) {
        o.busyStatus = int(
            toCount(QStringLiteral("busy-status"), value(QStringLiteral("busy-status")), 0, 999));
        if (o.busyStatus != 503 && o.busyStatus != 429)
            usageError(QStringLiteral("--busy-status must be 503 or 429"));
    }
    count("retry-after", &o.retryAfterSeconds, 0, 86400);
    if (has(QStringLiteral("expire-token-after")))
        o.expireTokenAfter = toCount(QStringLiteral("expire-token-after"),
                                     value(QStringLiteral("expire-token-after")), 0, 1LL << 40);
    // These two are looked up in the settings file as well, and a non-empty value from either
    // source makes isAdminCommand() true, so a key left in the file turns each run with it into an
    // admin command.
    if (has(QStringLiteral("issue-token")))
        o.issueTokenFor = value(QStringLiteral("issue-token"));
    if (has(QStringLiteral("expire-tokens")))
        o.expireTokensFor = value(QStringLiteral("expire-tokens"));

    // Tests the field and not has(), so an empty value counts as missing. Admin commands need the
    // folder too, because accounts and tokens live in its database.
    if (o.dataDir.isEmpty())
        usageError(QStringLiteral("--data is required"));
    if (!o.isAdminCommand() && (o.certFile.isEmpty() || o.keyFile.isEmpty()))
        usageError(QStringLiteral("--cert and --key are required to serve"));
    // Looks only at the flag, so it also stops an admin command whose settings file has seed-demo
    // on and no password.
    if (o.seedDemo && o.demoPassword.isEmpty())
        usageError(QStringLiteral("--seed-demo needs a demo password (--demo-password or the "
                                  "settings file); there is no built-in one"));
    // The header does not include credentials.h, so the field's 0 is exchanged for the real
    // default here, before a caller sees it.
    if (o.pbkdf2Iterations == 0)
        o.pbkdf2Iterations = credentials::kDefaultIterations;
    // The relay's own slow uplink must not look like a slow client.
    if (o.throttleBytesPerSecond > 0)
        o.minBodyBytesPerSecond = std::min(o.minBodyBytesPerSecond, o.throttleBytesPerSecond / 2);
    return o;
}
