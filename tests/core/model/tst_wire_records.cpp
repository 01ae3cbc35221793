/*
 * Checks how reply texts become LoginResponse, EventResponse and UploadResponse, and how
 * LoginRequest and PhotoRequest become JSON bodies. Reading is strict about required keys and JSON
 * kinds but passes over unknown keys; a bad reply throws FormatError with the record and the key
 * or fault in its message. Event cases start from validEvent() and change one key through
 * eventWith(), so a rejection has a single cause. The writing tests compare exact bytes, and the
 * photo body is also held against the general JSON writer.
 */
#include "core/errors.h"
#include "core/model/auth/login_request.h"
#include "core/model/auth/login_response.h"
#include "core/model/event/event_response.h"
#include "core/model/photo/photo_request.h"
#include "core/model/photo/upload_response.h"

#include <QTest>

namespace {

// A valid event; the tests below change one key at a time.
nlohmann::json validEvent() {
    // The start date has no zone and the end date has Z, so one event covers both kinds. Kredi is
    // written 5.0 because a whole number is rejected there.
    return nlohmann::json{{"EtkinlikId", 7},
                          {"EtkinlikSahibiId", 3},
                          {"EtkinlikBaslik", "D\u00fc\u011f\u00fcn \"A\""},
                          {"EtkinlikBaslangicTarihi", "2024-06-01T10:00:00"},
                          {"EtkinlikBitisTarihi", "2024-06-01T18:00:00Z"},
                          {"EtkinlikDizini", "etk/7"},
                          {"YuklenenResimSayisi", 12},
                          {"Kredi", 5.0},
                          {"Karekod", "https://q/7"},
                          {"AdSoyad", "Ay\u015fe Y"}};
}

// The event above with one key replaced by a raw JSON value (or removed when value is empty).
QString eventWith(const char* key, const QString& value) {
    // The value is JSON text, so 12 gives a number and "12" with its quotes gives a string.
    nlohmann::json event = validEvent();
    if (value.isEmpty()) {
        event.erase(key);
    } else {
        event[key] = nlohmann::json::parse(value.toStdString());
    }
    // The total of 1 matches the single event in the list.
    return QString::fromStdString(R"({"ToplamKayitSayisi":1,"Veri":[)" + event.dump() + "]}");
}

} // namespace

// Reading the service's replies strictly and writing the two request bodies exactly.
class TestWireRecords : public QObject {
    Q_OBJECT

  private slots:
    void loginResponseWithOnlyTheTimeReadsAsEmpty();

    void loginResponseReadsEveryKey();

    void nullOptionalsAreAbsentAndNullAvatarIsKept();

    // Each row must fail, and the error must name the record and the key that failed.
    void rejectsBadReplies_data();
    void rejectsBadReplies();

    void readsEventsInOrder();

    void readsUploadReply();

    void writesLoginRequest_data();
    void writesLoginRequest();

    void writesPhotoRequest();

    // The hand-built body must equal the general JSON writer's output for any texts.
    void photoBodyEscapesLikeTheJsonWriter();
};

void TestWireRecords::loginResponseWithOnlyTheTimeReadsAsEmpty() {
    // The time is the only key a sign-in reply must have. Every other one may be missing and then
    // reads as an empty optional, an empty list or a null JSON value.
    const LoginResponse r =
        loginResponseFromJson(R"({"SonGuncellenmeZamani":"2024-01-02T03:04:05"})");
    QVERIFY(!r.token && !r.basariDurumu && !r.id && !r.mesaj && !r.sifre && !r.kullaniciTipiId);
    QVERIFY(r.yetkiList.isEmpty());
    QVERIFY(r.avatar.is_null());
    QCOMPARE(r.sonGuncellenmeZamani.hour, 3);
}

