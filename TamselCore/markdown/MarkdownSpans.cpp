#include "MarkdownSpans.h"

#include <QStringEncoder>
#include <algorithm>
#include <array>
#include <climits>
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
// Offsets are kept in 32 bits where a table has one per character: typed pages stay far
// below 4 GiB.
struct Scratch {
    std::vector<char> utf8;
    std::vector<qsizetype> lineStarts;
    std::vector<qsizetype> lineByteStarts;
    std::vector<quint32> unitAtByte;
    std::vector<qsizetype> contentStarts;
    std::vector<qsizetype> breakStarts;
    std::vector<quint32> runEnds;
    std::vector<quint32> firstMarkers;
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

bool isQuoteRun(char16_t c)
{
    return c == u'>' || c == u' ' || c == u'\t';
}

// UTF-8 length of the scalar at units[i]; its UTF-16 length goes to unitCount.
int utf8Length(const char16_t *units, qsizetype i, qsizetype end, int &unitCount)
{
    const char16_t c = units[i];
    unitCount = 1;
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (QChar::isHighSurrogate(c) && i + 1 < end && QChar::isLowSurrogate(units[i + 1])) {
        unitCount = 2;
        return 4;
    }
    // A lone surrogate is written to the parser as a replacement character.
    return 3;
}

struct Range {
    qsizetype start;
    qsizetype end;
};

// Parser positions (1-based line, column in UTF-8 bytes of that line) as UTF-16 offsets.
// Everything is worked out in one pass over the text, so each conversion is a lookup.
class SourceLocations {
public:
    SourceLocations(const QString &text, Scratch &buffers)
        : m_text(text), m_units(reinterpret_cast<const char16_t *>(text.constData())), m_length(text.size()),
          m_lineStarts(buffers.lineStarts), m_lineByteStarts(buffers.lineByteStarts),
          m_unitAtByte(buffers.unitAtByte), m_contentStarts(buffers.contentStarts),
          m_breakStarts(buffers.breakStarts), m_runEnds(buffers.runEnds), m_firstMarkers(buffers.firstMarkers)
    {
        m_lineStarts.assign(1, 0);
        m_lineByteStarts.assign(1, 0);
        m_unitAtByte.clear();
        m_breakStarts.clear();
        m_runEnds.clear();
        m_firstMarkers.clear();
        qsizetype bytes = 0;
        for (qsizetype i = 0; i < m_length;) {
            int units = 1;
            const int length = utf8Length(m_units, i, m_length, units);
            if (length > 1)
                m_ascii = false;
            bytes += length;
            i += units;
            if (m_units[i - 1] == u'\n') {
                m_lineStarts.push_back(i);
                m_lineByteStarts.push_back(bytes);
            }
        }
        m_bytes = bytes;
        if (!m_ascii) {
            // The offset at each byte: the end of the scalar holding it, so that a column
            // inside a multi-byte character counts the whole character.
            m_unitAtByte.resize(static_cast<size_t>(bytes) + 1);
            qsizetype b = 0;
            for (qsizetype i = 0; i < m_length;) {
                int units = 1;
                const int length = utf8Length(m_units, i, m_length, units);
                m_unitAtByte[b] = static_cast<quint32>(i);
                for (int k = 1; k < length; ++k)
                    m_unitAtByte[b + k] = static_cast<quint32>(i + units);
                b += length;
                i += units;
            }
            m_unitAtByte[b] = static_cast<quint32>(m_length);
        }
        m_contentStarts.assign(m_lineStarts.size(), -1);
    }

    // Just after the last character of the line before its terminator.
    qsizetype lineContentEnd(int line) const
    {
        const qsizetype next = static_cast<size_t>(line) < m_lineStarts.size() ? m_lineStarts[line] : m_length;
        qsizetype end = next;
        if (end > m_lineStarts[line - 1] && m_units[end - 1] == u'\n')
            --end;
        if (end > m_lineStarts[line - 1] && m_units[end - 1] == u'\r')
            --end;
        return end;
    }

    int lineCount() const { return static_cast<int>(m_lineStarts.size()); }
    const QString &text() const { return m_text; }

