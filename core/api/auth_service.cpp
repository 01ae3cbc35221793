#include "core/api/auth_service.h"

#include "core/errors.h"
#include "core/storage/credential_store.h"

AuthService& AuthService::shared() {
    static auto* service = new AuthService(NetworkManager::instance().client());
    return *service;
}

AuthService::AuthService(HttpClient& client) : AuthService(client, CredentialStore::shared()) {}

AuthService::AuthService(HttpClient& client, CredentialStore& store)
    : IAuthService(QStringLiteral("kullanici/login"), client), store_(store) {}

QCoro::Task<LoginResponse> AuthService::loginUser(LoginRequest request) {
    const QString endpoint = path();
    const HttpReply reply = co_await client().post(endpoint, request);
    LoginResponse response = loginResponseFromJson(reply.body);
    if (response.token) {
        if (!response.basariDurumu) {
            throw FormatError(QStringLiteral("LoginResponse: \"Token\" without \"BasariDurumu\""));
        }
        if (*response.basariDurumu) {
            const QString token = *response.token;
            co_await store_.saveToken(token);
        }
    }
    co_return response;
}
