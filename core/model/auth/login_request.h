#pragma once

#include <QString>
#include <nlohmann/json.hpp>

// Body of the sign-in call: the e-mail address and password as typed, either possibly empty.
struct LoginRequest {
    QString eposta;
    QString sifre;

    // {"eposta": ..., "sifre": ...} in that order.
    nlohmann::ordered_json toJson() const;
};
