#pragma once

#include "Instant.h"

#include <QHashFunctions>
#include <QString>
#include <QTimeZone>
#include <compare>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// A calendar day without time of day or time zone.
struct LocalDate {
    qint64 year = 1;
    qint64 month = 1;
    qint64 day = 1;

    // The day a Gregorian calendar in that zone shows for the instant.
    static LocalDate fromInstant(Instant instant, const QTimeZone &timeZone);
    // Only "%04d-%02d-%02d" pieces (4, 2 and 2 characters, optional "+") naming a real day of year 1 or later.
    static std::optional<LocalDate> fromString(QStringView text);

    QString description() const; // "%04d-%02d-%02d"
    Instant date() const;        // 12:00:00 UTC of the day
    int daysInMonth() const;
    LocalDate firstOfMonth() const;
    LocalDate addingDays(qint64 days) const;
    LocalDate addingMonths(qint64 months) const;
    int weekday() const; // 1 = Sunday ... 7 = Saturday

    friend auto operator<=>(const LocalDate &, const LocalDate &) = default;
    friend bool operator==(const LocalDate &, const LocalDate &) = default;
};

size_t qHash(const LocalDate &date, size_t seed = 0) noexcept;

template <>
struct std::hash<LocalDate> {
    size_t operator()(const LocalDate &date) const noexcept { return qHash(date); }
};

// JSON form: one string holding the text form.
void to_json(nlohmann::json &json, const LocalDate &date);
void from_json(const nlohmann::json &json, LocalDate &date);

// Which day may be written: a writing day runs from rolloverHour to rolloverHour local time.
struct WritingDayPolicy {
    int rolloverHour = 4;

    explicit WritingDayPolicy(int rolloverHour = 4);
    static WritingDayPolicy standard() { return WritingDayPolicy(4); }

    LocalDate writableDate(Instant at, const QTimeZone &timeZone) const;
    // Never earlier than the stored day.
    LocalDate writableDate(std::optional<LocalDate> after, Instant at, const QTimeZone &timeZone) const;
    // The first instant whose writing day is later than `day`: the rollover hour of the next
    // calendar day. None where the zone's clock does not show that hour plainly (a
    // transition at that hour), so that the caller asks writableDate() as time goes on.
    std::optional<Instant> nextDayStart(const LocalDate &day, const QTimeZone &timeZone) const;
};

namespace Goal {
inline constexpr int minuteChoices[] = {5, 10, 15, 20, 30, 45, 60};
inline constexpr qint64 defaultSeconds = 900;
} // namespace Goal
