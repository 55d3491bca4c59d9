#include "MarkdownStyler.h"

#include "EditorLayout.h"
#include "ScreenStyle.h"
#include "WritingEditor.h"
#include "markdown/MarkdownSpans.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPalette>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <array>
#include <queue>
#include <vector>

namespace {

// What one UTF-16 unit looks like; the base style is the editor's typing format.
struct Style {
    enum class Colour : quint8 { text, secondary, tertiary, link };
    bool monospaced = false;
    qreal pointSize = 17;
    int weight = QFont::Normal;
    bool italic = false;
    Colour colour = Colour::text;
    bool codeBackground = false;
    bool strikeOut = false;

    friend bool operator==(const Style &, const Style &) = default;
};

constexpr qreal monospacedSize = 17 - 1.5;

qreal headingSize(int level)
{
    switch (level) {
    case 1:
        return 26;
    case 2:
        return 22;
    case 3:
        return 19;
    default:
        return 17;
    }
}

void setMonospaced(Style &s)
{
    s.monospaced = true;
    s.pointSize = monospacedSize;
    s.weight = QFont::Normal;
    s.italic = false;
}

void applySpan(const MarkdownSpan &span, Style &s)
{
    using Type = MarkdownSpan::Type;
    switch (span.type) {
    case Type::heading:
        s.monospaced = false;
        s.pointSize = headingSize(span.level);
        s.weight = QFont::DemiBold;
        s.italic = false;
        break;
    case Type::strong:
        s.weight = std::max(s.weight, int(QFont::Bold));
        break;
    case Type::emphasis:
        s.italic = true;
        break;
    case Type::strikethrough:
        s.strikeOut = true;
        s.colour = Style::Colour::secondary;
        break;
    case Type::inlineCode:
        setMonospaced(s);
        s.codeBackground = true;
        break;
    case Type::codeBlock:
        setMonospaced(s);
        break;
    case Type::blockQuote:
        s.colour = Style::Colour::secondary;
        s.italic = true;
        break;
    case Type::link:
        s.colour = Style::Colour::link;
        break;
    case Type::syntax:
        s.colour = Style::Colour::tertiary;
        break;
    case Type::listItem:      // paragraph attributes only, see paragraphStyles()
    case Type::thematicBreak: // nothing to set
        break;
    }
}

QColor withAlpha(QColor c, qreal alpha)
{
    c.setAlphaF(float(alpha));
    return c;
}

QTextCharFormat format(const Style &s)
{
    static const QFont monospacedFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QFont font = s.monospaced ? monospacedFont : WritingEditor::editorFont();
    ScreenStyle::setPixelSize(font, s.pointSize); // sizes are pixels
    font.setWeight(QFont::Weight(s.weight));
    font.setItalic(s.italic);

    QTextCharFormat f;
    // Size, weight and italics were set on the font, so they count as specified.
    f.setFont(font, QTextCharFormat::FontPropertiesSpecifiedOnly);
    const QPalette palette = QGuiApplication::palette();
    const QColor text = palette.color(QPalette::Text);
    const QColor code = withAlpha(text, 0.12);
    // Each colour reads against what it is drawn on: the page, or code's shade of it.
    const QColor background = s.codeBackground ? ScreenStyle::over(code, palette.color(QPalette::Base))
                                               : palette.color(QPalette::Base);
    switch (s.colour) {
    case Style::Colour::text:
        break;
    case Style::Colour::secondary:
        f.setForeground(ScreenStyle::secondaryColor(text, background, palette.color(QPalette::PlaceholderText)));
        break;
    case Style::Colour::tertiary:
        f.setForeground(ScreenStyle::faded(text, background, ScreenStyle::madeMarkContrast));
        break;
    case Style::Colour::link:
        f.setForeground(ScreenStyle::readable(palette.color(QPalette::Link), background));
        break;
    }
    if (s.codeBackground)
        f.setBackground(code);
    if (s.strikeOut)
        f.setFontStrikeOut(true);
    return f;
}

// What the formats are made for: the application's colours and the size of its font.
std::pair<qint64, qreal> lookKey()
{
    return {QGuiApplication::palette().cacheKey(), ScreenStyle::scale()};
}

// Formats made once per style and look: a page has only a few distinct styles.
QTextCharFormat cachedFormat(const Style &s)
{
    static std::pair<qint64, qreal> madeFor{-1, 0};
    static std::vector<std::pair<Style, QTextCharFormat>> made;
    const auto key = lookKey();
    if (key != madeFor) {
        made.clear();
        madeFor = key;
    }
    for (const auto &[style, f] : made) {
        if (style == s)
            return f;
    }
    made.emplace_back(s, format(s));
    return made.back().second;
}

// A style from `start` up to the next run's start.
struct StyleRun {
    qsizetype start = 0;
    Style style;
};

// Spans of one kind set the same attributes wherever they apply, so at a position only
// the last span of each kind covering it matters (strong only raises the weight). The
// heading levels differ in size, so each is a kind of its own.
constexpr int styleKinds = 12;

int styleKind(const MarkdownSpan &span)
{
    using Type = MarkdownSpan::Type;
    switch (span.type) {
    case Type::heading:
        return span.level >= 1 && span.level <= 3 ? span.level - 1 : 3;
    case Type::strong:
        return 4;
    case Type::emphasis:
        return 5;
    case Type::strikethrough:
        return 6;
    case Type::inlineCode:
        return 7;
    case Type::codeBlock:
        return 8;
    case Type::blockQuote:
        return 9;
    case Type::link:
        return 10;
    case Type::syntax:
        return 11;
    case Type::listItem:
    case Type::thematicBreak:
        break;
    }
    return -1;
}

// The styles of a text of `length` units under its spans, each span setting its
// attributes over what the spans before it set. A sweep over the spans' ends keeps, per
// kind, the covering spans by their order, so spans that reach far (deeply nested
// quotes) cost no more than short ones. Adjacent runs differ in style.
std::vector<StyleRun> styleRuns(qsizetype length, const std::vector<MarkdownSpan> &spans)
{
    struct Clipped {
        qsizetype start, end;
        size_t index;
        int kind;
    };
    std::vector<Clipped> clipped;
    clipped.reserve(spans.size());
    std::vector<qsizetype> stops{0, length};
    stops.reserve(2 * spans.size() + 2);
    for (size_t i = 0; i < spans.size(); ++i) {
        const int kind = styleKind(spans[i]);
        const qsizetype start = std::clamp<qsizetype>(spans[i].range.location, 0, length);
        const qsizetype end = std::clamp<qsizetype>(spans[i].range.end(), start, length);
        if (kind < 0 || end == start)
            continue;
        clipped.push_back({start, end, i, kind});
        stops.push_back(start);
        stops.push_back(end);
    }
    std::stable_sort(clipped.begin(), clipped.end(), [](const Clipped &a, const Clipped &b) { return a.start < b.start; });
    std::sort(stops.begin(), stops.end());
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());

