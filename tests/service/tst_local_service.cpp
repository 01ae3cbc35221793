// End-to-end checks of kestrova-service over real TLS with QNetworkAccessManager.
#include "core/net/one_shot_body.h"
#include "support/local_service.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>

namespace {

// What is left of a finished request once its QNetworkReply is given up. A status of 0 means that
// no HTTP answer came, which the handshake and fault tests rely on. json() gives an empty object
// when the body is not a JSON object, so a missing field and an unreadable body look the same to
// the caller.
struct Reply {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray retryAfter;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Encodes a one-colour image in memory. Size and colour are the means to get photos with different
// bytes: the tests that must tell two photos apart pass other values, the rest take the defaults.
QByteArray makeJpeg(int w = 24, int h = 16, QColor color = Qt::darkCyan) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return bytes;
}

// Builds a request the service should accept, which the rejection tests then spoil one field at a
// time. FotografBoyutu counts the raw bytes, not the longer base64 text, and both photo fields
// carry the same text. The extension keeps its case: "DSC_0001.JPG" gives "JPG", ".htaccess" gives
// "htaccess", and a name without a dot is sent whole as its own extension.
QJsonObject photoRequest(qint64 eventId, const QString& name, const QByteArray& bytes) {
    const QString b64 = QString::fromLatin1(bytes.toBase64());
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return {{QStringLiteral("EtkinlikId"), eventId},
            {QStringLiteral("DosyaAdi"), name},
            {QStringLiteral("FotografBoyutu"), bytes.size()},
            {QStringLiteral("Uzanti"), dot < 0 ? name : name.mid(dot + 1)},
            {QStringLiteral("ResimByte"), b64},
            {QStringLiteral("ResimYolu"), QStringLiteral("etkinlikler/%1").arg(eventId)},
            {QStringLiteral("DosyaBase64"), b64}};
}

// A blocking HTTP client for one service: send() builds the request, waits for its end and hands
// back a Reply, and the other calls go through it. Since it returns only when the request is over,
// two requests of one test never overlap here; a test that needs that must use its own
// QNetworkAccessManager.
class Client {
  public:
    // Without trustCa the client uses Qt's default TLS settings, which are not told of the
    // service's own CA, so the handshake is expected to fail.
    explicit Client(const LocalService& service, bool trustCa = true) : service_(service) {
        ssl_ = trustCa ? service.sslConfiguration() : QSslConfiguration::defaultConfiguration();
    }

    // Every method other than "POST" goes out as a GET, and its body is not sent. A null token
    // sends no header at all, while an empty but non-null one sends the header without a value;
    // tokenChecks needs both cases.
    Reply send(const QByteArray& method, const QString& path, const QByteArray& body = {},
               const QByteArray& token = {}, const QByteArray& headerName = "AUTH_TOKEN",
               const QUrl& base = {}) {
        // QUrl::resolved extends the base for a relative path and replaces the base's path when
        // the given one starts with a slash. API calls therefore pass "etkinlik?..." without a
        // slash, and the web page calls pass "/web/events/...".
        QNetworkRequest request((base.isEmpty() ? service_.baseUrl() : base).resolved(QUrl(path)));
        request.setSslConfiguration(ssl_);
        request.setTransferTimeout(transferTimeoutMs_);
        if (!token.isNull())
            request.setRawHeader(headerName, token);
        if (method == "POST")
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              "application/json; charset=utf-8");
        QNetworkReply* reply = nullptr;
        if (method != "POST") {
            reply = nam_.get(request);
        } else {
            // With upload buffering off, Qt cannot find out the length of a sequential device by
            // itself, so the length is given in the header.
            request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
            request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            // Each upload reaches the service at most once: a lost connection fails it.
            auto* device = new OneShotBody(body);
            reply = nam_.post(request, device);
            // The device must live until the reply has finished reading it. As the reply's child
            // it is deleted together with it, and it can be given that parent only after post()
            // has returned one.
            device->setParent(reply);
        }
        // The finished state is checked first because wait() only sees signals that come after it
        // starts. When the 60 seconds run out there is only a warning: the Reply is still filled
        // in, with status 0 if no answer had begun.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished() && !finished.wait(60000))
            qWarning("request timed out");
        Reply out;
        out.error = reply->error();
        // An absent attribute is an invalid QVariant, whose toInt() is 0; this is where the "no
        // answer" status comes from.
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.retryAfter = reply->rawHeader("Retry-After");
        reply->deleteLater();
        return out;
    }

    Reply post(const QString& path, const QJsonObject& body, const QByteArray& token = {}) {
        return send("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
    }

    // Returns an empty token when the sign-in is refused or gets no answer. It checks nothing
    // itself, so a caller that would otherwise fail later in an unclear way should test the result
    // first.
    QByteArray signIn() {
        const Reply r = post(QStringLiteral("kullanici/login"),
                             {{QStringLiteral("eposta"), service_.email()},
                              {QStringLiteral("sifre"), service_.password()}});
        return r.json().value(QStringLiteral("Token")).toString().toUtf8();
    }

    Reply upload(const QJsonObject& request, const QByteArray& token) {
        return post(QStringLiteral("etkinlikresim/etkinlikresimuncompress"), request, token);
    }

    // A request without progress for this long is given up (0: never).
    void setTransferTimeout(int ms) { transferTimeoutMs_ = ms; }

  private:
    // Held by reference: the service must outlive the client. The tests declare the service first,
    // so it is destroyed last.
    const LocalService& service_;
    QSslConfiguration ssl_;
    int transferTimeoutMs_ = 0;
    // Each client has its own manager and so its own connections. The client without the CA
    // therefore cannot reuse a connection that a trusting one has already opened.
    QNetworkAccessManager nam_;
};

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls the slot with the
// "_data" suffix before the test of the same name to get its rows. Most tests share service_;
// those that need special options, or that expire tokens, start a service of their own so the
// others do not feel it.
class TestLocalService : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void signIn_data();
    void signIn();
    void eventList();
    void tokenChecks_data();
    void tokenChecks();
    void uploadStoresBytes();
    void uploadSpellings_data();
    void uploadSpellings();
    void uploadRejected_data();
    void uploadRejected();
    void pathEscapingNames_data();
    void pathEscapingNames();
    void malformedJson_data();
    void malformedJson();
    void oversizedBody();
    void slowClientDoesNotHoldOthers();
    void untrustedClientFailsHandshake();
    void webPage();
    void faultSwitches_data();
    void faultSwitches();
    void replyLatency_data();
    void replyLatency();
    void throttleIsOneLinkForAll();

