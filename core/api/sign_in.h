#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class CredentialStore;
class IAuthService;

// Signing in the way every front end does it (the Login screen, the upload run's quiet renewal,
// kestrova-upload), so that what one stores the others find. The sign-in call itself stores
// the new token; "remember me" keeps the e-mail address in the preferences and the password in
// the secure credential storage, and nothing else.
class SignIn {
  public:
    struct Credentials {
        QString email;
        QString password;
    };

    struct Result {
        bool signedIn = false;
        // The service's words when it refused the sign-in; may be empty.
        QString message;
    };

    // Sends the credentials. Signed in when the service answered with a token and success;
    // the token is then stored. Transport and format failures are thrown as they come.
    static QCoro::Task<Result> signIn(IAuthService& auth, Credentials credentials);

    // What the Login screen's switch decides after a sign-in: the flag is stored, and with it
    // either the credentials (on) or their removal (off).
    static QCoro::Task<void> remember(CredentialStore& cache, bool rememberMe,
                                      Credentials credentials);

    // The sign-in stored with "remember me": none when the flag is off or either value is
    // missing. Store failures are thrown (StorageError).
    static QCoro::Task<std::optional<Credentials>> stored(CredentialStore& cache);

    // What came of signing in again with the stored sign-in.
    enum class Renewal {
        Renewed,       // a new token is stored
        NothingStored, // "remember me" was off, or the e-mail address or password is missing
        Refused,       // the service did not take the stored credentials (a changed password)
    };

    // Signs in again with the stored sign-in, without asking anyone. Transport, format and
    // store failures are thrown as they come.
    static QCoro::Task<Renewal> renew(IAuthService& auth, CredentialStore& cache);

    // renew(), told as true when a new token is stored.
    static QCoro::Task<bool> renewFromStored(IAuthService& auth, CredentialStore& cache);
};