    struct Covering {
        size_t index;
        qsizetype end;
        bool operator<(const Covering &o) const { return index < o.index; }
    };
    std::array<std::priority_queue<Covering>, styleKinds> covering;
    std::vector<StyleRun> runs;
    auto next = clipped.cbegin();
    for (size_t k = 0; k + 1 < stops.size(); ++k) {
        const qsizetype at = stops[k];
        for (; next != clipped.cend() && next->start <= at; ++next)
            covering[size_t(next->kind)].push({next->index, next->end});
        std::array<size_t, styleKinds> last{};
        size_t count = 0;
        for (auto &kind : covering) {
            while (!kind.empty() && kind.top().end <= at)
                kind.pop();
            if (!kind.empty())
                last[count++] = kind.top().index;
        }
        std::sort(last.begin(), last.begin() + count);
        Style style;
        for (size_t i = 0; i < count; ++i)
            applySpan(spans[last[i]], style);
        if (runs.empty() || !(runs.back().style == style))
            runs.push_back({at, style});
    }
    return runs;
}

// The formats of text[from, to) (positions of the runs' text); positions in the result
// count from `from`.
QList<QTextLayout::FormatRange> formatsOf(const std::vector<StyleRun> &runs, qsizetype length, qsizetype from,
                                          qsizetype to)
{
    QList<QTextLayout::FormatRange> result;
    auto run = std::upper_bound(runs.cbegin(), runs.cend(), from,
                                [](qsizetype at, const StyleRun &r) { return at < r.start; });
    if (run == runs.cbegin())
        return result;
    --run;
    const Style base;
    qsizetype at = from;
    while (at < to) {
        const qsizetype runEnd = run + 1 != runs.cend() ? (run + 1)->start : length;
        const qsizetype end = std::min(runEnd, to);
        if (!(run->style == base))
            result.append({int(at - from), int(end - at), cachedFormat(run->style)});
        at = end;
        ++run;
    }
    return result;
}