  private:
    // Started once and shared, so photos stored by one test are still there in the next. Tests on
    // it compare with a list taken beforehand, or use an event that no earlier test has uploaded
    // to.
    std::unique_ptr<LocalService> service_;
};

// If the service does not come up, this fails and Qt Test skips the remaining tests. The three ids
// include the finished event, which is why eventList expects only two entries.
void TestLocalService::initTestCase() {
    service_ = std::make_unique<LocalService>();
    QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
    QCOMPARE(service_->eventIds().size(), 3);
}

// The rows settle what counts as the same account: the e-mail matches in any letter case, the
// password only exactly. An unknown e-mail with a correct password must be refused just like a
// wrong password.
void TestLocalService::signIn_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right") << service_->email() << service_->password() << true;
    QTest::newRow("e-mail in other case")
        << service_->email().toUpper() << service_->password() << true;
    QTest::newRow("wrong password") << service_->email() << QStringLiteral("yanlis") << false;
    QTest::newRow("password in other case")
        << service_->email() << service_->password().toUpper() << false;
    QTest::newRow("unknown e-mail")
        << QStringLiteral("kimse@example.com") << service_->password() << false;
    QTest::newRow("empty") << QString() << QString() << false;
}

// One body serves all rows: the fields that depend on the outcome are compared with "accepted"
// itself, so a refused sign-in that still carried a Token would fail. The body is readable after a
// 401 too, as Qt reports the error but keeps the content.
void TestLocalService::signIn() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    Client client(*service_);
    const Reply r =
        client.post(QStringLiteral("kullanici/login"),
                    {{QStringLiteral("eposta"), email}, {QStringLiteral("sifre"), password}});
    QCOMPARE(r.error == QNetworkReply::NoError, accepted);
    const QJsonObject j = r.json();
    // Every sign-in reply, refused ones too, must carry the update time the client requires.
    const QString updated = j.value(QStringLiteral("SonGuncellenmeZamani")).toString();
    QVERIFY2(QDateTime::fromString(updated, Qt::ISODateWithMs).isValid(), qPrintable(updated));
    QCOMPARE(j.value(QStringLiteral("BasariDurumu")).toBool(), accepted);
    QCOMPARE(j.contains(QStringLiteral("Token")), accepted);
    // The reply must not send the password back, whether the sign-in was accepted or not.
    QVERIFY(!j.contains(QStringLiteral("Sifre")));
    if (accepted) {
        QCOMPARE(r.status, 200);
        // 32 random bytes in unpadded base64url.
        QCOMPARE(j.value(QStringLiteral("Token")).toString().size(), 43);
        QCOMPARE(j.value(QStringLiteral("EPosta")).toString(), service_->email());
        QVERIFY(j.value(QStringLiteral("YetkiList")).isArray());
    } else {
        QCOMPARE(r.status, 401);
    }
}

