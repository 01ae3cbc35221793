#pragma once

#include "core/model/date_time.h"

#include <QString>
#include <nlohmann/json.hpp>

// One event of the account: read from the event list reply, shown on the event cards and
// handed whole to the Upload screen. A plain value; every key is required.
struct Event {
    qint64 etkinlikId = 0;
    qint64 etkinlikSahibiId = 0;
    QString etkinlikBaslik;
    DateTime etkinlikBaslangicTarihi;
    DateTime etkinlikBitisTarihi;
    QString etkinlikDizini;
    qint64 yuklenenResimSayisi = 0;
    double kredi = 0.0;
    QString karekod;
    QString adSoyad;

    // Fails with FormatError naming the key.
    static Event fromJson(const nlohmann::json& object);

    friend bool operator==(const Event&, const Event&) = default;
};
