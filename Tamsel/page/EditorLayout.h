#pragma once

#include "SpellChecker.h"

#include <QDeadlineTimer>
#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLine>
#include <optional>
#include <vector>

// How one paragraph is laid out, in pixels. The default is the plain layout: single line
// height, no spacing, no indents.
struct ParagraphStyle {
    qreal lineHeightMultiple = 1;
    qreal spacingBefore = 0;
    qreal spacingAfter = 0;
    qreal firstLineHeadIndent = 0;
    qreal headIndent = 0;

    friend bool operator==(const ParagraphStyle &, const ParagraphStyle &) = default;
};

// What the editor keeps with each block, as block user data: its paragraph style, and the
// misspelled words a spell checker found in the block's text, which the editor underlines
// as it paints (kept with that text, so that an edit checks only the words it touched).
struct BlockData final : QTextBlockUserData {
    std::optional<ParagraphStyle> style;
    const SpellChecker *checker = nullptr; // none: not checked
    QString checkedText;
    QList<SpellChecker::Word> underlined; // UTF-16 units of the block's text
    qreal height = -1; // as the layout last gave it to the views; -1: not yet
    QRectF ink;        // where its lines' text was then, in its own coordinates; null: unknown

    // The rectangle the layout measured for the lines it placed, and what it depends on
    // besides them.
    struct Measured {
        QRectF rect;
        ParagraphStyle style;
        bool first = false; // the document's first block
        bool last = false;  // its last block
        int generation = 0; // of the layout's own settings
        QRectF ink;         // where the lines' text goes
        // Where the editor found the misspelled words `underlinedFor` on each of these lines
        // (their cursor x at either end), measured as a line is first painted: measuring
        // shapes the line's text again. None where a line was not measured yet.
        QList<SpellChecker::Word> underlinedFor;
        std::vector<std::optional<std::vector<std::pair<qreal, qreal>>>> underlineEnds;

        bool sameAs(const Measured &o) const
        {
            return style == o.style && first == o.first && last == o.last && generation == o.generation;
        }
    };
    std::optional<Measured> measured;
};

// The editor's document layout: the plain-text layout, with the lines of each block laid
// out again by the block's paragraph style. A line is the multiple of its natural height
// tall, with the extra space above its text; the paragraph's spacing comes before its first
// and after its last line; the first line starts at the first-line head indent, the others
// at the head indent. The styles are kept as block user data, never as document formats, so
// setting them leaves the undo history and the modification state alone.
class EditorLayout final : public QPlainTextDocumentLayout {
    Q_OBJECT

public:
    explicit EditorLayout(QTextDocument *document);

    // The style of blocks that have none of their own.
    void setDefaultParagraphStyle(const ParagraphStyle &style)
    {
        m_defaultStyle = style;
        ++m_generation;
    }
    // Space above the first block's text and below the last block's, part of those blocks
    // so that it scrolls with the text.
    void setVerticalInset(qreal inset)
    {
        m_verticalInset = inset;
        ++m_generation;
    }
    qreal verticalInset() const { return m_verticalInset; }

    // A block's data, made empty when it has none.
    static BlockData &blockData(QTextBlock block);
    // A block's own style; none where it has none.
    static std::optional<ParagraphStyle> paragraphStyle(const QTextBlock &block);
    // Answers whether the style changed; the caller then marks the block dirty so that it
    // is laid out again.
    static bool setParagraphStyle(QTextBlock block, const std::optional<ParagraphStyle> &style);

    // The first and last positions the change the document is reporting touched, with the
    // blocks whose formats or paragraph style were set while it reported it. The
    // document's own account of a change merged with a block's formats reaches past the
    // block, which would lay out and repaint far more than changed.
    void setChangedRange(int first, int last) { m_changed = {first, last}; }

    QRectF blockBoundingRect(const QTextBlock &block) const override;
    // Never wider than the view it paints on: the lines wrap at its width.
    QSizeF documentSize() const override;

    // Lays out the blocks from `block` down that have no lines yet, until the deadline; the
    // views hear of the new size once, after them. Answers the first block not looked at,
    // none once it reached the end.
    QTextBlock layOutFrom(QTextBlock block, const QDeadlineTimer &deadline);

    // The line of a laid-out block that owns the height y (block coordinates): a line owns
    // the space above its text, the first line all above it, the last line all below it.
    static QTextLine lineAt(const QTextBlock &block, qreal y);

signals:
    // Blocks from `from` to `to` changed height while their lines stayed as they were: what
    // lies below moved, and the views' scroll range may have changed. The plain layout neither
    // repaints the blocks below nor tells of a new size then; the document's line count, which
    // its scroll range counts in, did not change. The views repaint `from` from `movedFrom`
    // down (its own coordinates), and above that the text's old and new place `changed`, or
    // all of it when that is null: no updateBlock() is told for it then.
    void heightChanged(const QTextBlock &from, const QTextBlock &to, const QRectF &changed, qreal movedFrom);

protected:
    void documentChanged(int from, int removed, int added) override;

private:
    // The view painted on, whose width the lines wrap at; none before one is set.
    const QWidget *view() const;
    QRectF measure(const QTextBlock &block, BlockData *data) const;
    void layOut(const QTextBlock &block, const ParagraphStyle &style, bool firstBlock) const;
    // Where the block's first line begins: its spacing, and the inset above the first block.
    qreal topOf(bool firstBlock, const ParagraphStyle &style) const;
    void notifySizeChanged() const;
    // The block being written in keeps its shaped text between layouts; the one before it
    // stops keeping it.
    void keepShaped(const QTextBlock &block);

    ParagraphStyle m_defaultStyle;
    qreal m_verticalInset = 0;
    int m_generation = 0;
    std::optional<std::pair<int, int>> m_changed;
    int m_blockCount = 1; // as the plain layout last counted them
    QTextCursor m_shaped; // in the block that keeps its shaped text; follows it through edits
    mutable bool m_notifying = false;
    mutable bool m_notifyAgain = false;
};
