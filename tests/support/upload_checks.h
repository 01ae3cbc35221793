#pragma once

// Small pieces the upload tests and benchmarks share, without widgets: a fixed token on every
// request, and what a run leaves in "out" and on the service.

#include "core/net/interceptor.h"
#include "support/local_service.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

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

} // namespace upload_test
