#include "Text.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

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

// Whether two texts that hold the same units but for `a` in one where the other holds `b`,
// followed in both by the unit `after` (0: by nothing), are equal, where that shows without
// normalising them.
std::optional<bool> equalAround(QStringView a, QStringView b, char16_t after)
{
    const auto *pa = reinterpret_cast<const char16_t *>(a.utf16());
    const auto *pb = reinterpret_cast<const char16_t *>(b.utf16());
    const qsizetype na = a.size(), nb = b.size();
    const qsizetype shorter = std::min(na, nb);
    const qsizetype prefix = commonPrefix(pa, pb, shorter);
    if (prefix == na && na == nb)
        return true;
    const qsizetype suffix = commonSuffix(pa + na, pb + nb, shorter - prefix);
    // Texts that differ only where both hold characters below U+0300, with such a
    // character (or the end) after the difference, normalise to different texts: the
    // shared parts stay as they are and nothing composes across the boundaries.
    const char16_t boundary = suffix == 0 ? after : pa[na - suffix];
    if (boundary < 0x300 && allBelowCombiningMarks(pa + prefix, pa + na - suffix)
        && allBelowCombiningMarks(pb + prefix, pb + nb - suffix))
        return false;
    return std::nullopt;
}

} // namespace

bool Text::equal(const QString &a, const QString &b)
{
    return equal(a, b, 0, 0);
}