void TestWireRecords::loginResponseReadsEveryKey() {
    // The raw text spans several lines, which JSON reads as white space between members. "Unknown"
    // and the "Extra" inside a list element must be passed over without an error.
    const LoginResponse r = loginResponseFromJson(
        QString::fromUtf8(R"({"id":-1,"Token":"","SonGuncellenmeZamani":"2024-01-02",
        "KullaniciId":9007199254740993,"Adi":"Çağla","Soyadi":"S","Sifre":"x","IpAdres":"::1","EPosta":"a@b",
        "AdSoyad":"Ç S","CepTelefon":"+90","KullaniciTipiId":2,"Avatar":{"u":[1,2.5]},
        "YetkiList":[{"KontrolNoktasiId":1,"Suid":2},{"KontrolNoktasiId":3,"KontrolNoktasiAdi":"k","Suid":4,
        "BasariDurumu":false,"Mesaj":"m","Extra":1}],"BasariDurumu":true,"Mesaj":"ok","Unknown":[null]})"));
    QCOMPARE(r.id, std::optional<qint64>(-1));
    QCOMPARE(r.token, std::optional<QString>(QString()));             // an empty token is present
    // The number is 2^53 + 1; read through a double it would come out as 9007199254740992.
    QCOMPARE(r.kullaniciId, std::optional<qint64>(9007199254740993)); // beyond a double's precision
    QCOMPARE(r.adi, std::optional<QString>(QStringLiteral("Çağla")));
    // The avatar is kept as parsed JSON with no shape of its own, so it is compared as a JSON
    // value.
    const auto avatar = nlohmann::json::parse(R"({"u":[1,2.5]})");
    QVERIFY(r.avatar == avatar);
    QCOMPARE(r.yetkiList.size(), 2);
    // The first element gives just its two numbers, so the other three fields stay without a
    // value.
    QCOMPARE(r.yetkiList[0], (YetkiList{1, std::nullopt, 2, std::nullopt, std::nullopt}));
    QCOMPARE(r.yetkiList[1], (YetkiList{3, QStringLiteral("k"), 4, false, QStringLiteral("m")}));
    QCOMPARE(r.basariDurumu, std::optional<bool>(true));
}

void TestWireRecords::nullOptionalsAreAbsentAndNullAvatarIsKept() {
    // For optional keys null means the same as missing. The avatar therefore looks alike in both
    // cases, while a null time is an error, as a row below shows.
    const LoginResponse r = loginResponseFromJson(
        R"({"SonGuncellenmeZamani":"2024-01-02","Token":null,"YetkiList":null,"Avatar":null,"BasariDurumu":null})");
    QVERIFY(!r.token && !r.basariDurumu);
    QVERIFY(r.yetkiList.isEmpty());
    QVERIFY(r.avatar.is_null());
}

// "record" chooses the reader in rejectsBadReplies(), and "mentions" is a piece of text the error
// message must contain.
void TestWireRecords::rejectsBadReplies_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mentions");
    auto row = [](const char* name, const char* record, const QString& text, const char* mentions) {
        QTest::newRow(name) << QString::fromLatin1(record) << text << QString::fromLatin1(mentions);
    };
    row("login: not JSON", "login", "<html>502</html>", "not valid JSON");
    row("login: top level array", "login", "[]", "not a JSON object");
    row("login: empty text", "login", "", "not valid JSON");
    row("login: time missing", "login", R"({"Token":"t","BasariDurumu":true})",
        "SonGuncellenmeZamani");
    row("login: time null", "login", R"({"SonGuncellenmeZamani":null})", "SonGuncellenmeZamani");
    row("login: time dotted", "login", R"({"SonGuncellenmeZamani":"05.03.2024"})",
        "SonGuncellenmeZamani");
    // The same digits are a good date as a string, so this row fails on the JSON kind alone.
    row("login: time a number", "login", R"({"SonGuncellenmeZamani":20240305})",
        "SonGuncellenmeZamani");
    row("login: token a number", "login", R"({"SonGuncellenmeZamani":"2024-01-01","Token":5})",
        "Token");
    row("login: flag a text", "login",
        R"({"SonGuncellenmeZamani":"2024-01-01","BasariDurumu":"true"})", "BasariDurumu");
    // The quotes belong to the expected message; a bare id could match inside another word.
    row("login: id real", "login", R"({"SonGuncellenmeZamani":"2024-01-01","id":1.0})", "\"id\"");
    // This is 2^64 - 1, a valid unsigned number but above the largest qint64, 9223372036854775807.
    // It must be refused, not wrapped to -1.
    row("login: id beyond 64 bits", "login",
        R"({"SonGuncellenmeZamani":"2024-01-01","id":18446744073709551615})", "\"id\"");
    row("login: YetkiList an object", "login",
        R"({"SonGuncellenmeZamani":"2024-01-01","YetkiList":{}})", "YetkiList");
    row("login: YetkiList element not object", "login",
        R"({"SonGuncellenmeZamani":"2024-01-01","YetkiList":[1]})", "YetkiList");
    // One bad element fails the whole reply, though the element before it is complete; it is not
    // just left out.
    row("login: YetkiList element without Suid", "login",
        R"({"SonGuncellenmeZamani":"2024-01-01","YetkiList":[{"KontrolNoktasiId":1,"Suid":2},{"KontrolNoktasiId":1}]})",
        "Suid");
    // Keys match by exact case, so this one counts as unknown and the required key as missing.
    row("login: key case differs", "login", R"({"sonGuncellenmeZamani":"2024-01-01"})",
        "SonGuncellenmeZamani");
    // Unlike YetkiList, this list may not be null. An empty list is fine, as readsEventsInOrder()
    // shows.
    row("events: Veri null", "events", R"({"ToplamKayitSayisi":0,"Veri":null})", "Veri");
    row("events: Veri missing", "events", R"({"ToplamKayitSayisi":0})", "Veri");
    row("events: total missing", "events", R"({"Veri":[]})", "ToplamKayitSayisi");
    // Kredi must be written as a real number: 12 fails where 12.0 is read.
    row("event: Kredi integer", "events", eventWith("Kredi", "12"), "Kredi");
    row("event: Kredi text", "events", eventWith("Kredi", "\"12\""), "Kredi");
    // The ids have the opposite rule: a real number is refused even when its value is whole.
    row("event: EtkinlikId real", "events", eventWith("EtkinlikId", "5.0"), "EtkinlikId");
    row("event: EtkinlikId exponent", "events", eventWith("EtkinlikId", "5e0"), "EtkinlikId");
    row("event: count text", "events", eventWith("YuklenenResimSayisi", "\"3\""),
        "YuklenenResimSayisi");
    row("event: title number", "events", eventWith("EtkinlikBaslik", "1"), "EtkinlikBaslik");
    row("event: title null", "events", eventWith("EtkinlikBaslik", "null"), "EtkinlikBaslik");
    // The empty value makes eventWith() remove the key.
    row("event: AdSoyad missing", "events", eventWith("AdSoyad", ""), "AdSoyad");
    // The text has a proper date shape, but February has no 30th.
    row("event: end date bad", "events", eventWith("EtkinlikBitisTarihi", "\"2024-02-30\""),
        "EtkinlikBitisTarihi");
    row("upload: Mesaj missing", "upload", R"({"BasariDurumu":true,"KayitNo":1})", "Mesaj");
    row("upload: KayitNo null", "upload", R"({"BasariDurumu":true,"Mesaj":"","KayitNo":null})",
        "KayitNo");
    // A number does not stand in for a flag: 1 is not read as true.
    row("upload: flag 1", "upload", R"({"BasariDurumu":1,"Mesaj":"","KayitNo":1})", "BasariDurumu");
    // All three keys are there and just the closing brace is missing. No partial record may come
    // out of it.
    row("upload: truncated", "upload", "{\"BasariDurumu\":true,\"Mesaj\":\"\",\"KayitNo\":1",
        "not valid JSON");
}

