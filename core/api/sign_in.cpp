#include "core/api/sign_in.h"

#include "core/api/i_auth_service.h"
#include "core/model/auth/login_request.h"
#include "core/model/auth/login_response.h"
#include "core/storage/credential_store.h"

QCoro::Task<SignIn::Result> SignIn::signIn(IAuthService& auth, Credentials credentials) {
    const LoginRequest request{credentials.email, credentials.password};
    const LoginResponse reply = co_await auth.loginUser(request);
    Result result;
    result.signedIn = reply.token && !reply.token->isEmpty() && reply.basariDurumu.value_or(false);
    if (!result.signedIn)
        result.message = reply.mesaj.value_or(QString());
    co_return result;
}

QCoro::Task<void> SignIn::remember(CredentialStore& cache, bool rememberMe,
                                   Credentials credentials) {
    co_await cache.saveRememberMe(rememberMe);
    if (rememberMe) {
        co_await cache.saveCredentials(credentials.email, credentials.password);
    } else {
        const QList<CredentialKey> keys{CredentialKey::password, CredentialKey::username};
        co_await cache.clearKeys(keys);
    }
}

QCoro::Task<std::optional<SignIn::Credentials>> SignIn::stored(CredentialStore& cache) {
    if (!(co_await cache.getRememberMe()).value_or(false))
        co_return std::nullopt;
    const std::optional<QString> email = co_await cache.getUsername();
    const std::optional<QString> password = co_await cache.getPassword();
    if (!email || !password)
        co_return std::nullopt;
    co_return Credentials{*email, *password};
}

QCoro::Task<SignIn::Renewal> SignIn::renew(IAuthService& auth, CredentialStore& cache) {
    const std::optional<Credentials> credentials = co_await stored(cache);
    if (!credentials)
        co_return Renewal::NothingStored;
    const Credentials sent = *credentials;
    const Result result = co_await signIn(auth, sent);
    co_return result.signedIn ? Renewal::Renewed : Renewal::Refused;
}

QCoro::Task<bool> SignIn::renewFromStored(IAuthService& auth, CredentialStore& cache) {
    QCoro::Task<Renewal> renewal = renew(auth, cache);
    co_return co_await std::move(renewal) == Renewal::Renewed;
}