bool Text::equal(const QString &a, const QString &b, qsizetype samePrefix, qsizetype sameSuffix)
{
    const auto *pa = reinterpret_cast<const char16_t *>(a.utf16());
    const auto *pb = reinterpret_cast<const char16_t *>(b.utf16());
    const qsizetype na = a.size(), nb = b.size();
    if (pa == pb && na == nb)
        return true;
    const qsizetype shorter = std::min(na, nb);
    samePrefix = std::clamp<qsizetype>(samePrefix, 0, shorter);
    sameSuffix = std::clamp<qsizetype>(sameSuffix, 0, shorter - samePrefix);
    if (const auto known = equalAround(QStringView(a).sliced(samePrefix, na - samePrefix - sameSuffix),
                                       QStringView(b).sliced(samePrefix, nb - samePrefix - sameSuffix),
                                       sameSuffix > 0 ? pa[na - sameSuffix] : 0))
        return *known;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool Text::equalAfterEdit(const TextBuffer &text, qsizetype from, qsizetype length, QStringView with)
{
    from = std::clamp<qsizetype>(from, 0, text.size());
    length = std::clamp<qsizetype>(length, 0, text.size() - from);
    const qsizetype end = from + length;
    if (const auto known = equalAround(text.mid(from, length), with, end < text.size() ? text.at(end).unicode() : 0))
        return *known;
    QString edited = text.text();
    edited.replace(from, length, with.data(), with.size());
    return equal(text.text(), edited, from, text.size() - end);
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

QString Text::leadingGraphemes(const QString &text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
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

// The same segmentation for ASCII: a word is a maximal run of letters,
// digits and "_" holding a letter or digit, less one for every mark that joins two such
// runs ("'" between letters; "'" "." "," ";" between digits). Written as flat arithmetic
// over neighbouring characters so the compiler can vectorise it.
inline bool asciiLetter(char16_t c)
{
    return static_cast<char16_t>((c | 0x20) - u'a') < 26;
}
inline bool asciiDigit(char16_t c)
{
    return static_cast<char16_t>(c - u'0') < 10;
}

__attribute__((optimize("tree-vectorize"))) qint64 countWordsAsciiFlat(const char16_t *s, qsizetype n)
{
    if (n == 0)
        return 0;
    qint64 runs = 0;
    qint64 joins = 0;
    // Interior positions, where both neighbours exist, in blocks whose counts fit 16 bits
    // so that every lane stays as wide as a character.
    constexpr qsizetype block = 65535;
    for (qsizetype from = 1; from + 1 < n; from += block) {
        const int length = static_cast<int>(std::min(block, n - 1 - from));
        const char16_t *base = s + from;
        char16_t blockRuns = 0, blockJoins = 0;
        for (int k = 0; k < length; ++k) {
            const char16_t p = base[k - 1], c = base[k], x = base[k + 1];
            const char16_t lp = char16_t((p | 0x20) - u'a') < 26, dp = char16_t(p - u'0') < 10;
            const char16_t lc = char16_t((c | 0x20) - u'a') < 26, dc = char16_t(c - u'0') < 10;
            const char16_t lx = char16_t((x | 0x20) - u'a') < 26, dx = char16_t(x - u'0') < 10;
            const char16_t wc = lc | dc | char16_t(c == u'_');
            const char16_t wp = lp | dp | char16_t(p == u'_');
            const char16_t apostrophe = c == u'\'';
            // "," and "." (written as a range test: a chain of equality tests becomes a bit test
            // that cannot be vectorised), ";" and "'".
            const char16_t commaOrPeriod = char16_t(char16_t(c - u',') < 3) & char16_t(c != u'-');
            const char16_t digitMark = apostrophe | commaOrPeriod | char16_t(c == u';');
            blockRuns += char16_t(wc & (wp ^ 1));
            blockJoins += char16_t((apostrophe & lp & lx) | (digitMark & dp & dx));
        }
        runs += blockRuns;
        joins += blockJoins;
    }
    auto isWordChar = [](char16_t c) { return asciiLetter(c) || asciiDigit(c) || c == u'_'; };
    runs += isWordChar(s[0]) ? 1 : 0;
    if (n > 1)
        runs += (isWordChar(s[n - 1]) && !isWordChar(s[n - 2])) ? 1 : 0;
    // Runs made of "_" alone are not words; they are rare, so look for them directly.
    qint64 bare = 0;
    const QStringView view(s, n);
    for (qsizetype i = view.indexOf(u'_'); i >= 0; i = view.indexOf(u'_', i)) {
        const bool startsRun = i == 0 || !isWordChar(s[i - 1]);
        qsizetype j = i;
        while (j < n && s[j] == u'_')
            ++j;
        if (startsRun && (j == n || !isWordChar(s[j])))
            ++bare;
        if (j == n)
            break;
        i = j;
    }
    return runs - joins - bare;
}

} // namespace

namespace {

bool isLineBreak(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

// Words of text[from, to), which starts at a line's start and ends at a line break or the end.
qint64 countWords(const QString &text, qsizetype from, qsizetype to)
{
    const auto *data = reinterpret_cast<const char16_t *>(text.utf16());
    char16_t high = 0;
    for (qsizetype i = from; i < to; ++i)
        high |= static_cast<char16_t>(data[i] >= 0x80);
    if (!high)
        return countWordsAsciiFlat(data + from, to - from);

    // No word spans a line break, so each line is counted on its own: lines of ASCII
    // alone take the fast path, the others the general segmentation.
    qint64 words = 0;
    qsizetype lineStart = from;
    bool ascii = true;
    for (qsizetype i = from; i <= to; ++i) {
        const char16_t c = i < to ? data[i] : u'\n';
        if (isLineBreak(c)) {
            words += ascii ? countWordsAsciiFlat(data + lineStart, i - lineStart) : countWordsGeneral(text, lineStart, i);
            lineStart = i + 1;
            ascii = true;
        } else if (c >= 0x80) {
            ascii = false;
        }
    }
    return words;
}

} // namespace

qint64 WordCounter::count(const QString &text)
{
    return countWords(text, 0, text.size());
}

bool WordCounter::countIsOwnRule(const QString &text)
{
    const auto *data = reinterpret_cast<const char16_t *>(text.utf16());
    char16_t high = 0;
    for (qsizetype i = 0, n = text.size(); i < n; ++i)
        high |= static_cast<char16_t>(data[i] >= 0x80);
    return !high;
}

namespace {

// [from, to) widened to the whole lines it touches.
template <typename Units>
std::pair<qsizetype, qsizetype> wholeLines(const Units &text, qsizetype from, qsizetype to)
{
    from = std::clamp<qsizetype>(from, 0, text.size());
    to = std::clamp<qsizetype>(to, from, text.size());
    while (from > 0 && !isLineBreak(text.at(from - 1).unicode()))
        --from;
    while (to < text.size() && !isLineBreak(text.at(to).unicode()))
        ++to;
    return {from, to};
}

} // namespace

qint64 WordCounter::countLines(const QString &text, qsizetype from, qsizetype to)
{
    const auto [start, end] = wholeLines(text, from, to);
    return countWords(text, start, end);
}

qint64 WordCounter::countLines(const TextBuffer &text, qsizetype from, qsizetype to)
{
    const auto [start, end] = wholeLines(text, from, to);
    return count(text.mid(start, end - start));
}

qint64 WordCounter::Incremental::count(const QString &text)
{
    if (m_count < 0) {
        m_count = countWords(text, 0, text.size());
        m_text = text;
        return m_count;
    }
    const auto *o = reinterpret_cast<const char16_t *>(m_text.utf16());
    const auto *n = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype no = m_text.size(), nn = text.size();
    if (o == n && no == nn)
        return m_count;
    const qsizetype prefix = commonPrefix(o, n, std::min(no, nn));
    if (prefix == no && no == nn) {
        m_text = text;
        return m_count;
    }
    // The shared prefix and suffix put the line breaks around the differing middle at the
    // same places in both texts.
    const qsizetype suffix = commonSuffix(o + no, n + nn, std::min(no, nn) - prefix);
    m_count = m_count - countLines(m_text, prefix, no - suffix) + countLines(text, prefix, nn - suffix);
    m_text = text;
    return m_count;
}

void WordCounter::Incremental::remember(const QString &text, qint64 words)
{
    m_text = text;
    m_count = words;
}

QString TextBuffer::mid(qsizetype from, qsizetype length) const
{
    from = std::clamp<qsizetype>(from, 0, m_size);
    length = std::clamp<qsizetype>(length, 0, m_size - from);
    if (m_textMade)
        return m_text.mid(from, length);
    QString result(length, Qt::Uninitialized);
    copy(from, length, result.data());
    return result;
}

const QString &TextBuffer::text() const
{
    if (!m_textMade) {
        m_text = QString(m_size, Qt::Uninitialized);
        copy(0, m_size, m_text.data());
        m_textMade = true;
    }
    return m_text;
}

void TextBuffer::copy(qsizetype from, qsizetype length, QChar *to) const
{
    if (!m_buffered) {
        std::copy_n(m_text.constData() + from, length, to);
        return;
    }
    const QChar *units = m_units.constData();
    const qsizetype beforeGap = std::clamp<qsizetype>(m_gapStart - from, 0, length);
    std::copy_n(units + from, beforeGap, to);
    std::copy_n(units + from + beforeGap + m_gapLength, length - beforeGap, to + beforeGap);
}

void TextBuffer::moveGap(qsizetype to)
{
    QChar *units = m_units.data();
    if (to < m_gapStart)
        std::memmove(units + to + m_gapLength, units + to, size_t(m_gapStart - to) * sizeof(QChar));
    else if (to > m_gapStart)
        std::memmove(units + m_gapStart, units + m_gapStart + m_gapLength, size_t(to - m_gapStart) * sizeof(QChar));
    m_gapStart = to;
}

void TextBuffer::replace(qsizetype from, qsizetype length, QStringView with)
{
    from = std::clamp<qsizetype>(from, 0, m_size);
    length = std::clamp<qsizetype>(length, 0, m_size - from);
    const qsizetype size = m_size - length + with.size();
    // A gap of a sixteenth of the text: the text is copied whole again only after as many
    // units are typed, or after a deletion leaves a gap larger than the text.
    const qsizetype room = std::max<qsizetype>(size / 16, 64);
    const qsizetype gapAfter = m_gapLength + length - with.size();
    if (!m_buffered || gapAfter < 0 || gapAfter > std::max<qsizetype>(size, 1 << 16)) {
        QString units(size + room, Qt::Uninitialized);
        QChar *out = units.data();
        copy(0, from, out);
        std::copy_n(with.data(), with.size(), out + from);
        copy(from + length, m_size - from - length, out + from + with.size() + room);
        m_units = std::move(units);
        m_gapStart = from + with.size();
        m_gapLength = room;
        m_buffered = true;
    } else {
        // The removed units are taken into the gap from wherever it stands nearest to them.
        moveGap(std::clamp(m_gapStart, from, from + length));
        m_gapStart = from;
        m_gapLength += length;
        std::copy_n(with.data(), with.size(), m_units.data() + from);
        m_gapStart += with.size();
        m_gapLength -= with.size();
    }
    m_size = size;
    m_text = QString();
    m_textMade = false;
}