// Checks the list's fields, and with them values that other parts depend on: EtkinlikDizini has
// the same form that photoRequest() sends as ResimYolu.
void TestLocalService::eventList() {
    Client client(*service_);
    const QByteArray token = client.signIn();
    QVERIFY(!token.isEmpty());
    const Reply r = client.send("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, token);
    QCOMPARE(r.status, 200);
    const QJsonArray list = r.json().value(QStringLiteral("Veri")).toArray();
    // Only this account's active events: not the finished one, not the other account's.
    QCOMPARE(list.size(), 2);
    QCOMPARE(r.json().value(QStringLiteral("ToplamKayitSayisi")).toInt(), 2);
    const QJsonObject first = list[0].toObject();
    QCOMPARE(first.value(QStringLiteral("EtkinlikId")).toInteger(), service_->eventIds()[0]);
    QCOMPARE(first.value(QStringLiteral("EtkinlikBaslik")).toString(),
             QStringLiteral("Ayşe & Mehmet Düğünü"));
    QCOMPARE(first.value(QStringLiteral("Karekod")).toString(),
             QStringLiteral("https://kestrova.app/e/ayse-mehmet"));
    QCOMPARE(first.value(QStringLiteral("EtkinlikDizini")).toString(),
             QStringLiteral("etkinlikler/%1").arg(service_->eventIds()[0]));
    // Compared with the service's own list rather than a fixed number, because the shared service
    // may already hold photos for this event.
    QCOMPARE(first.value(QStringLiteral("YuklenenResimSayisi")).toInt(),
             int(service_->photoNames(service_->eventIds()[0]).size()));
    for (const char* key :
         {"EtkinlikSahibiId", "EtkinlikBaslangicTarihi", "EtkinlikBitisTarihi", "AdSoyad"})
        QVERIFY2(first.contains(QLatin1String(key)), key);
    // "Kredi" must be written with a fraction even when whole.
    QVERIFY2(r.body.contains("\"Kredi\":25.0"), r.body.constData());
    // The raw text is searched because parsing would hide the difference: 25 and 25.0 become the
    // same number in a QJsonValue.
    QVERIFY2(r.body.contains("\"Kredi\":12.5"), r.body.constData());
}

// Two calls with six kinds of token give twelve rows, so the event list and the upload are held to
// the same token rules. The token column holds a word that the test turns into a real value, since
// a live token exists only after a sign-in.
void TestLocalService::tokenChecks_data() {
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QString>("token"); // "live", "stale", "unknown", "empty", "none"
    QTest::addColumn<QByteArray>("headerName");
    QTest::addColumn<int>("status");
    for (const char* call : {"events", "upload"}) {
        QTest::addRow("%s live", call)
            << QByteArray(call) << "live" << QByteArray("AUTH_TOKEN") << 200;
        QTest::addRow("%s live, lower-case header", call)
            << QByteArray(call) << "live" << QByteArray("auth_token") << 200;
        QTest::addRow("%s stale", call)
            << QByteArray(call) << "stale" << QByteArray("AUTH_TOKEN") << 401;
        QTest::addRow("%s unknown", call)
            << QByteArray(call) << "unknown" << QByteArray("AUTH_TOKEN") << 401;
        QTest::addRow("%s empty", call)
            << QByteArray(call) << "empty" << QByteArray("AUTH_TOKEN") << 401;
        QTest::addRow("%s none", call)
            << QByteArray(call) << "none" << QByteArray("AUTH_TOKEN") << 401;
    }
}

void TestLocalService::tokenChecks() {
    QFETCH(QByteArray, call);
    QFETCH(QString, token);
    QFETCH(QByteArray, headerName);
    QFETCH(int, status);
    LocalService::Options options;
    options.events = {{QStringLiteral("E"), QStringLiteral("Q"), 0, 4, 1.0, {}}};
    // Expiring tokens hits all tokens of the account, so the stale rows get a separate service and
    // leave the shared one alone.
    const bool ownService = token == QLatin1String("stale");
    std::unique_ptr<LocalService> own;
    if (ownService) { // stale tokens are made by expiring all of the account's tokens
        own = std::make_unique<LocalService>(options);
        QVERIFY2(own->isReady(), qPrintable(own->errorString()));
    }
    LocalService& service = ownService ? *own : *service_;
    Client client(service);

    // Stays null for "none", so send() leaves the header out. The "empty" row assigns "", which is
    // not null, and the header goes out without a value.
    QByteArray value;
    if (token == QLatin1String("live") || token == QLatin1String("stale"))
        value = client.signIn();
    else if (token == QLatin1String("unknown"))
        value = "GanQ81cLf0rnfyn-1xcw16b-5U1CtcKcPpYc6Nj_EuI";
    else if (token == QLatin1String("empty"))
        value = "";
    // This comes after the sign-in, so the token was good when it was issued and is refused only
    // because it has expired.
    if (token == QLatin1String("stale"))
        service.expireTokens();

    const qint64 eventId = service.eventIds()[0];
    // Taken before the call so that a refused upload can be shown to have stored nothing; a 401
    // alone would not prove that.
    const auto before = service.photoNames(eventId);
    const Reply r =
        call == "events"
            ? client.send("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, value,
                          headerName)
            : client.send("POST", QStringLiteral("etkinlikresim/etkinlikresimuncompress"),
                          QJsonDocument(photoRequest(eventId, QStringLiteral("a.jpg"), makeJpeg()))
                              .toJson(),
                          value, headerName);
    QCOMPARE(r.status, status);
    if (status == 401) {
        QCOMPARE(r.json().value(QStringLiteral("BasariDurumu")), QJsonValue(false));
        QCOMPARE(service.photoNames(eventId), before);
    }
}

// Uses the second event because the counts below are exact: the list must hold these two photos
// and no others. A test declared earlier that uploads to this event would break it.
void TestLocalService::uploadStoresBytes() {
    Client client(*service_);
    const QByteArray token = client.signIn();
    const qint64 eventId = service_->eventIds()[1];
    const QByteArray jpeg = makeJpeg(40, 30, Qt::darkRed);

    // The same photo twice is stored twice, under two record numbers.
    const Reply first =
        client.upload(photoRequest(eventId, QStringLiteral("DSC_0001.JPG"), jpeg), token);
    const Reply second =
        client.upload(photoRequest(eventId, QStringLiteral("DSC_0001.JPG"), jpeg), token);
    QCOMPARE(first.status, 200);
    QCOMPARE(first.json().value(QStringLiteral("BasariDurumu")), QJsonValue(true));
    const qint64 k1 = first.json().value(QStringLiteral("KayitNo")).toInteger();
    const qint64 k2 = second.json().value(QStringLiteral("KayitNo")).toInteger();
    QVERIFY(k1 > 0);
    // Record numbers must grow. Together with the number in front of the name this keeps two
    // photos called DSC_0001.JPG apart, in the order they came.
    QVERIFY(k2 > k1);

    const QStringList names = service_->photoNames(eventId);
    QCOMPARE(names, QStringList({QStringLiteral("%1_DSC_0001.JPG").arg(k1),
                                 QStringLiteral("%1_DSC_0001.JPG").arg(k2)}));
    QCOMPARE(service_->photoBytes(eventId, names[0]), jpeg);
    QCOMPARE(service_->photoBytes(eventId, names[1]), jpeg);

    // The event list must agree with the stored files, so the two uploads have to show up in the
    // count sent to the client as well.
    const Reply list = client.send("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, token);
    for (const QJsonValue& v : list.json().value(QStringLiteral("Veri")).toArray()) {
        if (v.toObject().value(QStringLiteral("EtkinlikId")).toInteger() == eventId)
            QCOMPARE(v.toObject().value(QStringLiteral("YuklenenResimSayisi")).toInt(), 2);
    }
}

void TestLocalService::uploadSpellings_data() {
    // The same photo in other valid JSON spellings: the photo texts are read in place when
    // plain and through the parser when escaped; both must give the same stored bytes.
    QTest::addColumn<QByteArray>("spelling");
    QTest::newRow("slashes escaped") << QByteArray("escaped");
    QTest::newRow("photo text first, blanks around") << QByteArray("reordered");
}

// Each row writes the request by hand in a form QJsonDocument would not produce, then compares the
// stored bytes with the photo. A status of 200 would not be enough, since a wrongly read text
// could still be accepted.
void TestLocalService::uploadSpellings() {
    QFETCH(QByteArray, spelling);
    Client client(*service_);
    const QByteArray token = client.signIn();
    const qint64 eventId = service_->eventIds()[0];
    const QByteArray jpeg = makeJpeg(33, 21, Qt::darkGreen);
    const QJsonObject request = photoRequest(eventId, QStringLiteral("b.jpg"), jpeg);
    QByteArray body;
    if (spelling == "escaped") {
        // QJsonDocument writes slashes plainly, so each one is turned into "\/", which JSON reads
        // as the same character. The check below makes sure that the body really differs from the
        // usual spelling.
        body = QJsonDocument(request).toJson(QJsonDocument::Compact).replace("/", "\\/");
        QVERIFY(body.contains("\\/"));
    } else {
        // The photo text goes first, with blanks around the colon and before the comma, and the
        // loop then adds the other fields.
        body = "{ \"ResimByte\" : \"" + jpeg.toBase64() + "\" ,\n";
        for (const QString& key : request.keys()) {
            if (key != QLatin1String("ResimByte"))
                body += "\"" + key.toUtf8() + "\":" +
                        QJsonDocument(QJsonArray{request.value(key)})
                            .toJson(QJsonDocument::Compact)
                            .chopped(1)
                            .mid(1) +
                        (key == request.keys().last() ? "" : ",");
        }
        body += " }";
    }
    const Reply r =
        client.send("POST", QStringLiteral("etkinlikresim/etkinlikresimuncompress"), body, token);
    QCOMPARE(r.status, 200);
    const qint64 record = r.json().value(QStringLiteral("KayitNo")).toInteger();
    QCOMPARE(service_->photoBytes(eventId, QStringLiteral("%1_b.jpg").arg(record)), jpeg);
}

// Each row spoils one thing in a good request and names a piece of the message expected for it, so
// a refusal for another reason does not pass. The field "both" is not a real name: it stands for
// the two photo fields, which must stay equal or the row would fail as "differ".
void TestLocalService::uploadRejected_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QJsonValue>("value"); // Undefined: remove the field
    QTest::addColumn<QString>("message");
    const QByteArray jpeg = makeJpeg();
    const QString b64 = QString::fromLatin1(jpeg.toBase64());
    const QString other = QString::fromLatin1(makeJpeg(8, 8, Qt::yellow).toBase64());

    QTest::newRow("event unknown")
        << "EtkinlikId" << QJsonValue(999999) << "not one of this account's events";
    // Here -1 is a mark, not an id to send; the test replaces it with the id of an event that
    // belongs to the other account.
    QTest::newRow("event of another account")
        << "EtkinlikId" << QJsonValue(-1) << "not one of this account's events";
    QTest::newRow("event id as text")
        << "EtkinlikId" << QJsonValue(QStringLiteral("1")) << "must be an integer";
    QTest::newRow("size as real") << "FotografBoyutu" << QJsonValue(double(jpeg.size()) + 0.5)
                                  << "must be an integer";
    QTest::newRow("size off by one")
        << "FotografBoyutu" << QJsonValue(jpeg.size() + 1) << "FotografBoyutu";
    QTest::newRow("size missing") << "FotografBoyutu" << QJsonValue(QJsonValue::Undefined)
                                  << "missing";
    QTest::newRow("name missing") << "DosyaAdi" << QJsonValue(QJsonValue::Null) << "missing";
    QTest::newRow("extension differs") << "Uzanti" << QJsonValue(QStringLiteral("png")) << "Uzanti";
    // The request's name is "a.jpg", so "JPG" differs from it in case alone and must still be
    // refused.
    QTest::newRow("extension in other case")
        << "Uzanti" << QJsonValue(QStringLiteral("JPG")) << "Uzanti";
    QTest::newRow("folder differs")
        << "ResimYolu" << QJsonValue(QStringLiteral("../etkinlikler/1")) << "ResimYolu";
    QTest::newRow("copies differ") << "DosyaBase64" << QJsonValue(other) << "differ";
    QTest::newRow("base64 with line break")
        << "both" << QJsonValue(b64.left(8) + QLatin1Char('\n') + b64.mid(8)) << "base64";
    QTest::newRow("base64 url alphabet")
        << "both"
        << QJsonValue(QString(b64)
                          .replace(QLatin1Char('/'), QLatin1Char('_'))
                          .replace(QLatin1Char('+'), QLatin1Char('-')))
        << "base64";
    QTest::newRow("base64 without padding")
        << "both" << QJsonValue(QStringLiteral("/9j/4AA")) << "base64";
    QTest::newRow("base64 bad character")
        << "both" << QJsonValue(QStringLiteral("/9j/4A*=")) << "base64";
    QTest::newRow("not a JPEG") << "both"
                                << QJsonValue(QString::fromLatin1(
                                       QByteArray("\x89PNG\r\n\x1a\n\0\0\0\0", 12).toBase64()))
                                << "not a JPEG";
    // With no bytes and a size of 0 the request agrees with itself, so only the JPEG check is left
    // to refuse it.
    QTest::newRow("empty photo") << "both" << QJsonValue(QString()) << "not a JPEG";
}

void TestLocalService::uploadRejected() {
    QFETCH(QString, field);
    QFETCH(QJsonValue, value);
    QFETCH(QString, message);
    Client client(*service_);
    const QByteArray token = client.signIn();
    const qint64 eventId = service_->eventIds()[0];
    const QByteArray jpeg = makeJpeg();
    QJsonObject request = photoRequest(eventId, QStringLiteral("a.jpg"), jpeg);
    if (field == QLatin1String("EtkinlikId") && value.toInteger() == -1)
        value = service_->otherAccountEventId();
    if (field == QLatin1String("both")) {
        request[QStringLiteral("ResimByte")] = value;
        request[QStringLiteral("DosyaBase64")] = value;
        // A base64 text that does decode is checked against its own decoded length, so
        // the failure is the one the row names.
        const auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1());
        if (decoded)
            request[QStringLiteral("FotografBoyutu")] = decoded.decoded.size();
    } else if (value.isUndefined()) {
        request.remove(field);
    } else {
        request[field] = value;
    }
    // All files of the service are compared, not just this event's, so a photo written to another
    // folder before the refusal would be noticed as well.
    const QStringList before = service_->allFiles();
    const Reply r = client.upload(request, token);
    QVERIFY(r.status >= 400 && r.status < 500);
    const QJsonObject j = r.json();
    QCOMPARE(j.value(QStringLiteral("BasariDurumu")), QJsonValue(false));
    // A refusal must still carry KayitNo as a number, so a client that reads the field finds the
    // type it expects.
    QVERIFY(j.value(QStringLiteral("KayitNo")).isDouble());
    const QString said = j.value(QStringLiteral("Mesaj")).toString();
    QVERIFY2(!said.isEmpty() && said.contains(message), qPrintable(said));
    QCOMPARE(service_->allFiles(), before);
}

