#pragma once

#include <QHostAddress>
#include <QString>

// Everything the service can be told, from its command line and, for the same names
// without the dashes, an optional INI settings file (the command line wins).
struct ServiceOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8443;
    QString certFile;
    QString keyFile;
    QString dataDir;
    QString basePath = QStringLiteral("/api/");
    qint64 tokenLifetimeSeconds = 12 * 3600;
    qint64 maxBodyBytes = 64LL * 1024 * 1024;
    int pbkdf2Iterations = 0; // 0: credentials::kDefaultIterations

    // What a hostile or broken client may hold.
    int maxConnections = 256; // open connections served; requests beyond get 503
    // From connecting to a whole first request head, however slowly its bytes come (a later
    // head on a kept connection: from its first byte).
    int handshakeTimeoutSeconds = 10;
    int idleTimeoutSeconds = 60; // silence on a connection after that
    // A body must come at least this fast, judged over each window of its own; 0: no minimum.
    qint64 minBodyBytesPerSecond = 1024;
    int bodyRateWindowSeconds = 30;
    int signInQueue = 8; // sign-ins waiting for or in the password check

    QString seedFile;
    bool seedDemo = false;
    QString demoEmail = QStringLiteral("demo@kestrova.local");
    QString demoPassword;

    bool logRequests = false;

    qint64 throttleBytesPerSecond = 0; // 0: not throttled
    // Every answer waits this long before it leaves, like a distant service's round trip.
    int replyLatencyMs = 0;
    // Simulated faults of uploads, each an evenly spread fraction (see FaultPlan).
    double failUploads = 0.0;    // answered 500, not stored
    double refuseUploads = 0.0;  // answered 200 with a refusal, not stored
    double dropUploads = 0.0;    // connection dropped halfway through the body, not stored
    double loseReplies = 0.0;    // stored, then the connection closes without an answer
    double busyUploads = 0.0;    // answered busyStatus with Retry-After, not stored
    int busyStatus = 503;        // 503 or 429
    int retryAfterSeconds = 1;   // 0: no Retry-After header
    double stallUploads = 0.0;   // body read, then no answer until the idle timeout
    qint64 expireTokenAfter = 0; // a token stops working after this many stored uploads; 0 never

    QString issueTokenFor;   // admin: print a new token for this e-mail and exit
    QString expireTokensFor; // admin: make this e-mail's tokens stale and exit

    bool isAdminCommand() const { return !issueTokenFor.isEmpty() || !expireTokensFor.isEmpty(); }

    // Parses the application's arguments. On a usage error prints it and exits with 2;
    // --help and --version print and exit with 0.
    static ServiceOptions parse(const QStringList& arguments);
};
