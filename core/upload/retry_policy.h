#pragma once

#include "core/api/upload_outcome.h"

#include <QDateTime>
#include <chrono>
#include <functional>
#include <optional>

// What an upload's failure says about trying again, and how long to wait first.
//
// Failures of the connection itself (refused, reset or dropped, a TLS handshake cut off, no
// progress for the client's limit) are tried again without limit: the network comes back or
// the user cancels. A server that answers "try later" (408, 429, 500, 502, 503, 504, with any
// body, the service's own refusal among them) is tried again up to kServerTries times in a row
// for one photo; then that photo has failed and the
// run goes on. Waits grow exponentially with full jitter (a uniform draw between zero and
// base × 2^(n-1), at most the cap); a Retry-After the server sends is honoured instead.
class RetryPolicy {
  public:
    enum class Class {
        Final,      // nothing to try again: stored, refused, or a failure of this photo alone
        Connection, // the connection failed; the request may not have been read at all
        Server,     // the server answered that it cannot take the request now
        SignIn,     // 401: the sign-in has expired
    };

    static constexpr int kServerTries = 5;
    // With several uploads in flight, a "busy" (429, 503) or a cut-off counts towards
    // kServerTries only while no other photo is stored in between; a photo still fails after
    // this many such failures in all.
    static constexpr int kTriesAmongOthers = 4 * kServerTries;

    struct Options {
        std::chrono::milliseconds base{1000};
        std::chrono::milliseconds cap{60000};
        // The longest Retry-After honoured; a longer one is cut to it.
        std::chrono::milliseconds retryAfterCap{std::chrono::minutes(10)};
        // The draw in [0, 1) of the jitter; empty: the system's generator.
        std::function<double()> draw;
    };

    // `random` returns a number in [0, 1); the default draws from the system's generator.
    RetryPolicy();
    explicit RetryPolicy(Options options, std::function<double()> random = {});

    static Class classify(const UploadOutcome& outcome);
    // A status that says "try later" (408, 429, 500, 502, 503, 504), whatever the body.
    static bool isTryLater(int status);
    // A transport failure after which a try may succeed.
    static bool isTemporary(TransportError::Cause cause);

    // The wait before the next try, when `failures` tries in a row have failed (from 1).
    std::chrono::milliseconds backoff(int failures) const;
    // The same, honouring the outcome's Retry-After (seconds or an HTTP date, read at `now`).
    std::chrono::milliseconds delayFor(const UploadOutcome& outcome, int failures,
                                       const QDateTime& now) const;
    // A Retry-After value as a wait from `now`, at most a day whatever the value (delayFor cuts
    // it further); none when it reads as neither form.
    static std::optional<std::chrono::milliseconds> retryAfter(const QByteArray& value,
                                                               const QDateTime& now);

    const Options& options() const { return options_; }

  private:
    Options options_;
    std::function<double()> random_;
};
