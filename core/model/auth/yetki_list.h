#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// One permission of a signed-in account (an element of "YetkiList").
struct YetkiList {
    qint64 kontrolNoktasiId = 0;
    std::optional<QString> kontrolNoktasiAdi;
    qint64 suid = 0;
    std::optional<bool> basariDurumu;
    std::optional<QString> mesaj;

    // Fails with FormatError naming the key.
    static YetkiList fromJson(const nlohmann::json& object);

    friend bool operator==(const YetkiList&, const YetkiList&) = default;
};
