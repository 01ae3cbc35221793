#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

class HttpConnectionPool;
class Interceptor;

// One outgoing request as the request hooks see it.
struct HttpRequest {
    QByteArray method; // upper case
    QString path;      // relative to the base address, may carry its own "?query"
    QUrl url;          // base address followed by the path, unchanged
    // Header names in lower case; a header whose value is absent is left out on the wire.
    QList<std::pair<QByteArray, std::optional<QByteArray>>> headers;
    std::optional<QByteArray> body; // none for a GET
    // Called as the body leaves: bytes sent so far and the body's length.
    std::function<void(qint64, qint64)> onUploadProgress;

    // Sets (or replaces) a header; the name is written in lower case.
    void setHeader(QByteArrayView name, std::optional<QByteArray> value);
    std::optional<QByteArray> header(QByteArrayView name) const;
};

// A completed exchange: any status, the body decoded from UTF-8 (malformed bytes become U+FFFD).
struct HttpReply {
    int statusCode = 0;
    QString body;
    // The reply's headers as received (names in their original case).
    QList<std::pair<QByteArray, QByteArray>> headers;
    // The reply was complete before the whole request had been handed to the connection (the
    // rest was not sent): a success then proves nothing about the body.
    bool answeredEarly = false;

    // Value of the first header whose name matches without regard to case.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

struct HttpClientOptions {
    QString baseUrl;
    QString extraCaFile; // trusted besides the platform's roots; empty for none
    std::chrono::milliseconds noProgressLimit{std::chrono::seconds(120)};
    // Once a reply has started: its head is whole within one window, and each window brings
    // at least minReplyBytesPerWindow of it, until it is complete (see HttpConnection).
    std::chrono::milliseconds replyWindow{std::chrono::seconds(30)};
    qint64 minReplyBytesPerWindow = 1024;
    int maxRedirects = 5;
    int idleConnectionSeconds = 3;
};

template <typename T>
concept JsonRecord = requires(const T& record) {
    { record.toJson() } -> std::convertible_to<nlohmann::ordered_json>;
};

// What is wrong with an extra CA certificate file, for people ("... does not exist", "... holds
// no PEM certificate"); empty when it can be read and holds one. A program checks its file at
// its start with this, so that a local build whose CA file is gone says so at once.
QString extraCaFileProblem(const QString& path);

// The HTTP client of the service: base address, JSON content type on requests with a body,
// every status handed on as text, request hooks run before each request, redirects followed
// up to maxRedirects within the same origin. Transport failures (resolution, refused or reset
// connections, TLS and certificate failures, too many or cross-origin redirects, a transfer
// without progress for noProgressLimit, a reply too slow or one that cannot be read) fail with
// TransportError, which tells whether the whole request had left before (afterRequest()).
//
// HTTP/1.1 only, each exchange on a connection of its own (HttpConnection): up to six at once
// to one origin, an idle connection kept for idleConnectionSeconds and reused. A request
// leaves whole in one write and is sent once per call: a connection lost before the reply
// fails the call (the caller decides whether to send again); only a bodiless request whose
// kept-alive connection turned out closed before any of the reply goes once more, on a new
// connection.
class HttpClient {
  public:
    static constexpr const char* kJsonContentType = "application/json; charset=utf-8";

    // Throws TransportError when the extra CA file cannot be used (see extraCaFileProblem).
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void addInterceptor(std::shared_ptr<Interceptor> interceptor);
    const HttpClientOptions& options() const { return options_; }

    QCoro::Task<HttpReply> get(QString path);
    // A text body, sent unchanged (already JSON).
    QCoro::Task<HttpReply> post(QString path, QByteArray body);
    // The same, with the body's progress reported as it is sent.
    QCoro::Task<HttpReply> post(QString path, QByteArray body,
                                std::function<void(qint64, qint64)> onUploadProgress);
    // A record body, written as compact JSON.
    template <JsonRecord Record> QCoro::Task<HttpReply> post(QString path, const Record& record) {
        return post(std::move(path), QByteArray::fromStdString(record.toJson().dump()));
    }

    // Runs the hooks, then sends. Composes url from the path.
    QCoro::Task<HttpReply> send(HttpRequest request);

    // Fails every request under way at once with a TransportError (ConnectionLost, `reason`),
    // those waiting for a connection included; each caller resumes from the event loop. A
    // request whose whole body had left says so (afterRequest()). Later requests go as usual.
    void abortAll(const QString& reason);

    // One limit, in bytes per second, for what every request of this client writes, on all its
    // connections at once (0: none). Changed at any time: the bytes written next follow it.
    void setUploadRate(qint64 bytesPerSecond);
    qint64 uploadRate() const;

  private:
    QCoro::Task<HttpReply> transfer(HttpRequest request, quint64 aborts);

    HttpClientOptions options_;
    // Counts the calls of abortAll(): a request started before the last one ends.
    quint64 aborts_ = 0;
    QString abortReason_;
    HttpConnectionPool* pool_;
    std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

// Holder of the one HTTP client of the process, created on the first call of instance() from
// ApiConstants::shared() with one TokenInterceptor, and never destroyed.
class NetworkManager {
  public:
    static NetworkManager& instance();

    HttpClient& client() { return *client_; }
    const QString& baseUrl() const { return baseUrl_; }

  private:
    NetworkManager();

    QString baseUrl_;
    HttpClient* client_;
};
