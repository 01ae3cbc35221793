#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// A limit on the bytes per second that the uploads of a client put on the wire, shared by all
// its connections: a token bucket that starts empty (no burst at start) and holds at most a
// small amount (kBurstSeconds of the rate, at least kMinBurstBytes), so that a connection that
// was idle cannot send much faster than the rate for long.
//
// A writer asks for the bytes it is about to write with reserve(): it may write them after the
// delay it is given. Reservations may take the bucket below zero (the next writer waits longer),
// so that bytes are let through in the order they were asked for and the wire is never left idle
// while a writer waits: the long-run rate is exact whatever the pieces' size. One bucket holds one
// rate; a change of the limit is a new bucket (HttpConnectionPool swaps it), so a reservation
// already granted keeps its time and every one after goes at the new rate.
//
// Used on one thread.
class TokenBucket {
  public:
    using Clock = std::function<std::chrono::nanoseconds()>;

    static constexpr double kBurstSeconds = 0.05;
    static constexpr qint64 kMinBurstBytes = 16 * 1024;

    // `bytesPerSecond` > 0. The clock is steady time; tests pass their own.
    explicit TokenBucket(qint64 bytesPerSecond, Clock clock = {});

    qint64 rate() const { return rate_; }
    qint64 burstBytes() const { return burst_; }

    // Takes `bytes` from the bucket; the writer may write them once the returned delay has
    // passed (zero: at once).
    std::chrono::nanoseconds reserve(qint64 bytes);
    // The piece a writer should ask for at this rate: about 10 ms of it, between 1 KiB and
    // `largest`, so that several connections interleave finely and a change of the rate is felt
    // soon.
    qint64 pieceBytes(qint64 largest) const;

  private:
    qint64 rate_;
    qint64 burst_;
    Clock clock_;
    // Tokens at `at_` (may be negative: bytes granted ahead of time).
    double tokens_ = 0;
    std::chrono::nanoseconds at_{0};
};

// An upload rate as people and the command line write it: a number of bytes per second, with
// an optional unit k, M or G (1000, 1000², 1000³; "kB"/"MB"/"GB" and "/s" allowed), or "0",
// "off" for no limit. Fractions are allowed before a unit ("1.5M"). The rate is bytes, as
// transfer programs show it.
struct RateText {
    // The rate in bytes per second; 0 for no limit. Nothing when the text is not a rate, with
    // why in `error` (for people, English).
    static std::optional<qint64> parse(const QString& text, QString* error = nullptr);
    // The shortest text parse() reads back as the same rate: "4M", "500k", "1234", "0".
    static QString format(qint64 bytesPerSecond);
    // The lowest rate a limit may have: below it a photo would take minutes.
    static constexpr qint64 kMinRate = 1000;
};

// The limit of one client: its current bucket, or none for no limit. Held by the connection
// pool, which makes every connection ask it; setRate() swaps the bucket at once for what is
// written next.
class UploadLimit {
  public:
    // 0 (or less): no limit.
    void setRate(qint64 bytesPerSecond, TokenBucket::Clock clock = {}) {
        bucket_ =
            bytesPerSecond > 0 ? std::make_unique<TokenBucket>(bytesPerSecond, clock) : nullptr;
    }
    qint64 rate() const { return bucket_ ? bucket_->rate() : 0; }
    TokenBucket* bucket() const { return bucket_.get(); }

  private:
    std::unique_ptr<TokenBucket> bucket_;
};