// The paragraph style of each paragraph of a text (its UTF-16 ranges, ascending). A
// paragraph takes the style set over its first character, so a later span wins (only the
// winner is worked out: list items nested on one line would otherwise measure their
// prefixes over and over); an empty last paragraph keeps the base style.
std::vector<ParagraphStyle> paragraphStyles(QStringView text, const std::vector<MarkdownSpan> &spans,
                                            const std::vector<std::pair<qsizetype, qsizetype>> &paragraphs)
{
    const ParagraphStyle &base = WritingEditor::editorParagraphStyle();
    std::vector<ParagraphStyle> styles(paragraphs.size(), base);
    std::vector<const MarkdownSpan *> winners(paragraphs.size(), nullptr);
    const qsizetype length = text.size();
    const auto paragraphOf = [&](qsizetype position) {
        return size_t(std::upper_bound(paragraphs.begin(), paragraphs.end(), position,
                                       [](qsizetype at, const auto &p) { return at < p.first; })
                      - paragraphs.begin() - 1);
    };
    for (const MarkdownSpan &span : spans) {
        const qsizetype start = std::clamp<qsizetype>(span.range.location, 0, length);
        const qsizetype end = std::clamp<qsizetype>(span.range.end(), start, length);
        if (end == start || paragraphs.empty())
            continue;
        if (span.type == MarkdownSpan::Type::heading) {
            for (size_t p = paragraphOf(start); p < paragraphs.size() && paragraphs[p].first < end; ++p) {
                if (paragraphs[p].first >= start)
                    winners[p] = &span;
            }
        } else if (span.type == MarkdownSpan::Type::listItem) {
            winners[paragraphOf(start)] = &span;
        }
    }
    const QFontMetricsF metrics(WritingEditor::editorFont());
    for (size_t p = 0; p < paragraphs.size(); ++p) {
        const MarkdownSpan *span = winners[p];
        if (!span)
            continue;
        if (span->type == MarkdownSpan::Type::heading) {
            styles[p].spacingBefore = ScreenStyle::scaled(span->level < 3 ? 10 : 6);
            continue;
        }
        // Wrapped lines line up with the first character after the marker.
        const auto [paragraphStart, paragraphEnd] = paragraphs[p];
        const qsizetype start = std::clamp<qsizetype>(span->range.location, 0, length);
        const qsizetype prefixEnd = std::min<qsizetype>(start + span->markerLength, paragraphEnd);
        const QString prefix = text.mid(paragraphStart, std::max<qsizetype>(prefixEnd - paragraphStart, 0)).toString();
        styles[p].firstLineHeadIndent = span->depth * ScreenStyle::scaled(14);
        styles[p].headIndent = styles[p].firstLineHeadIndent + metrics.horizontalAdvance(prefix);
        styles[p].spacingAfter = ScreenStyle::scaled(2);
    }
    return styles;
}

// Input methods and some editors put these for line breaks; the styler's text has "\n".
void normaliseBreaks(QString &text, qsizetype from = 0)
{
    for (qsizetype i = from; i < text.size(); ++i) {
        if (text[i] == QChar::ParagraphSeparator || text[i] == QChar::LineSeparator)
            text[i] = u'\n';
    }
}

