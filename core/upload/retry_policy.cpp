#include "core/upload/retry_policy.h"

#include <QLocale>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>

RetryPolicy::RetryPolicy() : RetryPolicy(Options{}) {}

RetryPolicy::RetryPolicy(Options options, std::function<double()> random)
    : options_(options), random_(std::move(random)) {
    if (!random_)
        random_ = options_.draw;
    if (!random_)
        random_ = [] { return QRandomGenerator::system()->generateDouble(); };
}

bool RetryPolicy::isTemporary(TransportError::Cause cause) {
    using Cause = TransportError::Cause;
    switch (cause) {
    case Cause::Refused:
    case Cause::ConnectionLost:
    case Cause::NoProgress:
    case Cause::HandshakeCut:
    case Cause::HostNotFound: // no name service while the network is away
        return true;
    case Cause::Certificate:
    case Cause::Other:
    // A peer that answers what cannot be read keeps doing so.
    case Cause::BadReply:
        return false;
    }
    return false;
}

bool RetryPolicy::isTryLater(int status) {
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

RetryPolicy::Class RetryPolicy::classify(const UploadOutcome& outcome) {
    if (outcome.httpStatus == 401)
        return Class::SignIn;
    switch (outcome.kind) {
    case UploadOutcome::Kind::Stored:
        return Class::Final;
    case UploadOutcome::Kind::Refused:
        // "Try later" statuses mean it, whatever the body: a 500 whose body is the service's
        // own refusal is its failure, not its word on this photo. Any other refusal is.
        return isTryLater(outcome.httpStatus) ? Class::Server : Class::Final;
    case UploadOutcome::Kind::Failed:
        break;
    }
    switch (outcome.failure) {
    case UploadOutcome::Failure::Transport:
        return isTemporary(outcome.transportCause) ? Class::Connection : Class::Final;
    case UploadOutcome::Failure::HttpStatus:
        return isTryLater(outcome.httpStatus) ? Class::Server : Class::Final;
    case UploadOutcome::Failure::MalformedReply:
    case UploadOutcome::Failure::None:
        return Class::Final;
    }
    return Class::Final;
}

std::chrono::milliseconds RetryPolicy::backoff(int failures) const {
    using std::chrono::milliseconds;
    const int doublings = std::clamp(failures - 1, 0, 30);
    const double ceiling = std::min(double(options_.cap.count()),
                                    double(options_.base.count()) * std::ldexp(1.0, doublings));
    const double draw = std::clamp(random_(), 0.0, 1.0);
    return milliseconds(qint64(std::floor(draw * ceiling)));
}

std::optional<std::chrono::milliseconds> RetryPolicy::retryAfter(const QByteArray& value,
                                                                 const QDateTime& now) {
    using std::chrono::milliseconds;
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Any wait is cut to this before it is turned into milliseconds (a day is far above any
    // cap), so that no value a server sends can overflow.
    constexpr qint64 kLongestSeconds = 24 * 60 * 60;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Digits only: a number of seconds, however many digits.
        qint64 seconds = 0;
        for (const char c : text) {
            seconds = seconds * 10 + (c - '0');
            if (seconds > kLongestSeconds) {
                seconds = kLongestSeconds;
                break;
            }
        }
        return milliseconds(seconds * 1000);
    }
    if (text.startsWith('-') && text.size() > 1 &&
        std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
    const QDateTime when =
        QLocale::c().toDateTime(QString::fromLatin1(text).replace(QLatin1String(" GMT"), QString()),
                                QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!when.isValid())
        return std::nullopt;
    const QDateTime utc(when.date(), when.time(), Qt::UTC);
    if (now.secsTo(utc) >= kLongestSeconds)
        return milliseconds(kLongestSeconds * 1000);
    return milliseconds(std::max<qint64>(0, now.msecsTo(utc)));
}

std::chrono::milliseconds RetryPolicy::delayFor(const UploadOutcome& outcome, int failures,
                                                const QDateTime& now) const {
    if (outcome.retryAfter) {
        if (const auto asked = retryAfter(*outcome.retryAfter, now))
            return std::min(*asked, options_.retryAfterCap);
    }
    return backoff(failures);
}