// None of these names is refused: the service stores the photo under a tamed name. Only the part
// after the last slash or backslash is kept, control characters become underscores, a leading dot
// is dropped, and a name with nothing left becomes "photo".
void TestLocalService::pathEscapingNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored"); // after "<record>_"
    QTest::newRow("parent") << "../x.jpg"
                            << "x.jpg";
    QTest::newRow("deep parent") << "../../../../../../tmp/y.jpg"
                                 << "y.jpg";
    QTest::newRow("subfolder") << "a/b.jpg"
                               << "b.jpg";
    QTest::newRow("absolute") << "/etc/cron.d/z.jpg"
                              << "z.jpg";
    QTest::newRow("backslashes") << "..\\..\\w.jpg"
                                 << "w.jpg";
    QTest::newRow("only dots") << ".."
                               << "photo";
    QTest::newRow("hidden") << ".htaccess"
                            << "htaccess";
    QTest::newRow("control characters") << "a\nb\tc.jpg"
                                        << "a_b_c.jpg";
    QTest::newRow("Turkish letters kept") << "Gül Şölen.jpg"
                                          << "Gül Şölen.jpg";
    // Linux allows 255 bytes in a name; the stored one, prefix included, must fit.
    QTest::newRow("83 Chinese characters, 253 bytes")
        << QString(83, QChar(0x4E00)) + QStringLiteral(".jpg")
        << QString(65, QChar(0x4E00)) + QStringLiteral(".jpg");
    // The three long rows show a limit of 200 bytes for the name after the record number,
    // extension included. In UTF-8, 98 letters of two bytes plus ".jpg" make 200. The Chinese
    // characters above take three each: 65 of them make 199, and a 66th would make 202, so the cut
    // falls between characters.
    QTest::newRow("300 two-byte letters") << QString(300, QChar(0x015F)) + QStringLiteral(".jpg")
                                          << QString(98, QChar(0x015F)) + QStringLiteral(".jpg");
    QTest::newRow("250 ASCII letters") << QString(250, QLatin1Char('a')) + QStringLiteral(".jpg")
                                       << QString(196, QLatin1Char('a')) + QStringLiteral(".jpg");
}

