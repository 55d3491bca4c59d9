#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

// A range of text in UTF-16 code units, as QString and the text widgets address it.
struct TextRange {
    qsizetype location = 0;
    qsizetype length = 0;

    qsizetype end() const { return location + length; }
    friend bool operator==(const TextRange &, const TextRange &) = default;
};

// One styling span: a kind of Markdown construct, or the Markdown punctuation itself.
struct MarkdownSpan {
    enum class Type {
        heading,       // level
        listItem,      // depth, markerLength
        strong,
        emphasis,
        strikethrough,
        inlineCode,
        codeBlock,
        blockQuote,
        link,
        thematicBreak,
        syntax,
    };

    Type type = Type::syntax;
    int level = 0;        // heading: 1 to 6
    int depth = 0;        // listItem: enclosing list items
    int markerLength = 0; // listItem: UTF-16 length from the item's start to its first child's start
    TextRange range;

    static MarkdownSpan heading(int level, TextRange range) { return {Type::heading, level, 0, 0, range}; }
    static MarkdownSpan listItem(int depth, int markerLength, TextRange range)
    {
        return {Type::listItem, 0, depth, markerLength, range};
    }
    static MarkdownSpan of(Type type, TextRange range) { return {type, 0, 0, 0, range}; }

    // 0 for blocks, 1 for inlines, 2 for syntax.
    int layer() const;

    friend bool operator==(const MarkdownSpan &, const MarkdownSpan &) = default;
};

namespace MarkdownSpans {
// The styling spans of the whole text: block spans first, then inline spans, then syntax,
// each group in document order. Never fails; every range lies within the text.
std::vector<MarkdownSpan> spans(const QString &text);
} // namespace MarkdownSpans
