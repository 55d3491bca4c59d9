#include "Text.h"

#include <QTextBoundaryFinder>

bool Text::equal(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

qsizetype Text::graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

qint64 WordCounter::count(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    qint64 words = 0;
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        // A segment is a word when it holds a letter, a digit or an ideograph; runs of
        // spaces and punctuation are segments too but not words.
        for (qsizetype i = start; i < end;) {
            char32_t cp = text.at(i).unicode();
            qsizetype width = 1;
            if (QChar::isHighSurrogate(cp) && i + 1 < end && text.at(i + 1).isLowSurrogate()) {
                cp = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
                width = 2;
            }
            if (QChar::isLetterOrNumber(cp)) {
                ++words;
                break;
            }
            i += width;
        }
        start = end;
    }
    return words;
}
