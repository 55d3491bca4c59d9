#include "Text.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Below U+0300 every character is a starter that takes part in no composition as its
// second element, and has no singleton or excluded decomposition.
bool allBelowCombiningMarks(const char16_t *p, const char16_t *end)
{
    char16_t any = 0;
    for (; p != end; ++p)
        any |= static_cast<char16_t>(*p >= 0x300);
    return any == 0;
}

qsizetype commonPrefix(const char16_t *a, const char16_t *b, qsizetype n)
{
    constexpr qsizetype block = 64;
    qsizetype i = 0;
    while (i + block <= n && std::memcmp(a + i, b + i, block * sizeof(char16_t)) == 0)
        i += block;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

qsizetype commonSuffix(const char16_t *aEnd, const char16_t *bEnd, qsizetype n)
{
    constexpr qsizetype block = 64;
    qsizetype i = 0;
    while (i + block <= n && std::memcmp(aEnd - i - block, bEnd - i - block, block * sizeof(char16_t)) == 0)
        i += block;
    while (i < n && aEnd[-i - 1] == bEnd[-i - 1])
        ++i;
    return i;
}

} // namespace

bool Text::equal(const QString &a, const QString &b)
{
    const auto *pa = reinterpret_cast<const char16_t *>(a.utf16());
    const auto *pb = reinterpret_cast<const char16_t *>(b.utf16());
    const qsizetype na = a.size(), nb = b.size();
    const qsizetype prefix = commonPrefix(pa, pb, std::min(na, nb));
    if (prefix == na && na == nb)
        return true;
    const qsizetype suffix = commonSuffix(pa + na, pb + nb, std::min(na, nb) - prefix);
    // Texts that differ only where both hold characters below U+0300, with such a
    // character (or the end) after the difference, normalise to different texts: the
    // shared parts stay as they are and nothing composes across the boundaries.
    const bool boundaryIsPlain = suffix == 0 || pa[na - suffix] < 0x300;
    if (boundaryIsPlain && allBelowCombiningMarks(pa + prefix, pa + na - suffix)
        && allBelowCombiningMarks(pb + prefix, pb + nb - suffix))
        return false;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

QString Text::quoted(const QString &text)
{
    QString result = QStringLiteral("\"");
    for (const QChar ch : text) {
        switch (ch.unicode()) {
        case '"': result += QStringLiteral("\\\""); break;
        case '\\': result += QStringLiteral("\\\\"); break;
        case '\n': result += QStringLiteral("\\n"); break;
        case '\r': result += QStringLiteral("\\r"); break;
        case '\t': result += QStringLiteral("\\t"); break;
        default:
            if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
                result += QStringLiteral("\\u{%1}").arg(ch.unicode(), 0, 16);
            else
                result += ch;
        }
    }
    result += u'"';
    return result;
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

namespace {

// Unicode word segmentation of one line, through Qt's boundary finder.
qint64 countWordsGeneral(const QString &text, qsizetype from, qsizetype to)
{
    if (from == to)
        return 0;
    const QString line = text.sliced(from, to - from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, line);
    qint64 words = 0;
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        // A segment is a word when it holds a letter, a digit or an ideograph; runs of
        // spaces and punctuation are segments too but not words.
        for (qsizetype i = start; i < end;) {
            char32_t cp = line.at(i).unicode();
            qsizetype width = 1;
            if (QChar::isHighSurrogate(cp) && i + 1 < end && line.at(i + 1).isLowSurrogate()) {
                cp = QChar::surrogateToUcs4(line.at(i), line.at(i + 1));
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

// The same segmentation for a line of ASCII alone, without building boundary tables:
// letters, digits and "_" join; "'" joins letters; "," ";" "." "'" join digits (Qt's
// tailoring: "." and ":" do not join letters).
enum AsciiClass : unsigned char { other, letter, digit, connector, midLetter, midNum, midBoth };

constexpr auto asciiClasses = [] {
    std::array<unsigned char, 128> t{};
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = letter;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = letter;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = digit;
    t['_'] = connector;
    t[','] = midNum;
    t[';'] = midNum;
    t['.'] = midNum;
    t['\''] = midBoth;
    return t;
}();

qint64 countWordsAscii(const QChar *s, qsizetype n)
{
    qint64 words = 0;
    qsizetype i = 0;
    while (i < n) {
        unsigned char c = asciiClasses[s[i].unicode()];
        if (c != letter && c != digit && c != connector) {
            ++i;
            continue;
        }
        bool hasAlnum = false;
        for (;;) {
            hasAlnum |= (c == letter || c == digit);
            if (i + 1 >= n)
                break;
            const unsigned char next = asciiClasses[s[i + 1].unicode()];
            if (next == letter || next == digit || next == connector) {
                ++i;
                c = next;
                continue;
            }
            if (i + 2 < n && next >= midLetter) {
                const unsigned char after = asciiClasses[s[i + 2].unicode()];
                const bool joinsLetters = c == letter && after == letter && (next == midLetter || next == midBoth);
                const bool joinsDigits = c == digit && after == digit && (next == midNum || next == midBoth);
                if (joinsLetters || joinsDigits) {
                    i += 2;
                    c = after;
                    continue;
                }
            }
            break;
        }
        ++i;
        words += hasAlnum ? 1 : 0;
    }
    return words;
}

} // namespace

qint64 WordCounter::count(const QString &text)
{
    // No word spans a line break, so each line is counted on its own, and a line of
    // ASCII alone takes the fast path.
    qint64 words = 0;
    const QChar *data = text.constData();
    const qsizetype n = text.size();
    qsizetype lineStart = 0;
    bool ascii = true;
    for (qsizetype i = 0; i <= n; ++i) {
        const char16_t c = i < n ? data[i].unicode() : u'\n';
        if (c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f') {
            words += ascii ? countWordsAscii(data + lineStart, i - lineStart) : countWordsGeneral(text, lineStart, i);
            lineStart = i + 1;
            ascii = true;
        } else if (c >= 0x80) {
            ascii = false;
        }
    }
    return words;
}
