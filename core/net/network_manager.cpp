#include "core/net/network_manager.h"

#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/net/interceptor.h"
#include "core/net/one_shot_body.h"
#include "core/storage/credential_store.h"

#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslError>

namespace {

// What a transport error code says about the failure (certificate complaints are told apart
// by the reply's sslErrors signal).
TransportError::Cause causeOf(QNetworkReply::NetworkError error, bool certificateRejected) {
    using Cause = TransportError::Cause;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return Cause::Refused;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::UnknownNetworkError:
    // The connection closed before the reply and the body, which cannot be read twice, was
    // not sent again.
    case QNetworkReply::ContentReSendError:
        return Cause::ConnectionLost;
    case QNetworkReply::HostNotFoundError:
        return Cause::HostNotFound;
    case QNetworkReply::SslHandshakeFailedError:
        return certificateRejected ? Cause::Certificate : Cause::HandshakeCut;
    default:
        return Cause::Other;
    }
}

// Qt words a connection that closed before the answer, when the body could not be sent
// again, as "Unknown error"; the caller is told what happened instead (whether the service
// kept the request is then for it to find out).
QString reasonOf(const QNetworkReply& reply) {
    switch (reply.error()) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError:
        return QStringLiteral("the connection closed before the service answered");
    default:
        return reply.errorString();
    }
}

// Errors that Qt derives from an HTTP status: the exchange itself completed, so the reply is
// handed on like any other.
bool isStatusError(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

QSslConfiguration withExtraCa(const QString& caFile) {
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (extra.isEmpty()) {
        throw TransportError(
            QStringLiteral("The extra CA certificate file %1 holds no PEM certificate")
                .arg(caFile));
    }
    // Adding certificates switches off the on-demand loading of the system's roots, so the
    // roots are listed explicitly: the extra CA is trusted besides them, never instead.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return configuration;
}

} // namespace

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

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), manager_(new QNetworkAccessManager()) {
    if (!options_.extraCaFile.isEmpty()) {
        sslConfiguration_ = withExtraCa(options_.extraCaFile);
    }
    // Redirects stay on the service's own origin: the hooks' headers (the token among them) are
    // sent again on every hop, and must never reach another host.
    manager_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

HttpClient::~HttpClient() {
    delete manager_;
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
    for (const auto& interceptor : interceptors_) {
        RequestInterceptorHandler handler;
        co_await interceptor->onRequest(std::move(request), handler);
        if (!handler.passedOn()) {
            throw TransportError(QStringLiteral("A request hook did not pass the request on"));
        }
        request = handler.take();
    }
    co_return co_await transfer(std::move(request));
}

QCoro::Task<HttpReply> HttpClient::transfer(HttpRequest request) {
    if (!request.url.isValid() || request.url.scheme() != u"https") {
        throw TransportError(
            QStringLiteral("Not an https address: %1").arg(request.url.toString()));
    }
    QNetworkRequest networkRequest(request.url);
    networkRequest.setMaximumRedirectsAllowed(options_.maxRedirects);
    networkRequest.setTransferTimeout(int(options_.noProgressLimit.count()));
    networkRequest.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute,
                                options_.idleConnectionSeconds);
    // HTTP/1.1 only: the service and its stand-in speak it, and the header rules are written for
    // it.
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (sslConfiguration_) {
        networkRequest.setSslConfiguration(*sslConfiguration_);
    }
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
        networkRequest.setRawHeader(name, *value);
    }
    if (request.body) {
        networkRequest.setRawHeader("content-length", QByteArray::number(request.body->size()));
    }

    QNetworkReply* reply = nullptr;
    if (request.body) {
        // Streamed from a device that cannot be rewound, never buffered by Qt: see the class.
        networkRequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        auto* body = new OneShotBody(std::move(*request.body));
        request.body.reset();
        reply = manager_->sendCustomRequest(networkRequest, request.method, body);
        body->setParent(reply);
        if (request.onUploadProgress) {
            QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                             [progress = request.onUploadProgress](qint64 sent, qint64 total) {
                                 progress(sent, total);
                             });
        }
    } else {
        reply = manager_->sendCustomRequest(networkRequest, request.method);
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    auto certificateRejected = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [certificateRejected](const QList<QSslError>& errors) {
                         *certificateRejected = *certificateRejected || !errors.isEmpty();
                     });
    co_await reply;

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        throw TransportError(QStringLiteral("%1 %2: no progress for %3 s")
                                 .arg(QString::fromLatin1(request.method), request.url.toString())
                                 .arg(double(options_.noProgressLimit.count()) / 1000.0),
                             TransportError::Cause::NoProgress);
    }
    if (error != QNetworkReply::NoError && !(status.isValid() && isStatusError(error))) {
        throw TransportError(
            QStringLiteral("%1 %2: %3")
                .arg(QString::fromLatin1(request.method), request.url.toString(), reasonOf(*reply)),
            causeOf(error, *certificateRejected));
    }
    HttpReply result;
    result.statusCode = status.toInt();
    result.headers = reply->rawHeaderPairs();
    result.body = QString::fromUtf8(reply->readAll());
    co_return result;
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
