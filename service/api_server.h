#pragma once

#include "fault_plan.h"
#include "service_options.h"
#include "store.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <memory>
#include <optional>

struct MHD_Connection;
struct MHD_Daemon;

// The three calls of the event-photo service under the base path, and the event's web page
// with its two helpers for the account that owns the event:
//   POST <base>kullanici/login                          sign in, returns a token
//   GET  <base>etkinlik?EtkinlikDurumId=N               the account's events of status N
//   POST <base>etkinlikresim/etkinlikresimuncompress    store one photo
//   GET  /                                              the web page (reads its #fragment)
//   GET  /web/events/<id>                               event title and photo names
//   GET  /web/events/<id>/photos/<stored name>          one stored photo
//
// HTTP and TLS come from libmicrohttpd, driven from this thread's event loop (its epoll
// descriptor and its timeout), which gives what a client cannot be trusted with: a cap on
// connections, a timeout on every silent connection, a bound on a request head, and
// bodies handed over piece by piece, so that a request is judged by its head before any
// body is kept. Its timeout restarts with every byte, so a client that trickles would hold
// its connection for ever; this server adds a deadline for a whole head and a least rate
// for a body, and closes the connections that miss them. Over the connection cap and over
// the sign-in queue the answer is 503 with Retry-After. The slow password check and the reading of
// an upload run on worker threads; the database is touched on this thread only.
class ApiServer : public QObject {
    Q_OBJECT
  public:
    ApiServer(Store& store, const ServiceOptions& options, QObject* parent = nullptr);
    ~ApiServer() override;

    // Starts serving HTTPS on `address`:`port` (0: a free one). On failure returns false
    // and errorString() says why.
    bool listen(const QHostAddress& address, quint16 port, const QByteArray& certificatePem,
                const QByteArray& keyPem);
    quint16 port() const { return port_; }
    QString errorString() const { return error_; }
    // Connections the service holds open at most; more wait in the kernel's queue.
    int connectionLimit() const { return hardLimit_; }

  private:
    struct Reply {
        int status = 200;
        QByteArray contentType = "application/json; charset=utf-8";
        QByteArray body;
        int retryAfterSeconds = 0;
    };
    enum class Call { Login, Events, Upload, WebPage, WebEvent, Other };
    struct Exchange;   // one request
    struct UploadRead; // what a worker made of an upload body
    struct SignInJob;  // a sign-in waiting for or in the password check
    struct Peer;       // one connection: what it owes by when
    friend struct DaemonCallbacks;

    // libmicrohttpd's access handler: true to go on, false to close the connection.
    bool onRequest(MHD_Connection* connection, const char* url, const char* method,
                   const char* data, size_t* dataSize, void** context);
    // The head is complete: route it, and refuse it at once when it cannot succeed.
    void begin(Exchange& x, const char* url, const char* method);
    // The body is complete: answer now, or hand the work to a worker.
    void finish(Exchange& x);
    bool queue(Exchange& x);
    void suspend(Exchange& x);
    void resume(Exchange& x);
    void run();
    void scheduleRun();
    // Closes the connections whose head is overdue or whose body came too slowly over its
    // last window, and notes when the next check is due.
    void enforceDeadlines();
    static Peer* peerOf(MHD_Connection* connection);
    void closePeer(Peer& peer, const char* why);

    void startLogin(Exchange& x);
    // Sign-ins queued or being checked, after dropping those whose clients have gone.
    qsizetype pendingSignIns();
    void dropSignIn(Exchange& x);
    void startUpload(Exchange& x);
    void finishUpload(Exchange& x, const UploadRead& read);
    Reply loginReply(qint64 accountId, bool passwordOk, const QString& remote);
    Reply events(Exchange& x, qint64 accountId);
    Reply webPage();
    Reply webEvent(Exchange& x, const QString& rest);
    std::optional<qint64> authenticate(MHD_Connection* connection);
    static QByteArray tokenOf(MHD_Connection* connection);
    // Which simulated fault, if any, falls on this upload (each plan counts every upload
    // whose token was accepted).
    void pickFault(Exchange& x);
    // A fault picked for an upload that did not get as far as the fault: the plan's next
    // upload takes it.
    void postponeFault(const Exchange& x);
    // Keeps the upload without an answer until the idle timeout, then closes it.
    void stall(Exchange& x);
    // Holds a ready answer for the reply latency; the library asks for it again after.
    void holdAnswer(Exchange& x);
    static Reply failure(int status, Call call, const std::string& message);

    Store& store_;
    const ServiceOptions& options_;
    FaultPlan failUploads_;
    FaultPlan refuseUploads_;
    FaultPlan dropUploads_;
    FaultPlan loseReplies_;
    FaultPlan busyUploads_;
    FaultPlan stallUploads_;
    QHash<QByteArray, qint64> storedByToken_; // token digest -> uploads stored with it
    QHash<Exchange*, quint64> stalled_;       // uploads held without an answer, by serial
    QHash<Exchange*, quint64> held_;          // answers waiting out the reply latency
    quint64 serial_ = 0;
    MHD_Daemon* daemon_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    QTimer runTimer_;
    QThreadPool hashing_;
    QThreadPool reading_;
    int openConnections_ = 0;
    QSet<Peer*> peers_;
    QElapsedTimer clock_;    // the deadlines' time line
    qint64 nextCheckMs_ = 0; // when enforceDeadlines() is due, on clock_
    int softLimit_ = 0;
    int hardLimit_ = 0;
    QList<std::shared_ptr<SignInJob>> signIns_; // queued or being checked
    bool runSoon_ = false;
    QSet<Exchange*> suspended_;
    QByteArray certificatePem_;
    QByteArray keyPem_;
    quint16 port_ = 0;
    QString error_;
};