// The document's text from `from`, `length` units long.
QString documentText(const QTextDocument *document, qsizetype from, qsizetype length)
{
    QString result;
    result.reserve(length);
    for (QTextBlock block = document->findBlock(int(from)); block.isValid() && result.size() < length;
         block = block.next()) {
        const QString text = block.text();
        result += QStringView(text).mid(from + result.size() - block.position(), length - result.size());
        if (result.size() < length)
            result += u'\n';
    }
    normaliseBreaks(result);
    return result;
}

// The document's unit at a position, as plainText() has it.
QChar characterAt(const QTextDocument *document, qsizetype position)
{
    const QChar c = document->characterAt(int(position));
    return c == QChar::ParagraphSeparator || c == QChar::LineSeparator ? QChar(u'\n') : c;
}

qsizetype referenceMarks(QStringView text)
{
    return text.count(u"]:");
}

// HTML blocks that a blank line does not end (comments, processing instructions,
// declarations, CDATA, raw text elements): whether one may be open after the text seen
// so far. Openers are counted wherever they stand, closers only after their opener.
class OpenHtml {
public:
    void take(QStringView text, qsizetype i)
    {
        const QChar c = text[i];
        if (c == u'<') {
            const QStringView rest = text.mid(i + 1, std::min<qsizetype>(10, text.size() - i - 1));
            if (rest.startsWith(u"!--"))
                m_open[comment] = true;
            else if (rest.startsWith(u"![CDATA["))
                m_open[cdata] = true;
            else if (rest.size() > 1 && rest[0] == u'!' && rest[1].isLetter() && rest[1].unicode() < 128)
                m_open[declaration] = true;
            else if (rest.startsWith(u'?'))
                m_open[instruction] = true;
            else {
                for (const char16_t *name : {u"script", u"pre", u"style", u"textarea"}) {
                    if (rest.startsWith(QStringView(name), Qt::CaseInsensitive))
                        m_open[raw] = true;
                }
            }
        } else if (c == u'>') {
            const QStringView before = text.mid(std::max<qsizetype>(i - 10, 0), std::min<qsizetype>(i, 10));
            m_open[declaration] = false;
            if (before.endsWith(u"--"))
                m_open[comment] = false;
            if (before.endsWith(u'?'))
                m_open[instruction] = false;
            if (before.endsWith(u"]]"))
                m_open[cdata] = false;
            for (const char16_t *name : {u"</script", u"</pre", u"</style", u"</textarea"}) {
                if (before.endsWith(QStringView(name), Qt::CaseInsensitive))
                    m_open[raw] = false;
            }
        }
    }
    bool any() const { return std::find(m_open.begin(), m_open.end(), true) != m_open.end(); }

private:
    enum { comment, cdata, declaration, instruction, raw };
    std::array<bool, 5> m_open{};
};

// Whether a line after a blank line that begins with this character starts a block of its
// own, whatever came before the blank line (white space may continue a list item).
bool startsBlockAfterBlankLine(QChar c)
{
    return c.unicode() > u' ' && c != QChar::ByteOrderMark;
}

// The fence at a place of the text: its character and length. An opening fence may stand
// after any spaces and tabs (taking too many blocks for fenced ones only cuts less), a
// closing one after at most three spaces. None (length 0) when there is no fence.
struct Fence {
    QChar mark;
    qsizetype length = 0;
    qsizetype end = 0; // where the fence ends in the text
};

Fence fenceAt(QStringView text, qsizetype at, bool opening)
{
    qsizetype i = at;
    while (i < text.size() && (text[i] == u' ' || (opening && text[i] == u'\t')))
        ++i;
    if ((!opening && i - at > 3) || i >= text.size() || (text[i] != u'`' && text[i] != u'~'))
        return {};
    const QChar mark = text[i];
    qsizetype end = i;
    while (end < text.size() && text[end] == mark)
        ++end;
    return end - i >= 3 ? Fence{mark, end - i, end} : Fence{};
}

