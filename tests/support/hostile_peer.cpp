/*
 * Runs a TLS server on a loopback port that reads HTTP/1.1 requests and replies well or badly, as
 * its rules say. Each accepted connection gets an Exchange, which buffers the decrypted bytes,
 * parses a head and asks pick() for an act as soon as the rules can decide. Early acts run at
 * once; the others wait for the whole request. Exchanges write their counts, acts and stored names
 * straight into the peer without locks, as all of this runs on signals in the peer's own thread.
 */
#include "support/hostile_peer.h"

#include "support/photo_factory.h"
#include "support/wire_recorder.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <sys/socket.h>

namespace {

using Act = HostilePeer::Act;

// These acts run before the body is complete. A new one belongs here and in the switch of
// actEarly(); otherwise read() holds it back until the whole request is in.
bool isEarly(Act act) {
    return act == Act::EarlySuccessClose || act == Act::EarlySuccessRead ||
           act == Act::EarlyRefusal || act == Act::CloseAtHead;
}

// The name an upload body gives its photo, once its start has arrived.
std::optional<QString> photoName(QByteArrayView body) {
    // A plain text search, since a body still arriving is not yet valid JSON. It matches only when
    // no space surrounds the colon.
    static constexpr QByteArrayView kKey(R"("DosyaAdi":")");
    const qsizetype at = body.indexOf(kKey);
    if (at < 0)
        return std::nullopt;
    // Without the closing quote the name may be cut short, so it counts as not arrived. For
    // {"DosyaAdi":"a.jpg" the key is at 1 and 12 bytes long, the quote is at 18, and the 18 - 1 -
    // 12 = 5 bytes from 13 are the name.
    const qsizetype end = body.indexOf('"', at + kKey.size());
    if (end < 0)
        return std::nullopt;
    return QString::fromUtf8(body.sliced(at + kKey.size(), end - at - kKey.size()));
}

// `extra` goes in as it stands between two header lines, so it must hold whole lines, each with
// its own CRLF.
QByteArray answer(int status, const QByteArray& reason, const QByteArray& body,
                  const QByteArray& extra = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

const QByteArray kSuccess = R"({"BasariDurumu":true,"Mesaj":"","KayitNo":1})";
// An endless act stops after this much, so that a client that never stops reading cannot keep a
// test running for ever.
constexpr qint64 kMostEndlessBytes = qint64(512) * 1024 * 1024;
// Bounds the count, not the time: at the default 500 ms a drip this is 50000 s, nearly 14 hours.
constexpr int kMostDrips = 100000;

} // namespace

// One connection: reads requests one after another and acts on each.
class HostilePeer::Exchange : public QObject {
  public:
    Exchange(HostilePeer* peer, QSslSocket* socket) : QObject(peer), peer_(peer), socket_(socket) {
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, [this] { drip(); });
        connect(socket_, &QSslSocket::readyRead, this, [this] { read(); });
        // Wakes pump() whenever ciphertext has left; without it an endless act would stop once its
        // first 256 KiB were queued.
        connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
    }

    bool isOpen() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

  private:
    // Counts bytes handed to the socket, whether or not the client ever receives them.
    void write(const QByteArray& bytes) {
        if (!isOpen())
            return;
        socket_->write(bytes);
        peer_->written_ += bytes.size();
    }

    void read() {
        // While paused the bytes stay in the socket, so its limited buffer and then the kernel's
        // window fill up and hold the client back.
        if (paused_)
            return;
        // Read before the discard test: dropped bytes must still be drained, or the client could
        // not go on sending.
        const QByteArray arrived = socket_->readAll();
        if (discard_)
            return;
        buffer_ += arrived;
        for (;;) {
            // headEnd_ outlasts the call, so a head is parsed and counted once however many pieces
            // its body comes in.
            if (headEnd_ < 0) {
                headEnd_ = buffer_.indexOf("\r\n\r\n");
                if (headEnd_ < 0)
                    return;
                const QList<QByteArray> lines = buffer_.left(headEnd_).split('\n');
                const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
                method_ = requestLine.value(0);
                target_ = requestLine.value(1);
                // A request without the header has no body. Without this reset it would take over
                // the length of the previous request on the connection.
                length_ = 0;
                for (const QByteArray& line : lines) {
                    if (line.toLower().startsWith("content-length:"))
                        length_ = line.mid(15).trimmed().toLongLong();
                }
                ++peer_->requests_;
                // A slot connected directly runs before the act is picked, so it can still add a
                // rule for this very request.
                emit peer_->requestArrived();
            }
            const qsizetype bodyStart = headEnd_ + 4;
            const bool whole = buffer_.size() >= bodyStart + length_;
            // Cut at length_ so that bytes of a following request stay out: with bodyStart 100,
            // length_ 50 and 180 bytes buffered, the view has 50 bytes, not 80. It points into
            // buffer_ and is stale once that is changed below.
            const QByteArrayView body = QByteArrayView(buffer_).sliced(bodyStart).first(
                std::min<qsizetype>(buffer_.size() - bodyStart, qsizetype(length_)));
            const std::optional<QString> photo =
                method_ == "POST" ? photoName(body.first(std::min<qsizetype>(body.size(), 4096)))
                                  : std::nullopt;
            // Picked once per request; asking again on each arrival would use up a counted rule
            // several times.
            if (!act_)
                act_ = peer_->pick(method_, target_, photo, whole);
            // pick() gives none only while the body is incomplete, so a later arrival settles it.
            if (!act_)
                return;
            if (isEarly(*act_)) {
                actEarly(*act_);
                return;
            }
            if (!whole)
                return;
            // "Try later" keeps nothing.
            if (photo && (*act_ == Act::Answer ||
                          (peer_->storesBeforeActing && *act_ != Act::HugeRetryAfter)))
                peer_->stored_ << *photo;
            const Act act = *act_;
            // Keeps what follows the request, 30 bytes in the example above, for the next round of
            // the loop.
            buffer_.remove(0, bodyStart + qsizetype(length_));
            headEnd_ = -1;
            act_.reset();
            if (!actAfterRequest(act, photo.has_value()))
                return; // the connection carries no further request
        }
    }