// Checks the name, the bytes and the place of the stored file. The expected name is built from the
// record number in the reply, so the reply and the disk must agree.
void TestLocalService::pathEscapingNames() {
    QFETCH(QString, name);
    QFETCH(QString, stored);
    Client client(*service_);
    const QByteArray token = client.signIn();
    const qint64 eventId = service_->eventIds()[0];
    const QByteArray jpeg = makeJpeg();
    const QStringList before = service_->allFiles();

    const Reply r = client.upload(photoRequest(eventId, name, jpeg), token);
    QCOMPARE(r.status, 200);
    const qint64 record = r.json().value(QStringLiteral("KayitNo")).toInteger();
    const QString expected = QStringLiteral("%1_%2").arg(record).arg(stored);
    QCOMPARE(service_->photoNames(eventId).last(), expected);
    QCOMPARE(service_->photoBytes(eventId, expected), jpeg);
    // Exactly one new file, and it is inside the event's folder.
    QStringList after = service_->allFiles();
    // Earlier files are removed from the list one by one, which leaves what this upload added. A
    // second copy, or a file outside the photo folder but within what allFiles() lists, would
    // remain and fail the comparison.
    for (const QString& f : before)
        after.removeOne(f);
    QCOMPARE(after, QStringList{QStringLiteral("photos/%1/%2").arg(eventId).arg(expected)});
}

// The bodies range from cut-off JSON to valid JSON of the wrong shape, such as an array or a
// number as password, and all must give the same kind of answer.
void TestLocalService::malformedJson_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("sign-in, broken") << "kullanici/login" << QByteArray("{\"eposta\":");
    QTest::newRow("sign-in, array") << "kullanici/login" << QByteArray("[]");
    QTest::newRow("sign-in, number password")
        << "kullanici/login" << QByteArray("{\"eposta\":\"a\",\"sifre\":5}");
    QTest::newRow("upload, broken")
        << "etkinlikresim/etkinlikresimuncompress" << QByteArray("{\"EtkinlikId\":1,");
    QTest::newRow("upload, not JSON")
        << "etkinlikresim/etkinlikresimuncompress" << QByteArray("\xff\xfe");
    QTest::newRow("upload, empty") << "etkinlikresim/etkinlikresimuncompress" << QByteArray();
}

void TestLocalService::malformedJson() {
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    Client client(*service_);
    // The uploads need a live token: without one the answer could be 401, and the JSON would not
    // be what was tested.
    const QByteArray token = client.signIn();
    const Reply r = client.send("POST", path, body, token);
    QCOMPARE(r.status, 400);
    QCOMPARE(r.json().value(QStringLiteral("BasariDurumu")), QJsonValue(false));
    QVERIFY(!r.json().value(QStringLiteral("Mesaj")).toString().isEmpty());
}

// Needs its own service, as the limit holds for every request. With 64 KiB the border lies between
// 65536 bytes, answered with 400 because blanks are not JSON, and 65537, answered with 413. The
// two statuses tell whether the handler saw the body.
void TestLocalService::oversizedBody() {
    LocalService::Options options;
    options.maxBodyBytes = 64 * 1024;
    LocalService service(options);
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));
    Client client(service);
    const QByteArray token = client.signIn();

    // At the limit the body reaches the handler (and is refused only as bad JSON).
    const Reply atLimit =
        client.send("POST", QStringLiteral("etkinlikresim/etkinlikresimuncompress"),
                    QByteArray(options.maxBodyBytes, ' '), token);
    QCOMPARE(atLimit.status, 400);

    // One byte more is refused with 413 before the body is read.
    const Reply above = client.send("POST", QStringLiteral("etkinlikresim/etkinlikresimuncompress"),
                                    QByteArray(options.maxBodyBytes + 1, ' '), token);
    QCOMPARE(above.status, 413);
    QCOMPARE(QJsonDocument::fromJson(above.body).object().value(QStringLiteral("BasariDurumu")),
             QJsonValue(false));

    // A head that announces a huge body is answered at once, without sending any of it.
    QSslSocket socket;
    // A bare TLS socket is used because it can announce a length of 10,000,000,000 and then send
    // nothing; the network manager would go on to send a body.
    socket.setSslConfiguration(service.sslConfiguration());
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), service.port());
    QVERIFY(socket.waitForEncrypted(30000));
    socket.write("POST /api/etkinlikresim/etkinlikresimuncompress HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/json\r\nContent-Length: 10000000000\r\n\r\n");
    QByteArray answer;
    // An answer may come in pieces, so reading goes on until the blank line that ends the head. A
    // service that waited for the body would send nothing, and the loop would end after 30 seconds
    // with an empty answer.
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(30000))
        answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 413 "), answer.constData());

    // The service still answers afterwards.
    QCOMPARE(client.send("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, token).status,
             200);
}

