#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <utility>

// Reads one HTTP/1.1 reply from its bytes as they arrive, in pieces of any size, without a
// socket: the status line and headers (after any interim 1xx replies), then a body framed by
// "Content-Length", by chunks or by the end of the stream.
//
// Every byte is looked at once (a line end is searched for only in bytes not searched yet), and
// everything it keeps is bounded, so a peer that answers without end or with absurd sizes costs
// bounded memory and time per byte: a reply it cannot read, or one over a bound, fails with a
// reason for people.
class HttpReplyParser {
  public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    // The reply's head (status line and header lines) and the heads of the interim replies
    // before it, in all.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;
    // Interim (1xx) replies before the real one.
    static constexpr int kMaxInterimReplies = 8;
    // A reply's body. The service's replies are small: an upload's or a sign-in's answer is a
    // few hundred bytes, and the event list takes about 350 bytes per event (well under 1 KiB
    // even with long titles), so 4 MiB holds the list of at least 4096 events (about 12,000 at
    // the usual size) — far more than one account has.
    static constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;
    // One chunk-size line (with its extensions), or one trailer line.
    static constexpr qint64 kMaxLineBytes = 4 * 1024;
    // Everything of a chunked body that is not its data (size lines, line ends, trailer).
    static constexpr qint64 kMaxFramingBytes = 64 * 1024;

    enum class State {
        Head,     // the status line and headers are still to come (or an interim reply)
        Body,     // the head is read; the body is still to come
        Complete, // the whole reply is read
        Failed,   // not a reply this client can read: see error()
    };

    // `method`: the request's, upper case (a reply to HEAD has no body).
    explicit HttpReplyParser(QByteArray method = QByteArray("GET"));
    ~HttpReplyParser();
    HttpReplyParser(const HttpReplyParser&) = delete;
    HttpReplyParser& operator=(const HttpReplyParser&) = delete;

    // Reads the next bytes of the stream. Bytes after a complete reply are not read (see
    // hasExcess()); nothing is read after a failure.
    State feed(QByteArrayView bytes);
    // The peer ended the stream: a body that runs until the end is then complete. Anything
    // else that is not complete stays as it is (a cut reply, for the caller to judge).
    State finish();

    State state() const { return state_; }
    bool isComplete() const { return state_ == State::Complete; }
    bool hasFailed() const { return state_ == State::Failed; }
    // Some byte has arrived (an interim reply's included).
    bool started() const { return fed_ > 0; }
    // The real reply's head has been read.
    bool headDone() const { return state_ == State::Body || state_ == State::Complete; }
    // Why the reply cannot be read, for people.
    const QString& error() const { return error_; }

    int status() const { return status_; }
    const Headers& headers() const { return headers_; }
    const QByteArray& body() const { return body_; }
    // Hands the head and body over (the parser is done with them).
    Headers takeHeaders() { return std::exchange(headers_, {}); }
    QByteArray takeBody();
    // The connection may carry another exchange after this reply, as far as the reply says.
    bool keepAlive() const { return keepAlive_; }
    // Bytes came after the complete reply.
    bool hasExcess() const { return excess_; }
    int interimReplies() const { return interim_; }
    // Bytes of the real reply read so far: 0 until its head is whole (interim replies never
    // count), then the head and everything of the body read since.
    qint64 replyBytes() const;
    // What the parser holds now: the line being read and the body so far.
    qint64 heldBytes() const { return line_.size() + body_.size(); }

    // The most any parser of this process has held at once since the last reset.
    static qint64 peakHeldBytes();
    static void resetPeakHeldBytes();

  private:
    enum class Stage {
        StatusLine,
        HeaderLine,
        LengthBody,
        UntilClose,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailer,
        Done,
        Error,
    };

    // Takes bytes of `data` from `pos` up to and including the next '\n' into line_; true once
    // a whole line is there (line_ without its line end). More than `limit` bytes fail.
    bool readLine(QByteArrayView data, qsizetype& pos, qint64 limit, const char* tooLong);
    void statusLine();
    void headerLine();
    void endOfHead();
    void chunkSize();
    void trailerLine();
    void appendBody(QByteArrayView bytes);
    void fail(QString reason);
    void complete();

    QByteArray method_;
    Stage stage_ = Stage::StatusLine;
    State state_ = State::Head;
    QString error_;
    QByteArray line_;      // the line being read
    qint64 lineBytes_ = 0; // the last whole line's length on the wire, its line end included
    qint64 fed_ = 0;       // bytes read (excess left out)
    qint64 headBytes_ = 0; // of all heads so far, interim ones included
    qint64 interimBytes_ = 0;
    qint64 framing_ = 0;
    bool chunkCr_ = false; // the '\r' after a chunk's data has come
    int interim_ = 0;
    int status_ = 0;
    bool http10_ = false;
    Headers headers_;
    QByteArray body_;
    qint64 left_ = 0; // of a Content-Length body, or of a chunk
    bool keepAlive_ = true;
    bool excess_ = false;
};
