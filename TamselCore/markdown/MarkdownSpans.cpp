#include "MarkdownSpans.h"

#include <QStringEncoder>
#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

// Node type of the strikethrough extension; its header is not installed.
extern "C" CMARK_GFM_EXTENSIONS_EXPORT cmark_node_type CMARK_NODE_STRIKETHROUGH;

int MarkdownSpan::layer() const
{
    switch (type) {
    case Type::heading:
    case Type::listItem:
    case Type::codeBlock:
    case Type::blockQuote:
    case Type::thematicBreak:
        return 0;
    case Type::strong:
    case Type::emphasis:
    case Type::strikethrough:
    case Type::inlineCode:
    case Type::link:
        return 1;
    case Type::syntax:
        return 2;
    }
    return 2;
}

namespace {

struct Extensions {
    std::array<cmark_syntax_extension *, 3> list{};
};

const Extensions &extensions()
{
    static const Extensions found = [] {
        cmark_gfm_core_extensions_ensure_registered();
        Extensions e;
        e.list = {cmark_find_syntax_extension("table"), cmark_find_syntax_extension("strikethrough"),
                  cmark_find_syntax_extension("tasklist")};
        return e;
    }();
    return found;
}

struct Document {
    cmark_node *root = nullptr;
    ~Document()
    {
        if (root)
            cmark_node_free(root);
    }
};

// Buffers reused by every call on a thread: styling runs after each edit, and fresh
// buffers of a long page cost more in page faults than the work done in them.
struct Scratch {
    std::vector<char> utf8;
    std::vector<qsizetype> lineStarts;
    std::vector<bool> asciiLines;
    std::array<std::vector<MarkdownSpan>, 3> layers;
};

Scratch &scratch()
{
    thread_local Scratch buffers;
    return buffers;
}

cmark_node *parse(const QString &text, std::vector<char> &utf8)
{
    // The encoder writes a lone surrogate as U+FFFD, three bytes, as the offsets assume.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    const qsizetype space = encoder.requiredSpace(text.size());
    if (utf8.size() < static_cast<size_t>(space))
        utf8.resize(static_cast<size_t>(space));
    const char *end = encoder.appendToBuffer(utf8.data(), text);

    const Extensions &ext = extensions();
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(
        cmark_parser_new(CMARK_OPT_SMART | CMARK_OPT_SOURCEPOS), &cmark_parser_free);
    for (cmark_syntax_extension *e : ext.list)
        if (e)
            cmark_parser_attach_syntax_extension(parser.get(), e);
    cmark_parser_feed(parser.get(), utf8.data(), static_cast<size_t>(end - utf8.data()));
    return cmark_parser_finish(parser.get());
}

bool isLineTerminator(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// Space separators and tab: white space that is not a line break.
bool isInlineSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Parser positions (1-based line, column in UTF-8 bytes of that line) as UTF-16 offsets.
class SourceLocations {
public:
    SourceLocations(const QString &text, std::vector<qsizetype> &lineStarts, std::vector<bool> &asciiLines)
        : m_text(text), m_length(text.size()), m_lineStarts(lineStarts), m_asciiLines(asciiLines)
    {
        m_lineStarts.clear();
        m_asciiLines.clear();
        m_lineStarts.push_back(0);
        bool ascii = true;
        const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
        for (qsizetype i = 0; i < m_length; ++i) {
            const char16_t c = units[i];
            if (c >= 0x80)
                ascii = false;
            if (c == u'\n') {
                m_asciiLines.push_back(ascii);
                ascii = true;
                m_lineStarts.push_back(i + 1);
            }
        }
        m_asciiLines.push_back(ascii);
    }

    // Just after the last character of the line before its terminator.
    qsizetype lineContentEnd(int line) const
    {
        const qsizetype next = static_cast<size_t>(line) < m_lineStarts.size() ? m_lineStarts[line] : m_length;
        qsizetype end = next;
        if (end > m_lineStarts[line - 1] && m_text[end - 1] == u'\n')
            --end;
        if (end > m_lineStarts[line - 1] && m_text[end - 1] == u'\r')
            --end;
        return end;
    }

    int lineCount() const { return static_cast<int>(m_lineStarts.size()); }
    const QString &text() const { return m_text; }
    qsizetype length() const { return m_length; }

    std::optional<qsizetype> offset(int line, int column) const
    {
        if (line < 1 || static_cast<size_t>(line) > m_lineStarts.size())
            return std::nullopt;
        const qsizetype start = m_lineStarts[line - 1];
        const qsizetype end = static_cast<size_t>(line) < m_lineStarts.size() ? m_lineStarts[line] : m_length;
        const qsizetype target = qsizetype(column) - 1;
        if (m_asciiLines[line - 1])
            return std::min(start + std::clamp<qsizetype>(target, 0, end - start), m_length);

        // Positions arrive mostly left to right along a line, so the walk resumes from the
        // last scalar boundary reached on the same line when it lies before the target.
        qsizetype bytes = 0;
        qsizetype i = start;
        if (m_walkLine == line && m_walkBytes <= target) {
            bytes = m_walkBytes;
            i = m_walkUnit;
        }
        const QChar *units = m_text.constData();
        while (i < end && bytes < target) {
            const char16_t c = units[i].unicode();
            if (QChar::isHighSurrogate(c) && i + 1 < end && units[i + 1].isLowSurrogate()) {
                bytes += 4;
                i += 2;
                continue;
            }
            // A lone surrogate is written to the parser as a replacement character.
            bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
            ++i;
        }
        m_walkLine = line;
        m_walkBytes = bytes;
        m_walkUnit = i;
        return std::min(i, m_length);
    }

private:
    const QString &m_text;
    qsizetype m_length;
    std::vector<qsizetype> &m_lineStarts;
    std::vector<bool> &m_asciiLines;
    mutable int m_walkLine = 0;
    mutable qsizetype m_walkBytes = 0;
    mutable qsizetype m_walkUnit = 0;
};

struct Range {
    qsizetype start;
    qsizetype end;
};

class Collector {
public:
    Collector(const SourceLocations &locations, std::array<std::vector<MarkdownSpan>, 3> &layers)
        : m_loc(locations), m_layers(layers)
    {
        for (auto &layer : m_layers)
            layer.clear();
    }

    void walk(cmark_node *document)
    {
        // Iterative pre-order walk, so that deeply nested input cannot exhaust the stack.
        struct Pending {
            cmark_node *node;
            int itemDepth; // list items among the node's ancestors
        };
        std::vector<Pending> stack;
        auto pushChildren = [&](cmark_node *parent, int itemDepth) {
            const size_t mark = stack.size();
            for (cmark_node *c = cmark_node_first_child(parent); c; c = cmark_node_next(c))
                stack.push_back({c, itemDepth});
            std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
        };
        pushChildren(document, 0);
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            const bool isItem = cmark_node_get_type(p.node) == CMARK_NODE_ITEM;
            if (visit(p.node, p.itemDepth))
                pushChildren(p.node, p.itemDepth + (isItem ? 1 : 0));
        }
    }

    std::vector<MarkdownSpan> result()
    {
        std::vector<MarkdownSpan> all;
        all.reserve(m_layers[0].size() + m_layers[1].size() + m_layers[2].size());
        for (auto &layer : m_layers)
            all.insert(all.end(), layer.begin(), layer.end());
        return all;
    }

private:
    void add(MarkdownSpan span) { m_layers[span.layer()].push_back(span); }
    void add(MarkdownSpan::Type type, qsizetype start, qsizetype end)
    {
        add(MarkdownSpan::of(type, TextRange{start, end - start}));
    }

    std::optional<Range> range(cmark_node *node) const
    {
        const int startLine = cmark_node_get_start_line(node);
        const int startColumn = cmark_node_get_start_column(node);
        const int endLine = cmark_node_get_end_line(node);
        const int endColumn = cmark_node_get_end_column(node) + 1; // just after the last character
        if (startLine <= 0 || startColumn <= 0 || endLine <= 0 || endColumn <= 0)
            return std::nullopt;
        const auto s = m_loc.offset(startLine, startColumn);
        auto e = m_loc.offset(endLine, endColumn);
        // A block closed by the line after it is reported as ending before that line's
        // first column; its last character is at the end of the line above.
        if (endColumn == 1 && endLine > startLine && endLine - 1 <= m_loc.lineCount())
            e = m_loc.lineContentEnd(endLine - 1);
        if (!s || !e || *e < *s)
            return std::nullopt;
        Range r{*s, *e};
        if (cmark_node_get_type(node) == CMARK_NODE_CODE)
            r = withBackticks(r);
        return r;
    }

    // The parser places a code span at its content; the node covers its backtick strings too.
    Range withBackticks(Range r) const
    {
        const QString &t = m_loc.text();
        qsizetype before = 0;
        while (r.start - before > 0 && t[r.start - before - 1] == u'`')
            ++before;
        qsizetype after = 0;
        while (r.end + after < t.size() && after < before && t[r.end + after] == u'`')
            ++after;
        const qsizetype ticks = std::min(before, after);
        return Range{r.start - ticks, r.end + ticks};
    }

    void gapSyntax(cmark_node *node, const std::optional<Range> &own)
    {
        if (!own)
            return;
        qsizetype cursor = own->start;
        for (cmark_node *c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
            const auto child = range(c);
            if (!child)
                continue;
            if (cursor < child->start)
                add(MarkdownSpan::Type::syntax, cursor, child->start);
            cursor = std::max(cursor, child->end);
        }
        if (cursor < own->end)
            add(MarkdownSpan::Type::syntax, cursor, own->end);
    }

    // Lines within [start, end) without their terminators, as the platform's line
    // enumeration gives them (LF, CR, CRLF, NEL, LS and PS end a line).
    std::vector<Range> lines(Range r) const
    {
        std::vector<Range> result;
        const QString &t = m_loc.text();
        qsizetype lineStart = r.start;
        qsizetype i = r.start;
        while (i < r.end) {
            const char16_t c = t[i].unicode();
            if (!isLineTerminator(c)) {
                ++i;
                continue;
            }
            result.push_back({lineStart, i});
            i += (c == u'\r' && i + 1 < r.end && t[i + 1] == u'\n') ? 2 : 1;
            lineStart = i;
        }
        if (lineStart < r.end)
            result.push_back({lineStart, r.end});
        return result;
    }

    bool startsWithFence(Range line) const
    {
        const QString &t = m_loc.text();
        qsizetype s = line.start;
        qsizetype e = line.end;
        while (s < e && isInlineSpace(t[s]))
            ++s;
        while (e > s && isInlineSpace(t[e - 1]))
            --e;
        const QStringView trimmed = QStringView(t).sliced(s, e - s);
        return trimmed.startsWith(u"```") || trimmed.startsWith(u"~~~");
    }

    // Adds the node's spans; true when its children are to be visited.
    bool visit(cmark_node *node, int itemDepth)
    {
        using T = MarkdownSpan::Type;
        const cmark_node_type type = cmark_node_get_type(node);
        switch (type) {
        case CMARK_NODE_HEADING: {
            const auto r = range(node);
            if (r)
                add(MarkdownSpan::heading(cmark_node_get_heading_level(node), {r->start, r->end - r->start}));
            gapSyntax(node, r);
            return true;
        }
        case CMARK_NODE_STRONG:
        case CMARK_NODE_EMPH:
        case CMARK_NODE_LINK:
            return inlineContainer(node, type == CMARK_NODE_STRONG ? T::strong
                                         : type == CMARK_NODE_EMPH ? T::emphasis
                                                                   : T::link);
        case CMARK_NODE_CODE: {
            const auto r = range(node);
            if (!r)
                return false;
            add(T::inlineCode, r->start, r->end);
            const char *code = cmark_node_get_literal(node);
            const qsizetype codeLength = code ? QString::fromUtf8(code).size() : 0;
            const qsizetype diff = (r->end - r->start) - codeLength;
            if (diff >= 2) {
                const qsizetype d = diff / 2;
                add(T::syntax, r->start, r->start + d);
                add(T::syntax, r->end - d, r->end);
            }
            return false;
        }
        case CMARK_NODE_CODE_BLOCK: {
            const auto r = range(node);
            if (!r)
                return false;
            add(T::codeBlock, r->start, r->end);
            const std::vector<Range> ls = lines(*r);
            if (ls.empty() || !startsWithFence(ls.front()))
                return false;
            add(T::syntax, ls.front().start, ls.front().end);
            const Range last = ls.back();
            if (last.start == ls.front().start && last.end == ls.front().end)
                return false;
            if (startsWithFence(last))
                add(T::syntax, last.start, last.end);
            return false;
        }
        case CMARK_NODE_BLOCK_QUOTE: {
            const auto r = range(node);
            if (!r)
                return false;
            add(T::blockQuote, r->start, r->end);
            const QString &t = m_loc.text();
            for (const Range &line : lines(*r)) {
                qsizetype i = line.start;
                bool marker = false;
                while (i < line.end && (t[i] == u'>' || t[i] == u' ' || t[i] == u'\t')) {
                    marker = marker || t[i] == u'>';
                    ++i;
                }
                if (marker)
                    add(T::syntax, line.start, i);
            }
            return true;
        }
        case CMARK_NODE_ITEM: {
            const auto r = range(node);
            if (!r)
                return false;
            qsizetype markerEnd = r->end;
            for (cmark_node *c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
                if (const auto child = range(c)) {
                    markerEnd = child->start;
                    break;
                }
            }
            const qsizetype markerLength = std::max<qsizetype>(0, markerEnd - r->start);
            add(MarkdownSpan::listItem(itemDepth, static_cast<int>(markerLength), {r->start, r->end - r->start}));
            if (markerLength > 0)
                add(T::syntax, r->start, markerEnd);
            return true;
        }
        case CMARK_NODE_THEMATIC_BREAK: {
            if (const auto r = range(node)) {
                add(T::thematicBreak, r->start, r->end);
                add(T::syntax, r->start, r->end);
            }
            return false;
        }
        default:
            if (type == CMARK_NODE_STRIKETHROUGH)
                return inlineContainer(node, T::strikethrough);
            return true;
        }
    }

    bool inlineContainer(cmark_node *node, MarkdownSpan::Type type)
    {
        const auto r = range(node);
        if (r)
            add(type, r->start, r->end);
        gapSyntax(node, r);
        return true;
    }

    const SourceLocations &m_loc;
    std::array<std::vector<MarkdownSpan>, 3> &m_layers;
};

} // namespace

std::vector<MarkdownSpan> MarkdownSpans::spans(const QString &text)
{
    if (text.isEmpty())
        return {};
    Scratch &buffers = scratch();
    const SourceLocations locations(text, buffers.lineStarts, buffers.asciiLines);
    Document document{parse(text, buffers.utf8)};
    if (!document.root)
        return {};
    Collector collector(locations, buffers.layers);
    collector.walk(document.root);
    return collector.result();
}
