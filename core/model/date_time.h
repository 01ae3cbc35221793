#pragma once

#include <QDateTime>
#include <QStringView>
#include <optional>

// A date and time to the microsecond as the service writes it: local time when the text has no
// zone, otherwise the instant converted to UTC. Held field by field because QDateTime stops at
// milliseconds and cannot represent the year 0 that the ISO form allows.
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    bool isUtc = false;

    // The ISO 8601 forms the service uses:
    //   [+-]YYYY[YY] [-] MM [-] DD  ( (T|space) hh [[:] mm [[:] ss [(.|,) fraction]]] [Z |
    //   (+|-)hh[[:]mm]] )?
    // The year has four to six digits; only the first six digits of the fraction count (the
    // rest are dropped, not rounded). Fields out of range (month 13, 25 o'clock, 30 February)
    // are rejected rather than rolled over into the next unit.
    static std::optional<DateTime> tryParse(QStringView text);

    // Microseconds since 1970-01-01T00:00:00 of the same calendar (UTC for an UTC value);
    // saturated to the qint64 range for years beyond about ±292,277.
    qint64 toEpochMicroseconds() const;

    // Rounded down to Qt's millisecond precision.
    QDateTime toQDateTime() const;

    friend bool operator==(const DateTime&, const DateTime&) = default;
};