void TestWireRecords::rejectsBadReplies() {
    QFETCH(QString, record);
    QFETCH(QString, text);
    QFETCH(QString, mentions);
    try {
        if (record == u"login") {
            loginResponseFromJson(text);
        } else if (record == u"events") {
            eventResponseFromJson(text);
        } else {
            uploadResponseFromJson(text);
        }
        // Reached only when the reader did not throw. An exception of another type is not caught
        // below and fails the test as well.
        QFAIL("the reply was accepted");
    } catch (const FormatError& error) {
        QVERIFY2(error.message().contains(mentions), qPrintable(error.message()));
        // The rows named "event" also expect EventResponse, since a faulty event is reported under
        // the reply that holds it.
        const QString recordName = record == u"login"    ? "LoginResponse"
                                   : record == u"events" ? "EventResponse"
                                                         : "UploadResponse";
        QVERIFY2(error.message().startsWith(recordName), qPrintable(error.message()));
    }
}

void TestWireRecords::readsEventsInOrder() {
    const QString empty = R"({"ToplamKayitSayisi":0,"Veri":[]})";
    QCOMPARE(eventResponseFromJson(empty).veri.size(), 0);
    for (const char* kredi : {"12.0", "1.2e1", "1.2E+1", "120e-1"}) {
        const EventResponse r =
            eventResponseFromJson(eventWith("Kredi", QString::fromLatin1(kredi)));
        QCOMPARE(r.veri.size(), 1);
        QCOMPARE(r.veri[0].kredi, 12.0);
    }
    // Differs from the first event by its id alone, so reading 7 and then 8 proves that the order
    // is kept.
    nlohmann::json second = validEvent();
    second["EtkinlikId"] = 8;
    const QString two = QString::fromStdString(R"({"ToplamKayitSayisi":2,"Extra":{},"Veri":[)" +
                                               validEvent().dump() + "," + second.dump() + "]}");
    const EventResponse r = eventResponseFromJson(two);
    QCOMPARE(r.toplamKayitSayisi, 2);
    QCOMPARE(r.veri.size(), 2);
    const Event& e = r.veri[0];
    QCOMPARE(e.etkinlikId, 7);
    QCOMPARE(r.veri[1].etkinlikId, 8);
    QCOMPARE(e.etkinlikBaslik, QStringLiteral("Düğün \"A\""));
    QCOMPARE(e.etkinlikDizini, QStringLiteral("etk/7"));
    QCOMPARE(e.yuklenenResimSayisi, 12);
    QCOMPARE(e.karekod, QStringLiteral("https://q/7"));
    // The zone is judged for each date separately, even within one event.
    QVERIFY(!e.etkinlikBaslangicTarihi.isUtc);
    QVERIFY(e.etkinlikBitisTarihi.isUtc);
    const Event copy = e; // a plain value the screens pass around
    QCOMPARE(copy, e);
}