// Shows that a half-sent request takes up only its own connection. A service that read one request
// at a time would leave the sign-in below waiting behind it.
void TestLocalService::slowClientDoesNotHoldOthers() {
    // One connection stalls halfway through its body...
    QSslSocket stalled;
    stalled.setSslConfiguration(service_->sslConfiguration());
    stalled.connectToHostEncrypted(QStringLiteral("127.0.0.1"), service_->port());
    QVERIFY(stalled.waitForEncrypted(30000));
    // The head promises 1000 bytes and only the 10 of {"eposta": follow, so the service has to
    // wait for 990 more.
    stalled.write("POST /api/kullanici/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"eposta\":");
    QVERIFY(stalled.waitForBytesWritten(30000));

    // ...while others are served meanwhile.
    Client client(*service_);
    const QByteArray token = client.signIn();
    QVERIFY(!token.isEmpty());
    QCOMPARE(client.send("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, token).status,
             200);
    // The requests above ran the event loop, so the stalled socket would have noticed a close or
    // an answer by now. It must still be open with nothing to read: the service is waiting for it,
    // not turning it away.
    QCOMPARE(stalled.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(stalled.bytesAvailable(), 0);
}

// Shows that the TLS check is real: the same sign-in that works for other clients fails without
// the CA. Status 0 confirms that no HTTP answer was received.
void TestLocalService::untrustedClientFailsHandshake() {
    Client client(*service_, /*trustCa=*/false);
    const Reply r = client.post(QStringLiteral("kullanici/login"),
                                {{QStringLiteral("eposta"), service_->email()},
                                 {QStringLiteral("sifre"), service_->password()}});
    QCOMPARE(r.error, QNetworkReply::SslHandshakeFailedError);
    QCOMPARE(r.status, 0);
}

// Covers the web page in three steps: the page itself, which anyone may load, then an event and
// its photo asked for without the owner's token, then the same two with it.
void TestLocalService::webPage() {
    Client client(*service_);
    const qint64 eventId = service_->eventIds()[0];
    const QString eventPath = QStringLiteral("/web/events/%1").arg(eventId);
    // The event must already hold a photo here: its name is used for the photo path and for the
    // check that no refused answer mentions it.
    const QString firstPhoto = service_->photoNames(eventId).value(0);
    const QString photoPath = eventPath + QStringLiteral("/photos/") + firstPhoto;
    const Reply page = client.send("GET", QStringLiteral("/"), {}, {}, {}, service_->webUrl());
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("etkinlikekleguncelle;id="));
    // A sign-in form whose token is kept for the browser session only.
    QVERIFY(page.body.contains("type=\"password\""));
    QVERIFY(page.body.contains("sessionStorage"));
    QVERIFY(!page.body.contains("localStorage"));
    QVERIFY(!page.body.contains("document.cookie"));

    // Nothing of an event without its owner's sign-in: no title, names or photos.
    const QByteArray ownToken = client.signIn();
    Client other(*service_);
    // The second account is a valid one, so its token passes the sign-in check and only the
    // ownership of the event can stop it.
    const Reply otherSignIn =
        other.post(QStringLiteral("kullanici/login"),
                   {{QStringLiteral("eposta"), QStringLiteral("baska@example.com")},
                    {QStringLiteral("sifre"), QStringLiteral("Baska-Parola-7")}});
    const QByteArray otherToken =
        otherSignIn.json().value(QStringLiteral("Token")).toString().toUtf8();
    QVERIFY(!otherToken.isEmpty());
    for (const QString& path : {eventPath, photoPath}) {
        for (const QByteArray& token : {QByteArray(), QByteArray("not-a-token"), otherToken}) {
            const Reply r = client.send("GET", path, {}, token, "AUTH_TOKEN", service_->webUrl());
            // Without a valid token the answer is 401. A signed-in stranger gets 404, the same as
            // for an event that does not exist, and so does not learn that the event is there.
            QCOMPARE(r.status, token == otherToken ? 404 : 401);
            QVERIFY(!r.body.contains(QStringLiteral("Ayşe").toUtf8()));
            QVERIFY(!r.body.contains(firstPhoto.toUtf8()));
            // A photo's bytes must not come along with a refusal either; these two bytes open
            // every JPEG.
            QVERIFY(!r.body.startsWith("\xFF\xD8"));
        }
    }

    const Reply event =
        client.send("GET", eventPath, {}, ownToken, "AUTH_TOKEN", service_->webUrl());
    QCOMPARE(event.status, 200);
    const QJsonObject j = event.json();
    QCOMPARE(j.value(QStringLiteral("EtkinlikBaslik")).toString(),
             QStringLiteral("Ayşe & Mehmet Düğünü"));
    QStringList names;
    for (const QJsonValue& v : j.value(QStringLiteral("Fotograflar")).toArray())
        names << v.toString();
    // Names and order must match the service's own list, and names[0] is then the photo that
    // photoPath asked for.
    QCOMPARE(names, service_->photoNames(eventId));
    QVERIFY(!j.contains(QStringLiteral("Karekod"))); // the page shows only what it needs

    const Reply photo =
        client.send("GET", photoPath, {}, ownToken, "AUTH_TOKEN", service_->webUrl());
    QCOMPARE(photo.status, 200);
    QCOMPARE(photo.body, service_->photoBytes(eventId, names[0]));

    const QString id = QString::number(eventId);
    // These requests carry the owner's token, so they get past the sign-in check: a path that
    // climbs out of the photo folder and an unknown event must both end as 404.
    for (const QString& bad :
         {QStringLiteral("/web/events/") + id + QStringLiteral("/photos/..%2F..%2Fservice.sqlite"),
          QStringLiteral("/web/events/") + id + QStringLiteral("/photos/%2E%2E"),
          QStringLiteral("/web/events/999999")}) {
        const Reply r = client.send("GET", bad, {}, ownToken, "AUTH_TOKEN", service_->webUrl());
        QCOMPARE(r.status, 404);
    }
}

// A row gives the service's switches and the outcome of each upload in order. "stored" is kept
// apart from the statuses because they need not agree: a refused photo answers 200 and stores
// nothing, while a lost reply gives 0 although the photo is stored.
void TestLocalService::faultSwitches_data() {
    QTest::addColumn<QStringList>("arguments");
    // One entry per upload, each with its own photo: the status, or 0 when no answer came.
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("retryAfter"); // on the busy answers
    QTest::addColumn<int>("stored");

    const auto args = [](const QString& line) { return line.split(QLatin1Char(' ')); };
    QTest::newRow("500 on half, evenly spread")
        << args("--fail-uploads 0.5") << QList<int>{200, 500, 200, 500} << QByteArray() << 2;
    QTest::newRow("refused on half: a plain answer that says no, nothing stored")
        << args("--refuse-uploads 0.5") << QList<int>{200, 200, 200, 200} << QByteArray() << 2;
    QTest::newRow("connection dropped halfway through the body, nothing stored")
        << args("--drop-uploads 1 --throttle 4194304") << QList<int>{0, 0} << QByteArray() << 0;
    QTest::newRow("stored, reply lost")
        << args("--lose-replies 0.5") << QList<int>{0, 200, 0, 200} << QByteArray() << 4;
    QTest::newRow("503 with Retry-After")
        << args("--busy-uploads 0.5") << QList<int>{200, 503, 200, 503} << QByteArray("1") << 2;
    QTest::newRow("429 with a longer Retry-After")
        << args("--busy-uploads 0.5 --busy-status 429 --retry-after 7")
        << QList<int>{200, 429, 200, 429} << QByteArray("7") << 2;
    QTest::newRow("stalled: the client gives up, nothing stored")
        << args("--stall-uploads 0.5") << QList<int>{0, 200, 0, 200} << QByteArray() << 2;
    QTest::newRow("token expires after two stored uploads")
        << args("--expire-token-after 2") << QList<int>{200, 200, 401, 401} << QByteArray() << 2;
    // The first upload's reply is lost but its photo is stored, the second is answered, and the
    // third already gets 401. Had only answered uploads counted, the third would still have been
    // accepted.
    QTest::newRow("lost replies count toward the token's uploads")
        << args("--expire-token-after 2 --lose-replies 0.5") << QList<int>{0, 200, 401}
        << QByteArray() << 2;
    // Switches of the same rate fall on different uploads, each exactly its share.
    QTest::newRow("five switches at one rate, each on its own uploads")
        << args("--lose-replies 0.2 --stall-uploads 0.2 --busy-uploads 0.2 --drop-uploads 0.2 "
                "--fail-uploads 0.2")
        << QList<int>{0, 0, 503, 0, 500, 0, 0, 503, 0, 500} << QByteArray("1") << 2;
    // Two that fall on the same upload: the second takes the next one instead.
    QTest::newRow("a fault on a taken upload moves to the next")
        << args("--busy-uploads 0.5 --fail-uploads 0.5") << QList<int>{200, 503, 500, 503, 500, 503}
        << QByteArray("1") << 1;
}

// Sends the row's uploads one after another and compares the whole list of statuses at once, so a
// failure shows the full pattern. The service is new for each row, so the spread of faults starts
// from the first upload.
void TestLocalService::faultSwitches() {
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, stored);

    LocalService::Options options;
    options.events = {{QStringLiteral("E"), QStringLiteral("Q"), 0, 4, 1.0, {}}};
    options.extraArguments = arguments;
    LocalService service(options);
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));
    Client client(service);
    const QByteArray token = client.signIn(); // sign-ins pass through every switch
    QVERIFY(!token.isEmpty());
    // A stalled upload is given up after this; the others take a fraction of it.
    client.setTransferTimeout(3000);
    const qint64 eventId = service.eventIds()[0];

    QList<int> got;
    for (int i = 0; i < statuses.size(); ++i) {
        const QString name = QStringLiteral("p%1.jpg").arg(i);
        // The colour depends on i, so each photo has its own bytes, and with at most ten uploads i
        // * 20 stays within the 255 a colour part allows.
        const Reply r = client.upload(
            photoRequest(eventId, name, makeJpeg(24, 16, QColor(i * 20, 90, 40))), token);
        got << r.status;
        if (r.status == 0)
            QVERIFY(r.error != QNetworkReply::NoError);
        if (r.status == 503 || r.status == 429)
            QCOMPARE(r.retryAfter, retryAfter);
        // The default given to toBool() is true, so an answer without the field fails here instead
        // of passing as a refusal. A refusal sent with status 200 is not looked at here; it shows
        // in the stored count.
        if (r.status != 0 && r.status != 200)
            QCOMPARE(r.json().value(QStringLiteral("BasariDurumu")).toBool(true), false);
    }
    QCOMPARE(got, statuses); // evenly spread, repeatable
    QCOMPARE(service.photoNames(eventId).size(), stored);

    // The event list counts what is stored, lost replies included; a fresh sign-in works
    // where the old token has expired.
    const QByteArray fresh = client.signIn();
    const Reply listed =
        client.send("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, fresh);
    QCOMPARE(listed.status, 200);
    const QJsonArray events = listed.json().value(QStringLiteral("Veri")).toArray();
    QCOMPARE(events.size(), 1);
    // The default of -1 makes a missing count fail even in the row where nothing is stored and 0
    // is expected.
    QCOMPARE(events[0].toObject().value(QStringLiteral("YuklenenResimSayisi")).toInt(-1), stored);
    // Only the old token is worn out: it must be refused for the event list as well, while an
    // upload with the fresh one is stored.
    if (statuses.contains(401)) {
        QCOMPARE(client.send("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, token).status,
                 401);
        client.upload(photoRequest(eventId, QStringLiteral("again.jpg"), makeJpeg()), fresh);
        QCOMPARE(service.photoNames(eventId).size(), stored + 1); // its reply may be lost
    }
}

// The rows take different ways through the service, among them a refusal for want of a token, a
// busy answer and an unknown path, because each could send its answer without passing the delay.
void TestLocalService::replyLatency_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    const QStringList none;
    QTest::newRow("sign-in") << QStringLiteral("sign-in") << none << 200;
    QTest::newRow("event list") << QStringLiteral("events") << none << 200;
    QTest::newRow("stored upload") << QStringLiteral("upload") << none << 200;
    QTest::newRow("upload without a token") << QStringLiteral("no token") << none << 401;
    QTest::newRow("busy answer from the head")
        << QStringLiteral("upload") << QStringList{QStringLiteral("--busy-uploads"), "1"} << 503;
    QTest::newRow("unknown call") << QStringLiteral("unknown") << none << 404;
}

