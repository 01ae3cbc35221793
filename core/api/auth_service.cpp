#include "core/api/auth_service.h"

#include "core/errors.h"
#include "core/storage/cache_manager.h"

AuthService& AuthService::shared() {
    static auto* service = new AuthService(NetworkManager::instance().client());
    return *service;
}

AuthService::AuthService(HttpClient& client) : AuthService(client, CacheManager::shared()) {}

AuthService::AuthService(HttpClient& client, CacheManager& cache)
    : IAuthService(QStringLiteral("kullanici/login"), client), cache_(cache) {}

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
            co_await cache_.saveToken(token);
        }
    }
    co_return response;
}
