/*
 * Builds the sign-in body in nlohmann's ordered object, which keeps insertion order instead of
 * sorting the keys.
 */
#include "core/model/auth/login_request.h"

nlohmann::ordered_json LoginRequest::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["eposta"] = eposta.toStdString();
    object["sifre"] = sifre.toStdString();
    return object;
}
