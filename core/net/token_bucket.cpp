#include "core/net/token_bucket.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace {

std::chrono::nanoseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// Far above any uplink; a larger number is a typing slip.
constexpr double kMaxRate = 1e12;

} // namespace

TokenBucket::TokenBucket(qint64 bytesPerSecond, Clock clock)
    : rate_(std::max<qint64>(1, bytesPerSecond)),
      burst_(std::max<qint64>(kMinBurstBytes, qint64(double(rate_) * kBurstSeconds))),
      clock_(clock ? std::move(clock) : Clock(steadyNow)) {
    // Empty at start: the first bytes wait for their share of the rate like any others.
    at_ = clock_();
}

std::chrono::nanoseconds TokenBucket::reserve(qint64 bytes) {
    const std::chrono::nanoseconds now = clock_();
    if (now > at_) {
        tokens_ =
            std::min(double(burst_), tokens_ + double(rate_) * double((now - at_).count()) / 1e9);
        at_ = now;
    }
    tokens_ -= double(std::max<qint64>(0, bytes));
    if (tokens_ >= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(qint64(std::ceil(-tokens_ / double(rate_) * 1e9)));
}

qint64 TokenBucket::pieceBytes(qint64 largest) const {
    return std::clamp<qint64>(rate_ / 100, 1024, std::max<qint64>(1024, largest));
}

std::optional<qint64> RateText::parse(const QString& text, QString* error) {
    const auto refuse = [&](const QString& why) -> std::optional<qint64> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0 ||
        t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return 0;
    static const QRegularExpression form(
        QStringLiteral("^([0-9]+(?:\\.[0-9]+)?)\\s*([kKmMgG]?)(?:[bB])?(?:/s)?$"));
    const QRegularExpressionMatch m = form.match(t);
    if (!m.hasMatch()) {
        return refuse(QStringLiteral("\"%1\" is not a rate: write bytes per second, such as "
                                     "500k, 4M or 1.5M (k = 1000, M = 1000000), or 0 for none")
                          .arg(text));
    }
    double value = m.captured(1).toDouble();
    const QString unit = m.captured(2).toLower();
    switch (unit.isEmpty() ? '\0' : unit.at(0).toLatin1()) {
    case 'k':
        value *= 1e3;
        break;
    case 'm':
        value *= 1e6;
        break;
    case 'g':
        value *= 1e9;
        break;
    default:
        break;
    }
    if (value == 0)
        return 0;
    if (value < double(kMinRate))
        return refuse(QStringLiteral("\"%1\" is below the lowest limit, 1k (1000 bytes per "
                                     "second); 0 means no limit")
                          .arg(text));
    if (value > kMaxRate)
        return refuse(QStringLiteral("\"%1\" is too large a rate").arg(text));
    return qint64(std::llround(value));
}

QString RateText::format(qint64 bytesPerSecond) {
    if (bytesPerSecond <= 0)
        return QStringLiteral("0");
    // Whole units first, then a short fraction of one ("1.5M"), then bytes.
    for (const auto& [unit, size] :
         {std::pair{"G", qint64(1'000'000'000)}, std::pair{"M", qint64(1'000'000)},
          std::pair{"k", qint64(1000)}}) {
        if (bytesPerSecond >= size && bytesPerSecond % (size / 1000 > 0 ? size / 1000 : 1) == 0 &&
            (bytesPerSecond % size == 0 || size > 1000)) {
            const QString shown = QString::number(double(bytesPerSecond) / double(size), 'g', 12);
            if (std::llround(shown.toDouble() * double(size)) == bytesPerSecond)
                return shown + QLatin1String(unit);
        }
    }
    return QString::number(bytesPerSecond);
}