    std::optional<qsizetype> offset(int line, int column) const
    {
        if (line < 1 || static_cast<size_t>(line) > m_lineStarts.size())
            return std::nullopt;
        const bool last = static_cast<size_t>(line) == m_lineStarts.size();
        const qsizetype target = std::max<qsizetype>(qsizetype(column) - 1, 0);
        if (m_ascii) {
            const qsizetype start = m_lineStarts[line - 1];
            const qsizetype end = last ? m_length : m_lineStarts[line];
            return std::min(start + target, end);
        }
        const qsizetype byteStart = m_lineByteStarts[line - 1];
        const qsizetype byteEnd = last ? m_bytes : m_lineByteStarts[line];
        return qsizetype(m_unitAtByte[static_cast<size_t>(std::min(byteStart + target, byteEnd))]);
    }

    // The byte column (1-based) at which a paragraph's text begins on one of its later
    // lines: after the markers of its `quotes` enclosing quotes and any white space. The
    // parser drops these from such lines before it counts columns.
    int contentColumn(int line, int quotes) const
    {
        qsizetype &cached = m_contentStarts[line - 1];
        if (cached < 0) {
            const qsizetype start = m_lineStarts[line - 1];
            const qsizetype end = lineContentEnd(line);
            qsizetype i = start;
            int markers = 0;
            while (i < end) {
                if (m_units[i] == u' ' || m_units[i] == u'\t')
                    ++i;
                else if (m_units[i] == u'>' && markers < quotes)
                    ++i, ++markers;
                else
                    break;
            }
            cached = i - start; // the prefix is ASCII: bytes and units agree
        }
        return static_cast<int>(std::min<qsizetype>(cached, INT_MAX - 1)) + 1;
    }

    // At a column of a line: its character (none past the line's end), the backticks from
    // it on, and the spaces and tabs before it.
    QChar charAt(int line, int column) const
    {
        const qsizetype at = m_lineStarts[line - 1] + column - 1;
        return at < lineContentEnd(line) ? QChar(m_units[at]) : QChar();
    }
    qsizetype backticksAt(int line, int column) const
    {
        const qsizetype end = lineContentEnd(line);
        qsizetype i = m_lineStarts[line - 1] + column - 1;
        const qsizetype from = i;
        while (i < end && m_units[i] == u'`')
            ++i;
        return i - from;
    }
    int spacesBefore(int line, int column) const
    {
        const qsizetype start = m_lineStarts[line - 1];
        return int(std::count_if(m_units + start, m_units + start + column - 1,
                                 [](char16_t c) { return c == u' ' || c == u'\t'; }));
    }

    // Where the run of ">", spaces and tabs from `at` ends within `end`, when the run
    // holds a ">"; otherwise `at`.
    qsizetype quoteMarkerEnd(qsizetype at, qsizetype end) const
    {
        if (m_runEnds.empty()) {
            m_runEnds.resize(static_cast<size_t>(m_length) + 1);
            m_firstMarkers.resize(static_cast<size_t>(m_length) + 1);
            quint32 runEnd = quint32(m_length);
            quint32 firstMarker = runEnd;
            m_runEnds[m_length] = m_firstMarkers[m_length] = runEnd;
            for (qsizetype i = m_length - 1; i >= 0; --i) {
                const char16_t c = m_units[i];
                if (!isQuoteRun(c))
                    runEnd = firstMarker = quint32(i);
                else if (c == u'>')
                    firstMarker = quint32(i);
                m_runEnds[i] = runEnd;
                m_firstMarkers[i] = firstMarker;
            }
        }
        const qsizetype runEnd = std::min<qsizetype>(m_runEnds[at], end);
        return qsizetype(m_firstMarkers[at]) < runEnd ? runEnd : at;
    }

