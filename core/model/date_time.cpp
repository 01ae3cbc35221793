/*
 * Parses ISO 8601 text into calendar fields and converts such fields to microseconds or a
 * QDateTime. tryParse reads the sign, then hands a copy of its Cursor to parseAfterYear for each
 * possible year length until one rest parses to the end of the text. Day numbers counted from
 * 1970-01-01 link the parts: daysFromCivil and its inverse civilFromDays shift a zoned time to
 * UTC, and daysFromCivil also serves both conversions out. Malformed text gives an empty optional,
 * not an exception.
 */
#include "core/model/date_time.h"

#include <QTimeZone>
#include <limits>

namespace {

// Days since 1970-01-01 in the proleptic Gregorian calendar (year 0 exists, as in ISO 8601).
qint64 daysFromCivil(qint64 y, int m, int d) {
    // Years are counted from 1 March here, so the leap day falls at the end of a year and January
    // and February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Division rounds toward zero, so negative years are lowered first to get the floor: year -1
    // belongs to era -1, not 0.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    // Day of the year from 1 March: 1 April has month index 1, and (153 + 2) / 5 + 1 - 1 gives 31,
    // the length of March.
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void civilFromDays(qint64 z, qint64& y, int& m, int& d) {
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes
    // 145999 and gives year 399 rather than 400.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Works for year 0 and negative years too, since only a zero remainder is tested.
bool isLeap(qint64 y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be 1 to 12, as it indexes the table.
int daysInMonth(qint64 y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text; only ASCII digits count as digits (QChar::isDigit would also take
// Arabic-Indic and other script digits).
class Cursor {
  public:
    explicit Cursor(QStringView text) : text_(text) {}
    bool atEnd() const { return pos_ >= text_.size(); }
    bool isDigitAt(qsizetype offset) const {
        const qsizetype i = pos_ + offset;
        return i < text_.size() && text_[i] >= u'0' && text_[i] <= u'9';
    }
    bool accept(char16_t c) {
        if (!atEnd() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool peekIs(char16_t c) const { return !atEnd() && text_[pos_] == c; }
    // Exactly `count` digits, or nothing is consumed.
    std::optional<int> digits(int count) {
        // Callers ask for at most six digits, so the value fits an int.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!isDigitAt(i)) {
                return std::nullopt;
            }
            value = value * 10 + (text_[pos_ + i].unicode() - u'0');
        }
        pos_ += count;
        return value;
    }
    qsizetype pos() const { return pos_; }
    void setPos(qsizetype pos) { pos_ = pos; }

  private:
    QStringView text_;
    qsizetype pos_ = 0;
};

// Everything after the year: the rest of the date, the time and the zone, up to the end.
std::optional<DateTime> parseAfterYear(Cursor c, int year) {
    DateTime dt;
    dt.year = year;
    // Each separator is optional on its own, so 2024-0115 is accepted as well.
    c.accept(u'-');
    const auto month = c.digits(2);
    if (!month) {
        return std::nullopt;
    }
    c.accept(u'-');
    const auto day = c.digits(2);
    if (!day) {
        return std::nullopt;
    }
    dt.month = *month;
    dt.day = *day;
    int offsetMinutes = 0;
    // A zone is looked for only after a time; a date followed directly by Z stays unread and fails
    // the end check.
    if (c.accept(u'T') || c.accept(u' ')) {
        const auto hour = c.digits(2);
        if (!hour) {
            return std::nullopt;
        }
        dt.hour = *hour;
        const qsizetype beforeMinute = c.pos();
        c.accept(u':');
        if (const auto minute = c.digits(2)) {
            dt.minute = *minute;
            const qsizetype beforeSecond = c.pos();
            c.accept(u':');
            if (const auto second = c.digits(2)) {
                dt.second = *second;
                if (c.accept(u'.') || c.accept(u',')) {
                    if (!c.isDigitAt(0)) {
                        return std::nullopt;
                    }
                    int micro = 0;
                    int used = 0;
                    while (c.isDigitAt(0)) {
                        const auto digit = c.digits(1);
                        // Digits past the sixth are consumed but not counted, so that the zone can
                        // still be read after them.
                        if (used < 6) {
                            micro = micro * 10 + *digit;
                            ++used;
                        }
                    }
                    // Pads a short fraction to microseconds: .5 becomes 500000.
                    for (; used < 6; ++used) {
                        micro *= 10;
                    }
                    dt.microsecond = micro;
                }
            } else {
                c.setPos(beforeSecond);
            }
        } else {
            // Gives a colon back when no two digits follow it, so that "12:" fails the end check
            // instead of passing as 12 o'clock.
            c.setPos(beforeMinute);
        }
        if (c.accept(u'Z')) {
            dt.isUtc = true;
        } else if (c.peekIs(u'+') || c.peekIs(u'-')) {
            const int sign = c.accept(u'+') ? 1 : (c.accept(u'-'), -1);
            const auto offsetHour = c.digits(2);
            if (!offsetHour || *offsetHour > 23) {
                return std::nullopt;
            }
            int offsetMinute = 0;
            const qsizetype beforeOffsetMinute = c.pos();
            c.accept(u':');
            if (const auto m = c.digits(2)) {
                offsetMinute = *m;
            } else {
                c.setPos(beforeOffsetMinute);
            }
            if (offsetMinute > 59) {
                return std::nullopt;
            }
            offsetMinutes = sign * (*offsetHour * 60 + offsetMinute);
            // The fields still hold local time here; the shift below makes them UTC.
            dt.isUtc = true;
        }
    }
    if (!c.atEnd()) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it as an index, so the order of these conditions
    // matters.
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > daysInMonth(dt.year, dt.month) ||
        dt.hour > 23 || dt.minute > 59 || dt.second > 59) {
        return std::nullopt;
    }
    // The shift can carry into another day, month or year: 2024-01-01T01:00+03:00 becomes
    // 2023-12-31T22:00 UTC.
    if (offsetMinutes != 0) {
        // Shift the wall-clock fields to UTC; seconds and microseconds are not affected.
        qint64 minutes = (daysFromCivil(dt.year, dt.month, dt.day) * 24 + dt.hour) * 60 +
                         dt.minute - offsetMinutes;
        // Floor division, so that the minute of the day is never negative: -60 gives day -1 and
        // minute 1380, which is 23:00.
        qint64 days = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
        const qint64 minuteOfDay = minutes - days * 1440;
        qint64 y = 0;
        civilFromDays(days, y, dt.month, dt.day);
        dt.year = int(y);
        dt.hour = int(minuteOfDay / 60);
        dt.minute = int(minuteOfDay % 60);
    }
    return dt;
}

} // namespace

std::optional<DateTime> DateTime::tryParse(QStringView text) {
    Cursor c(text);
    int sign = 1;
    if (c.accept(u'-')) {
        sign = -1;
    } else {
        c.accept(u'+');
    }
    qsizetype run = 0;
    while (c.isDigitAt(run)) {
        ++run;
    }
    // The year takes four to six digits; without separators the month and day follow directly,
    // so the longest year that still leaves a valid rest wins.
    const qsizetype start = c.pos();
    // For 20240115, lengths 6 and 5 leave "15" and "115", too short for month and day; length 4
    // gives 2024, 01, 15. Fewer than four digits skip the loop.
    for (int length = int(std::min<qsizetype>(run, 6)); length >= 4; --length) {
        Cursor attempt = c;
        attempt.setPos(start);
        const auto year = attempt.digits(length);
        if (auto result = parseAfterYear(attempt, sign * *year)) {
            return result;
        }
    }
    return std::nullopt;
}

// Does not look at isUtc: a local and a UTC value with equal fields give the same number.
qint64 DateTime::toEpochMicroseconds() const {
    const qint64 seconds =
        ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
    // Six-digit years reach past what 64 bits of microseconds hold (about ±292,277 years):
    // those instants saturate instead of overflowing.
    qint64 micros = 0;
    // Both steps are checked; year 300000, for example, already overflows in the multiplication
    // and returns the maximum.
    if (__builtin_mul_overflow(seconds, qint64(1000000), &micros) ||
        __builtin_add_overflow(micros, qint64(microsecond), &micros)) {
        return seconds < 0 ? std::numeric_limits<qint64>::min()
                           : std::numeric_limits<qint64>::max();
    }
    return micros;
}

QDateTime DateTime::toQDateTime() const {
    // Goes through the Julian day (2440588 is 1970-01-01) because QDate has no year 0 and would
    // reject the fields as they are.
    const QDate date = QDate::fromJulianDay(daysFromCivil(year, month, day) + 2440588);
    const QTime time(hour, minute, second, microsecond / 1000);
    return isUtc ? QDateTime(date, time, QTimeZone::utc()) : QDateTime(date, time);
}