    // Does not add the photo to stored_, even where the reply reports success.
    void actEarly(Act act) {
        peer_->acts_ << act;
        // Nothing more of this request is read, and no other request follows.
        discard_ = true;
        buffer_.clear();
        switch (act) {
        case Act::EarlySuccessClose:
            write(answer(200, "OK", kSuccess, "Connection: close\r\n"));
            // Qt closes only after the pending bytes are written, so the reply still goes out
            // first.
            socket_->disconnectFromHost();
            break;
        case Act::EarlySuccessRead:
            write(answer(200, "OK", kSuccess));
            // Reads nothing for a while first, as a service busy elsewhere: the client's
            // buffers fill, so a large body is still leaving when the answer arrives.
            paused_ = true;
            // Without a limit the socket would go on taking bytes from the kernel even though
            // read() ignores them, and the client would feel no pause.
            socket_->setReadBufferSize(16 * 1024);
            QTimer::singleShot(peer_->earlyPauseMs, this, [this] {
                paused_ = false;
                if (socket_) {
                    socket_->setReadBufferSize(0);
                    // Called directly, because bytes that were already waiting need not raise
                    // readyRead again. With discard_ set it only drains them.
                    read();
                }
            });
            break;
        case Act::EarlyRefusal:
            write(answer(413, "Payload Too Large",
                         R"({"BasariDurumu":false,"Mesaj":"too large","KayitNo":0})"));
            break;
        case Act::CloseAtHead:
            socket_->disconnectFromHost();
            break;
        default:
            break;
        }
    }

