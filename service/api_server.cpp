#include "api_server.h"

#include "credentials.h"
#include "upload_check.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QHttpServerRequest>
#include <QTcpSocket>
#include <QUrlQuery>
#include <cstdio>
#include <nlohmann/json.hpp>

using ojson = nlohmann::ordered_json;

namespace {

QByteArray dump(const ojson& j) {
    return QByteArray::fromStdString(j.dump());
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

// Reads a request body as a JSON object; nullopt when it is not valid JSON.
std::optional<nlohmann::json> parseBody(const QByteArray& body) {
    auto j = nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr,
                                   /*allow_exceptions=*/false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

QByteArray methodAndPath(const QHttpServerRequest& request) {
    const auto m = request.method();
    const char* name = m == QHttpServerRequest::Method::Get    ? "GET"
                       : m == QHttpServerRequest::Method::Post ? "POST"
                                                               : "OTHER";
    return QByteArray(name) + ' ' + request.url().path(QUrl::FullyEncoded).toUtf8();
}

const char kLoginPath[] = "kullanici/login";
const char kEventsPath[] = "etkinlik";
const char kUploadPath[] = "etkinlikresim/etkinlikresimuncompress";

} // namespace

ApiServer::ApiServer(Store& store, const ServiceOptions& options, QObject* parent)
    : QAbstractHttpServer(parent), store_(store), options_(options),
      failUploads_(options.failUploads) {}

ApiServer::~ApiServer() {
    // Sign-ins still being checked must not call back into a destroyed server.
    hashing_.waitForDone();
}

bool ApiServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    std::optional<Reply> reply;
    try {
        reply = route(request, socket);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrova-service: %s failed: %s\n", qPrintable(request.url().path()),
                     e.what());
        reply = failure(500, Call::Other, "internal error");
    }
    if (reply)
        send(socket, methodAndPath(request), *reply);
    return true;
}

