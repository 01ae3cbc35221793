#pragma once

#include "core/errors.h"
#include "core/net/http_reply_parser.h"
#include "core/net/token_bucket.h"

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
#include <memory>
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
// The reply is read by an HttpReplyParser, within its bounds. Once the request has left, the
// reply must start within the no-progress limit; once it has started, its head must be whole
// within one reply window and each window must bring at least minReplyBytes of it (interim 1xx
// replies bring nothing), until it is complete: a peer that drips its reply, or sends interim
// replies for ever, cannot hold an exchange longer than that.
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
        // The reply was complete before the whole request had been handed to the socket (the
        // rest was not sent): it says nothing of a body the peer never read.
        bool beforeRequestWritten = false;
    };

    struct Failure {
        QString reason; // for people
        TransportError::Cause cause = TransportError::Cause::Other;
        // Nothing of a reply had arrived when the exchange failed.
        bool beforeReply = true;
        // The whole request had been handed to the socket before the exchange failed: the peer
        // may have read and acted on it.
        bool afterRequest = false;
    };

    // The deadlines of one exchange.
    struct Limits {
        // No byte sent or received for this long (while connecting, sending, or waiting for
        // the reply to start).
        std::chrono::milliseconds noProgress{std::chrono::seconds(120)};
        // Once the reply has started: its head is whole within one window, and each window
        // brings at least minReplyBytes of it, until it is complete.
        std::chrono::milliseconds replyWindow{std::chrono::seconds(30)};
        qint64 minReplyBytes = 1024;
    };

    // Size of the first write (head included) and of each later piece of a body, and how much
    // may wait in the socket's buffers before the next piece is handed over.
    static constexpr qint64 kPieceBytes = 64 * 1024;
    // The first write, head included, is at most one TLS record: a server reads it into the
    // buffer it keeps for request heads, and one that finds that buffer filled at one read
    // before it has parsed the head may refuse the request as a head too large.
    static constexpr qint64 kFirstWriteBytes = 16 * 1024;
    static constexpr qint64 kBufferedBytes = 256 * 1024;
    // A reply's head (interim replies' heads included) and body longer than these are not
    // replies this client reads.
    static constexpr qint64 kMaxReplyHeadBytes = HttpReplyParser::kMaxHeadBytes;
    static constexpr qint64 kMaxReplyBodyBytes = HttpReplyParser::kMaxBodyBytes;
    // At most this much of a reply waits in the socket unread.
    static constexpr qint64 kReadBufferBytes = 256 * 1024;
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
    // The upload limit the request writer asks before each write (none: as fast as the socket
    // drains).
    void setUploadLimit(std::shared_ptr<const UploadLimit> limit) { limit_ = std::move(limit); }
    // Open, idle and not told to close by the peer: a next request may go on it.
    bool isReusable() const;
    // Exchanges started on this connection.
    int exchanges() const { return exchanges_; }

    // Starts an exchange on a new or reusable connection (connecting first when it never was),
    // within `limits`.
    void send(Request request, Limits limits);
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

    // Fails the exchange under way at once as a lost connection (for `reason`) and closes the
    // connection; nothing when none is under way.
    void abort(const QString& reason);
    // Closes the connection; it is not used again.
    void close();

  signals:
    // The connection closed while idle (by the peer, or after the idle limit).
    void closedWhileIdle();

  private:
    enum class Stage { Unconnected, Connecting, Idle, Exchanging, Closed };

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
    void onReplyWindow();
    void writeRequest();
    void feedBody();
    // Body bytes the peer has taken: those handed to the socket, less what still waits in
    // Qt's buffers and in the kernel's send queue unacknowledged (SIOCOUTQ where the system
    // has it). So progress moves with the wire, not with the buffers.
    qint64 bodyTaken() const;
    void reportProgress();
    // Writes `bytes` (of which `bodyBytes` are the body's) now, or holds them until the upload
    // limit lets them go; true when written now.
    bool writeOrHold(QByteArray bytes, qint64 bodyBytes);
    void writeHeld();
    // Hands what has arrived to the parser, and ends the exchange when it is complete or
    // cannot be read.
    void readReply();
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
    QTimer* replyWindow_;
    QTimer* idle_;
    QTimer* attempt_;
    QTimer* paced_;
    std::shared_ptr<const UploadLimit> limit_;
    // Bytes the limit holds back until paced_ fires, and how many of them are the body's.
    QByteArray held_;
    qint64 heldBody_ = 0;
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
    // While the body's last bytes wait in the send queue nothing else tells of their going.
    QTimer* ackPoll_;
    QElapsedTimer progressClock_;
    qint64 progressTold_ = -1;
    QList<QSslError> sslErrors_;
    Limits limits_;
    std::unique_ptr<HttpReplyParser> parser_;
    bool replyStarted_ = false;
    qint64 windowStartBytes_ = 0; // the reply's bytes read when the current window began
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
    // None when abortAll() is called while it waits.
    QCoro::Task<HttpConnection*> acquire(HttpConnection::Origin origin, bool fresh);
    // Hands the connection back after its exchange: kept while reusable, closed otherwise.
    void release(HttpConnection* connection);
    // Fails the exchange on every connection in use (see HttpConnection::abort), and has every
    // acquire() waiting for a place end with none.
    void abortAll(const QString& reason);
    // One limit for what all connections write, changed at once for the bytes written next
    // (0: none).
    void setUploadRate(qint64 bytesPerSecond) { limit_->setRate(bytesPerSecond); }
    qint64 uploadRate() const { return limit_->rate(); }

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
    quint64 aborts_ = 0;
    std::shared_ptr<UploadLimit> limit_ = std::make_shared<UploadLimit>();
};