// Whether a code block (its range) is fenced and its fence is left open: then it may go
// on past any blank line. An indented block is told by its first line; a closed one
// ends on a line of its fence at least as long, with at most three spaces before it and
// only spaces and tabs after it.
bool isOpenFence(QStringView text, qsizetype start, qsizetype end)
{
    const Fence opening = fenceAt(text, start, true);
    if (opening.length == 0)
        return false;
    qsizetype lastLine = end;
    while (lastLine > start && text[lastLine - 1] != u'\n')
        --lastLine;
    if (lastLine <= start)
        return true; // the opening line alone
    const Fence closing = fenceAt(text, lastLine, false);
    if (closing.mark != opening.mark || closing.length < opening.length)
        return true;
    for (qsizetype i = closing.end; i < text.size() && text[i] != u'\n'; ++i) {
        if (text[i] != u' ' && text[i] != u'\t')
            return true;
    }
    return false;
}

// The places in a text (from a place where a parse may start; `following` is the unit after
// it, none at the page's end) where a parse may be cut, given the text's spans parsed alone:
// the start of a line that follows a blank line and begins with a character that is not
// white space, when no fenced code block before it is left open or reaches the blank line,
// and no HTML block that blank lines do not end may be open. Every Markdown block before such
// a place then ends at the blank line at the latest, whatever follows, and the line after
// starts a block of the page itself: text on either side parses alone as it does together.
std::vector<qsizetype> cutsIn(QStringView text, QChar following, const std::vector<MarkdownSpan> &spans)
{
    const qsizetype to = text.size();
    std::vector<std::pair<qsizetype, qsizetype>> fences;
    qsizetype openFence = to; // where the first code block left open starts
    for (const MarkdownSpan &span : spans) {
        if (span.type != MarkdownSpan::Type::codeBlock)
            continue;
        const qsizetype start = span.range.location;
        fences.emplace_back(start, span.range.end());
        if (isOpenFence(text, start, span.range.end()))
            openFence = std::min(openFence, start);
    }
    std::sort(fences.begin(), fences.end());
    auto fence = fences.cbegin();
    qsizetype fencesReach = -1;
    OpenHtml html;
    std::vector<qsizetype> cuts;
    qsizetype lineStart = 0;
    bool blank = true;
    for (qsizetype i = 0; i < to; ++i) {
        const QChar c = text[i];
        html.take(text, i);
        if (c == u'\n') {
            const qsizetype next = i + 1;
            if (next > openFence)
                break;
            if (blank && startsBlockAfterBlankLine(next < to ? text[next] : following)) {
                for (; fence != fences.cend() && fence->first < next; ++fence)
                    fencesReach = std::max(fencesReach, fence->second);
                if (fencesReach < lineStart && !html.any())
                    cuts.push_back(next);
            }
            lineStart = next;
            blank = true;
        } else if (c != u' ' && c != u'\t') {
            blank = false;
        }
    }
    return cuts;
}

} // namespace

MarkdownStyler::MarkdownStyler(QTextDocument *document, std::function<bool()> isComposing, QObject *parent)
    : QObject(parent), m_document(document), m_isComposing(std::move(isComposing))
{
    connect(document, &QTextDocument::contentsChange, this, &MarkdownStyler::onContentsChange);
    restyle();
}

QString MarkdownStyler::plainText(const QTextDocument *document)
{
    QString text = document->toRawText();
    normaliseBreaks(text);
    return text;
}

QString MarkdownStyler::plainText(const QTextDocument *document, qsizetype from, qsizetype length)
{
    return documentText(document, from, length);
}

const QString &MarkdownStyler::text() const
{
    if (!m_text)
        m_text = m_document ? plainText(m_document) : QString();
    return *m_text;
}

QList<QTextLayout::FormatRange> MarkdownStyler::formats(const QString &text)
{
    return formatsOf(styleRuns(text.size(), MarkdownSpans::spans(text)), text.size(), 0, text.size());
}

void MarkdownStyler::setSpellChecker(const SpellChecker *checker)
{
    if (checker == m_spellChecker)
        return;
    m_spellChecker = checker;
    restyle();
}

