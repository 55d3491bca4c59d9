/*
 * Converts an Instant, held as signed nanoseconds since 1970 on the system clock, to and from
 * seconds, milliseconds, QDateTime, UTC calendar fields and the database text. Calendar work goes
 * through CivilDays day numbers. Parts below a millisecond are dropped in different ways:
 * flooredMSecsSinceEpoch, toDateTime and databaseText cut toward the past, while
 * roundedMSecsSinceEpoch rounds half away from zero. fromDatabaseText takes back what databaseText
 * writes, and also accepts up to nine fraction digits.
 */
#include "Instant.h"

#include "CivilDays.h"

#include <QTimeZone>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

using CivilDays::floorDiv;

constexpr qint64 nsPerSecond = 1'000'000'000;
constexpr qint64 nsPerDay = 86'400 * nsPerSecond;
// Bounds the seconds that fromDatabaseText accepts, so that secs * nsPerSecond plus a fraction
// below one second stays within qint64.
constexpr qint64 maximumSeconds = Instant::maximumSeconds;

} // namespace

Instant Instant::now()
{
    return Instant{std::chrono::time_point_cast<Duration>(Clock::now())};
}

QTimeZone currentTimeZone()
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    if (zone.isValid())
        return zone;
    // localtime_r need not read TZ again by itself.
    ::tzset();
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local)) {
        // This is a fixed offset without daylight-saving rules; each call reads it afresh.
        const QTimeZone offset(static_cast<int>(local.tm_gmtoff));
        if (offset.isValid())
            return offset;
    }
    return QTimeZone::utc();
}

Instant Instant::fromNanosecondsSinceEpoch(qint64 ns)
{
    return Instant{std::chrono::time_point<Clock, Duration>(Duration(ns))};
}

Instant Instant::fromMSecsSinceEpoch(qint64 ms)
{
    return fromNanosecondsSinceEpoch(ms * 1'000'000);
}

Instant Instant::fromSecondsSinceEpoch(double seconds)
{
    // Whole seconds and fraction apart: seconds * 1e9 alone loses nanoseconds at today's magnitudes.
    const double whole = std::floor(seconds);
    // floor keeps the fraction at zero or above: -1.25 gives whole -2 and fraction 0.75, so
    // -2'000'000'000 + 750'000'000 = -1'250'000'000 ns.
    return fromNanosecondsSinceEpoch(static_cast<qint64>(whole) * nsPerSecond
                                     + static_cast<qint64>(std::llround((seconds - whole) * 1e9)));
}

Instant Instant::fromDateTime(const QDateTime &dateTime)
{
    return fromMSecsSinceEpoch(dateTime.toMSecsSinceEpoch());
}

Instant Instant::fromUtc(int year, int month, int day, int hour, int minute, int second, qint64 nanoseconds)
{
    const qint64 days = CivilDays::fromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Fields outside their usual ranges just add on; for example, hour 25 lands at 01:00 on the
    // next day.
    const qint64 secs = days * 86'400 + hour * 3'600 + minute * 60 + second;
    return fromNanosecondsSinceEpoch(secs * nsPerSecond + nanoseconds);
}

double Instant::secondsSinceEpoch() const
{
    return static_cast<double>(nanosecondsSinceEpoch()) / 1e9;
}

qint64 Instant::flooredMSecsSinceEpoch() const
{
    // floorDiv rounds toward the past, so -1 ns gives -1 ms, not 0.
    return floorDiv(nanosecondsSinceEpoch(), 1'000'000);
}

