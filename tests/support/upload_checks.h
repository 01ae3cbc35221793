#pragma once

// Small pieces the upload tests and benchmarks share, without widgets: a fixed token on every
// request, and what a run leaves in "out" and on the service.

#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "support/local_service.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <memory>

namespace upload_test {

// Stamps every request with a token the service issued, so a client of the test's own needs
// no keychain.
class FixedToken : public Interceptor {
  public:
    explicit FixedToken(QByteArray token) : token_(std::move(token)) {}
    QCoro::Task<void> onRequest(HttpRequest request, RequestInterceptorHandler& handler) override {
        request.setHeader("AUTH_TOKEN", token_);
        handler.next(std::move(request));
        co_return;
    }

  private:
    QByteArray token_;
};

// A client of the local service whose requests carry a token the service issued, as after a
// sign-in, without going through the keychain.
inline std::unique_ptr<HttpClient> signedInClient(const LocalService& service) {
    HttpClientOptions options;
    options.baseUrl = service.baseUrl().toString();
    options.extraCaFile = service.caFile();
    auto client = std::make_unique<HttpClient>(std::move(options));
    client->addInterceptor(std::make_shared<FixedToken>(service.issueToken()));
    return client;
}

// Names of the files in folder/out (none when "out" does not exist).
inline QStringList outFiles(const QString& folder) {
    return QDir(folder + QStringLiteral("/out")).entryList(QDir::Files | QDir::Hidden);
}

inline QStringList namesOf(const QStringList& paths) {
    QStringList names;
    for (const QString& p : paths)
        names << QFileInfo(p).fileName();
    return names;
}

// The service's stored names without their record-number prefix.
inline QStringList storedNames(const LocalService& service, qint64 eventId) {
    QStringList names;
    for (const QString& n : service.photoNames(eventId))
        names << n.section(QLatin1Char('_'), 1);
    return names;
}

// With several uploads on the wire the service may store them in another order than they
// left: what matters is that each is there once.
inline QStringList sorted(QStringList names) {
    names.sort();
    return names;
}

} // namespace upload_test