void MarkdownStyler::resync()
{
    m_text = m_document ? plainText(m_document) : QString();
    m_length = m_text->size();
    m_referenceMarks = 0;
    m_chunks.clear();
    if (m_length > 0) {
        m_chunks.emplace_back(0, m_length);
        takeText(m_chunks.back(), *m_text);
    }
    m_dirtyChunks = {0, m_chunks.size()};
}

void MarkdownStyler::takeText(Chunk &chunk, QString text)
{
    chunk.referenceMarks = referenceMarks(text);
    m_referenceMarks += chunk.referenceMarks;
    chunk.text = std::move(text);
}

QString MarkdownStyler::textOf(qsizetype from, qsizetype to) const
{
    return m_text ? m_text->mid(from, to - from) : documentText(m_document, from, to - from);
}

void MarkdownStyler::markDirty(size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        m_chunks[i].dirty = true;
    if (m_dirtyChunks.first >= m_dirtyChunks.second)
        m_dirtyChunks = {from, to};
    else
        m_dirtyChunks = {std::min(m_dirtyChunks.first, from), std::max(m_dirtyChunks.second, to)};
}

size_t MarkdownStyler::chunkAt(qsizetype position) const
{
    const auto after = std::upper_bound(m_chunks.begin(), m_chunks.end(), position,
                                        [](qsizetype at, const Chunk &c) { return at < c.start; });
    return after == m_chunks.begin() ? 0 : size_t(after - m_chunks.begin() - 1);
}

void MarkdownStyler::onContentsChange(int position, int removed, int added)
{
    if (!m_document)
        return;
    const qsizetype oldLength = m_length;
    const qsizetype newLength = m_document->characterCount() - 1;
    m_text.reset();
    if (position < 0 || removed < 0 || added < 0 || position + removed > oldLength
        || newLength != oldLength - removed + added || newLength == 0 || m_chunks.empty()) {
        // A change the document reports in whole-document terms, or one that empties or
        // starts the page: the page is read whole.
        resync();
    } else {
        m_length = newLength;
        // The chunk before the change is parsed again too when the change may end its last
        // block differently: when it begins the first line of a chunk, that line may no
        // longer start a block of its own. The chunk right after keeps its start when the
        // change does not reach it; whether it still may start there is checked when parsing.
        const size_t at = chunkAt(position);
        const bool startStays = m_chunks[at].start == position && position < m_length
            && startsBlockAfterBlankLine(characterAt(m_document, position));
        const size_t first = startStays ? at : chunkAt(std::max(position - 1, 0));
        const size_t last = chunkAt(position + removed);
        const qsizetype delta = qsizetype(added) - removed;
        for (size_t i = first; i <= last; ++i)
            m_referenceMarks -= m_chunks[i].referenceMarks;
        Chunk &merged = m_chunks[first];
        merged.length = m_chunks[last].end() + delta - merged.start;
        merged.spans.clear();
        // "]:" may join or part only within the chunk: a chunk starts after a line break.
        takeText(merged, documentText(m_document, merged.start, merged.length));
        m_chunks.erase(m_chunks.begin() + qsizetype(first) + 1, m_chunks.begin() + qsizetype(last) + 1);
        for (size_t i = first + 1; i < m_chunks.size(); ++i)
            m_chunks[i].start += delta;
        // Dirty chunks after the change moved down; where they went is not followed.
        if (m_dirtyChunks.first < m_dirtyChunks.second)
            m_dirtyChunks.second = m_chunks.size();
        markDirty(first, first + 1);
    }
    if (m_restyling)
        m_changedWhileRestyling = true;
    if (m_restyling || (m_isComposing && m_isComposing()))
        return;
    m_reported = {position, position + added};
    // What the document would lay out again for this change on its own.
    m_touched = {position, std::min<qsizetype>(position + std::max(removed + added, 1) - 1, newLength)};
    restyleDirty();
    if (auto *layout = qobject_cast<EditorLayout *>(m_document->documentLayout()))
        layout->setChangedRange(int(m_touched.first), int(m_touched.second));
    m_reported = m_touched = {-1, -1};
}

void MarkdownStyler::restyle()
{
    if (!m_document)
        return;
    resync();
    if (m_isComposing && m_isComposing())
        return;
    restyleDirty();
}