qint64 Instant::roundedMSecsSinceEpoch() const
{
    const qint64 ns = nanosecondsSinceEpoch();
    const qint64 whole = ns / 1'000'000; // toward zero
    const qint64 rest = ns % 1'000'000;  // same sign as ns
    // 1'499'999 ns gives whole 1 and rest 499'999, so the result is 1; -1'500'000 ns gives whole
    // -1 and rest -500'000, so the result is -2.
    if (rest >= 500'000)
        return whole + 1;
    if (rest <= -500'000)
        return whole - 1;
    return whole;
}

QDateTime Instant::toDateTime() const
{
    // Floored, like databaseText, so the QDateTime never falls after the instant.
    return QDateTime::fromMSecsSinceEpoch(flooredMSecsSinceEpoch(), QTimeZone::utc());
}

Instant Instant::addingSeconds(double seconds) const
{
    const double whole = std::floor(seconds);
    // Splits the offset the same way as fromSecondsSinceEpoch, so the fraction part is never
    // negative.
    return fromNanosecondsSinceEpoch(nanosecondsSinceEpoch() + static_cast<qint64>(whole) * nsPerSecond
                                     + static_cast<qint64>(std::llround((seconds - whole) * 1e9)));
}

double Instant::secondsSince(Instant earlier) const
{
    return static_cast<double>(nanosecondsSinceEpoch() - earlier.nanosecondsSinceEpoch()) / 1e9;
}

QString Instant::databaseText() const
{
    const qint64 ns = nanosecondsSinceEpoch();
    // Flooring keeps inDay in [0, nsPerDay) even before 1970: ns = -1 gives days -1, which reads
    // as 1969-12-31 23:59:59.999.
    const qint64 days = floorDiv(ns, nsPerDay);
    const qint64 inDay = ns - days * nsPerDay;
    qint64 y;
    unsigned m, d;
    CivilDays::toCivil(days, y, m, d);
    const qint64 secs = inDay / nsPerSecond;
    const qint64 ms = (inDay % nsPerSecond) / 1'000'000;
    // A year outside 0 to 9999 needs a sign or a fifth digit, and asprintf writes those.
    if (y >= 0 && y <= 9999) {
        // Every instant a row stores goes through here: the digits are put in place directly.
        char16_t text[23];
        // Writes the lowest `width` digits of value from right to left, padding with zeros.
        const auto put = [&](int at, qint64 value, int width) {
            for (int i = at + width - 1; i >= at; --i, value /= 10)
                text[i] = char16_t(u'0' + value % 10);
        };
        put(0, y, 4);
        text[4] = u'-';
        put(5, m, 2);
        text[7] = u'-';
        put(8, d, 2);
        text[10] = u' ';
        put(11, secs / 3600, 2);
        text[13] = u':';
        put(14, (secs / 60) % 60, 2);
        text[16] = u':';
        put(17, secs % 60, 2);
        text[19] = u'.';
        put(20, ms, 3);
        // 23 characters: 10 for the date, one space, 8 for the time, a dot and 3 digits.
        return QString(reinterpret_cast<const QChar *>(text), 23);
    }
    return QString::asprintf("%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld", static_cast<long long>(y), m, d,
                             static_cast<long long>(secs / 3600), static_cast<long long>((secs / 60) % 60),
                             static_cast<long long>(secs % 60), static_cast<long long>(ms));
}

std::optional<Instant> Instant::fromDatabaseText(QStringView text)
{
    // yyyy-MM-dd HH:mm:ss[.f{1,9}] (a "T" separator is accepted too)
    auto digits = [&](qsizetype from, qsizetype count, qint64 &out) {
        if (from + count > text.size())
            return false;
        qint64 v = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const QChar c = text[i];
            if (c < u'0' || c > u'9')
                return false;
            v = v * 10 + (c.unicode() - u'0');
        }
        out = v;
        return true;
    };
    // 19 is the length of "yyyy-MM-dd HH:mm:ss", so each fixed index checked below exists.
    if (text.size() < 19)
        return std::nullopt;
    qint64 y, mo, d, h, mi, s;
    if (!digits(0, 4, y) || text[4] != u'-' || !digits(5, 2, mo) || text[7] != u'-' || !digits(8, 2, d)
        || (text[10] != u' ' && text[10] != u'T') || !digits(11, 2, h) || text[13] != u':' || !digits(14, 2, mi)
        || text[16] != u':' || !digits(17, 2, s))
        return std::nullopt;
    qint64 fractionNs = 0;
    qsizetype pos = 19;
    if (pos < text.size()) {
        if (text[pos] != u'.')
            return std::nullopt;
        ++pos;
        const qsizetype count = text.size() - pos;
        if (count < 1 || count > 9)
            return std::nullopt;
        qint64 f;
        if (!digits(pos, count, f))
            return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" reads 5 and becomes 500'000'000.
        for (qsizetype i = count; i < 9; ++i)
            f *= 10;
        fractionNs = f;
    }
    // Second 60 is let through and simply carries into the next minute in secs. Negative values
    // cannot occur, because digits reads only 0 to 9.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    // Converting the day count back and comparing it rejects any field set that does not come back
    // unchanged.
    const qint64 days = CivilDays::fromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    qint64 dy;
    unsigned dm, dd;
    CivilDays::toCivil(days, dy, dm, dd);
    if (dy != y || static_cast<qint64>(dm) != mo || static_cast<qint64>(dd) != d)
        return std::nullopt; // e.g. 2023-02-30
    const qint64 secs = days * 86'400 + h * 3600 + mi * 60 + s;
    // Outside this bound, secs * nsPerSecond + fractionNs would overflow qint64.
    if (secs > maximumSeconds || secs < -maximumSeconds)
        return std::nullopt;
    return fromNanosecondsSinceEpoch(secs * nsPerSecond + fractionNs);
}
