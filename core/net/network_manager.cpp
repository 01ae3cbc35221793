#include "core/net/network_manager.h"

#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/net/http_connection.h"
#include "core/net/http_log.h"
#include "core/net/interceptor.h"
#include "core/storage/credential_store.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>

Q_LOGGING_CATEGORY(lcHttp, "kestrova.http", QtWarningMsg)

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QSslConfiguration withExtraCa(const QString& caFile) {
    if (const QString problem = extraCaFileProblem(caFile); !problem.isEmpty())
        throw TransportError(problem);
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
    // Adding certificates switches off the on-demand loading of the system's roots, so the
    // roots are listed explicitly: the extra CA is trusted besides them, never instead.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return configuration;
}

} // namespace

QString extraCaFileProblem(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("The extra CA certificate file %1 does not exist").arg(path);
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("The extra CA certificate file %1 cannot be read: %2")
            .arg(path, info.isFile() ? file.errorString() : QStringLiteral("not a file"));
    }
    if (QSslCertificate::fromDevice(&file, QSsl::Pem).isEmpty())
        return QStringLiteral("The extra CA certificate file %1 holds no PEM certificate")
            .arg(path);
    return {};
}

void HttpRequest::setHeader(QByteArrayView name, std::optional<QByteArray> value) {
    const QByteArray lower = name.toByteArray().toLower();
    for (auto& header : headers) {
        if (header.first == lower) {
            header.second = std::move(value);
            return;
        }
    }
    headers.append({lower, std::move(value)});
}

std::optional<QByteArray> HttpReply::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

std::optional<QByteArray> HttpRequest::header(QByteArrayView name) const {
    const QByteArray lower = name.toByteArray().toLower();
    for (const auto& header : headers) {
        if (header.first == lower) {
            return header.second;
        }
    }
    return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
    const QSslConfiguration tls = options_.extraCaFile.isEmpty()
                                      ? QSslConfiguration::defaultConfiguration()
                                      : withExtraCa(options_.extraCaFile);
    pool_ = new HttpConnectionPool(tls, std::chrono::seconds(options_.idleConnectionSeconds));
}

HttpClient::~HttpClient() {
    delete pool_;
}

void HttpClient::addInterceptor(std::shared_ptr<Interceptor> interceptor) {
    interceptors_.push_back(std::move(interceptor));
}

