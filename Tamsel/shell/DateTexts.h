#pragma once

#include "journal/LocalDate.h"

#include <QDate>
#include <QLocale>
#include <QString>
#include <optional>

// The day's calendar fields as a QDate for locale formatting; none when the year does
// not fit QDate. Formatting goes through the fields, never through an instant, so the
// shown day never depends on the local time zone.
std::optional<QDate> calendarDate(const LocalDate &day);

// Dates in the words and order of a locale, built from its long date format.
namespace DateTexts {
// "Tuesday, March 5": the full weekday, month name and day number, without the year.
QString weekdayMonthDay(const LocalDate &day, const QLocale &locale = QLocale());
// "March 2026": the month's stand-alone name and the year.
QString monthAndYear(const LocalDate &month, const QLocale &locale = QLocale());
} // namespace DateTexts