void TestWireRecords::readsUploadReply() {
    // The keys come in another order than the fields, with an unknown one among them. A false flag
    // and an empty message are ordinary values here, not errors.
    const UploadResponse r =
        uploadResponseFromJson(R"({"KayitNo":41,"Mesaj":"","BasariDurumu":false,"x":1})");
    QCOMPARE(r, (UploadResponse{false, QString(), 41}));
}

void TestWireRecords::writesLoginRequest_data() {
    QTest::addColumn<QString>("eposta");
    QTest::addColumn<QString>("sifre");
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("plain") << "a@b.com"
                           << "pw" << QByteArray(R"({"eposta":"a@b.com","sifre":"pw"})");
    QTest::newRow("empty password") << "a@b.com"
                                    << "" << QByteArray(R"({"eposta":"a@b.com","sifre":""})");
    QTest::newRow("escaping, non-ASCII as is")
        << QString::fromUtf8("ş\"\\/\n\x01") << QString::fromUtf8("€")
        << QByteArray("{\"eposta\":\"\xc5\x9f\\\"\\\\/\\n\\u0001\",\"sifre\":\"\xe2\x82\xac\"}");
}

void TestWireRecords::writesLoginRequest() {
    QFETCH(QString, eposta);
    QFETCH(QString, sifre);
    QFETCH(QByteArray, json);
    QCOMPARE(QByteArray::fromStdString(LoginRequest{eposta, sifre}.toJson().dump()), json);
}

void TestWireRecords::writesPhotoRequest() {
    // The explicit length matches the size of 9 passed below. Nine bytes give twelve base64
    // characters without padding.
    const QByteArray base64 = QByteArray("\xff\xd8\xff\xe0 jpeg", 9).toBase64();
    const PhotoRequest request = PhotoRequest::fromBase64(
        7, QStringLiteral("IMG 1.JPG"), 9, QStringLiteral("JPG"), base64, QStringLiteral("etk/7"));
    // One base64 text, shared by the two fields.
    QCOMPARE(request.resimByte.constData(), request.dosyaBase64.constData());
    const QByteArray body = photoRequestToJson(request);
    // The keys must come in this order, and the base64 text appears twice. Its alphabet has
    // nothing JSON would escape, so it can go in unchanged.
    const QByteArray expected =
        QByteArray(
            R"({"EtkinlikId":7,"DosyaAdi":"IMG 1.JPG","FotografBoyutu":9,"Uzanti":"JPG","ResimByte":")") +
        base64 + R"(","ResimYolu":"etk/7","DosyaBase64":")" + base64 + R"("})";
    QCOMPARE(body, expected);
    // Ties the hand-built body to toJson(): a key added to one of them must be added to the other.
    QCOMPARE(body, QByteArray::fromStdString(request.toJson().dump()));
    // Built in one allocation of the final size: no growth, so no further copy of the base64.
    QCOMPARE(body.capacity(), body.size());
}

void TestWireRecords::photoBodyEscapesLikeTheJsonWriter() {
    PhotoRequest request;
    // The smallest qint64. It is written as a subtraction because 9223372036854775808 does not fit
    // a signed 64-bit literal.
    request.etkinlikId = -9223372036854775807LL - 1;
    // Mixes a quote, a backslash, control characters and UTF-8 sequences of two and four bytes,
    // each of which a hand-written escaper has to treat as dump() does.
    request.dosyaAdi = QString::fromUtf8("a\"b\\c\td\x7f\x1f\xc3\xa7\xf0\x9f\x93\xb7.jpeg");
    request.fotografBoyutu = 0;
    // A null QString here and an empty base64 text below cover fields with nothing in them.
    request.uzanti = QString();
    // Differs from dosyaBase64, so a writer that put one of the two into both places would be
    // noticed.
    request.resimByte = "QUJD";
    request.resimYolu = QString::fromUtf8("k\u00f6k/\r\n\b\f");
    request.dosyaBase64 = "";
    QCOMPARE(photoRequestToJson(request), QByteArray::fromStdString(request.toJson().dump()));
}

QTEST_GUILESS_MAIN(TestWireRecords)
#include "tst_wire_records.moc"