    // The lines within r without their terminators, as the platform's line enumeration
    // gives them (LF, CR, CRLF, NEL, LS and PS end a line). Calls f(line) for each, or only
    // for the first and the last when `ends` is set.
    template<typename F>
    void forEachLine(Range r, bool ends, F f) const
    {
        if (r.start >= r.end)
            return;
        if (m_breakStarts.empty() && m_length > 0) {
            for (qsizetype i = 0; i < m_length; ++i) {
                if (!isLineTerminator(m_units[i]))
                    continue;
                if (m_units[i] == u'\r' && i + 1 < m_length && m_units[i + 1] == u'\n')
                    ++i;
                m_breakStarts.push_back(i + 1);
            }
            m_breakStarts.push_back(m_length + 1); // a sentinel past every range
        }
        // The first line start after `from`, and the end of the line that it follows.
        auto next = std::upper_bound(m_breakStarts.begin(), m_breakStarts.end(), r.start);
        auto lineEnd = [&](qsizetype lineStart, qsizetype nextStart) {
            if (nextStart > m_length)
                return r.end;
            qsizetype e = nextStart - 1;
            if (nextStart - 2 >= lineStart && m_units[nextStart - 2] == u'\r' && m_units[nextStart - 1] == u'\n')
                e = nextStart - 2;
            return std::min(e, r.end);
        };
        qsizetype lineStart = r.start;
        if (ends) {
            const Range first{lineStart, lineEnd(lineStart, *next)};
            f(first);
            auto last = std::lower_bound(next, m_breakStarts.end(), r.end);
            if (last != next) {
                const qsizetype lastStart = *(last - 1);
                f(Range{lastStart, lineEnd(lastStart, *last)});
            }
            return;
        }
        while (lineStart < r.end) {
            f(Range{lineStart, lineEnd(lineStart, *next)});
            lineStart = *next++;
        }
    }

private:
    const QString &m_text;
    const char16_t *m_units;
    qsizetype m_length;
    qsizetype m_bytes = 0;
    bool m_ascii = true;
    std::vector<qsizetype> &m_lineStarts;
    std::vector<qsizetype> &m_lineByteStarts;
    std::vector<quint32> &m_unitAtByte;
    std::vector<qsizetype> &m_contentStarts;
    std::vector<qsizetype> &m_breakStarts;
    std::vector<quint32> &m_runEnds;
    std::vector<quint32> &m_firstMarkers;
};

// What a node's position depends on beyond the node itself.
struct Context {
    int itemDepth = 0;  // list items among the node's ancestors
    int quoteDepth = 0; // block quotes among them
    int leafLine = 0;   // the enclosing paragraph's or heading's first line, 0 outside one
    int leafColumn = 0; // and its first column
    cmark_node *leaf = nullptr;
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
            Context context;
        };
        std::vector<Pending> stack;
        auto pushChildren = [&](cmark_node *parent, const Context &context) {
            const size_t mark = stack.size();
            for (cmark_node *c = cmark_node_first_child(parent); c; c = cmark_node_next(c))
                stack.push_back({c, context});
            std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
        };
        pushChildren(document, Context{});
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            const Context inner = childContext(p.node, p.context);
            if (visit(p.node, p.context, inner))
                pushChildren(p.node, inner);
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
    static Context childContext(cmark_node *node, Context context)
    {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_ITEM:
            ++context.itemDepth;
            break;
        case CMARK_NODE_BLOCK_QUOTE:
            ++context.quoteDepth;
            break;
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_HEADING:
            context.leafLine = cmark_node_get_start_line(node);
            context.leafColumn = cmark_node_get_start_column(node);
            context.leaf = node;
            break;
        default:
            break;
        }
        return context;
    }

    void add(MarkdownSpan span) { m_layers[span.layer()].push_back(span); }
    void add(MarkdownSpan::Type type, qsizetype start, qsizetype end)
    {
        add(MarkdownSpan::of(type, TextRange{start, end - start}));
    }

    // A column on a later line of a paragraph or heading, where the parser counts from
    // the block's first column over the line's text without its leading white space and
    // quote markers. A code span's end on a later line is counted from that text's start.
    int sourceColumn(int line, int column, const Context &context, bool codeEnd) const
    {
        if (context.leafLine <= 0 || line <= context.leafLine || line > m_loc.lineCount())
            return column;
        const int content = m_loc.contentColumn(line, context.quoteDepth) - keptSpaces(context, line);
        const qint64 fixed = codeEnd ? qint64(column) + content - 1 : qint64(column) - context.leafColumn + content;
        return static_cast<int>(std::clamp<qint64>(fixed, 0, INT_MAX - 1));
    }

    // The white space before a later line's text that the parser keeps in its count: a
    // lazy continuation line (one its list item or quote did not claim) keeps what
    // follows the containers it did match. The node right after a line break starts at
    // the line's text, so its column tells; without one the line is taken as not lazy.
    int keptSpaces(const Context &context, int line) const
    {
        if (m_keptLeaf != context.leaf) {
            m_keptLeaf = context.leaf;
            m_kept.clear();
            cmark_iter *iter = cmark_iter_new(context.leaf);
            for (cmark_event_type e; (e = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
                cmark_node *node = cmark_iter_get_node(iter);
                const cmark_node_type type = cmark_node_get_type(node);
                cmark_node *next = cmark_node_next(node);
                if (e != CMARK_EVENT_ENTER || (type != CMARK_NODE_SOFTBREAK && type != CMARK_NODE_LINEBREAK) || !next)
                    continue;
                const int at = cmark_node_get_start_line(next);
                if (at <= context.leafLine || at > m_loc.lineCount())
                    continue;
                const int content = m_loc.contentColumn(at, context.quoteDepth);
                const QChar lead = m_loc.charAt(at, content);
                int first = cmark_node_get_start_column(next);
                // Only nodes whose column the parser reports at their first character, and
                // that start with the character the line's text starts with. A code span is
                // placed at its content; a lone backtick is reported a column late.
                switch (cmark_node_get_type(next)) {
                case CMARK_NODE_CODE:
                    if (lead != u'`')
                        continue;
                    first -= int(m_loc.backticksAt(at, content));
                    break;
                case CMARK_NODE_TEXT: {
                    const char *literal = cmark_node_get_literal(next);
                    if (!literal || lead == u'`' || lead.unicode() >= 0x80 || literal[0] != char(lead.unicode()))
                        continue;
                    break;
                }
                case CMARK_NODE_EMPH:
                case CMARK_NODE_STRONG:
                    if (lead != u'*' && lead != u'_')
                        continue;
                    break;
                case CMARK_NODE_LINK:
                    if (lead != u'[')
                        continue;
                    break;
                default:
                    continue;
                }
                const int kept = first - context.leafColumn;
                if (kept > 0 && kept <= m_loc.spacesBefore(at, content))
                    m_kept.emplace_back(at, kept);
            }
            cmark_iter_free(iter);
        }
        const auto found = std::lower_bound(m_kept.begin(), m_kept.end(), std::pair(line, 0));
        return found != m_kept.end() && found->first == line ? found->second : 0;
    }

    std::optional<Range> range(cmark_node *node, const Context &context) const
    {
        const bool code = cmark_node_get_type(node) == CMARK_NODE_CODE;
        const int startLine = cmark_node_get_start_line(node);
        const int endLine = cmark_node_get_end_line(node);
        if (startLine <= 0 || endLine <= 0 || cmark_node_get_start_column(node) <= 0 ||
            cmark_node_get_end_column(node) < 0)
            return std::nullopt;
        const int startColumn = sourceColumn(startLine, cmark_node_get_start_column(node), context, false);
        const bool codeEnd = code && endLine > startLine;
        // Just after the last character.
        const int endColumn = sourceColumn(endLine, cmark_node_get_end_column(node), context, codeEnd) + 1;
        const auto s = m_loc.offset(startLine, startColumn);
        auto e = m_loc.offset(endLine, endColumn);
        // A block closed by the line after it is reported as ending before that line's
        // first column; its last character is at the end of the line above.
        if (!code && endColumn == 1 && endLine > startLine && endLine - 1 <= m_loc.lineCount())
            e = m_loc.lineContentEnd(endLine - 1);
        if (!s || !e || *e < *s)
            return std::nullopt;
        Range r{*s, *e};
        if (code)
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

    void gapSyntax(cmark_node *node, const std::optional<Range> &own, const Context &inner)
    {
        if (!own)
            return;
        qsizetype cursor = own->start;
        for (cmark_node *c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
            const auto child = range(c, inner);
            if (!child)
                continue;
            if (cursor < child->start)
                add(MarkdownSpan::Type::syntax, cursor, child->start);
            cursor = std::max(cursor, child->end);
        }
        if (cursor < own->end)
            add(MarkdownSpan::Type::syntax, cursor, own->end);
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
    bool visit(cmark_node *node, const Context &context, const Context &inner)
    {
        using T = MarkdownSpan::Type;
        const cmark_node_type type = cmark_node_get_type(node);
        switch (type) {
        case CMARK_NODE_HEADING: {
            const auto r = range(node, context);
            if (r)
                add(MarkdownSpan::heading(cmark_node_get_heading_level(node), {r->start, r->end - r->start}));
            gapSyntax(node, r, inner);
            return true;
        }
        case CMARK_NODE_STRONG:
        case CMARK_NODE_EMPH:
        case CMARK_NODE_LINK:
            return inlineContainer(node,
                                   type == CMARK_NODE_STRONG ? T::strong
                                   : type == CMARK_NODE_EMPH ? T::emphasis
                                                             : T::link,
                                   context, inner);
        case CMARK_NODE_CODE: {
            const auto r = range(node, context);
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
            const auto r = range(node, context);
            if (!r)
                return false;
            add(T::codeBlock, r->start, r->end);
            // The first line, and the last when there is another.
            std::array<Range, 2> ends{};
            int count = 0;
            m_loc.forEachLine(*r, true, [&](Range line) { ends[count++] = line; });
            if (count == 0 || !startsWithFence(ends[0]))
                return false;
            add(T::syntax, ends[0].start, ends[0].end);
            if (count == 2 && startsWithFence(ends[1]))
                add(T::syntax, ends[1].start, ends[1].end);
            return false;
        }
        case CMARK_NODE_BLOCK_QUOTE: {
            const auto r = range(node, context);
            if (!r)
                return false;
            add(T::blockQuote, r->start, r->end);
            m_loc.forEachLine(*r, false, [&](Range line) {
                const qsizetype markerEnd = m_loc.quoteMarkerEnd(line.start, line.end);
                if (markerEnd > line.start)
                    add(T::syntax, line.start, markerEnd);
            });
            return true;
        }
        case CMARK_NODE_ITEM: {
            const auto r = range(node, context);
            if (!r)
                return false;
            qsizetype markerEnd = r->end;
            for (cmark_node *c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
                if (const auto child = range(c, inner)) {
                    markerEnd = child->start;
                    break;
                }
            }
            const qsizetype markerLength = std::max<qsizetype>(0, markerEnd - r->start);
            add(MarkdownSpan::listItem(context.itemDepth, static_cast<int>(markerLength),
                                       {r->start, r->end - r->start}));
            if (markerLength > 0)
                add(T::syntax, r->start, markerEnd);
            return true;
        }
        case CMARK_NODE_THEMATIC_BREAK: {
            if (const auto r = range(node, context)) {
                add(T::thematicBreak, r->start, r->end);
                add(T::syntax, r->start, r->end);
            }
            return false;
        }
        default:
            if (type == CMARK_NODE_STRIKETHROUGH)
                return inlineContainer(node, T::strikethrough, context, inner);
            return true;
        }
    }

    bool inlineContainer(cmark_node *node, MarkdownSpan::Type type, const Context &context, const Context &inner)
    {
        const auto r = range(node, context);
        if (r)
            add(type, r->start, r->end);
        gapSyntax(node, r, inner);
        return true;
    }

    const SourceLocations &m_loc;
    mutable cmark_node *m_keptLeaf = nullptr;
    mutable std::vector<std::pair<int, int>> m_kept; // later lines of that leaf: line, kept white space
    std::array<std::vector<MarkdownSpan>, 3> &m_layers;
};

} // namespace

std::vector<MarkdownSpan> MarkdownSpans::spans(const QString &text)
{
    if (text.isEmpty())
        return {};
    Scratch &buffers = scratch();
    const SourceLocations locations(text, buffers);
    Document document{parse(text, buffers.utf8)};
    if (!document.root)
        return {};
    Collector collector(locations, buffers.layers);
    collector.walk(document.root);
    return collector.result();
}
