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
    bool misspelled = false;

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
    switch (s.colour) {
    case Style::Colour::text:
        break;
    case Style::Colour::secondary:
        f.setForeground(withAlpha(text, 0.55));
        break;
    case Style::Colour::tertiary:
        f.setForeground(withAlpha(text, 0.26));
        break;
    case Style::Colour::link:
        f.setForeground(palette.color(QPalette::Link));
        break;
    }
    if (s.codeBackground)
        f.setBackground(withAlpha(text, 0.12));
    if (s.strikeOut)
        f.setFontStrikeOut(true);
    if (s.misspelled) {
        f.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
        f.setUnderlineColor(Qt::red);
    }
    return f;
}

QList<QTextLayout::FormatRange> characterFormats(const QString &text, const std::vector<MarkdownSpan> &spans,
                                                 const QList<SpellChecker::Word> &misspelled)
{
    QList<QTextLayout::FormatRange> result;
    if (text.isEmpty())
        return result;
    const qsizetype length = text.size();
    std::vector<Style> styles(static_cast<size_t>(length));
    for (const MarkdownSpan &span : spans) {
        const qsizetype start = std::clamp<qsizetype>(span.range.location, 0, length);
        const qsizetype end = std::clamp<qsizetype>(span.range.end(), start, length);
        for (qsizetype i = start; i < end; ++i)
            applySpan(span, styles[size_t(i)]);
    }
    for (const SpellChecker::Word &word : misspelled) {
        const qsizetype start = std::clamp<qsizetype>(word.start, 0, length);
        const qsizetype end = std::clamp<qsizetype>(qsizetype(word.start) + word.length, start, length);
        for (qsizetype i = start; i < end; ++i)
            styles[size_t(i)].misspelled = true;
    }
    const Style base;
    qsizetype runStart = 0;
    for (qsizetype i = 1; i <= length; ++i) {
        if (i < length && styles[size_t(i)] == styles[size_t(runStart)])
            continue;
        if (!(styles[size_t(runStart)] == base))
            result.append({int(runStart), int(i - runStart), format(styles[size_t(runStart)])});
        runStart = i;
    }
    return result;
}

// The paragraph style of each paragraph (starts: their first positions, ascending). A
// paragraph takes the style set over its first character, so a later span wins; an empty
// last paragraph keeps the base style.
std::vector<ParagraphStyle> paragraphStyles(const QString &text, const std::vector<MarkdownSpan> &spans,
                                            const std::vector<int> &starts)
{
    const ParagraphStyle &base = WritingEditor::editorParagraphStyle();
    std::vector<ParagraphStyle> styles(starts.size(), base);
    const qsizetype length = text.size();
    const auto paragraphOf = [&](qsizetype position) {
        return size_t(std::upper_bound(starts.begin(), starts.end(), position) - starts.begin() - 1);
    };
    for (const MarkdownSpan &span : spans) {
        const qsizetype start = std::clamp<qsizetype>(span.range.location, 0, length);
        const qsizetype end = std::clamp<qsizetype>(span.range.end(), start, length);
        if (end == start || starts.empty())
            continue;
        if (span.type == MarkdownSpan::Type::heading) {
            ParagraphStyle heading = base;
            heading.spacingBefore = span.level < 3 ? 10 : 6;
            for (size_t p = paragraphOf(start); p < starts.size() && starts[p] < end; ++p) {
                if (starts[p] >= start)
                    styles[p] = heading;
            }
        } else if (span.type == MarkdownSpan::Type::listItem) {
            // Wrapped lines line up with the first character after the marker.
            static const QFontMetricsF metrics(WritingEditor::editorFont());
            const size_t p = paragraphOf(start);
            const qsizetype paragraphEnd = p + 1 < starts.size() ? starts[p + 1] - 1 : length;
            const qsizetype prefixEnd = std::min<qsizetype>(start + span.markerLength, paragraphEnd);
            const QString prefix = text.mid(starts[p], std::max<qsizetype>(prefixEnd - starts[p], 0));
            ParagraphStyle item = base;
            item.firstLineHeadIndent = span.depth * 14;
            item.headIndent = span.depth * 14 + metrics.horizontalAdvance(prefix);
            item.spacingAfter = 2;
            styles[p] = item;
        }
    }
    return styles;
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
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    }
    return text;
}

QList<QTextLayout::FormatRange> MarkdownStyler::formats(const QString &text,
                                                        const QList<SpellChecker::Word> &misspelled)
{
    return characterFormats(text, MarkdownSpans::spans(text), misspelled);
}

void MarkdownStyler::setSpellChecker(const SpellChecker *checker)
{
    if (checker == m_spellChecker)
        return;
    m_spellChecker = checker;
    restyle();
}

void MarkdownStyler::onContentsChange(int, int, int)
{
    if (!m_restyling)
        restyle();
}

void MarkdownStyler::restyle()
{
    if (!m_document || (m_isComposing && m_isComposing()))
        return;
    const QString text = plainText(m_document);
    m_restyling = true;
    if (text.isEmpty()) {
        // No characters, so nothing to style; an emptied page loses its last paragraph's style.
        if (EditorLayout::setParagraphStyle(m_document->begin(), std::nullopt))
            m_document->markContentsDirty(0, 1);
        m_restyling = false;
        return;
    }
    const std::vector<MarkdownSpan> spans = MarkdownSpans::spans(text);
    const QList<QTextLayout::FormatRange> all = characterFormats(
        text, spans, m_spellChecker ? m_spellChecker->misspelledWords(text) : QList<SpellChecker::Word>{});
    std::vector<int> starts;
    starts.reserve(size_t(m_document->blockCount()));
    for (QTextBlock block = m_document->begin(); block.isValid(); block = block.next())
        starts.push_back(block.position());
    const std::vector<ParagraphStyle> paragraphs = paragraphStyles(text, spans, starts);

    auto next = all.cbegin();
    size_t index = 0;
    for (QTextBlock block = m_document->begin(); block.isValid(); block = block.next(), ++index) {
        const int blockStart = block.position();
        const int blockEnd = blockStart + block.length() - 1; // without the block break
        while (next != all.cend() && next->start + next->length <= blockStart)
            ++next;
        QList<QTextLayout::FormatRange> wanted;
        for (auto r = next; r != all.cend() && r->start < blockEnd; ++r) {
            const int start = std::max(r->start, blockStart);
            const int end = std::min(r->start + r->length, blockEnd);
            if (end > start)
                wanted.append({start - blockStart, end - start, r->format});
        }
        QTextLayout *layout = block.layout();
        bool changed = false;
        if (layout && layout->formats() != wanted) {
            layout->setFormats(wanted);
            changed = true;
        }
        // Only blocks whose formats or paragraph style changed are laid out again.
        if (EditorLayout::setParagraphStyle(block, paragraphs[index]) || changed)
            m_document->markContentsDirty(blockStart, block.length());
    }
    m_restyling = false;
}
