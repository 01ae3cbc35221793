#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>

// The four values kept between runs. The key text of a member is "CacheManagerKey." followed
// by its name; that is what the stores see, so it stays whatever the class is called: values
// stored under it are found again.
enum class CredentialKey { token, username, password, remember_me };

QString credentialKeyText(CredentialKey key);

// The one place that reads and writes the stored token, user name, password and remember-me
// flag. The token and the password live in the system's secure credential storage (through
// QtKeychain, service "Kestrova", account = key text, never with a plain-text fallback); the
// user name and the flag in the ordinary preferences. It holds none of them itself: every read
// goes to the store, and every operation completes only after its store has answered. Store
// failures come out as StorageError.
class CredentialStore {
  public:
    static constexpr const char* kKeychainService = "Kestrova";

    static CredentialStore& shared();

    // The service name of the secure storage entries: "Kestrova". Test programs that run side
    // by side set a name of their own so that they never see each other's secrets.
    static QString keychainService();
    static void setKeychainService(QString service);

    // For a process that signs in with what it was given and must leave the stored sign-in as
    // it found it (kestrova-upload --password-stdin without --remember): from now on the token
    // lives in this process's memory only. The secure storage is then neither asked for it nor
    // written, so such a run needs no Secret Service at all, and never replaces the token the
    // application keeps.
    void keepTokenInMemory();
    bool keepsTokenInMemory() const { return tokenInMemory_; }

    QCoro::Task<void> saveToken(QString token);
    QCoro::Task<std::optional<QString>> getToken();
    // Token writes begun in this process (saveToken, clearKeys with the token): a read begun
    // before the count changed may hold the earlier value.
    quint64 tokenWrites() const { return tokenWrites_; }

    // The user name first, then, once that is stored, the password.
    QCoro::Task<void> saveCredentials(QString username, QString password);
    QCoro::Task<std::optional<QString>> getUsername();
    QCoro::Task<std::optional<QString>> getPassword();

    QCoro::Task<void> saveRememberMe(bool rememberMe);
    QCoro::Task<std::optional<bool>> getRememberMe();

    // Removes each key from its store in list order, each removal finished before the next;
    // keys that were never written are fine.
    QCoro::Task<void> clearKeys(QList<CredentialKey> keys);

  private:
    CredentialStore() = default;

    quint64 tokenWrites_ = 0;
    bool tokenInMemory_ = false;
    std::optional<QString> memoryToken_;
};
