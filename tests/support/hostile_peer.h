#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <optional>

// A broken or hostile HTTPS/1.1 service on 127.0.0.1 (the test CA's server certificate, as
// WireRecorder): it answers each request with the act its rules pick, from a plain answer to
// replies that cannot be read, that never end or that crawl.
//
//   HostilePeer peer;
//   peer.onPhoto("a.jpg", HostilePeer::Act::EarlySuccessRead); // by "DosyaAdi" of a POST body
//   peer.on("GET", "etkinlik", HostilePeer::Act::DripBody);      // by method and path
//   ... client at peer.baseUrl() ...
//   peer.stored() // the photos it kept
//
// A photo is stored when its whole request arrived and its act is Answer, or another act that
// comes after the request while storesBeforeActing is set (a service that kept the photo and
// whose reply then went wrong on the way).
class HostilePeer : public QTcpServer {
    Q_OBJECT

  public:
    enum class Act {
        Answer,             // 200: an upload's success for a POST with a photo, getBody otherwise
        EarlySuccessClose,  // the upload's success as soon as the head arrives, the body unread,
                            // then closes the connection
        EarlySuccessRead,   // the same, then (after earlyPauseMs) reads on and drops what comes,
                            // never closing
        EarlyRefusal,       // 413 with a refusal as soon as the head arrives, then reads on
        CloseAtHead,        // closes as soon as the head arrives, without a word
        CloseAfterRequest,  // reads the whole request, closes without a word
        Hold,               // reads the whole request, never answers
        NegativeLength,     // "Content-Length: -5"
        ConflictingLengths, // two different "Content-Length"s
        BadChunkSize,       // chunked, a chunk size that is no number
        NotHttp,            // bytes of another protocol
        HugeHead,           // a header line of 80 KiB
        EndlessBody,        // 200 without length, then data without end
        HugeChunk,          // chunked, a chunk of 0x7fffffffffffffff bytes, then data without end
        EndlessTrailer,     // chunked, a trailer line that never ends
        EndlessInterim,     // "102 Processing" every dripMs, without end
        DripBody,           // a head with "Content-Length: 1000", then one byte every dripMs
        DripHeaders,        // a status line, then one short header line every dripMs
        HugeRetryAfter,     // 503 with "Retry-After: 99999999999999999"
    };

    explicit HostilePeer(QObject* parent = nullptr);
    ~HostilePeer() override;

    // Rules, the latest first; a request that none matches gets defaultAct.
    void on(QByteArray method, QByteArray pathPart, Act act); // target contains pathPart
    void onPhoto(QString name, Act act);
    // The same for the photo's next `times` uploads only; later ones go by the other rules.
    void onPhoto(QString name, Act act, int times);
    Act defaultAct = Act::Answer;
    bool storesBeforeActing = true;
    // The pace of the dripping and interim acts.
    int dripMs = 500;
    // How long EarlySuccessRead reads nothing after its answer.
    int earlyPauseMs = 1000;
    // The body of Answer to a request without a photo; getReply, when set, makes it from the
    // request's method and target instead (a sign-in, an event list that counts what the peer
    // stored).
    QByteArray getBody = R"({"ToplamKayitSayisi":0,"Veri":[]})";
    std::function<QByteArray(const QByteArray& method, const QByteArray& target)> getReply;

    // A photo whose upload body is large enough to be still leaving when an early answer
    // comes (several hundred kilobytes more than the peer's window and the client's buffers).
    static QByteArray largePhoto();

    QUrl baseUrl() const; // https://127.0.0.1:PORT/api/
    static QString caFile();

    // Photos stored, in order; heads of requests that arrived; acts taken, in order.
    const QStringList& stored() const { return stored_; }
    int requestCount() const { return requests_; }
    const QList<Act>& acts() const { return acts_; }
    // Bytes of replies written so far (endless ones included).
    qint64 bytesWritten() const { return written_; }
    // Connections whose peer side is still open.
    int openConnections() const;

  signals:
    void requestArrived();

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    class Exchange;
    friend class Exchange;
    struct Rule {
        QByteArray method;
        QByteArray pathPart;
        QString photo;
        Act act;
        int left = -1; // uses left, -1 without end
    };
    // The act for a request (using up a counted rule); none while a photo rule may still match
    // a name not yet read.
    std::optional<Act> pick(const QByteArray& method, const QByteArray& target,
                            const std::optional<QString>& photo, bool bodyWhole);

    QList<Rule> rules_;
    QStringList stored_;
    int requests_ = 0;
    QList<Act> acts_;
    qint64 written_ = 0;
    QList<Exchange*> exchanges_;
};
