/*
 * Tests LocalDate, a calendar day value, through Qt Test slots. The slots cover its strict
 * year-month-day parsing and the text it writes back, day and month arithmetic, conversion to and
 * from Instant, the WritingDayPolicy that picks which day an instant counts for, ordering, hashing
 * and JSON encoding. Each slot whose name ends in _data feeds rows to the slot of the same name,
 * which reads them with QFETCH. The randomised checks step a fixed-seed generator, so every run
 * covers the same texts.
 */
#include "journal/LocalDate.h"
#include "journal/DecodingError.h"

#include <QTest>
#include <nlohmann/json.hpp>

class LocalDateTest : public QObject {
    Q_OBJECT
private slots:
    void parsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // empty: no value
        QTest::newRow("leap day") << "2024-02-29" << "2024-02-29";
        QTest::newRow("not a leap year") << "2023-02-29" << "";
        QTest::newRow("short month") << "2024-2-29" << "";
        QTest::newRow("short year") << "24-02-29" << "";
        QTest::newRow("slashes") << "2024/02/29" << "";
        QTest::newRow("trailing space") << "2024-02-29 " << "";
        QTest::newRow("empty") << "" << "";
        // Year zero is refused, while 0001-01-01 below is accepted as the first day.
        QTest::newRow("year zero") << "0000-01-01" << "";
        QTest::newRow("month zero") << "2024-00-10" << "";
        QTest::newRow("month 13") << "2024-13-01" << "";
        QTest::newRow("April 31") << "2024-04-31" << "";
        QTest::newRow("first day") << "0001-01-01" << "0001-01-01";
        QTest::newRow("last 4-digit day") << "9999-12-31" << "9999-12-31";
        // A plus sign on a field is accepted and dropped when written, and the year is padded to
        // four digits, so here the text read and the text written differ.
        QTest::newRow("plus year") << "+999-01-01" << "0999-01-01";
        QTest::newRow("plus month") << "2024-+1-05" << "2024-01-05";
        QTest::newRow("double hyphen") << "2024--01-05" << "";
        QTest::newRow("leading hyphen") << "-2024-01-05" << "";
        QTest::newRow("full-width digit") << QString::fromUtf8("2024-0\uFF11-05") << "";
        QTest::newRow("inner space") << "2024- 1-05" << "";
        QTest::newRow("plus alone") << "2024-+-05" << "";
    }
    void parsing()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto parsed = LocalDate::fromString(text);
        // An expected text that is empty marks a row that must fail to parse; every accepted row
        // has a non-empty expected text, so the two cases cannot be confused.
        if (expected.isEmpty())
            QVERIFY(!parsed);
        else {
            QVERIFY(parsed);
            QCOMPARE(parsed->description(), expected);
        }
    }

    void textFormRoundTripsEveryDigitText()
    {
        // Every real day of a few years, written and read back.
        for (LocalDate d{1999, 12, 1}; d < LocalDate{2001, 3, 2}; d = d.addingDays(1)) {
            const auto parsed = LocalDate::fromString(d.description());
            QVERIFY(parsed);
            QCOMPARE(*parsed, d);
        }
        // Years below 1000 are padded with zeros to four digits; years above 9999 keep all their
        // digits.
        QCOMPARE((LocalDate{999, 1, 5}).description(), QStringLiteral("0999-01-05"));
        QCOMPARE((LocalDate{12345, 1, 5}).description(), QStringLiteral("12345-01-05"));
        // Any text of digits and hyphens that parses is its own text form.
        const QString alphabet = QStringLiteral("0123456789-");
        quint32 seed = 99;
        // The unsigned arithmetic wraps modulo 2^32, so the sequence from seed 99 is the same on
        // every run.
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        int parsedTexts = 0;
        for (int round = 0; round < 50'000; ++round) {
            // The digit ranges keep most drafts close to a real day: a year starting with 0 to 2,
            // a month tens digit of 0 or 1, and a day tens digit of 0 to 3.
            QString text = QStringLiteral("%1%2%3%4-%5%6-%7%8").arg(next() % 3).arg(next() % 10).arg(next() % 10)
                               .arg(next() % 10).arg(next() % 2).arg(next() % 10).arg(next() % 4).arg(next() % 10);
            // Each edit replaces, inserts or removes one unit. The text starts at 10 units and
            // loses at most 2, so text.size() is never zero in the modulo.
            for (int edits = int(next() % 3); edits > 0; --edits) {
                const qsizetype at = qsizetype(next() % quint32(text.size()));
                const QChar c = alphabet.at(qsizetype(next() % 11));
                switch (next() % 3) {
                case 0: text[at] = c; break;
                case 1: text.insert(at, c); break;
                default: text.remove(at, 1); break;
                }
            }
            // The alphabet has no plus sign, so for these texts parsing accepts only the exact
            // form that description writes back.
            if (const auto parsed = LocalDate::fromString(text)) {
                QCOMPARE(parsed->description(), text);
                ++parsedTexts;
            }
        }
        // Without this floor, a parser that refused everything would pass the round-trip check
        // vacuously.
        QVERIFY(parsedTexts > 250); // the walk reaches real days, not only refusals
    }

    void writableDay_data()
    {
        QTest::addColumn<qint64>("utcMSecs");
        QTest::addColumn<int>("offsetSeconds");
        QTest::addColumn<QString>("expected");
        // Turns a UTC wall-clock time into floored milliseconds since the epoch for the data
        // column.
        auto ms = [](int y, int mo, int d, int h, int mi) { return Instant::fromUtc(y, mo, d, h, mi).flooredMSecsSinceEpoch(); };
        // At a fixed offset of +1 hour, 02:30 UTC is 03:30 local. The standard policy still counts
        // that as 4 March, and 04:00 local (the next row) as 5 March, so its day turns at 04:00
        // local.
        QTest::newRow("03:30 local") << ms(2024, 3, 5, 2, 30) << 3600 << "2024-03-04";
        QTest::newRow("04:00 local") << ms(2024, 3, 5, 3, 0) << 3600 << "2024-03-05";
        QTest::newRow("03:59:59 local") << ms(2024, 3, 5, 2, 59) + 59'000 << 3600 << "2024-03-04";
        // The day before the turn can fall in the previous month or year: 00:30 on 1 January local
        // still counts as 31 December.
        QTest::newRow("00:30 on 1 March") << ms(2024, 2, 29, 23, 30) << 3600 << "2024-02-29";
        QTest::newRow("00:30 on 1 January") << ms(2024, 12, 31, 23, 30) << 3600 << "2024-12-31";
    }
    void writableDay()
    {
        QFETCH(qint64, utcMSecs);
        QFETCH(int, offsetSeconds);
        QFETCH(QString, expected);
        const QTimeZone zone(offsetSeconds);
        QCOMPARE(WritingDayPolicy::standard().writableDate(Instant::fromMSecsSinceEpoch(utcMSecs), zone).description(), expected);
    }

    void writableDayNeverMovesBack()
    {
        const QTimeZone zone(3600);
        const WritingDayPolicy policy;
        const Instant on4th = Instant::fromUtc(2024, 3, 4, 12, 0);
        const Instant on6th = Instant::fromUtc(2024, 3, 6, 12, 0);
        const LocalDate stored{2024, 3, 5};
        // A stored day later than the instant's own day wins, so the writable day never moves
        // back. An instant on a later day moves it forward. With no stored day, the instant alone
        // decides.
        QCOMPARE(policy.writableDate(stored, on4th, zone), stored);
        QCOMPARE(policy.writableDate(stored, on6th, zone), (LocalDate{2024, 3, 6}));
        QCOMPARE(policy.writableDate(std::nullopt, on4th, zone), (LocalDate{2024, 3, 4}));
        // With the argument 0, 00:30 UTC counts for that same day and not for the one before.
        QCOMPARE(WritingDayPolicy(0).writableDate(Instant::fromUtc(2024, 3, 5, 0, 30), QTimeZone::utc()),
                 (LocalDate{2024, 3, 5}));
    }

    void namedZoneAcrossDaylightSaving()
    {
        // 2024-03-31 02:30 UTC is 04:30 summer time in Amsterdam, 03:30 an hour earlier.
        const QTimeZone amsterdam("Europe/Amsterdam");
        // Fails the test if the zone database is missing, instead of comparing against an invalid
        // zone.
        QVERIFY(amsterdam.isValid());
        // A fixed +1 hour offset would make 02:30 UTC 03:30 local and give 30 March. Getting 31
        // March shows the zone's summer offset is used.
        QCOMPARE(WritingDayPolicy().writableDate(Instant::fromUtc(2024, 3, 31, 2, 30), amsterdam), (LocalDate{2024, 3, 31}));
        QCOMPARE(WritingDayPolicy().writableDate(Instant::fromUtc(2024, 3, 31, 1, 30), amsterdam), (LocalDate{2024, 3, 30}));
    }

    void arithmetic()
    {
        // The day is clamped to the target month's length: 31 January plus one month gives 29
        // February in 2024 and 28 February in 2023.
        QCOMPARE((LocalDate{2024, 1, 31}).addingMonths(1), (LocalDate{2024, 2, 29}));
        QCOMPARE((LocalDate{2023, 1, 31}).addingMonths(1), (LocalDate{2023, 2, 28}));
        QCOMPARE((LocalDate{2024, 3, 31}).addingMonths(-1), (LocalDate{2024, 2, 29}));
        QCOMPARE((LocalDate{2024, 1, 15}).addingMonths(-13), (LocalDate{2022, 12, 15}));
        QCOMPARE((LocalDate{2024, 12, 31}).addingDays(1), (LocalDate{2025, 1, 1}));
        QCOMPARE((LocalDate{2024, 3, 1}).addingDays(-1), (LocalDate{2024, 2, 29}));
        QCOMPARE((LocalDate{2024, 2, 10}).daysInMonth(), 29);
        // Century rule: 2000 is divisible by 400 and has 29 days in February, while 2100 is not
        // and has 28.
        QCOMPARE((LocalDate{2000, 2, 10}).daysInMonth(), 29);
        QCOMPARE((LocalDate{2100, 2, 10}).daysInMonth(), 28);
        QCOMPARE((LocalDate{2023, 2, 10}).daysInMonth(), 28);
        QCOMPARE((LocalDate{2024, 2, 10}).firstOfMonth(), (LocalDate{2024, 2, 1}));
        // Monday 1 January 2024 gives 2, Thursday 29 February gives 5, and Sunday 28 December 1969
        // gives 1, so Sunday is 1. The 1969 case checks a day before the epoch.
        QCOMPARE((LocalDate{2024, 1, 1}).weekday(), 2);
        QCOMPARE((LocalDate{2024, 2, 29}).weekday(), 5);
        QCOMPARE((LocalDate{1969, 12, 28}).weekday(), 1);
        // date() gives the instant at noon UTC of the day.
        QCOMPARE((LocalDate{2024, 3, 5}).date(), Instant::fromUtc(2024, 3, 5, 12, 0));
    }

    // Days that parse but lie outside the instants' range give the nearest instant, in order.
    void noonOfFarDays_data()
    {
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<QString>("later");
        QTest::newRow("first day") << "0001-01-01" << "1678-01-01";
        QTest::newRow("last four-digit day") << "2262-01-01" << "9999-12-31";
    }
    void noonOfFarDays()
    {
        QFETCH(QString, earlier);
        QFETCH(QString, later);
        const Instant a = LocalDate::fromString(earlier)->date();
        const Instant b = LocalDate::fromString(later)->date();
        // Clamped far days still order correctly against in-range ones. 1678-01-01 and 2262-01-01
        // map to their exact noon, while the outer days are pulled to the nearest instant.
        QVERIFY(a < b);
        QCOMPARE(LocalDate::fromString(QStringLiteral("1678-01-01"))->date(), Instant::fromUtc(1678, 1, 1, 12, 0));
        QCOMPARE(LocalDate::fromString(QStringLiteral("2262-01-01"))->date(), Instant::fromUtc(2262, 1, 1, 12, 0));
    }

    void dayOfInstant()
    {
        const Instant at = Instant::fromUtc(2024, 3, 4, 23, 30);
        // 23:30 UTC at +2 hours is 01:30 on 5 March. fromInstant uses the plain local date, not
        // the writing-day turn at 04:00, which would give 4 March.
        QCOMPARE(LocalDate::fromInstant(at, QTimeZone(7200)), (LocalDate{2024, 3, 5}));
        QCOMPARE(LocalDate::fromInstant(at, QTimeZone::utc()), (LocalDate{2024, 3, 4}));
    }

    void orderingAndHashing()
    {
        QVERIFY((LocalDate{2024, 3, 5}) < (LocalDate{2024, 3, 6}));
        QVERIFY((LocalDate{2023, 12, 31}) < (LocalDate{2024, 1, 1}));
        QCOMPARE(qHash(LocalDate{2024, 3, 5}), qHash(LocalDate{2024, 3, 5}));
        // The duplicate 5 March collapses, so equal days must hash equally and compare equal.
        QSet<LocalDate> days{{2024, 3, 5}, {2024, 3, 5}, {2024, 3, 6}};
        QCOMPARE(days.size(), 2);
    }

    void json()
    {
        nlohmann::json j = LocalDate{2024, 3, 5};
        // A day encodes as a JSON string in its description form.
        QCOMPARE(QString::fromStdString(j.dump()), QStringLiteral("\"2024-03-05\""));
        QCOMPARE(j.get<LocalDate>(), (LocalDate{2024, 3, 5}));
        try {
            nlohmann::json("2024-3-5").get<LocalDate>();
            QFAIL("decoded an invalid day");
        } catch (const DecodingError &e) {
            // The error message ends with the refused text, so a failing value can be found in
            // logs.
            QVERIFY(QString::fromUtf8(e.what()).endsWith(QStringLiteral("2024-3-5")));
        }
        // A number is refused even though its digits spell a valid day.
        QVERIFY_THROWS_EXCEPTION(DecodingError, nlohmann::json(20240305).get<LocalDate>());
    }
};

QTEST_GUILESS_MAIN(LocalDateTest)
#include "tst_localdate.moc"
