#include "core/storage/credential_store.h"

#include "core/errors.h"
#include "core/storage/preferences_store.h"

#include <QCoro/QCoroSignal>
#include <memory>
#include <qt6keychain/keychain.h>

namespace {

QString& keychainServiceName() {
    static QString name = QString::fromLatin1(CredentialStore::kKeychainService);
    return name;
}

bool isSecret(CredentialKey key) {
    return key == CredentialKey::token || key == CredentialKey::password;
}

struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename Job> std::unique_ptr<Job, JobDeleter> makeJob(const QString& key) {
    std::unique_ptr<Job, JobDeleter> job(new Job(keychainServiceName()));
    job->setAutoDelete(false);
    // A secret must never end up in a plain settings file when no secure storage answers.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Starts the job and waits for its end, also if it ends before the wait begins.
QCoro::Task<void> run(QKeychain::Job* job) {
    bool finished = false;
    const auto connection =
        QObject::connect(job, &QKeychain::Job::finished, job, [&finished] { finished = true; });
    job->start();
    if (!finished) {
        co_await qCoro(job, &QKeychain::Job::finished);
    }
    QObject::disconnect(connection);
}

[[noreturn]] void failSecret(const char* action, const QString& key, const QKeychain::Job& job) {
    throw StorageError(QStringLiteral("Secure credential storage: cannot %1 \"%2\": %3")
                           .arg(QLatin1String(action), key, job.errorString()));
}

QCoro::Task<std::optional<QString>> readSecret(QString key) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(key);
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        failSecret("read", key, *job);
    }
    co_return job->textData();
}

QCoro::Task<void> writeSecret(QString key, QString value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(key);
    job->setTextData(value);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError) {
        failSecret("store", key, *job);
    }
}

QCoro::Task<void> deleteSecret(QString key) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(key);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        failSecret("remove", key, *job);
    }
}

QCoro::Task<PreferencesStore*> preferences() {
    PreferencesStore& store = PreferencesStore::shared();
    co_await store.open();
    co_return &store;
}

} // namespace

QString credentialKeyText(CredentialKey key) {
    switch (key) {
    case CredentialKey::token:
        return QStringLiteral("CacheManagerKey.token");
    case CredentialKey::username:
        return QStringLiteral("CacheManagerKey.username");
    case CredentialKey::password:
        return QStringLiteral("CacheManagerKey.password");
    case CredentialKey::remember_me:
        return QStringLiteral("CacheManagerKey.remember_me");
    }
    Q_UNREACHABLE();
}

QString CredentialStore::keychainService() {
    return keychainServiceName();
}

void CredentialStore::setKeychainService(QString service) {
    keychainServiceName() = std::move(service);
}

CredentialStore& CredentialStore::shared() {
    static auto* manager = new CredentialStore();
    return *manager;
}

void CredentialStore::keepTokenInMemory() {
    tokenInMemory_ = true;
    memoryToken_.reset();
}

QCoro::Task<void> CredentialStore::saveToken(QString token) {
    ++tokenWrites_;
    if (tokenInMemory_) {
        memoryToken_ = std::move(token);
        co_return;
    }
    co_await writeSecret(credentialKeyText(CredentialKey::token), std::move(token));
}

QCoro::Task<std::optional<QString>> CredentialStore::getToken() {
    if (tokenInMemory_) {
        // A copy: QCoro's co_return takes a non-const lvalue by moving from it, which would
        // leave the kept token empty for every later request.
        std::optional<QString> token = memoryToken_;
        co_return token;
    }
    co_return co_await readSecret(credentialKeyText(CredentialKey::token));
}

QCoro::Task<void> CredentialStore::saveCredentials(QString username, QString password) {
    PreferencesStore* store = co_await preferences();
    co_await store->setString(credentialKeyText(CredentialKey::username), std::move(username));
    co_await writeSecret(credentialKeyText(CredentialKey::password), std::move(password));
}

QCoro::Task<std::optional<QString>> CredentialStore::getUsername() {
    PreferencesStore* store = co_await preferences();
    co_return store->getString(credentialKeyText(CredentialKey::username));
}

QCoro::Task<std::optional<QString>> CredentialStore::getPassword() {
    co_return co_await readSecret(credentialKeyText(CredentialKey::password));
}

QCoro::Task<void> CredentialStore::saveRememberMe(bool rememberMe) {
    PreferencesStore* store = co_await preferences();
    co_await store->setBool(credentialKeyText(CredentialKey::remember_me), rememberMe);
}

QCoro::Task<std::optional<bool>> CredentialStore::getRememberMe() {
    PreferencesStore* store = co_await preferences();
    co_return store->getBool(credentialKeyText(CredentialKey::remember_me));
}

QCoro::Task<void> CredentialStore::clearKeys(QList<CredentialKey> keys) {
    for (const CredentialKey key : keys) {
        if (key == CredentialKey::token) {
            ++tokenWrites_;
            if (tokenInMemory_) {
                memoryToken_.reset();
                continue;
            }
        }
        if (isSecret(key)) {
            co_await deleteSecret(credentialKeyText(key));
        } else {
            PreferencesStore* store = co_await preferences();
            co_await store->remove(credentialKeyText(key));
        }
    }
}