// Every answer leaves only after the latency, whatever it says; it is late, never lost.
void TestLocalService::replyLatency() {
    QFETCH(QString, call);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    constexpr qint64 kLatencyMs = 1200;
    LocalService::Options options;
    options.events = {{QStringLiteral("E"), QStringLiteral("Q"), 0, 4, 1.0, {}}};
    options.extraArguments = arguments;
    options.extraArguments << QStringLiteral("--reply-latency") << QString::number(kLatencyMs);
    LocalService service(options);
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));
    Client client(service);
    // This sign-in is itself delayed, so it is done before the clock starts. The "sign-in" row
    // makes that call as its measured request, and the "no token" row keeps a null token so that
    // no header is sent.
    const QByteArray token =
        call == u"sign-in" || call == u"no token" ? QByteArray() : client.signIn();
    const qint64 eventId = service.eventIds()[0];

    QElapsedTimer clock;
    clock.start();
    Reply r;
    if (call == u"sign-in") {
        r = client.post(QStringLiteral("kullanici/login"),
                        {{QStringLiteral("eposta"), service.email()},
                         {QStringLiteral("sifre"), service.password()}});
    } else if (call == u"events") {
        r = client.send("GET", QStringLiteral("etkinlik?EtkinlikDurumId=4"), {}, token);
    } else if (call == u"unknown") {
        r = client.send("GET", QStringLiteral("nothing/here"));
    } else {
        r = client.upload(photoRequest(eventId, QStringLiteral("late.jpg"), makeJpeg()), token);
    }
    // The client's clock starts before the request leaves, the service's after it arrives.
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(r.status, status);
    // Only the lower bound is checked: a slow machine may add any amount of time, but no answer
    // may come before 1200 ms.
    QVERIFY2(elapsed >= kLatencyMs,
             qPrintable(QStringLiteral("answered after %1 ms").arg(elapsed)));
    // The delay must not change the outcome: the accepted upload is stored once, and the refused
    // ones and the other calls leave the event empty.
    QCOMPARE(service.photoNames(eventId).size(), call == u"upload" && status == 200 ? 1 : 0);
}

