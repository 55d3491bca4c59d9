#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <chrono>
#include <compare>
#include <limits>
#include <optional>

// A point in time with the system clock's full precision (nanoseconds), so that
// JSON rounding to the millisecond can be done from the exact value.
struct Instant {
    using Clock = std::chrono::system_clock;
    using Duration = std::chrono::nanoseconds;

    std::chrono::time_point<Clock, Duration> time{};

    static Instant now();
    // Whole seconds from 1970 that still fit with any fraction added (about the years 1677 to 2262).
    static constexpr qint64 maximumSeconds = std::numeric_limits<qint64>::max() / 1'000'000'000 - 1;

    static Instant fromNanosecondsSinceEpoch(qint64 ns);
    static Instant fromMSecsSinceEpoch(qint64 ms);
    static Instant fromSecondsSinceEpoch(double seconds);
    static Instant fromDateTime(const QDateTime &dateTime);
    // UTC calendar fields; fraction in nanoseconds.
    static Instant fromUtc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                           qint64 nanoseconds = 0);

    qint64 nanosecondsSinceEpoch() const { return time.time_since_epoch().count(); }
    double secondsSinceEpoch() const;
    // Whole milliseconds, fraction cut towards the past.
    qint64 flooredMSecsSinceEpoch() const;
    // Whole milliseconds, rounded half away from zero.
    qint64 roundedMSecsSinceEpoch() const;
    QDateTime toDateTime() const; // UTC, millisecond precision

    Instant addingSeconds(double seconds) const;
    double secondsSince(Instant earlier) const;

    // "yyyy-MM-dd HH:mm:ss.SSS" in UTC with the fraction cut to the millisecond.
    QString databaseText() const;
    // Reads the database text form (also without fraction, or with up to 9 fraction digits).
    static std::optional<Instant> fromDatabaseText(QStringView text);

    friend auto operator<=>(const Instant &, const Instant &) = default;
    friend bool operator==(const Instant &, const Instant &) = default;
};

// The time zone the system keeps local time in now, read at each call. Qt cannot read
// every TZ value the C library takes (the C library keeps UTC for a zone name it does not
// know, or one too short for a zone); then the C library's present offset from UTC.
QTimeZone currentTimeZone();
