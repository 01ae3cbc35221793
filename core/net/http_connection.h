#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <functional>
#include <optional>
#include <utility>

// One TLS connection to one origin that carries one HTTP/1.1 exchange at a time and is kept
// for the next one while both sides allow it.
//
// A request leaves as one write on a socket that sends at once (no Nagle): its head and the
// first part of its body (up to kFirstWriteBytes) are handed to TLS together, so a small request
// reaches the peer whole instead of as a head and a body, the body held back by the kernel until
// the peer's delayed acknowledgement of the head comes (tens of milliseconds per request). The rest
// of a large body follows as the socket drains, never more than kBufferedBytes ahead of the kernel.
//
// A coroutine awaits the exchange's end with `co_await connection->done()`; it is resumed from
// the event loop, never from inside send() or a socket's signal. A request is never sent a
// second time by the connection.
class HttpConnection : public QObject {
    Q_OBJECT
  public:
    struct Origin {
        QString host;
        quint16 port = 443;
        bool operator==(const Origin&) const = default;
    };

    struct Request {
        QByteArray method; // upper case
        QByteArray target; // path and query, as on the request line
        // Header lines in order, names as given; "host", "content-length" and a "user-agent"
        // when none is given are added.
        QList<std::pair<QByteArray, QByteArray>> headers;
        std::optional<QByteArray> body;
        // Body bytes handed to the socket so far, and the body's length.
        std::function<void(qint64, qint64)> onUploadProgress;
        // Called once, when the whole request has been handed to the socket.
        std::function<void()> onWritten;
    };

    struct Reply {
        int status = 0;
        QList<std::pair<QByteArray, QByteArray>> headers; // names as received
        QByteArray body;
    };

    struct Failure {
        QString reason; // for people
        TransportError::Cause cause = TransportError::Cause::Other;
        // Nothing of a reply had arrived when the exchange failed.
        bool beforeReply = true;
    };

    // Size of the first write (head included) and of each later piece of a body, and how much
    // may wait in the socket's buffers before the next piece is handed over.
    static constexpr qint64 kPieceBytes = 64 * 1024;
    // The first write, head included, is at most one TLS record: a server reads it into the
    // buffer it keeps for request heads, and one that finds that buffer filled at one read
    // before it has parsed the head may refuse the request as a head too large.
    static constexpr qint64 kFirstWriteBytes = 16 * 1024;
    static constexpr qint64 kBufferedBytes = 256 * 1024;
    // A reply head (or chunk size line) longer than this is not a reply this client can read.
    static constexpr qint64 kMaxReplyHeadBytes = 64 * 1024;
    // Upload progress is told at most this often (and always at the body's end).
    static constexpr qint64 kProgressIntervalMs = 100;
    // A connection attempt to one address of the service's name that has not been answered
    // after this gives way to the next address (a network that drops the packets of one
    // address family would otherwise hold it for the system's 30 s).
    static constexpr int kAttemptMs = 2000;

    // An idle connection closes after `idleLimit`.
    HttpConnection(Origin origin, const QSslConfiguration& tls, std::chrono::milliseconds idleLimit,
                   QObject* parent = nullptr);
    ~HttpConnection() override;

    const Origin& origin() const { return origin_; }
    // Open, idle and not told to close by the peer: a next request may go on it.
    bool isReusable() const;
    // Exchanges started on this connection.
    int exchanges() const { return exchanges_; }

    // Starts an exchange on a new or reusable connection (connecting first when it never was).
    // No progress of any kind for `noProgressLimit` fails it.
    void send(Request request, std::chrono::milliseconds noProgressLimit);
    bool isDone() const { return done_; }

    struct Done {
        HttpConnection* connection;
        bool await_ready() const noexcept { return connection->done_; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept {
            connection->waiter_ = waiter;
        }
        void await_resume() const noexcept {}
    };
    // Awaitable: the exchange under way is done.
    Done done() { return Done{this}; }
    // The exchange's outcome once it is done: a reply or a failure.
    const std::optional<Reply>& reply() const { return reply_; }
    const std::optional<Failure>& failure() const { return failure_; }

    // Closes the connection; it is not used again.
    void close();

  signals:
    // The connection closed while idle (by the peer, or after the idle limit).
    void closedWhileIdle();

  private:
    enum class Stage { Unconnected, Connecting, Idle, Exchanging, Closed };
    enum class BodyMode { None, Length, Chunked, UntilClose };

    void onResolved(const QHostInfo& info);
    void connectNext();
    void tryNextAddress();
    void onConnected();
    void onEncrypted();
    void onReadyRead();
    void onBytesWritten();
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onNoProgress();
    void writeRequest();
    void feedBody();
    void reportProgress();
    // Reads what has arrived; true once the reply is complete (false also after a failure).
    bool parse();
    bool parseHead(qsizetype headEnd);
    bool parseChunks();
    // The peer ended the stream during the exchange: a reply read to the end, or a failure.
    void endOfStream(QAbstractSocket::SocketError error);
    void complete();
    void fail(Failure failure);
    void tellFinished();
    void touch();
    void closeSocket(bool graceful);

    Origin origin_;
    QSslSocket* socket_;
    QTimer* noProgress_;
    QTimer* idle_;
    QTimer* attempt_;
    Stage stage_ = Stage::Unconnected;
    // The service's addresses, IPv4 first, tried one after another until one connects.
    QList<QHostAddress> addresses_;
    qsizetype nextAddress_ = 0;
    bool tcpConnected_ = false;
    int exchanges_ = 0;

    // The exchange under way.
    Request request_;
    qint64 bodyFed_ = 0;
    bool requestWritten_ = false;
    QElapsedTimer progressClock_;
    qint64 progressTold_ = -1;
    QList<QSslError> sslErrors_;
    QByteArray in_;
    bool headDone_ = false;
    BodyMode bodyMode_ = BodyMode::None;
    qint64 bodyLeft_ = 0;   // Length: bytes still to come
    qint64 chunkLeft_ = -1; // Chunked: -1 a size line is next, 0 the chunk's line end
    bool inTrailer_ = false;
    bool keepAlive_ = true;
    bool replyStarted_ = false;
    Reply building_;
    bool done_ = true;
    std::coroutine_handle<> waiter_;
    std::optional<Reply> reply_;
    std::optional<Failure> failure_;
};

// The connections of one client: at most kMaxPerOrigin exchanges at once for one origin (more
// wait for a place), an idle connection reused before a new one is opened.
class HttpConnectionPool : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxPerOrigin = 6;

    HttpConnectionPool(QSslConfiguration tls, std::chrono::milliseconds idleLimit,
                       QObject* parent = nullptr);
    ~HttpConnectionPool() override;

    // A connection for one exchange, once a place is free: a reusable idle one unless `fresh`.
    QCoro::Task<HttpConnection*> acquire(HttpConnection::Origin origin, bool fresh);
    // Hands the connection back after its exchange: kept while reusable, closed otherwise.
    void release(HttpConnection* connection);

  private:
    // Awaitable: a place may have come free (the waiter looks again).
    struct PlaceFreed {
        HttpConnectionPool* pool;
        bool first; // waited before: goes to the front of the queue
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) {
            if (first)
                pool->waiting_.prepend(waiter);
            else
                pool->waiting_.append(waiter);
        }
        void await_resume() const noexcept {}
    };

    int busyFor(const HttpConnection::Origin& origin) const;
    void forget(HttpConnection* connection);

    QSslConfiguration tls_;
    std::chrono::milliseconds idleLimit_;
    QList<HttpConnection*> idle_;
    QList<HttpConnection*> busy_;
    QList<std::coroutine_handle<>> waiting_;
};
