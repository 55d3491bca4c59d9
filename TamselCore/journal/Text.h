#pragma once

#include <QString>
#include <QStringView>

// A long text that takes small edits anywhere for what they change: its units lie in a buffer
// with a gap where the last edit was, so an edit moves only the units between it and the
// edit before. The text as one string is made when asked for, once after each edit.
class TextBuffer {
public:
    TextBuffer() = default;
    // Shares the text until the first edit.
    explicit TextBuffer(const QString &text) : m_text(text), m_size(text.size()) {}

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    QChar at(qsizetype i) const
    {
        if (!m_buffered)
            return m_text.at(i);
        return m_units.at(i < m_gapStart ? i : i + m_gapLength);
    }
    QString mid(qsizetype from, qsizetype length) const;
    // The whole text: made at the first call after an edit and kept until the next one.
    const QString &text() const;
    // Whether `text` is the very string text() gives now (not just an equal one).
    bool holds(const QString &text) const
    {
        return m_textMade && text.constData() == m_text.constData() && text.size() == m_size;
    }
    // Replaces the `length` units from `from` by `with` (positions within the text).
    void replace(qsizetype from, qsizetype length, QStringView with);

private:
    // Copies the units [from, from + length) to `to`.
    void copy(qsizetype from, qsizetype length, QChar *to) const;
    void moveGap(qsizetype to);

    // The units with the gap at [m_gapStart, m_gapStart + m_gapLength), once edited.
    QString m_units;
    bool m_buffered = false;
    qsizetype m_gapStart = 0;
    qsizetype m_gapLength = 0;
    mutable QString m_text;
    mutable bool m_textMade = true;
    qsizetype m_size = 0;
};

namespace Text {
// Unicode text equality: canonically equivalent texts are equal.
bool equal(const QString &a, const QString &b);
// The same, for texts the caller knows to hold the same units in their first `samePrefix`
// and their last `sameSuffix` units (a text and its edit): only the rest is compared.
bool equal(const QString &a, const QString &b, qsizetype samePrefix, qsizetype sameSuffix);
// Whether the text with its units [from, from + length) replaced by `with` is still equal to
// it; only the edit is compared where that tells.
bool equalAfterEdit(const TextBuffer &text, qsizetype from, qsizetype length, QStringView with);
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
qint64 countLines(const TextBuffer &text, qsizetype from, qsizetype to);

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
