#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

// A real kestrova-service for one test: HTTPS on 127.0.0.1 with a free port, the test CA
// (KESTROVA_TEST_CA_DIR), a fresh data folder in a temporary directory, and one account
// with the events asked for. The constructor returns once the service listens (or failed:
// check isReady()/errorString()); the destructor stops it and removes its data.
//
//   LocalService service;                       // default account and three events
//   QVERIFY2(service.isReady(), qPrintable(service.errorString()));
//   QNetworkRequest req(service.baseUrl().resolved(QUrl("etkinlik?EtkinlikDurumId=4")));
//   req.setSslConfiguration(service.sslConfiguration());   // or build with the CA trusted
//
// Calls (relative to baseUrl(), which ends with "/api/"):
//   POST kullanici/login {"eposta","sifre"}          -> LoginResponse with "Token"
//   GET  etkinlik?EtkinlikDurumId=4 + AUTH_TOKEN      -> EventResponse (events of status 4)
//   POST etkinlikresim/etkinlikresimuncompress        -> UploadResponse, photo stored
// Missing/stale tokens get 401 with {"BasariDurumu": false, "Mesaj": ...}; bodies above
// maxBodyBytes get 413; malformed JSON 400. Event web page: webUrl() + "#/etkinlik/
// etkinlikekleguncelle;id=N". Sign-in is fast here: the fixture lowers the PBKDF2 cost.
class LocalService {
  public:
    struct Event {
        QString title;
        QString qrText;
        int photos = 0; // sample JPEGs stored at start ("YuklenenResimSayisi")
        int status = 4; // 4 = active, listed by the client's query
        double credit = 10.0;
        QString folder; // "EtkinlikDizini"; empty: "etkinlikler/<id>"
    };

    struct Options {
        QString email = QStringLiteral("fotograf@example.com");
        QString password = QStringLiteral("Gizli-Parola-42");
        QList<Event> events = defaultEvents();
        qint64 maxBodyBytes = 0;           // 0: the service's default, 64 MiB
        qint64 tokenLifetimeSeconds = 0;   // 0: the service's default, 12 h
        qint64 throttleBytesPerSecond = 0; // 0: not throttled
        double failUploads = 0.0;          // fraction of uploads answered with 500
        double refuseUploads = 0.0;        // ... answered 200 with a refusal
        double dropUploads = 0.0;          // fraction of uploads dropped mid-body
        QStringList extraArguments;
    };

    // "Ayşe & Mehmet Düğünü" (2 photos, QR text longer than 17 bytes), "Spring Gala",
    // and a finished event (status 5) that the client's list does not show.
    static QList<Event> defaultEvents();

    LocalService();
    explicit LocalService(const Options& options);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    bool isReady() const { return ready_; }
    // Stops the service as the system does (SIGTERM) and tells how it ended: empty when it
    // exited cleanly with 0, otherwise what went wrong.
    QString stop();
    QString errorString() const { return error_; }

    quint16 port() const { return port_; }
    QUrl baseUrl() const;   // https://127.0.0.1:PORT/api/
    QUrl webUrl() const;    // https://127.0.0.1:PORT/
    QString caFile() const; // the CA that signed the service's certificate
    // The default TLS configuration with the test CA added to the trusted roots.
    QSslConfiguration sslConfiguration() const;

    QString email() const { return options_.email; }
    QString password() const { return options_.password; }
    // The ids of the seeded events, in the order of Options::events.
    QList<qint64> eventIds() const { return eventIds_; }
    // An active event (one photo) of a second account, for checks that an account cannot
    // reach events that are not its own.
    qint64 otherAccountEventId() const { return otherEventId_; }

    QString dataDir() const;
    // The folder where the service keeps the event's photos.
    QString eventFolder(qint64 eventId) const;
    // Names of the files stored for the event, in upload order ("<record number>_<name>").
    QStringList photoNames(qint64 eventId) const;
    QByteArray photoBytes(qint64 eventId, const QString& name) const;
    // Every file under the data folder, relative to it (to prove nothing escaped).
    QStringList allFiles() const;

    // A new live token for the account, made by the service's admin command.
    QByteArray issueToken() const;
    // Makes every token of the account stale.
    void expireTokens() const;

  private:
    bool runAdmin(const QStringList& arguments, QByteArray* output) const;

    Options options_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    bool ready_ = false;
    QString error_;
    quint16 port_ = 0;
    QList<qint64> eventIds_;
    qint64 otherEventId_ = 0;
};
