#pragma once

#include <QString>

namespace Text {
// Unicode text equality: canonically equivalent texts are equal.
bool equal(const QString &a, const QString &b);
// The same, for texts the caller knows to hold the same units in their first `samePrefix`
// and their last `sameSuffix` units (a text and its edit): only the rest is compared.
bool equal(const QString &a, const QString &b, qsizetype samePrefix, qsizetype sameSuffix);
// User-perceived characters (extended grapheme clusters).
qsizetype graphemeCount(const QString &text);
// The first `count` user-perceived characters of the text (all of it when shorter).
QString leadingGraphemes(const QString &text, qsizetype count);
// The text between double quotation marks, with quotes, backslashes and control
// characters escaped so that an error's text form stays on one line.
QString quoted(const QString &text);
} // namespace Text

namespace WordCounter {
// Words found by Unicode word segmentation (UAX #29); white space and punctuation are not words.
qint64 count(const QString &text);
// The words of the whole lines of the text that hold its units [from, to). No word spans a
// line break, so an edit of those units changes the text's count by what these lines count
// after it less what they counted before.
qint64 countLines(const QString &text, qsizetype from, qsizetype to);

// Whether the text's count follows from this program's own rule alone (ASCII text):
// the count of other text also rests on the Unicode data of the Qt it runs with, so one
// stored by another build may differ.
bool countIsOwnRule(const QString &text);

// The same count for a text that keeps changing a little: only the lines that differ
// from the text counted last are counted again. No word spans a line break, so the
// result is always that of count().
class Incremental {
public:
    qint64 count(const QString &text);
    // Takes `words` as the text's count, counted elsewhere, for the next count to start from.
    void remember(const QString &text, qint64 words);

private:
    QString m_text;
    qint64 m_count = -1; // -1 until a text was counted
};
} // namespace WordCounter