QCoro::Task<HttpReply> HttpClient::get(QString path) {
    HttpRequest request;
    request.method = "GET";
    request.path = std::move(path);
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpReply> HttpClient::post(QString path, QByteArray body) {
    co_return co_await post(std::move(path), std::move(body), {});
}

QCoro::Task<HttpReply> HttpClient::post(QString path, QByteArray body,
                                        std::function<void(qint64, qint64)> onUploadProgress) {
    HttpRequest request;
    request.onUploadProgress = std::move(onUploadProgress);
    request.method = "POST";
    request.path = std::move(path);
    request.setHeader("content-type", QByteArray(kJsonContentType));
    request.body = std::move(body);
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpReply> HttpClient::send(HttpRequest request) {
    request.method = request.method.toUpper();
    request.url = QUrl(options_.baseUrl + request.path);
    const quint64 aborts = aborts_;
    for (const auto& interceptor : interceptors_) {
        RequestInterceptorHandler handler;
        co_await interceptor->onRequest(std::move(request), handler);
        if (!handler.passedOn()) {
            throw TransportError(QStringLiteral("A request hook did not pass the request on"));
        }
        request = handler.take();
    }
    co_return co_await transfer(std::move(request), aborts);
}

void HttpClient::abortAll(const QString& reason) {
    ++aborts_;
    abortReason_ = reason;
    pool_->abortAll(reason);
}

void HttpClient::setUploadRate(qint64 bytesPerSecond) {
    pool_->setUploadRate(bytesPerSecond);
}

qint64 HttpClient::uploadRate() const {
    return pool_->uploadRate();
}

QCoro::Task<HttpReply> HttpClient::transfer(HttpRequest request, quint64 aborts) {
    QUrl url = request.url;
    if (!url.isValid() || url.scheme() != u"https" || url.host().isEmpty()) {
        throw TransportError(QStringLiteral("Not an https address: %1").arg(url.toString()));
    }
    QList<std::pair<QByteArray, QByteArray>> headers;
    for (const auto& [name, value] : request.headers) {
        if (!value) {
            continue;
        }
        // A line break in a value would start a header of its own on the wire.
        if (value->contains('\r') || value->contains('\n') || value->contains('\0')) {
            throw FormatError(
                QStringLiteral("The value of the request header \"%1\" contains a line break")
                    .arg(QString::fromLatin1(name)));
        }
        headers.append({name, *value});
    }
    QByteArray method = request.method;
    std::optional<QByteArray> body = std::move(request.body);
    const auto failed = [&](const QString& reason, TransportError::Cause cause,
                            bool afterRequest = false) {
        return TransportError(
            QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(method), url.toString(), reason),
            cause, afterRequest);
    };
    const auto aborted = [&] {
        return failed(abortReason_, TransportError::Cause::ConnectionLost);
    };
    if (aborts != aborts_)
        throw aborted();

    int redirects = 0;
    bool freshConnection = false;
    for (;;) {
        const HttpConnection::Origin origin{url.host(), quint16(url.port(443))};
        HttpConnection* connection = co_await pool_->acquire(origin, freshConnection);
        if (!connection || aborts != aborts_) {
            if (connection)
                pool_->release(connection);
            throw aborted();
        }
        const bool reused = connection->exchanges() > 0;
        HttpConnection::Request exchange;
        exchange.method = method;
        exchange.target =
            url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (exchange.target.isEmpty()) {
            exchange.target = "/";
        }
        exchange.headers = headers;
        exchange.body = body;
        exchange.onUploadProgress = request.onUploadProgress;
        exchange.onWritten = [this] {
            for (const auto& interceptor : interceptors_) {
                interceptor->onRequestWritten();
            }
        };
        HttpConnection::Limits limits;
        limits.noProgress = options_.noProgressLimit;
        limits.replyWindow = options_.replyWindow;
        limits.minReplyBytes = options_.minReplyBytesPerWindow;
        connection->send(std::move(exchange), limits);
        co_await connection->done();
        const std::optional<HttpConnection::Failure> failure = connection->failure();
        std::optional<HttpConnection::Reply> reply = connection->reply();
        pool_->release(connection);

        if (failure) {
            // A kept connection the service had closed meanwhile took nothing in; a request
            // without a body may go again on a new one. One with a body is the caller's call.
            if (reused && !body && failure->beforeReply && !freshConnection &&
                failure->cause == TransportError::Cause::ConnectionLost && aborts == aborts_) {
                freshConnection = true;
                continue;
            }
            qCDebug(lcHttp) << method << url.path() << "failed:" << failure->reason;
            throw failed(failure->reason, failure->cause, failure->afterRequest);
        }
        freshConnection = false;
        qCDebug(lcHttp) << method << url.path() << reply->status << reply->body.size() << "bytes";
        const auto location = [&]() -> std::optional<QByteArray> {
            for (const auto& [name, value] : reply->headers) {
                if (name.compare("location", Qt::CaseInsensitive) == 0)
                    return value;
            }
            return std::nullopt;
        }();
        if (isRedirect(reply->status) && location) {
            if (++redirects > options_.maxRedirects) {
                throw failed(QStringLiteral("more than %1 redirects").arg(options_.maxRedirects),
                             TransportError::Cause::Other);
            }
            const QUrl next = url.resolved(QUrl::fromEncoded(*location));
            // Redirects stay on the service's own origin: the hooks' headers (the token among
            // them) are sent again on every hop, and must never reach another host.
            if (next.scheme() != url.scheme() ||
                next.host().compare(url.host(), Qt::CaseInsensitive) != 0 ||
                next.port(443) != url.port(443)) {
                throw failed(
                    QStringLiteral("redirected to another address, %1").arg(next.toString()),
                    TransportError::Cause::Other);
            }
            if (reply->status == 303 || ((reply->status == 301 || reply->status == 302) && body)) {
                // On as a GET, without the body (as browsers do).
                method = "GET";
                body.reset();
                headers.removeIf([](const auto& h) {
                    return h.first.compare("content-type", Qt::CaseInsensitive) == 0;
                });
            } else if (body) {
                // A body is sent once per call.
                throw failed(QStringLiteral("redirected to %1; the body is not sent a second time")
                                 .arg(next.toString()),
                             TransportError::Cause::Other);
            }
            url = next;
            continue;
        }
        for (const auto& interceptor : interceptors_) {
            interceptor->onExchangeEnded();
        }
        HttpReply result;
        result.statusCode = reply->status;
        result.headers = std::move(reply->headers);
        result.body = QString::fromUtf8(reply->body);
        result.answeredEarly = reply->beforeRequestWritten;
        co_return result;
    }
}

NetworkManager& NetworkManager::instance() {
    static auto* manager = new NetworkManager();
    return *manager;
}

NetworkManager::NetworkManager() {
    const ApiConstants& constants = ApiConstants::shared();
    baseUrl_ = constants.baseUrl;
    HttpClientOptions options;
    options.baseUrl = baseUrl_;
    options.extraCaFile = constants.extraCaFile;
    options.noProgressLimit = constants.noProgressLimit;
    client_ = new HttpClient(std::move(options));
    client_->addInterceptor(std::make_shared<TokenInterceptor>(CredentialStore::shared()));
}