void ApiServer::send(QTcpSocket* socket, const QByteArray& what, const Reply& reply) {
    if (options_.logRequests)
        std::fprintf(stderr, "%s %d\n", what.constData(), reply.status);
    static const QHash<int, QByteArray> reasons = {
        {200, "OK"},        {400, "Bad Request"},        {401, "Unauthorized"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {500, "Internal Server Error"}};
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                      reasons.value(reply.status, "Error") +
                      "\r\n"
                      "Content-Type: " +
                      reply.contentType +
                      "\r\n"
                      "Content-Length: " +
                      QByteArray::number(reply.body.size()) +
                      "\r\n"
                      "Cache-Control: no-store\r\n"
                      "X-Content-Type-Options: nosniff\r\n";
    if (reply.contentType.startsWith("text/html"))
        head += "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                "style-src 'unsafe-inline'; img-src 'self'; connect-src 'self'\r\n";
    socket->write(head + "\r\n" + reply.body);
}

ApiServer::Reply ApiServer::failure(int status, Call call, const std::string& message) {
    ojson j;
    if (call == Call::Login)
        j["SonGuncellenmeZamani"] =
            utf8(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    j["BasariDurumu"] = false;
    j["Mesaj"] = message;
    if (call == Call::Upload)
        j["KayitNo"] = 0;
    return {status, "application/json; charset=utf-8", dump(j)};
}

std::optional<ApiServer::Reply> ApiServer::route(const QHttpServerRequest& request,
                                                 QTcpSocket* socket) {
    const QString path = request.url().path(QUrl::FullyDecoded);
    const auto method = request.method();
    const bool get = method == QHttpServerRequest::Method::Get;
    const bool post = method == QHttpServerRequest::Method::Post;

    if (path.startsWith(options_.basePath)) {
        const QString rest = path.mid(options_.basePath.size());
        Call call = Call::Other;
        bool methodOk = false;
        if (rest == QLatin1String(kLoginPath)) {
            call = Call::Login;
            methodOk = post;
        } else if (rest == QLatin1String(kEventsPath)) {
            call = Call::Events;
            methodOk = get;
        } else if (rest == QLatin1String(kUploadPath)) {
            call = Call::Upload;
            methodOk = post;
        } else {
            return failure(404, Call::Other, "no such call");
        }
        if (!methodOk)
            return failure(405, call, "method not allowed");
        if (call == Call::Login)
            return login(request, socket);
        const auto account = authenticate(request);
        if (!account)
            return failure(401, call, "missing, unknown or expired AUTH_TOKEN");
        return call == Call::Events ? events(request, *account) : upload(request, *account);
    }
    if (!get)
        return failure(405, Call::Other, "method not allowed");
    if (path == QLatin1String("/") || path == QLatin1String("/index.html"))
        return webPage();
    if (path.startsWith(QLatin1String("/web/events/")))
        return webEvent(path.mid(12));
    return failure(404, Call::Other, "not found");
}

std::optional<qint64> ApiServer::authenticate(const QHttpServerRequest& request) {
    // Header names are matched without regard to case.
    const QByteArray token = request.value("auth_token").trimmed();
    if (token.isEmpty())
        return std::nullopt;
    return store_.accountForToken(token);
}

std::optional<ApiServer::Reply> ApiServer::login(const QHttpServerRequest& request,
                                                 QTcpSocket* socket) {
    const auto body = parseBody(request.body());
    if (!body)
        return failure(400, Call::Login, "the body is not valid JSON");
    if (!body->is_object() || !body->contains("eposta") || !body->contains("sifre") ||
        !(*body)["eposta"].is_string() || !(*body)["sifre"].is_string())
        return failure(400, Call::Login, "\"eposta\" and \"sifre\" must be texts");
    const QString email = QString::fromStdString((*body)["eposta"].get<std::string>());
    const QString password = QString::fromStdString((*body)["sifre"].get<std::string>());

    const auto account = store_.accountByEmail(email);
    const QString stored = account ? account->passwordHash : QString();
    const qint64 accountId = account ? account->id : 0;
    const int iterations = options_.pbkdf2Iterations;
    const QString remote = request.remoteAddress().toString();
    QPointer<QTcpSocket> guard(socket);
    // The worker gets copies only; its verdict comes back to this thread.
    hashing_.start([this, guard, password, stored, accountId, iterations, remote] {
        bool ok = false;
        if (stored.isEmpty())
            credentials::spendVerifyTime(password, iterations); // unknown e-mail: same delay
        else
            ok = credentials::verifyPassword(password, stored);
        QMetaObject::invokeMethod(
            this,
            [this, guard, ok, accountId, remote] { finishLogin(guard, ok, accountId, remote); },
            Qt::QueuedConnection);
    });
    return std::nullopt;
}

void ApiServer::finishLogin(const QPointer<QTcpSocket>& socket, bool passwordOk, qint64 accountId,
                            const QString& remoteAddress) {
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return; // the client went away meanwhile
    Reply reply;
    try {
        const auto account = passwordOk ? store_.accountById(accountId) : std::nullopt;
        if (!account) {
            reply = failure(401, Call::Login, "wrong e-mail address or password");
        } else {
            const QByteArray token = store_.issueToken(account->id, options_.tokenLifetimeSeconds);
            ojson j;
            j["id"] = account->id;
            j["Token"] = token.toStdString();
            j["SonGuncellenmeZamani"] = utf8(account->updatedAt);
            j["KullaniciId"] = account->id;
            j["Adi"] = utf8(account->firstName);
            j["Soyadi"] = utf8(account->lastName);
            j["IpAdres"] = utf8(remoteAddress);
            j["EPosta"] = utf8(account->email);
            j["AdSoyad"] = utf8(account->firstName + QLatin1Char(' ') + account->lastName);
            j["CepTelefon"] = utf8(account->phone);
            j["KullaniciTipiId"] = 2;
            j["Avatar"] = nullptr;
            j["YetkiList"] = ojson::array({ojson{{"KontrolNoktasiId", 1},
                                                 {"KontrolNoktasiAdi", "Fotoğraf yükleme"},
                                                 {"Suid", 1},
                                                 {"BasariDurumu", true},
                                                 {"Mesaj", ""}}});
            j["BasariDurumu"] = true;
            j["Mesaj"] = "signed in";
            reply = {200, "application/json; charset=utf-8", dump(j)};
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrova-service: sign-in failed: %s\n", e.what());
        reply = failure(500, Call::Login, "internal error");
    }
    send(socket, "POST " + options_.basePath.toUtf8() + kLoginPath, reply);
}

ApiServer::Reply ApiServer::events(const QHttpServerRequest& request, qint64 accountId) {
    const QUrlQuery query = request.query();
    if (!query.hasQueryItem(QStringLiteral("EtkinlikDurumId")))
        return failure(400, Call::Events, "\"EtkinlikDurumId\" is required");
    bool ok = false;
    const int status = query.queryItemValue(QStringLiteral("EtkinlikDurumId")).toInt(&ok);
    if (!ok)
        return failure(400, Call::Events, "\"EtkinlikDurumId\" must be an integer");

    ojson list = ojson::array();
    for (const Store::Event& e : store_.events(accountId, status)) {
        ojson j;
        j["EtkinlikId"] = e.id;
        j["EtkinlikSahibiId"] = e.accountId;
        j["EtkinlikBaslik"] = utf8(e.title);
        j["EtkinlikBaslangicTarihi"] = utf8(e.startsAt);
        j["EtkinlikBitisTarihi"] = utf8(e.endsAt);
        j["EtkinlikDizini"] = utf8(e.folder);
        j["YuklenenResimSayisi"] = e.photoCount;
        j["Kredi"] = e.credit; // a double: always written with a fraction
        j["Karekod"] = utf8(e.qrText);
        j["AdSoyad"] = utf8(e.contactName);
        list.push_back(std::move(j));
    }
    ojson j;
    j["ToplamKayitSayisi"] = list.size();
    j["Veri"] = std::move(list);
    return {200, "application/json; charset=utf-8", dump(j)};
}

ApiServer::Reply ApiServer::upload(const QHttpServerRequest& request, qint64 accountId) {
    const auto body = parseBody(request.body());
    if (!body)
        return failure(400, Call::Upload, "the body is not valid JSON");
    upload_check::Photo photo;
    try {
        photo = upload_check::read(*body);
    } catch (const upload_check::Rejected& e) {
        return failure(400, Call::Upload, e.what());
    }
    const auto event = store_.event(photo.eventId);
    if (!event || event->accountId != accountId)
        return failure(404, Call::Upload,
                       "event " + std::to_string(photo.eventId) +
                           " is not one of this account's events");
    if (photo.folder != event->folder)
        return failure(400, Call::Upload, "\"ResimYolu\" is not the event's folder");
    if (failUploads_.next())
        return failure(500, Call::Upload, "simulated server failure");

    const qint64 id = store_.storePhoto(event->id, photo.fileName,
                                        upload_check::safeFileName(photo.fileName), photo.bytes);
    ojson j;
    j["BasariDurumu"] = true;
    j["Mesaj"] = "photo stored";
    j["KayitNo"] = id;
    return {200, "application/json; charset=utf-8", dump(j)};
}

ApiServer::Reply ApiServer::webPage() {
    QFile page(QStringLiteral(":/service/index.html"));
    if (!page.open(QIODevice::ReadOnly))
        return failure(500, Call::Other, "page missing");
    return {200, "text/html; charset=utf-8", page.readAll()};
}

ApiServer::Reply ApiServer::webEvent(const QString& rest) {
    // "<id>" or "<id>/photos/<stored name>"; only what the page shows is ever exposed.
    const QString idText = rest.section(QLatin1Char('/'), 0, 0);
    bool ok = false;
    const qint64 id = idText.toLongLong(&ok);
    if (!ok)
        return failure(404, Call::Other, "not found");
    const auto event = store_.event(id);
    if (!event)
        return failure(404, Call::Other, "no such event");
    if (rest == idText) {
        ojson names = ojson::array();
        for (const Store::Photo& p : store_.photos(id))
            names.push_back(utf8(p.storedName));
        ojson j;
        j["EtkinlikId"] = event->id;
        j["EtkinlikBaslik"] = utf8(event->title);
        j["Fotograflar"] = std::move(names);
        return {200, "application/json; charset=utf-8", dump(j)};
    }
    const QString prefix = idText + QStringLiteral("/photos/");
    if (!rest.startsWith(prefix))
        return failure(404, Call::Other, "not found");
    // The name is only looked up, never joined to a path.
    const auto photo = store_.photo(id, rest.mid(prefix.size()));
    if (!photo)
        return failure(404, Call::Other, "no such photo");
    QFile file(store_.photoPath(*photo));
    if (!file.open(QIODevice::ReadOnly))
        return failure(404, Call::Other, "no such photo");
    return {200, "image/jpeg", file.readAll()};
}