    // Acts once the whole request has arrived; true when the connection may carry another.
    bool actAfterRequest(Act act, bool photo) {
        peer_->acts_ << act;
        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
        switch (act) {
        case Act::Answer:
            write(answer(200, "OK",
                         photo             ? kSuccess
                         : peer_->getReply ? peer_->getReply(method_, target_)
                                           : peer_->getBody));
            return true;
        case Act::CloseAfterRequest:
            socket_->disconnectFromHost();
            return false;
        case Act::Hold:
            // Falls through to the discard below: the connection stays open and silent while
            // further bytes are dropped.
            break;
        case Act::NegativeLength:
            write(ok + "Content-Length: -5\r\n\r\n{}");
            break;
        case Act::ConflictingLengths:
            write(ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ");
            break;
        case Act::BadChunkSize:
            write(chunked + "zz\r\n{}\r\n0\r\n\r\n");
            break;
        case Act::NotHttp:
            write("220 mail.example.invalid ESMTP ready\r\n");
            break;
        case Act::HugeHead:
            write(ok + "X-Filler: " + QByteArray(80 * 1024, 'f') +
                  "\r\nContent-Length: 2\r\n\r\n{}");
            break;
        case Act::EndlessBody:
            // With neither a length nor chunks, the body ends only when the connection closes.
            // pump() does not close it, even after its last piece.
            write(ok + "Content-Type: application/json\r\n\r\n");
            startEndless();
            break;
        case Act::HugeChunk:
            // The size is 2^63 - 1, the largest signed 64-bit number, so adding anything to it
            // overflows such a counter.
            write(chunked + "7fffffffffffffff\r\n");
            startEndless();
            break;
        case Act::EndlessTrailer:
            // The zero chunk has already ended the body. The filler holds no line break, so the
            // trailer line goes on.
            write(chunked + "2\r\n{}\r\n0\r\nX-Trailer: ");
            startEndless();
            break;
        case Act::EndlessInterim:
            dripping_ = "HTTP/1.1 102 Processing\r\n\r\n";
            write(dripping_);
            timer_->start(peer_->dripMs);
            break;
        case Act::DripBody:
            // At the default pace the 1000 bytes take 500 s, though no single gap between them is
            // longer than 500 ms.
            write(ok + "Content-Length: 1000\r\n\r\n");
            dripping_ = "x";
            timer_->start(peer_->dripMs);
            break;
        case Act::DripHeaders:
            write(ok);
            // Each drip is a complete header line, but the blank line that would end the head is
            // not sent.
            dripping_ = "X-Drip: 1\r\n";
            timer_->start(peer_->dripMs);
            break;
        case Act::HugeRetryAfter:
            // The number fits a signed 64-bit count of seconds but overflows it once multiplied by
            // 1000 for milliseconds.
            write(answer(503, "Service Unavailable", "busy", "Retry-After: 99999999999999999\r\n"));
            return true;
        case Act::EarlySuccessClose:
        case Act::EarlySuccessRead:
        case Act::EarlyRefusal:
        case Act::CloseAtHead:
            break;
        }
        discard_ = true;
        return false;
    }

    void startEndless() {
        endless_ = true;
        pump();
    }

    // Keeps the socket's buffer filled, never far ahead of what the kernel takes.
    void pump() {
        static const QByteArray piece(16 * 1024, 'x');
        // Counts both plain and encrypted bytes still queued, so at most about 256 KiB, sixteen
        // pieces, wait in memory when the client stops reading.
        while (endless_ && isOpen() && endlessSent_ < kMostEndlessBytes &&
               socket_->bytesToWrite() + socket_->encryptedBytesToWrite() < 256 * 1024) {
            write(piece);
            endlessSent_ += piece.size();
        }
    }

    void drip() {
        if (!isOpen() || ++drips_ > kMostDrips) {
            timer_->stop();
            return;
        }
        write(dripping_);
    }

    HostilePeer* peer_;
    QPointer<QSslSocket> socket_;
    QTimer* timer_;
    QByteArray buffer_;
    qsizetype headEnd_ = -1;
    qint64 length_ = 0;
    QByteArray method_;
    QByteArray target_;
    // Kept while the rest of the body arrives, and empty again before the next request.
    std::optional<Act> act_;
    bool discard_ = false;
    bool paused_ = false;
    bool endless_ = false;
    qint64 endlessSent_ = 0;
    QByteArray dripping_;
    int drips_ = 0;
};

HostilePeer::HostilePeer(QObject* parent) : QTcpServer(parent) {
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("HostilePeer: cannot listen: %s", qPrintable(errorString()));
    // A small receive window, as the accepted connections inherit it: a client cannot hand a
    // large body to the kernels of both sides before an early answer reaches it (loopback
    // buffers take megabytes), so an answer before the body left is seen as one.
    const int window = 32 * 1024;
    ::setsockopt(int(socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
}

HostilePeer::~HostilePeer() = default;

void HostilePeer::on(QByteArray method, QByteArray pathPart, Act act) {
    // Put in front, so a rule added later in a test overrides the earlier ones.
    rules_.prepend({std::move(method), std::move(pathPart), QString(), act});
}

void HostilePeer::onPhoto(QString name, Act act) {
    rules_.prepend({QByteArray("POST"), QByteArray(), std::move(name), act});
}

void HostilePeer::onPhoto(QString name, Act act, int times) {
    // With `times` 0 the rule is skipped from the start; a negative count does not run out.
    rules_.prepend({QByteArray("POST"), QByteArray(), std::move(name), act, times});
}

std::optional<HostilePeer::Act> HostilePeer::pick(const QByteArray& method,
                                                  const QByteArray& target,
                                                  const std::optional<QString>& photo,
                                                  bool bodyWhole) {
    for (Rule& rule : rules_) {
        if (rule.left == 0)
            continue;
        if (!rule.photo.isEmpty()) {
            if (method != "POST")
                continue;
            if (!photo) {
                // Going on to older rules here could give the request to one of them although this
                // newer rule may still claim it.
                if (!bodyWhole)
                    return std::nullopt; // its name has not arrived yet
                continue;
            }
            if (*photo == rule.photo) {
                if (rule.left > 0)
                    --rule.left;
                return rule.act;
            }
            continue;
        }
        // An empty method matches any, and an empty pathPart is contained in every target.
        if ((rule.method.isEmpty() || rule.method == method) && target.contains(rule.pathPart))
            return rule.act;
    }
    return defaultAct;
}

QByteArray HostilePeer::largePhoto() {
    return photo_factory::jpeg(photo_factory::texture(2400, 1600, 7), 98);
}

QUrl HostilePeer::baseUrl() const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1/api/").arg(serverPort()));
}

QString HostilePeer::caFile() {
    return WireRecorder::caFile();
}

int HostilePeer::openConnections() const {
    return int(std::count_if(exchanges_.begin(), exchanges_.end(),
                             [](const Exchange* e) { return e->isOpen(); }));
}

void HostilePeer::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    WireRecorder::useTestCertificate(socket);
    auto* exchange = new Exchange(this, socket);
    exchanges_ << exchange;
    // Leaves the list at once, so openConnections() is right immediately, but is deleted later:
    // the signal can come from a disconnectFromHost() call made inside the exchange itself.
    connect(socket, &QSslSocket::disconnected, this, [this, socket, exchange] {
        exchanges_.removeOne(exchange);
        exchange->deleteLater();
        socket->deleteLater();
    });
    socket->startServerEncryption();
}