void MarkdownStyler::followLook()
{
    if (!m_document || lookKey() == m_look || (m_isComposing && m_isComposing()))
        return;
    restyleDirty();
}

void MarkdownStyler::restyle(int from, int to)
{
    if (!m_document || (m_isComposing && m_isComposing()))
        return;
    if (!m_chunks.empty()) {
        const size_t first = chunkAt(from);
        size_t end = first;
        while (end < m_chunks.size() && m_chunks[end].start <= to)
            ++end;
        markDirty(first, end);
    }
    restyleDirty();
}

void MarkdownStyler::clearStyle()
{
    // No characters, so nothing to style; an emptied page loses its last paragraph's style.
    const QTextBlock block = m_document->begin();
    bool changed = EditorLayout::setParagraphStyle(block, std::nullopt);
    if (block.layout() && !block.layout()->formats().isEmpty()) {
        block.layout()->clearFormats();
        changed = true;
    }
    if (changed)
        m_document->markContentsDirty(0, 1);
}

void MarkdownStyler::restyleDirty()
{
    m_restyling = true;
    const auto look = lookKey();
    if (look != m_look) {
        // The colours or sizes changed: every block's formats are made again.
        m_look = look;
        markDirty(0, m_chunks.size());
    }
    if (m_referenceMarks > 0 && m_chunks.size() > 1) {
        // A link reference definition may serve links anywhere: the page parses as one.
        m_chunks.front().length = m_length;
        m_chunks.front().referenceMarks = m_referenceMarks;
        m_chunks.front().text.reset();
        m_chunks.resize(1);
        m_dirtyChunks = {0, 0};
        markDirty(0, 1);
    }
    if (m_chunks.empty())
        clearStyle();
    m_changedWhileRestyling = false;
    for (size_t i = m_dirtyChunks.first; i < std::min(m_dirtyChunks.second, m_chunks.size()); ++i) {
        if (!m_chunks[i].dirty)
            continue;
        size_t last = i;
        while (last + 1 < m_chunks.size() && m_chunks[last + 1].dirty)
            ++last;
        const qsizetype from = m_chunks[i].start;
        QString text;
        std::vector<MarkdownSpan> spans;
        std::vector<qsizetype> cuts; // from `from`
        // The parse ends where the next chunk may start; failing that, it takes in the next
        // chunk, and failing again the rest of the text.
        for (int attempt = 0;; ++attempt) {
            const qsizetype to = m_chunks[last].end();
            text = i == last && m_chunks[i].text ? *m_chunks[i].text : textOf(from, to);
            spans = MarkdownSpans::spans(text);
            cuts.clear();
            if (m_referenceMarks == 0)
                cuts = cutsIn(text, to < m_length ? characterAt(m_document, to) : QChar(), spans);
            // A break inside a block (a line separator) is no place to cut.
            std::erase_if(cuts, [&](qsizetype cut) {
                return m_document->findBlock(int(from + cut)).position() != from + cut;
            });
            if (to == m_length || (!cuts.empty() && cuts.back() == to - from))
                break;
            last = attempt == 0 ? last + 1 : m_chunks.size() - 1;
        }
        const qsizetype to = m_chunks[last].end();
        if (cuts.empty() || cuts.back() != to - from)
            cuts.push_back(to - from);

        // One chunk per cut, each with the spans that start in it.
        std::vector<Chunk> parsed;
        parsed.reserve(cuts.size());
        qsizetype start = from;
        for (const qsizetype cut : cuts) {
            parsed.emplace_back(start, from + cut - start, false);
            parsed.back().referenceMarks = referenceMarks(QStringView(text).sliced(start - from, from + cut - start));
            start = from + cut;
        }
        for (MarkdownSpan span : spans) {
            const auto chunk = std::upper_bound(parsed.begin(), parsed.end(), from + span.range.location,
                                                [](qsizetype at, const Chunk &c) { return at < c.start; }) - 1;
            span.range.location += from - chunk->start;
            chunk->spans.push_back(span);
        }
        for (const Chunk &chunk : parsed)
            styleBlocks(chunk, QStringView(text).sliced(chunk.start - from, chunk.length));
        // Most edits parse one chunk again into one: the page's other chunks stay where they are.
        if (parsed.size() == last - i + 1) {
            std::move(parsed.begin(), parsed.end(), m_chunks.begin() + qsizetype(i));
        } else {
            m_chunks.erase(m_chunks.begin() + qsizetype(i), m_chunks.begin() + qsizetype(last) + 1);
            m_chunks.insert(m_chunks.begin() + qsizetype(i), std::make_move_iterator(parsed.begin()),
                            std::make_move_iterator(parsed.end()));
        }
        m_dirtyChunks.second = std::max(m_dirtyChunks.second, last + 1) + parsed.size() - (last - i + 1);
        i += parsed.size() - 1;
    }
    // A change reported while styling leaves its chunk dirty, maybe before where the loop
    // got to: the next restyle looks at every chunk.
    m_dirtyChunks = {0, m_changedWhileRestyling ? m_chunks.size() : 0};
    m_restyling = false;
}

