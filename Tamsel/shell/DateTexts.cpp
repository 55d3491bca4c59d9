#include "DateTexts.h"

#include <QList>
#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// A date format as alternating literal text and fields (runs of d, M or y), starting and
// ending with a literal that may be empty. Quoted text stays as written.
struct Piece {
    QChar field; // null for literal text
    QString text;
};

QList<Piece> pieces(const QString &format)
{
    QList<Piece> out{Piece{}};
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        qsizetype end = i + 1;
        if (c == u'\'') {
            while (end < format.size() && format[end] != u'\'')
                ++end;
            end = std::min(end + 1, format.size()); // past the closing quote
            out.last().text += format.mid(i, end - i);
        } else if (c == u'd' || c == u'M' || c == u'y') {
            while (end < format.size() && format[end] == c)
                ++end;
            out << Piece{c, format.mid(i, end - i)} << Piece{};
        } else {
            out.last().text += c;
        }
        i = end;
    }
    return out;
}

QString joined(const QList<Piece> &list)
{
    QString format;
    for (const Piece &piece : list)
        format += piece.text;
    return format;
}

qsizetype fieldIndex(const QList<Piece> &list, QChar field)
{
    for (qsizetype i = 1; i < list.size(); i += 2)
        if (list[i].field == field)
            return i;
    return -1;
}

// Only spaces and punctuation: a separator rather than words that belong to a field
// (" 'de' ", "年", " 'г'.").
bool isSeparator(const Piece &literal)
{
    for (const QChar c : literal.text)
        if (c == u'\'' || c.isLetter())
            return false;
    return true;
}

QString quoted(QString text)
{
    return u'\'' + text.replace(u'\'', QStringLiteral("''")) + u'\'';
}

} // namespace

std::optional<QDate> calendarDate(const LocalDate &day)
{
    if (day.year < 1 || day.year > std::numeric_limits<int>::max())
        return std::nullopt;
    const QDate date(int(day.year), int(day.month), int(day.day));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

namespace DateTexts {

QString weekdayMonthDay(const LocalDate &day, const QLocale &locale)
{
    const auto date = calendarDate(day);
    if (!date)
        return day.description();
    // The year goes with the words bound to it: "'de' yyyy", "yyyy 'г'.", "yyyy年".
    QList<Piece> format = pieces(locale.dateFormat(QLocale::LongFormat));
    if (const qsizetype y = fieldIndex(format, u'y'); y > 0) {
        if (y == 1) {
            format.remove(0, 2);
            format.first().text.clear();
        } else if (y == format.size() - 2) {
            format.remove(y - 1, 2);
            format.last().text.clear();
        } else if (isSeparator(format[y - 1]) && isSeparator(format[y + 1])) {
            format.remove(y - 1, 2); // keeps the separator after the year: "d MMMM, dddd"
        } else {
            format.remove(y, 2);
        }
    }
    return locale.toString(*date, joined(format));
}

QString monthAndYear(const LocalDate &month, const QLocale &locale)
{
    const auto date = calendarDate(month);
    if (!date)
        return month.description().left(month.description().lastIndexOf(u'-'));
    // The stand-alone name: a month without a day takes the nominative ("март", not "марта").
    const QString name = quoted(locale.standaloneMonthName(date->month()));
    const QList<Piece> format = pieces(locale.dateFormat(QLocale::LongFormat));
    const qsizetype m = fieldIndex(format, u'M');
    const qsizetype y = fieldIndex(format, u'y');
    if (m < 0 || y < 0 || std::abs(m - y) != 2) {
        const bool yearFirst = y == 1;
        return locale.toString(*date, yearFirst ? QStringLiteral("yyyy ") + name : name + QStringLiteral(" yyyy"));
    }
    // The two fields next to each other, with the words around them that belong to them.
    const bool numericMonth = format[m].text.size() < 3;
    const Piece &gap = format[std::min(m, y) + 1];
    QString between = gap.text;
    if (isSeparator(gap)) {
        between.remove(u',').remove(u'\u060C');
        if (between.trimmed().isEmpty())
            between = QStringLiteral(" ");
    }
    const QString monthField = numericMonth ? format[m].text : name;
    QString text = m < y ? monthField + between + format[y].text : format[y].text + between + monthField;
    if (y > m && y == format.size() - 2)
        text += format[y + 1].text; // "yyyy 'г'.", "yyyy."
    if (m > y && numericMonth && !isSeparator(format[m + 1]))
        text += format[m + 1].text; // "M月", "M월 "
    return locale.toString(*date, text).trimmed();
}

} // namespace DateTexts