// The throttle is a venue's one uplink: two uploads at once share its rate, each does not get
// a rate of its own.
void TestLocalService::throttleIsOneLinkForAll() {
    constexpr qint64 kRate = 256 * 1024;
    LocalService::Options options;
    options.events = {{QStringLiteral("E"), QStringLiteral("Q"), 0, 4, 1.0, {}}};
    options.throttleBytesPerSecond = kRate;
    LocalService service(options);
    QVERIFY2(service.isReady(), qPrintable(service.errorString()));
    // A temporary client is enough, as only the token is kept; its connections go away with it and
    // do not share the link with the uploads.
    const QByteArray token = Client(service).signIn();
    QVERIFY(!token.isEmpty());
    const qint64 eventId = service.eventIds()[0];

    // The requests are posted directly because Client::send() waits for each one to end, and the
    // uploads would then run one after the other.
    QNetworkAccessManager nam;
    QList<QNetworkReply*> replies;
    qint64 bodyBytes = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 2; ++i) {
        // Noise keeps the JPEG large: about 100 KB.
        QImage noise(240, 160, QImage::Format_RGB32);
        // A different start value gives each photo its own noise. The shift by 8 moves the upper
        // 24 bits of the number into the pixel's colour bits.
        quint32 seed = 17 + i;
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, (seed = seed * 1664525u + 1013904223u) >> 8);
        QByteArray photo;
        QBuffer out(&photo);
        out.open(QIODevice::WriteOnly);
        QVERIFY(noise.save(&out, "JPEG", 100));
        const QByteArray body =
            QJsonDocument(photoRequest(eventId, QStringLiteral("p%1.jpg").arg(i), photo))
                .toJson(QJsonDocument::Compact);
        // The whole JSON body is counted, as that is what passes through the link. It holds the
        // photo twice in base64, so 100,000 photo bytes become about 267,000.
        bodyBytes += body.size();
        QNetworkRequest request(service.baseUrl().resolved(
            QUrl(QStringLiteral("etkinlikresim/etkinlikresimuncompress"))));
        request.setSslConfiguration(service.sslConfiguration());
        request.setRawHeader("AUTH_TOKEN", token);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
        replies << nam.post(request, body);
    }
    // The macro keeps the event loop running while it polls, which is what lets both uploads move
    // forward side by side.
    QTRY_VERIFY_WITH_TIMEOUT(replies[0]->isFinished() && replies[1]->isFinished(), 60000);
    const qint64 elapsed = clock.elapsed();
    for (QNetworkReply* reply : replies) {
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        reply->deleteLater();
    }
    // Two bodies through one link take at least their sum's time at its rate (with a tick's
    // allowance for the bytes a link may save up while idle).
    const qint64 floorMs = bodyBytes * 1000 / kRate - 100;
    QVERIFY2(elapsed >= floorMs,
             qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(bodyBytes).arg(elapsed)));
    QCOMPARE(service.photoNames(eventId).size(), 2);
    // Stopped with the client's connections still open through the link: they close cleanly.
    const QString stopped = service.stop();
    QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
}

// The class with Q_OBJECT is defined in this source file, so the generated .moc has to be included
// here, after the class, for its slots to be found and run.
QTEST_MAIN(TestLocalService)
#include "tst_local_service.moc"
