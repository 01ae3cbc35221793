#pragma once

#include "core/api/i_auth_service.h"

class CredentialStore;

// The sign-in call: POST "kullanici/login". A reply with a token and a true "BasariDurumu"
// stores the token before the call completes; a token without "BasariDurumu" fails the call.
// The reply is never written anywhere: it carries the token and possibly a password field.
class AuthService : public IAuthService {
  public:
    static AuthService& shared();

    QCoro::Task<LoginResponse> loginUser(LoginRequest request) override;

    // A service on another client; the process's own is shared().
    explicit AuthService(HttpClient& client);
    // The same, storing the token in `store` instead of the process's own.
    AuthService(HttpClient& client, CredentialStore& store);

  private:
    CredentialStore& store_;
};
