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
    int maxConnections = 256;         // open connections served; requests beyond get 503
    int handshakeTimeoutSeconds = 10; // from connecting to the first request head
    int idleTimeoutSeconds = 60;      // silence on a connection after that
    int signInQueue = 8;              // sign-ins waiting for or in the password check

    QString seedFile;
    bool seedDemo = false;
    QString demoEmail = QStringLiteral("demo@kestrova.local");
    QString demoPassword;

    bool logRequests = false;

    qint64 throttleBytesPerSecond = 0; // 0: not throttled
    double failUploads = 0.0;
    double dropUploads = 0.0;

    QString issueTokenFor;   // admin: print a new token for this e-mail and exit
    QString expireTokensFor; // admin: make this e-mail's tokens stale and exit

    bool isAdminCommand() const { return !issueTokenFor.isEmpty() || !expireTokensFor.isEmpty(); }

    // Parses the application's arguments. On a usage error prints it and exits with 2;
    // --help and --version print and exit with 0.
    static ServiceOptions parse(const QStringList& arguments);
};