void MarkdownStyler::styleBlocks(const Chunk &chunk, QStringView text)
{
    std::vector<QTextBlock> blocks;
    std::vector<std::pair<qsizetype, qsizetype>> paragraphs;
    // The last chunk also takes the empty block after a final line break.
    const bool last = chunk.end() == m_length;
    for (QTextBlock block = m_document->findBlock(int(chunk.start));
         block.isValid() && (block.position() < chunk.end() || last); block = block.next()) {
        blocks.push_back(block);
        const qsizetype start = block.position() - chunk.start;
        paragraphs.emplace_back(start, std::min<qsizetype>(start + block.length() - 1, chunk.length));
    }
    const bool editorLayout = qobject_cast<EditorLayout *>(m_document->documentLayout()) != nullptr;
    const std::vector<StyleRun> runs = styleRuns(chunk.length, chunk.spans);
    const std::vector<ParagraphStyle> styles = paragraphStyles(text, chunk.spans, paragraphs);
    for (size_t b = 0; b < blocks.size(); ++b) {
        const QTextBlock &block = blocks[b];
        const auto [start, end] = paragraphs[b];
        bool changed = false;
        if (m_spellChecker || block.userData()) {
            // Spelling is checked again only in the words of the block that changed.
            BlockData &data = EditorLayout::blockData(block);
            const QStringView blockText = text.mid(start, end - start);
            QList<SpellChecker::Word> underlined;
            if (!m_spellChecker) {
                data.checkedText.clear();
            } else if (data.checker != m_spellChecker) {
                data.checkedText = blockText.toString();
                underlined = m_spellChecker->misspelledWords(data.checkedText);
            } else if (data.checkedText != blockText) {
                QString checked = blockText.toString();
                underlined = m_spellChecker->misspelledWords(checked, data.checkedText, data.underlined);
                data.checkedText = std::move(checked);
            } else {
                underlined = data.underlined;
            }
            data.checker = m_spellChecker;
            // New underlines on the same text are painted again with the block.
            changed = underlined != data.underlined;
            data.underlined = std::move(underlined);
        }
        const QList<QTextLayout::FormatRange> wanted = formatsOf(runs, chunk.length, start, end);
        QTextLayout *layout = block.layout();
        if (layout && layout->formats() != wanted) {
            layout->setFormats(wanted);
            changed = true;
        }
        // Only blocks whose formats or paragraph style changed are laid out again. While
        // the document reports a change, the blocks it reports are laid out after this
        // anyway; the editor's layout takes the others as part of that change.
        if (!EditorLayout::setParagraphStyle(block, styles[b]) && !changed)
            continue;
        const qsizetype blockStart = block.position();
        const qsizetype blockLast = blockStart + block.length() - 1;
        if (m_touched.first >= 0 && editorLayout) {
            m_touched = {std::min(m_touched.first, blockStart), std::max(m_touched.second, blockLast)};
        } else if (blockStart > m_reported.second || blockLast < m_reported.first) {
            m_document->markContentsDirty(int(blockStart), block.length());
        }
    }
}
