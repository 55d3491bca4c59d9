/*
 * Converts calendar days between text, JSON, instants and day numbers, and decides which day may
 * be written. Date arithmetic goes through CivilDays day numbers, where day 0 is 1970-01-01.
 * dayNumber and fromDayNumber turn a date into that count and back, so adding days, weekdays and
 * noon instants share one numbering. Parsing accepts only the fixed four-two-two digit form and
 * checks the day against its month, and the JSON form reuses that text. WritingDayPolicy moves the
 * calendar day back by one before the rollover hour and checks a candidate day start against that
 * same rule.
 */
#include "LocalDate.h"

#include "CivilDays.h"
#include "DecodingError.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

qint64 dayNumber(const LocalDate &d)
{
    return CivilDays::fromCivil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
}

LocalDate fromDayNumber(qint64 n)
{
    qint64 y;
    unsigned m, d;
    CivilDays::toCivil(n, y, m, d);
    return LocalDate{y, m, d};
}

// The standard integer reading: optional "+", then ASCII digits only.
std::optional<qint64> readInteger(QStringView piece)
{
    if (piece.startsWith(u'+'))
        piece = piece.mid(1);
    if (piece.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (QChar c : piece) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Pieces here are at most four characters, so the value cannot overflow; a month piece
        // "+1" reads as 1.
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

} // namespace

LocalDate LocalDate::fromInstant(Instant instant, const QTimeZone &timeZone)
{
    const QDate local = instant.toDateTime().toTimeZone(timeZone).date();
    return LocalDate{local.year(), local.month(), local.day()};
}

std::optional<LocalDate> LocalDate::fromString(QStringView text)
{
    const auto pieces = text.split(u'-', Qt::KeepEmptyParts);
    if (pieces.size() != 3)
        return std::nullopt;
    // Lengths in user-perceived characters; all accepted characters are single code units,
    // so anything else fails the integer reading below anyway.
    if (pieces[0].size() != 4 || pieces[1].size() != 2 || pieces[2].size() != 2)
        return std::nullopt;
    const auto y = readInteger(pieces[0]);
    const auto m = readInteger(pieces[1]);
    const auto d = readInteger(pieces[2]);
    if (!y || !m || !d)
        return std::nullopt;
    if (*y < 1 || *m < 1 || *m > 12)
        return std::nullopt;
    // A day past its month's end, such as 2023-02-29, is refused here because that February has 28
    // days.
    if (*d < 1 || *d > CivilDays::daysInMonth(*y, *m))
        return std::nullopt;
    return LocalDate{*y, *m, *d};
}

QString LocalDate::description() const
{
    // Written by hand for the usual days: a sync pass names each day several times.
    if (year >= 0 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 && day <= 99) {
        // Only fields that fit four and two digits reach this branch, so each digit is produced by
        // plain division without overflowing its width.
        const char16_t text[10] = {char16_t(u'0' + year / 1000), char16_t(u'0' + year / 100 % 10),
                                   char16_t(u'0' + year / 10 % 10), char16_t(u'0' + year % 10),
                                   u'-', char16_t(u'0' + month / 10), char16_t(u'0' + month % 10),
                                   u'-', char16_t(u'0' + day / 10), char16_t(u'0' + day % 10)};
        return QString(reinterpret_cast<const QChar *>(text), 10);
    }
    // Negative fields and years past 9999 take the formatted path, which widens the field where
    // needed.
    return QString::asprintf("%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                             static_cast<long long>(day));
}

Instant LocalDate::date() const
{
    // Instants hold nanoseconds in 64 bits (about the years 1677 to 2262); a day beyond
    // them, which parsing accepts, gives the nearest instant instead of overflowing.
    constexpr qint64 noon = 12 * 3'600;
    // This is the largest day number whose noon still fits in Instant::maximumSeconds, and the
    // clamp below applies it in both directions.
    constexpr qint64 lastDay = (Instant::maximumSeconds - noon) / 86'400;
    const qint64 n = std::clamp(dayNumber(*this), -lastDay, lastDay);
    return Instant::fromNanosecondsSinceEpoch((n * 86'400 + noon) * 1'000'000'000LL);
}

int LocalDate::daysInMonth() const
{
    return CivilDays::daysInMonth(year, month);
}

LocalDate LocalDate::firstOfMonth() const
{
    return LocalDate{year, month, 1};
}

LocalDate LocalDate::addingDays(qint64 days) const
{
    return fromDayNumber(dayNumber(*this) + days);
}

LocalDate LocalDate::addingMonths(qint64 months) const
{
    // Months are counted from year 0, and floorDiv keeps negative counts in range. For 2024-01-31
    // plus 1 month, the index gives 2024-02, and the day is cut from 31 to 29.
    const qint64 index = year * 12 + (month - 1) + months;
    const qint64 y = CivilDays::floorDiv(index, 12);
    const qint64 m = index - y * 12 + 1;
    const qint64 d = std::min<qint64>(day, CivilDays::daysInMonth(y, m));
    return LocalDate{y, m, d};
}

int LocalDate::weekday() const
{
    // 1970-01-01 was a Thursday (5).
    const qint64 n = dayNumber(*this);
    // Before 1970, n % 7 is negative, so 7 is added first. For n = -1 the result is (-1 + 7 + 4) %
    // 7 + 1 = 4, which is Wednesday, 1969-12-31.
    return static_cast<int>(((n % 7) + 7 + 4) % 7) + 1;
}

size_t qHash(const LocalDate &date, size_t seed) noexcept
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, date.year);
    seed = combine(seed, date.month);
    seed = combine(seed, date.day);
    return seed;
}

void to_json(nlohmann::json &json, const LocalDate &date)
{
    json = date.description().toStdString();
}

void from_json(const nlohmann::json &json, LocalDate &date)
{
    if (!json.is_string())
        throw DecodingError("Expected a date string");
    const auto &text = json.get_ref<const std::string &>();
    const auto parsed = LocalDate::fromString(QString::fromStdString(text));
    if (!parsed)
        throw DecodingError("Invalid date " + text);
    date = *parsed;
}

WritingDayPolicy::WritingDayPolicy(int hour) : rolloverHour(hour)
{
    // qFatal ends the program, so a policy never holds an hour outside 0 to 23.
    if (hour < 0 || hour > 23)
        qFatal("WritingDayPolicy: rollover hour %d is not 0 to 23", hour);
}

LocalDate WritingDayPolicy::writableDate(Instant at, const QTimeZone &timeZone) const
{
    const QDateTime local = at.toDateTime().toTimeZone(timeZone);
    const QDate d = local.date();
    const LocalDate day{d.year(), d.month(), d.day()};
    // With a rollover hour of 4, a local time of 02:30 on 2024-03-10 gives 2024-03-09.
    return local.time().hour() < rolloverHour ? day.addingDays(-1) : day;
}

std::optional<Instant> WritingDayPolicy::nextDayStart(const LocalDate &day, const QTimeZone &timeZone) const
{
    const LocalDate next = day.addingDays(1);
    // Where the zone skips this local time, the QDateTime is invalid and no instant is given.
    const QDateTime start(QDate(int(next.year), int(next.month), int(next.day)), QTime(rolloverHour, 0), timeZone);
    if (!start.isValid())
        return std::nullopt;
    const Instant instant = Instant::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
    // The instant just before still belongs to the day, and this one to the next.
    if (writableDate(instant, timeZone) != next || writableDate(instant.addingSeconds(-0.001), timeZone) != day)
        return std::nullopt;
    return instant;
}

LocalDate WritingDayPolicy::writableDate(std::optional<LocalDate> after, Instant at, const QTimeZone &timeZone) const
{
    const LocalDate computed = writableDate(at, timeZone);
    if (!after)
        return computed;
    // If the stored day is later than the computed one, the stored day stands, so the writable day
    // never moves backwards.
    return std::max(*after, computed);
}
