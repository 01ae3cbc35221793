#include "api_server.h"

#include "bounded_json.h"
#include "credentials.h"
#include "upload_check.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <utility>

using ojson = nlohmann::ordered_json;

namespace {

QByteArray dump(const ojson& j) {
    return QByteArray::fromStdString(j.dump());
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

const char kLoginPath[] = "kullanici/login";
const char kEventsPath[] = "etkinlik";
const char kUploadPath[] = "etkinlikresim/etkinlikresimuncompress";

// A sign-in, the event list and the web routes carry at most a small JSON object.
constexpr qint64 kSmallBodyBytes = 16 * 1024;
// A refused request whose body is at most this long is read to its end (and thrown away)
// before the answer goes: closing with the body unread resets the connection, and the
// client may lose the answer with it (a 401 to an upload would look like a network fault).
constexpr qint64 kDrainUploadBytes = 16 * 1024 * 1024;
constexpr qint64 kDrainSmallBytes = 64 * 1024;
// The sign-in object has depth 1; a little room for clients that wrap it.
constexpr int kSignInMaxDepth = 8;
// Memory for one connection's request head and I/O buffers; a longer head is refused.
constexpr size_t kConnectionMemory = 64 * 1024;
// Longest time between two runs of the library's event processing.
constexpr MHD_UNSIGNED_LONG_LONG kLongestPauseMs = 1000;
// Descriptors kept free for the database, photo files and the server's own use.
constexpr int kSpareDescriptors = 16;
// The kernel keeps the time of a connection's last received data in ticks of a few
// milliseconds; within this of the previous request's last byte a byte is not taken as new.
constexpr qint64 kReceiveSlackMs = 20;

int openDescriptors() {
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// True when the peer has closed or reset the connection (checked without reading).
bool peerGone(int fd) {
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// When the connection last received data, on a clock that reads `nowMs` now; -1 unknown.
qint64 lastReceiveAt(int fd, qint64 nowMs) {
    tcp_info info = {};
    socklen_t size = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return nowMs - qint64(info.tcpi_last_data_recv);
}

QString remoteAddress(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    return QHostAddress(info->client_addr).toString();
}

struct QueryLookup {
    const char* key;
    std::optional<QString> value;
};

MHD_Result findQueryValue(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* lookup = static_cast<QueryLookup*>(cls);
    if (std::strcmp(key, lookup->key) != 0)
        return MHD_YES;
    lookup->value = value ? QString::fromUtf8(value) : QString();
    return MHD_NO;
}

// The query value of `key`: empty when the key has no value, nullopt when it is absent.
std::optional<QString> queryValue(MHD_Connection* c, const char* key) {
    QueryLookup lookup{key, std::nullopt};
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &findQueryValue, &lookup);
    return lookup.value;
}

} // namespace

struct ApiServer::Exchange {
    enum class Fault { None, Fail, Refuse, Drop, LoseReply, Busy, Stall };
    MHD_Connection* connection = nullptr;
    quint64 serial = 0;
    Call call = Call::Other;
    QString path;
    QByteArray what; // method and path, for the request log
    qint64 length = 0;
    QByteArray body;
    qint64 dropAt = -1;
    qint64 account = 0;
    QByteArray token; // of an accepted upload
    Fault fault = Fault::None;
    std::optional<Reply> reply;
    bool heldOnce = false; // the answer has waited out the reply latency
    bool closeNow = false;
    bool draining = false; // refused; the rest of the body is read and dropped
};

struct ApiServer::Peer {
    enum class Stage {
        Head,    // the whole head is due by `due`
        Body,    // the body's current window ends at `due`
        Working, // the service has the request: its own time, then the answer's
        Kept,    // answered and kept open; the next head's first byte starts its clock
    };
    int fd = -1;
    Stage stage = Stage::Head;
    qint64 due = 0;            // on the server's clock
    qint64 windowBytes = 0;    // body bytes in the current window
    qint64 lastReceiveMs = -1; // kept: when the previous request's last byte came
    bool closing = false;
};

struct ApiServer::SignInJob {
    enum { Queued, Running, Dropped };
    Exchange* exchange = nullptr;
    int fd = -1;
    std::atomic<int> state{Queued};
};

struct ApiServer::UploadRead {
    std::optional<upload_check::Photo> photo;
    std::string error;
};

// Entry points from libmicrohttpd; all of them run on the server's thread inside MHD_run.
struct DaemonCallbacks {
    static MHD_Result access(void* self, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char* data, size_t* size, void** context) {
        return static_cast<ApiServer*>(self)->onRequest(c, url, method, data, size, context)
                   ? MHD_YES
                   : MHD_NO;
    }
    static void completed(void* self, MHD_Connection* c, void** context,
                          MHD_RequestTerminationCode) {
        auto* server = static_cast<ApiServer*>(self);
        auto* x = static_cast<ApiServer::Exchange*>(*context);
        server->suspended_.remove(x);
        server->stalled_.remove(x);
        server->held_.remove(x);
        delete x;
        *context = nullptr;
        if (ApiServer::Peer* peer = ApiServer::peerOf(c)) {
            peer->stage = ApiServer::Peer::Stage::Kept;
            peer->lastReceiveMs = lastReceiveAt(peer->fd, server->clock_.elapsed());
        }
    }
    static void connection(void* self, MHD_Connection* c, void** socketContext,
                           MHD_ConnectionNotificationCode what) {
        auto* server = static_cast<ApiServer*>(self);
        if (what == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* peer = new ApiServer::Peer;
            if (const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
                peer->fd = info->connect_fd;
                // A reply leaves as a head record and a body record; without this the body
                // waits for the client's delayed acknowledgement of the head (about 40 ms).
                const int on = 1;
                setsockopt(peer->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            // From accepting: the TLS handshake and the whole head, however slowly they come.
            peer->due =
                server->clock_.elapsed() + qint64(server->options_.handshakeTimeoutSeconds) * 1000;
            server->nextCheckMs_ = std::min(server->nextCheckMs_, peer->due);
            server->peers_.insert(peer);
            *socketContext = peer;
        } else {
            auto* peer = static_cast<ApiServer::Peer*>(*socketContext);
            server->peers_.remove(peer);
            delete peer;
            *socketContext = nullptr;
        }
        server->openConnections_ += what == MHD_CONNECTION_NOTIFY_STARTED ? 1 : -1;
        // A closed connection may be what lets the library listen again after it stopped
        // accepting at its limit; it does so on its next run, which nothing else may cause.
        if (what == MHD_CONNECTION_NOTIFY_CLOSED)
            server->runSoon_ = true;
    }
    static void log(void* self, const char* format, va_list args) {
        if (!static_cast<ApiServer*>(self)->options_.logRequests)
            return;
        std::fputs("kestrova-service: ", stderr);
        std::vfprintf(stderr, format, args);
    }
};

ApiServer::ApiServer(Store& store, const ServiceOptions& options, QObject* parent)
    // Each switch falls at its own place in its period, so that switches of the same rate
    // hit different uploads.
    : QObject(parent), store_(store), options_(options), failUploads_(options.failUploads, 0.0),
      refuseUploads_(options.refuseUploads, 0.1), dropUploads_(options.dropUploads, 0.2),
      loseReplies_(options.loseReplies, 0.8), busyUploads_(options.busyUploads, 0.4),
      stallUploads_(options.stallUploads, 0.6) {
    runTimer_.setSingleShot(true);
    connect(&runTimer_, &QTimer::timeout, this, &ApiServer::run);
    reading_.setMaxThreadCount(2);
    clock_.start();
}

ApiServer::~ApiServer() {
    // Workers must not call back into a destroyed server, and the library refuses to stop
    // with connections still suspended.
    hashing_.clear();
    hashing_.waitForDone();
    reading_.waitForDone();
    if (daemon_) {
        for (Exchange* x : std::as_const(suspended_))
            MHD_resume_connection(x->connection);
        MHD_stop_daemon(daemon_);
    }
}

bool ApiServer::listen(const QHostAddress& address, quint16 port, const QByteArray& certificatePem,
                       const QByteArray& keyPem) {
    // As many connections as the descriptor limit allows, keeping some for everything
    // else; past the soft limit requests get 503, past the hard one connections wait in
    // the kernel's queue until a slot frees.
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const qint64 descriptors =
        limit.rlim_cur == RLIM_INFINITY ? qint64(1) << 20 : qint64(limit.rlim_cur);
    const qint64 free = descriptors - openDescriptors() - kSpareDescriptors;
    const qint64 spare = std::max(2, options_.maxConnections / 8);
    hardLimit_ = int(std::min<qint64>(options_.maxConnections + spare, free));
    if (hardLimit_ < 2) {
        error_ = QStringLiteral("too few file descriptors (limit %1)").arg(descriptors);
        return false;
    }
    softLimit_ = int(std::clamp<qint64>(hardLimit_ - spare, 1, options_.maxConnections));

    certificatePem_ = certificatePem;
    keyPem_ = keyPem;
    sockaddr_in v4 = {};
    sockaddr_in6 v6 = {};
    const sockaddr* where = nullptr;
    unsigned flags = MHD_USE_TLS | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        const Q_IPV6ADDR a = address.toIPv6Address();
        std::memcpy(&v6.sin6_addr, &a, sizeof a);
        where = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(address.toIPv4Address());
        where = reinterpret_cast<const sockaddr*>(&v4);
    }
    daemon_ = MHD_start_daemon(
        flags, port, nullptr, nullptr, &DaemonCallbacks::access, this, MHD_OPTION_EXTERNAL_LOGGER,
        &DaemonCallbacks::log, this, MHD_OPTION_SOCK_ADDR, where, MHD_OPTION_HTTPS_MEM_CERT,
        certificatePem_.constData(), MHD_OPTION_HTTPS_MEM_KEY, keyPem_.constData(),
        MHD_OPTION_HTTPS_PRIORITIES, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2",
        MHD_OPTION_CONNECTION_LIMIT, unsigned(hardLimit_),
        // Until its first request head is in, a connection gets the handshake timeout;
        // onRequest() then gives it the idle timeout.
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(options_.handshakeTimeoutSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        &DaemonCallbacks::completed, this, MHD_OPTION_NOTIFY_CONNECTION,
        &DaemonCallbacks::connection, this, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
    if (!daemon_) {
        error_ = QStringLiteral("cannot serve HTTPS on %1 port %2 (address in use, or the "
                                "certificate and key do not match)")
                     .arg(address.toString())
                     .arg(port);
        return false;
    }
    port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    const int epollFd = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    notifier_ = new QSocketNotifier(qintptr(epollFd), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ApiServer::run);
    scheduleRun();
    return true;
}

void ApiServer::run() {
    if (clock_.elapsed() >= nextCheckMs_)
        enforceDeadlines();
    MHD_run(daemon_);
    scheduleRun();
}

void ApiServer::scheduleRun() {
    // The library's own deadline, ours, a prompt run after a connection closed, and at most
    // a second in any case, so that accepting can never stay paused for want of a run.
    MHD_UNSIGNED_LONG_LONG ms = kLongestPauseMs;
    if (MHD_get_timeout(daemon_, &ms) != MHD_YES || ms > kLongestPauseMs)
        ms = kLongestPauseMs;
    const qint64 ours = std::max<qint64>(0, nextCheckMs_ - clock_.elapsed());
    if (ms > static_cast<MHD_UNSIGNED_LONG_LONG>(ours))
        ms = static_cast<MHD_UNSIGNED_LONG_LONG>(ours);
    if (runSoon_)
        ms = 0;
    runSoon_ = false;
    runTimer_.start(int(ms));
}

ApiServer::Peer* ApiServer::peerOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Peer*>(info->socket_context) : nullptr;
}

void ApiServer::enforceDeadlines() {
    using Stage = Peer::Stage;
    const qint64 now = clock_.elapsed();
    const qint64 headMs = qint64(options_.handshakeTimeoutSeconds) * 1000;
    const qint64 windowMs = qint64(options_.bodyRateWindowSeconds) * 1000;
    const qint64 windowBytes = options_.minBodyBytesPerSecond * options_.bodyRateWindowSeconds;
    // Kept connections are looked at about once a second for the start of a new head.
    qint64 next = now + qint64(kLongestPauseMs);
    for (Peer* peer : std::as_const(peers_)) {
        if (peer->closing)
            continue;
        if (peer->stage == Stage::Kept && peer->lastReceiveMs >= 0 &&
            lastReceiveAt(peer->fd, now) > peer->lastReceiveMs + kReceiveSlackMs) {
            peer->stage = Stage::Head;
            peer->due = now + headMs;
        }
        if (peer->stage == Stage::Body && now >= peer->due) {
            // Too little in a window while more was still to come.
            if (peer->windowBytes < windowBytes) {
                closePeer(*peer, "its body came too slowly");
                continue;
            }
            peer->windowBytes = 0;
            peer->due = now + windowMs;
        }
        if (peer->stage == Stage::Head && now >= peer->due) {
            closePeer(*peer, "its request head was not whole in time");
            continue;
        }
        if (peer->stage == Stage::Head || peer->stage == Stage::Body)
            next = std::min(next, peer->due);
    }
    nextCheckMs_ = next;
}

void ApiServer::closePeer(Peer& peer, const char* why) {
    if (options_.logRequests)
        std::fprintf(stderr, "connection closed: %s\n", why);
    // The library reads the end of the stream on its next run and closes the connection as
    // one the client ended, with all its bookkeeping.
    peer.closing = true;
    ::shutdown(peer.fd, SHUT_RDWR);
    runSoon_ = true;
}

void ApiServer::suspend(Exchange& x) {
    suspended_.insert(&x);
    MHD_suspend_connection(x.connection);
}

void ApiServer::resume(Exchange& x) {
    suspended_.remove(&x);
    MHD_resume_connection(x.connection);
    runTimer_.start(0);
}

bool ApiServer::onRequest(MHD_Connection* c, const char* url, const char* method, const char* data,
                          size_t* size, void** context) {
    Peer* peer = peerOf(c);
    // The body, when one is announced, is then judged by its rate over each window.
    const auto expectBody = [&](qint64 length) {
        if (!peer || length <= 0 || options_.minBodyBytesPerSecond <= 0)
            return;
        peer->stage = Peer::Stage::Body;
        peer->windowBytes = 0;
        peer->due = clock_.elapsed() + qint64(options_.bodyRateWindowSeconds) * 1000;
        nextCheckMs_ = std::min(nextCheckMs_, peer->due);
    };
    const auto bodyDone = [&] {
        if (peer)
            peer->stage = Peer::Stage::Working;
    };
    if (peer && peer->stage == Peer::Stage::Body)
        peer->windowBytes += qint64(*size);
    auto* x = static_cast<Exchange*>(*context);
    if (!x) {
        bodyDone(); // the head is whole
        x = new Exchange;
        x->connection = c;
        x->serial = ++serial_;
        *context = x;
        MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT,
                                  unsigned(options_.idleTimeoutSeconds));
        try {
            begin(*x, url, method);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kestrova-service: %s failed: %s\n", url, e.what());
            x->reply = failure(500, x->call, "internal error");
        }
        if (!x->reply) {
            expectBody(x->length);
            return true;
        }
        // A refusal never keeps the body. A short one is read through so that the answer
        // arrives; a long one is answered now, which also closes the connection.
        const char* length =
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        const qint64 announced = length ? QByteArray(length).toLongLong() : 0;
        const qint64 drainable = x->call == Call::Upload ? kDrainUploadBytes : kDrainSmallBytes;
        x->draining =
            announced > 0 && announced <= drainable &&
            !MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        if (!x->draining)
            return queue(*x);
        expectBody(announced);
        return true;
    }
    if (x->closeNow)
        return false;
    if (x->draining) {
        if (*size > 0) {
            *size = 0;
            return true;
        }
        bodyDone();
        return queue(*x);
    }
    if (x->reply)
        return queue(*x);
    if (*size > 0) {
        // The library hands over no more than "Content-Length" announced.
        x->body.append(data, qsizetype(*size));
        *size = 0;
        // A venue uplink that dies mid-photo.
        return !(x->dropAt >= 0 && x->body.size() >= x->dropAt);
    }
    bodyDone();
    try {
        finish(*x);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrova-service: %s failed: %s\n", x->what.constData(), e.what());
        x->reply = failure(500, x->call, "internal error");
    }
    if (x->closeNow)
        return false;
    return x->reply ? queue(*x) : true;
}

void ApiServer::begin(Exchange& x, const char* url, const char* methodName) {
    const QByteArray method(methodName);
    const bool get = method == "GET";
    const bool post = method == "POST";
    x.path = QString::fromUtf8(url);
    x.what = method + ' ' + QByteArray(url);

    bool methodOk = get;
    if (x.path.startsWith(options_.basePath)) {
        const QString rest = x.path.mid(options_.basePath.size());
        if (rest == QLatin1String(kLoginPath)) {
            x.call = Call::Login;
            methodOk = post;
        } else if (rest == QLatin1String(kEventsPath)) {
            x.call = Call::Events;
        } else if (rest == QLatin1String(kUploadPath)) {
            x.call = Call::Upload;
            methodOk = post;
        } else {
            x.reply = failure(404, Call::Other, "no such call");
            return;
        }
    } else if (x.path == QLatin1String("/") || x.path == QLatin1String("/index.html")) {
        x.call = Call::WebPage;
    } else if (x.path.startsWith(QLatin1String("/web/events/"))) {
        x.call = Call::WebEvent;
    } else if (get) {
        x.reply = failure(404, Call::Other, "not found");
        return;
    }
    if (!methodOk) {
        x.reply =
            failure(405, x.call == Call::WebPage || x.call == Call::WebEvent ? Call::Other : x.call,
                    "method not allowed");
        return;
    }
    if (openConnections_ > softLimit_) {
        x.reply = failure(503, x.call, "the service is busy; try again shortly");
        x.reply->retryAfterSeconds = 1;
        return;
    }

    if (MHD_lookup_connection_value(x.connection, MHD_HEADER_KIND,
                                    MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        x.reply = failure(411, x.call, "request bodies must have a \"Content-Length\"");
        return;
    }
    const char* length =
        MHD_lookup_connection_value(x.connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    x.length = length ? QByteArray(length).toLongLong() : 0; // the library checked its form
    const qint64 limit = x.call == Call::Upload ? options_.maxBodyBytes : kSmallBodyBytes;
    if (x.length > limit) {
        x.reply =
            failure(413, x.call,
                    "the request body of " + std::to_string(x.length) +
                        " bytes is larger than the limit of " + std::to_string(limit) + " bytes");
        return;
    }
    if (x.call == Call::Upload) {
        // The token decides before a single byte of the photo is kept.
        const auto account = authenticate(x.connection);
        if (!account) {
            x.reply = failure(401, Call::Upload, "missing, unknown or expired AUTH_TOKEN");
            return;
        }
        x.account = *account;
        x.token = tokenOf(x.connection);
        pickFault(x);
        if (x.fault == Exchange::Fault::Drop)
            x.dropAt = x.length / 2;
        if (x.fault == Exchange::Fault::Busy) {
            // Refused before the body is kept, like a server at its limit.
            x.reply = failure(options_.busyStatus, Call::Upload,
                              "simulated busy service; try again later");
            x.reply->retryAfterSeconds = options_.retryAfterSeconds;
            return;
        }
    }
    x.body.reserve(x.length); // the one copy of the body
}

void ApiServer::finish(Exchange& x) {
    switch (x.call) {
    case Call::Login:
        startLogin(x);
        return;
    case Call::Events: {
        const auto account = authenticate(x.connection);
        x.reply = account ? events(x, *account)
                          : failure(401, Call::Events, "missing, unknown or expired AUTH_TOKEN");
        return;
    }
    case Call::Upload:
        startUpload(x);
        return;
    case Call::WebPage:
        x.reply = webPage();
        return;
    case Call::WebEvent:
        x.reply = webEvent(x, x.path.mid(12));
        return;
    case Call::Other:
        x.reply = failure(404, Call::Other, "not found");
        return;
    }
}

bool ApiServer::queue(Exchange& x) {
    if (options_.replyLatencyMs > 0 && !x.heldOnce) {
        holdAnswer(x);
        return true;
    }
    const Reply& reply = *x.reply;
    if (options_.logRequests)
        std::fprintf(stderr, "%s %d\n", x.what.constData(), reply.status);
    // The response shares the reply's bytes instead of copying them.
    auto* bytes = new QByteArray(reply.body);
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(bytes->size()), bytes->data(),
        [](void* cls) { delete static_cast<QByteArray*>(cls); }, bytes);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.constData());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (reply.contentType.startsWith("text/html"))
        MHD_add_response_header(response, "Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; "
                                "style-src 'unsafe-inline'; img-src 'self' blob:; "
                                "connect-src 'self'; form-action 'none'");
    if (reply.retryAfterSeconds > 0)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                QByteArray::number(reply.retryAfterSeconds).constData());
    const MHD_Result queued = MHD_queue_response(x.connection, unsigned(reply.status), response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

ApiServer::Reply ApiServer::failure(int status, Call call, const std::string& message) {
    ojson j;
    if (call == Call::Login)
        j["SonGuncellenmeZamani"] =
            utf8(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    j["BasariDurumu"] = false;
    j["Mesaj"] = message;
    if (call == Call::Upload)
        j["KayitNo"] = 0;
    return {status, "application/json; charset=utf-8", dump(j), 0};
}

QByteArray ApiServer::tokenOf(MHD_Connection* c) {
    // Header names are matched without regard to case.
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "AUTH_TOKEN");
    return QByteArray(value ? value : "").trimmed();
}

std::optional<qint64> ApiServer::authenticate(MHD_Connection* c) {
    const QByteArray token = tokenOf(c);
    if (token.isEmpty())
        return std::nullopt;
    return store_.accountForToken(token);
}

void ApiServer::pickFault(Exchange& x) {
    using Fault = Exchange::Fault;
    // Every plan counts every upload; when two fall on the same one, the first listed takes
    // it and the other moves to the next upload.
    const std::pair<FaultPlan*, Fault> plans[] = {
        {&dropUploads_, Fault::Drop},   {&busyUploads_, Fault::Busy},
        {&failUploads_, Fault::Fail},   {&refuseUploads_, Fault::Refuse},
        {&stallUploads_, Fault::Stall}, {&loseReplies_, Fault::LoseReply},
    };
    x.fault = Fault::None;
    for (const auto& [plan, fault] : plans) {
        if (!plan->next())
            continue;
        // A drop halfway needs a body to cut.
        if (x.fault != Fault::None || (fault == Fault::Drop && x.length <= 0))
            plan->postpone();
        else
            x.fault = fault;
    }
}

void ApiServer::postponeFault(const Exchange& x) {
    switch (x.fault) {
    case Exchange::Fault::Fail:
        failUploads_.postpone();
        break;
    case Exchange::Fault::Refuse:
        refuseUploads_.postpone();
        break;
    case Exchange::Fault::LoseReply:
        loseReplies_.postpone();
        break;
    case Exchange::Fault::Stall:
        stallUploads_.postpone();
        break;
    default:
        break;
    }
}

void ApiServer::stall(Exchange& x) {
    if (options_.logRequests)
        std::fprintf(stderr, "%s stalled: no answer\n", x.what.constData());
    // The connection stays suspended: the library neither answers nor times it out. After
    // the idle timeout it is closed, unless the client has closed it first and it is gone.
    stalled_.insert(&x, x.serial);
    Exchange* held = &x;
    const quint64 serial = x.serial;
    QTimer::singleShot(std::chrono::seconds(options_.idleTimeoutSeconds), this,
                       [this, held, serial] {
                           if (stalled_.value(held) != serial)
                               return;
                           stalled_.remove(held);
                           held->closeNow = true;
                           resume(*held);
                       });
}

void ApiServer::holdAnswer(Exchange& x) {
    x.heldOnce = true;
    held_.insert(&x, x.serial);
    suspend(x);
    Exchange* held = &x;
    const quint64 serial = x.serial;
    QTimer::singleShot(std::chrono::milliseconds(options_.replyLatencyMs), this,
                       [this, held, serial] {
                           if (held_.value(held) != serial)
                               return;
                           held_.remove(held);
                           resume(*held);
                       });
}

void ApiServer::startLogin(Exchange& x) {
    nlohmann::json body;
    const auto parsed =
        bounded_json::parse(x.body.constData(), std::size_t(x.body.size()), kSignInMaxDepth, &body);
    x.body = QByteArray();
    if (parsed == bounded_json::Outcome::TooDeep) {
        x.reply = failure(400, Call::Login, "the body nests too deeply");
        return;
    }
    if (parsed != bounded_json::Outcome::Ok) {
        x.reply = failure(400, Call::Login, "the body is not valid JSON");
        return;
    }
    if (!body.is_object() || !body.contains("eposta") || !body.contains("sifre") ||
        !body["eposta"].is_string() || !body["sifre"].is_string()) {
        x.reply = failure(400, Call::Login, "\"eposta\" and \"sifre\" must be texts");
        return;
    }
    // A bounded queue: a flood of sign-ins is told to come back instead of piling up work.
    if (signIns_.size() >= options_.signInQueue && pendingSignIns() >= options_.signInQueue) {
        x.reply = failure(503, Call::Login, "too many sign-ins at once; try again shortly");
        x.reply->retryAfterSeconds = 1;
        return;
    }
    const QString email = QString::fromStdString(body["eposta"].get<std::string>());
    const QString password = QString::fromStdString(body["sifre"].get<std::string>());
    const auto account = store_.accountByEmail(email);
    const QString stored = account ? account->passwordHash : QString();
    const qint64 accountId = account ? account->id : 0;
    const int iterations = options_.pbkdf2Iterations;
    const QString remote = remoteAddress(x.connection);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(x.connection, MHD_CONNECTION_INFO_CONNECTION_FD);

    auto job = std::make_shared<SignInJob>();
    job->exchange = &x; // stays alive while suspended
    job->fd = info ? info->connect_fd : -1;
    signIns_.append(job);
    suspend(x);
    // The worker gets copies only; its verdict comes back to this thread.
    hashing_.start([this, job, password, stored, accountId, iterations, remote] {
        int queued = SignInJob::Queued;
        if (!job->state.compare_exchange_strong(queued, SignInJob::Running))
            return; // dropped while it waited
        // A client that gave up while waiting costs no hashing. (The descriptor stays
        // open while the connection is suspended.)
        const bool gone = job->fd >= 0 && peerGone(job->fd);
        bool ok = false;
        if (!gone) {
            if (stored.isEmpty())
                credentials::spendVerifyTime(password, iterations); // unknown e-mail: same delay
            else
                ok = credentials::verifyPassword(password, stored);
        }
        QMetaObject::invokeMethod(
            this,
            [this, job, gone, ok, accountId, remote] {
                signIns_.removeOne(job);
                Exchange& waiting = *job->exchange;
                if (gone) {
                    dropSignIn(waiting);
                    return;
                }
                try {
                    waiting.reply = loginReply(accountId, ok, remote);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "kestrova-service: sign-in failed: %s\n", e.what());
                    waiting.reply = failure(500, Call::Login, "internal error");
                }
                resume(waiting);
            },
            Qt::QueuedConnection);
    });
}

qsizetype ApiServer::pendingSignIns() {
    // Sign-ins whose clients left while they waited take no place in the queue.
    for (auto it = signIns_.begin(); it != signIns_.end();) {
        SignInJob& job = **it;
        int queued = SignInJob::Queued;
        if (job.fd >= 0 && peerGone(job.fd) &&
            job.state.compare_exchange_strong(queued, SignInJob::Dropped)) {
            dropSignIn(*job.exchange);
            it = signIns_.erase(it);
        } else {
            ++it;
        }
    }
    return signIns_.size();
}

void ApiServer::dropSignIn(Exchange& x) {
    if (options_.logRequests)
        std::fprintf(stderr, "%s dropped: the client has gone\n", x.what.constData());
    x.closeNow = true;
    resume(x);
}

ApiServer::Reply ApiServer::loginReply(qint64 accountId, bool passwordOk, const QString& remote) {
    const auto account = passwordOk ? store_.accountById(accountId) : std::nullopt;
    if (!account)
        return failure(401, Call::Login, "wrong e-mail address or password");
    const QByteArray token = store_.issueToken(account->id, options_.tokenLifetimeSeconds);
    ojson j;
    j["id"] = account->id;
    j["Token"] = token.toStdString();
    j["SonGuncellenmeZamani"] = utf8(account->updatedAt);
    j["KullaniciId"] = account->id;
    j["Adi"] = utf8(account->firstName);
    j["Soyadi"] = utf8(account->lastName);
    j["IpAdres"] = utf8(remote);
    j["EPosta"] = utf8(account->email);
    j["AdSoyad"] = utf8(account->firstName + QLatin1Char(' ') + account->lastName);
    j["CepTelefon"] = utf8(account->phone);
    j["KullaniciTipiId"] = 2;
    j["Avatar"] = nullptr;
    j["YetkiList"] = ojson::array({ojson{{"KontrolNoktasiId", 1},
                                         {"KontrolNoktasiAdi", "Fotoğraf yükleme"},
                                         {"Suid", 1},
                                         {"BasariDurumu", true},
                                         {"Mesaj", ""}}});
    j["BasariDurumu"] = true;
    j["Mesaj"] = "signed in";
    return {200, "application/json; charset=utf-8", dump(j), 0};
}

ApiServer::Reply ApiServer::events(Exchange& x, qint64 accountId) {
    const auto value = queryValue(x.connection, "EtkinlikDurumId");
    if (!value)
        return failure(400, Call::Events, "\"EtkinlikDurumId\" is required");
    bool ok = false;
    const int status = value->toInt(&ok);
    if (!ok)
        return failure(400, Call::Events, "\"EtkinlikDurumId\" must be an integer");

    ojson list = ojson::array();
    for (const Store::Event& e : store_.events(accountId, status)) {
        ojson j;
        j["EtkinlikId"] = e.id;
        j["EtkinlikSahibiId"] = e.accountId;
        j["EtkinlikBaslik"] = utf8(e.title);
        j["EtkinlikBaslangicTarihi"] = utf8(e.startsAt);
        j["EtkinlikBitisTarihi"] = utf8(e.endsAt);
        j["EtkinlikDizini"] = utf8(e.folder);
        j["YuklenenResimSayisi"] = e.photoCount;
        j["Kredi"] = e.credit; // a double: always written with a fraction
        j["Karekod"] = utf8(e.qrText);
        j["AdSoyad"] = utf8(e.contactName);
        list.push_back(std::move(j));
    }
    ojson j;
    j["ToplamKayitSayisi"] = list.size();
    j["Veri"] = std::move(list);
    return {200, "application/json; charset=utf-8", dump(j), 0};
}

void ApiServer::startUpload(Exchange& x) {
    // The body moves to a worker (shared, not copied) and is gone once it has been read.
    QByteArray body = std::move(x.body);
    x.body = QByteArray();
    suspend(x);
    Exchange* waiting = &x;
    reading_.start([this, waiting, body = std::move(body)]() mutable {
        auto read = std::make_shared<UploadRead>();
        try {
            read->photo = upload_check::read(std::move(body)); // read in place, never copied
        } catch (const upload_check::Rejected& e) {
            read->error = e.what();
        }
        QMetaObject::invokeMethod(
            this, [this, waiting, read] { finishUpload(*waiting, *read); }, Qt::QueuedConnection);
    });
}

void ApiServer::finishUpload(Exchange& x, const UploadRead& read) {
    try {
        if (!read.photo) {
            x.reply = failure(400, Call::Upload, read.error);
            postponeFault(x); // refused on its merits: the next upload gets the fault
        } else {
            const upload_check::Photo& photo = *read.photo;
            const auto event = store_.event(photo.eventId);
            if (!event || event->accountId != x.account) {
                x.reply = failure(404, Call::Upload,
                                  "event " + std::to_string(photo.eventId) +
                                      " is not one of this account's events");
                postponeFault(x);
            } else if (photo.folder != event->folder) {
                x.reply = failure(400, Call::Upload, "\"ResimYolu\" is not the event's folder");
                postponeFault(x);
            } else if (x.fault == Exchange::Fault::Fail) {
                x.reply = failure(500, Call::Upload, "simulated server failure");
            } else if (x.fault == Exchange::Fault::Refuse) {
                // The service's word on this photo: a plain answer that says no.
                x.reply = failure(200, Call::Upload, "refused by the service");
            } else if (x.fault == Exchange::Fault::Stall) {
                stall(x);
                return;
            } else {
                const qint64 id =
                    store_.storePhoto(event->id, photo.fileName,
                                      upload_check::safeFileName(photo.fileName), photo.bytes);
                if (options_.expireTokenAfter > 0) {
                    const QByteArray digest = credentials::tokenDigest(x.token);
                    if (++storedByToken_[digest] >= options_.expireTokenAfter)
                        store_.expireToken(x.token);
                }
                if (x.fault == Exchange::Fault::LoseReply) {
                    // Stored, and the answer never leaves: the client cannot tell this from
                    // an upload that was lost on the way.
                    if (options_.logRequests)
                        std::fprintf(stderr, "%s stored, reply lost\n", x.what.constData());
                    x.closeNow = true;
                    resume(x);
                    return;
                }
                ojson j;
                j["BasariDurumu"] = true;
                j["Mesaj"] = "photo stored";
                j["KayitNo"] = id;
                x.reply = Reply{200, "application/json; charset=utf-8", dump(j), 0};
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrova-service: upload failed: %s\n", e.what());
        x.reply = failure(500, Call::Upload, "internal error");
    }
    resume(x);
}

ApiServer::Reply ApiServer::webPage() {
    QFile page(QStringLiteral(":/service/index.html"));
    if (!page.open(QIODevice::ReadOnly))
        return failure(500, Call::Other, "page missing");
    QByteArray html = page.readAll();
    // The page signs in through the API under its configured base path.
    const QByteArray base = options_.basePath.toUtf8();
    const bool plain = std::all_of(base.begin(), base.end(), [](char c) {
        return std::isalnum(uchar(c)) || c == '/' || c == '-' || c == '_' || c == '.';
    });
    if (plain)
        html.replace("'/api/kullanici/login'", "'" + base + kLoginPath + "'");
    return {200, "text/html; charset=utf-8", html, 0};
}

ApiServer::Reply ApiServer::webEvent(Exchange& x, const QString& rest) {
    // "<id>" or "<id>/photos/<stored name>"; only the account that owns the event sees
    // it, and only what the page shows is ever exposed.
    const auto account = authenticate(x.connection);
    if (!account)
        return failure(401, Call::Other, "sign in to see this event");
    const QString idText = rest.section(QLatin1Char('/'), 0, 0);
    bool ok = false;
    const qint64 id = idText.toLongLong(&ok);
    if (!ok)
        return failure(404, Call::Other, "not found");
    const auto event = store_.event(id);
    // Someone else's event looks the same as a missing one.
    if (!event || event->accountId != *account)
        return failure(404, Call::Other, "no such event");
    if (rest == idText) {
        ojson names = ojson::array();
        for (const Store::Photo& p : store_.photos(id))
            names.push_back(utf8(p.storedName));
        ojson j;
        j["EtkinlikId"] = event->id;
        j["EtkinlikBaslik"] = utf8(event->title);
        j["Fotograflar"] = std::move(names);
        return {200, "application/json; charset=utf-8", dump(j), 0};
    }
    const QString prefix = idText + QStringLiteral("/photos/");
    if (!rest.startsWith(prefix))
        return failure(404, Call::Other, "not found");
    // The name is only looked up, never joined to a path.
    const auto photo = store_.photo(id, rest.mid(prefix.size()));
    if (!photo)
        return failure(404, Call::Other, "no such photo");
    QFile file(store_.photoPath(*photo));
    if (!file.open(QIODevice::ReadOnly))
        return failure(404, Call::Other, "no such photo");
    return {200, "image/jpeg", file.readAll(), 0};
}
