/*
 * Pins down which date-time texts DateTime::tryParse() accepts, which fields it yields and how a
 * parsed value converts. One table pairs good texts with their seven fields and UTC flag, a second
 * lists texts that must give no value, and the last test checks conversion to QDateTime and to
 * microseconds since 1970. An offset is worked into the fields, so a text with Z or an offset
 * comes out in UTC and one without stays local.
 */
#include "core/model/date_time.h"

#include <QTest>
#include <QTimeZone>

// The date-time forms of the service's replies, good and bad.
class TestDateTime : public QObject {
    Q_OBJECT

  private slots:
    // isUtc is true just for the rows with Z or an offset after the time; a sign before the year
    // does not count as one.
    void readsGoodForms_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>(
            "fields"); // year, month, day, hour, minute, second, microsecond
        QTest::addColumn<bool>("isUtc");
        using L = QList<int>;
        QTest::newRow("date alone") << "2024-03-05" << L{2024, 3, 5, 0, 0, 0, 0} << false;
        QTest::newRow("compact date") << "20240305" << L{2024, 3, 5, 0, 0, 0, 0} << false;
        // Each separator is optional by itself: here one follows the year and none the month.
        QTest::newRow("mixed separators") << "2024-0305" << L{2024, 3, 5, 0, 0, 0, 0} << false;
        QTest::newRow("date T time")
            << "2024-03-05T14:07:09" << L{2024, 3, 5, 14, 7, 9, 0} << false;
        // Seven digits, six kept: 1234567 becomes 123456 microseconds.
        QTest::newRow("space, 7-digit fraction truncated")
            << "2024-03-05 14:07:09.1234567" << L{2024, 3, 5, 14, 7, 9, 123456} << false;
        // Short fractions are filled up on the right, so ",5" is 500000 microseconds and not 5.
        QTest::newRow("comma fraction, short")
            << "2024-03-05T14:07:09,5" << L{2024, 3, 5, 14, 7, 9, 500000} << false;
        // Rounding would carry into second 10.
        QTest::newRow("fraction not rounded")
            << "2024-03-05T14:07:09.9999999" << L{2024, 3, 5, 14, 7, 9, 999999} << false;
        QTest::newRow("hours only") << "2024-03-05T14" << L{2024, 3, 5, 14, 0, 0, 0} << false;
        QTest::newRow("hours and minutes")
            << "2024-03-05T14:07" << L{2024, 3, 5, 14, 7, 0, 0} << false;
        QTest::newRow("compact time") << "20240305T140709" << L{2024, 3, 5, 14, 7, 9, 0} << false;
        QTest::newRow("Z") << "2024-03-05T14:07:09Z" << L{2024, 3, 5, 14, 7, 9, 0} << true;
        QTest::newRow("hours then Z") << "2024-03-05T14Z" << L{2024, 3, 5, 14, 0, 0, 0} << true;
        // 14:07:09 minus three hours is 11:07:09.
        QTest::newRow("positive offset to UTC")
            << "2024-03-05T14:07:09+03:00" << L{2024, 3, 5, 11, 7, 9, 0} << true;
        // 01:00 minus two hours is 23:00 on the day before.
        QTest::newRow("offset hours only")
            << "2024-03-05T01:00:00+02" << L{2024, 3, 4, 23, 0, 0, 0} << true;
        // A negative offset is added: 22:30 plus 2:45 is 25:15, which is 01:15 on the first day of
        // 2024.
        QTest::newRow("negative offset crosses year")
            << "2023-12-31T22:30:00.25-0245" << L{2024, 1, 1, 1, 15, 0, 250000} << true;
        QTest::newRow("six-digit signed year")
            << "+012024-03-05" << L{12024, 3, 5, 0, 0, 0, 0} << false;
        QTest::newRow("negative year") << "-0044-03-15" << L{-44, 3, 15, 0, 0, 0, 0} << false;
        // Year 0 is a leap year by the Gregorian rule, being divisible by 400.
        QTest::newRow("year zero, leap") << "0000-02-29" << L{0, 2, 29, 0, 0, 0, 0} << false;
        QTest::newRow("leap day 2000")
            << "2000-02-29T23:59:59" << L{2000, 2, 29, 23, 59, 59, 0} << false;
        // 00:30 minus one hour falls on 29 February, because 2024 is a leap year.
        QTest::newRow("offset crosses leap day")
            << "2024-03-01T00:30+01:00" << L{2024, 2, 29, 23, 30, 0, 0} << true;
    }
    void readsGoodForms() {
        QFETCH(QString, text);
        QFETCH(QList<int>, fields);
        QFETCH(bool, isUtc);
        // The check for a value has to come before the fields are read through the optional.
        const auto parsed = DateTime::tryParse(text);
        QVERIFY2(parsed.has_value(), qPrintable(text));
        const QList<int> got{parsed->year,   parsed->month,  parsed->day,        parsed->hour,
                             parsed->minute, parsed->second, parsed->microsecond};
        QCOMPARE(got, fields);
        QCOMPARE(parsed->isUtc, isUtc);
    }

    void rejectsBadForms_data() {
        QTest::addColumn<QString>("text");
        // Many of these are one step from a good form: "+03" is accepted but "+3" is not, "14Z" is
        // but "14z" is not. A zone needs a time before it and a fraction needs seconds. Others
        // have the right shape but a value out of range, such as month 13, hour 24, second 60 or
        // offset minute 60. The last text has non-ASCII characters where the year belongs.
        for (const char* text : {"",
                                 "05.03.2024",
                                 "2024/03/05",
                                 "24-03-05",
                                 "2024-3-5",
                                 "1234567-01-01",
                                 "2024-03-05T",
                                 "2024-03-05T1",
                                 "2024-03-05T14:",
                                 "2024-03-05T14:07:",
                                 "2024-03-05T14:07:09.",
                                 "2024-03-05T14:07.5",
                                 "2024-03-05Z",
                                 "2024-03-05T14z",
                                 "2024-03-05T14 Z",
                                 "2024-03-05T14:07:09+3",
                                 "2024-03-05T14:07:09+03:0",
                                 " 2024-03-05",
                                 "2024-03-05 ",
                                 "2024-13-01",
                                 "2024-00-10",
                                 "2023-02-29",
                                 "2024-04-31",
                                 "2024-03-05T24:00",
                                 "2024-03-05T12:60",
                                 "2024-03-05T12:00:60",
                                 "2024-03-05T12+24",
                                 "2024-03-05T12+05:60",
                                 "2024-03-05T12:00:00ZZ",
                                 "++2024-03-05",
                                 "2024-03-05x",
                                 "\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-03-05"}) {
            QTest::newRow(text[0] ? text : "empty") << QString::fromUtf8(text);
        }
    }
    void rejectsBadForms() {
        QFETCH(QString, text);
        QVERIFY2(!DateTime::tryParse(text).has_value(), qPrintable(text));
    }

    void convertsToQDateTime() {
        const auto utc = DateTime::tryParse(u"2024-03-05T14:07:09.123999+01:00");
        QVERIFY(utc);
        // 14:07 at +01:00 is 13:07 UTC. QTime holds milliseconds, so 123999 microseconds are cut
        // to 123, not rounded to 124.
        QCOMPARE(utc->toQDateTime(),
                 QDateTime(QDate(2024, 3, 5), QTime(13, 7, 9, 123), QTimeZone::utc()));
        const auto local = DateTime::tryParse(u"2024-03-05 14:07");
        QVERIFY(local);
        // Without a zone the fields are taken as local time, so this holds in whatever time zone
        // the machine runs.
        QCOMPARE(local->toQDateTime(), QDateTime(QDate(2024, 3, 5), QTime(14, 7)));
        QCOMPARE(local->toQDateTime().timeSpec(), Qt::LocalTime);
        // One day is 86,400 seconds, or 86,400,000,000 microseconds, plus the one in the fraction.
        QCOMPARE(DateTime::tryParse(u"1970-01-02T00:00:00.000001Z")->toEpochMicroseconds(),
                 qint64(86400000001));
        // Six-digit years lie beyond 64 bits of microseconds: they saturate, never overflow.
        QCOMPARE(DateTime::tryParse(u"+712026-12-16T10:00:00,5Z")->toEpochMicroseconds(),
                 std::numeric_limits<qint64>::max());
        // A qint64 of microseconds reaches about 292,000 years either side of 1970, so this year
        // lies below the range as the one above lies beyond it.
        QCOMPARE(DateTime::tryParse(u"-999999-01-01T00:00:00Z")->toEpochMicroseconds(),
                 std::numeric_limits<qint64>::min());
    }
};

QTEST_GUILESS_MAIN(TestDateTime)
#include "tst_date_time.moc"
