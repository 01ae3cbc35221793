#pragma once

#include "core/model/auth/yetki_list.h"
#include "core/model/date_time.h"

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// Reply of the sign-in call. It carries the auth token and possibly the account's password
// field, so it is never written to any output or log.
struct LoginResponse {
    std::optional<qint64> id;
    std::optional<QString> token;
    DateTime sonGuncellenmeZamani;
    std::optional<qint64> kullaniciId;
    std::optional<QString> adi;
    std::optional<QString> soyadi;
    std::optional<QString> sifre;
    std::optional<QString> ipAdres;
    std::optional<QString> ePosta;
    std::optional<QString> adSoyad;
    std::optional<QString> cepTelefon;
    std::optional<qint64> kullaniciTipiId;
    nlohmann::json avatar;      // as decoded; null when missing
    QList<YetkiList> yetkiList; // empty when missing or null
    std::optional<bool> basariDurumu;
    std::optional<QString> mesaj;

    // Fails with FormatError naming the key.
    static LoginResponse fromJson(const nlohmann::json& object);
};

// Decodes a reply text, requires an object and reads it.
LoginResponse loginResponseFromJson(const QString& text);
