#pragma once

#include "support/wire_recorder.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

// A stand-in for the event service on a WireRecorder (TLS on loopback) that keeps what it
// stores and counts it in its event list ("YuklenenResimSayisi"), and that fails an upload as
// scripted per photo name: a reply lost after storing, a connection dropped before storing, a
// "try later", an expired sign-in. One event, kEventId of account kAccountId. Any sign-in is
// taken.
class FaultPeer {
  public:
    static constexpr qint64 kEventId = 12;
    static constexpr qint64 kAccountId = 5;

    // What the peer does with one upload request.
    enum class Act {
        Store,          // store and answer
        StoreAndLose,   // store, then close without answering
        Drop,           // read it, close without storing
        StoreMalformed, // store and answer with a body that is no upload reply
        Busy,           // 503 with Retry-After: busyRetryAfter
        Fail500,        // 500 with an error page
        SignInExpired,  // 401
        StoreAndOther,  // store, and someone else stores one more meanwhile; close
        // Store, then answer with a reply that cannot be read, and close.
        StoreThenNegativeLength, // "Content-Length: -5"
        StoreThenTwoLengths,     // two different "Content-Length"s
        StoreThenBadChunk,       // a chunk size that is not hexadecimal
        StoreThenNotHttp,        // bytes that are not HTTP at all
        Refuse,                  // 400 with the service's refusal
        Refuse500,               // 500 with the service's refusal as its body
    };

    explicit FaultPeer(WireRecorder& server) {
        server.setResponder([this](const WireRecorder::Request& r) { return answer(r); });
    }

    // Acts for the uploads of one photo, in order; once used up, Store.
    QHash<QString, QList<Act>> script;
    QByteArray busyRetryAfter = "1";
    QStringList stored; // names, in the order stored
    int others = 0;     // photos someone else stored
    int countReads = 0;
    int signIns = 0;
    int dropCountReads = 0; // the next readings of the count are cut off, unanswered
    QStringList sent;       // names of every upload request that arrived

    // The event list's reply when the event holds `count` photos.
    static QByteArray eventList(qint64 count) {
        const nlohmann::json reply = {{"ToplamKayitSayisi", 1}, {"Veri", {eventJson(count)}}};
        return QByteArray::fromStdString(reply.dump());
    }

    // The event as the list shows it, for a screen.
    static nlohmann::json eventJson(qint64 count) {
        return {{"EtkinlikId", kEventId},
                {"EtkinlikSahibiId", kAccountId},
                {"EtkinlikBaslik", "Gala"},
                {"EtkinlikBaslangicTarihi", "2026-06-01T10:00:00"},
                {"EtkinlikBitisTarihi", "2026-06-01T20:00:00"},
                {"EtkinlikDizini", "e/12"},
                {"YuklenenResimSayisi", count},
                {"Kredi", 10.0},
                {"Karekod", "G"},
                {"AdSoyad", "A B"}};
    }

  private:
    // The stored photo's reply body after `head`, sent as it is, then the connection closed.
    static WireRecorder::Reply raw(const QByteArray& body, const QByteArray& head) {
        return {200, head + body, {}, WireRecorder::Behaviour::SendRawThenClose};
    }

    WireRecorder::Reply answer(const WireRecorder::Request& r) {
        using B = WireRecorder::Behaviour;
        if (r.method == "POST" && r.target.contains("kullanici/login")) {
            ++signIns;
            return {200,
                    R"({"BasariDurumu":true,"Mesaj":"","Token":"peer-token",)"
                    R"("SonGuncellenmeZamani":"2026-06-01T10:00:00"})",
                    {},
                    B::Answer};
        }
        if (r.method == "GET") {
            ++countReads;
            if (dropCountReads > 0) {
                --dropCountReads;
                return {200, {}, {}, B::CloseWithoutAnswer};
            }
            return {200, eventList(stored.size() + others), {}, B::Answer};
        }
        const auto body = nlohmann::json::parse(r.body.toStdString());
        const QString name = QString::fromStdString(body.at("DosyaAdi").get<std::string>());
        sent << name;
        QList<Act>& acts = script[name];
        const Act act = acts.isEmpty() ? Act::Store : acts.takeFirst();
        const auto ok = [&] {
            stored << name;
            return QByteArray(R"({"BasariDurumu":true,"Mesaj":"","KayitNo":)") +
                   QByteArray::number(stored.size()) + '}';
        };
        switch (act) {
        case Act::Store:
            return {200, ok(), {}, B::Answer};
        case Act::StoreAndLose:
            ok();
            return {200, {}, {}, B::CloseWithoutAnswer};
        case Act::StoreAndOther:
            ok();
            ++others;
            return {200, {}, {}, B::CloseWithoutAnswer};
        case Act::Drop:
            return {200, {}, {}, B::CloseWithoutAnswer};
        case Act::StoreMalformed:
            ok();
            return {200, "{}", {}, B::Answer};
        case Act::Busy:
            return {503, "busy", {{"Retry-After", busyRetryAfter}}, B::Answer};
        case Act::Fail500:
            return {500, "<html>oops</html>", {}, B::Answer};
        case Act::SignInExpired:
            return {401, R"({"BasariDurumu":false,"Mesaj":"oturum"})", {}, B::Answer};
        case Act::StoreThenNegativeLength:
            return raw(ok(), "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n");
        case Act::StoreThenTwoLengths:
            return raw(ok(), "HTTP/1.1 200 OK\r\nContent-Length: 44\r\nContent-Length: 45\r\n\r\n");
        case Act::StoreThenBadChunk:
            return raw(ok(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
        case Act::StoreThenNotHttp:
            return raw(ok(), "SSH-2.0-OpenSSH_9.2\r\n\r\n");
        case Act::Refuse:
            return {400, R"({"BasariDurumu":false,"Mesaj":"rejected","KayitNo":0})", {}, B::Answer};
        case Act::Refuse500:
            return {500,
                    R"({"BasariDurumu":false,"Mesaj":"simulated server failure","KayitNo":0})",
                    {},
                    B::Answer};
        }
        return {500, {}, {}, B::Answer};
    }
};
