#include "EditorLayout.h"

#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A line's height with its font's leading below the text (the line's own height leaves
// the leading out in this layout).
qreal naturalHeight(const QTextLine &line)
{
    return line.height() + std::max<qreal>(line.leading(), 0);
}

} // namespace

EditorLayout::EditorLayout(QTextDocument *document) : QPlainTextDocumentLayout(document)
{
}

BlockData &EditorLayout::blockData(QTextBlock block)
{
    auto *data = dynamic_cast<BlockData *>(block.userData());
    if (!data) {
        data = new BlockData;
        block.setUserData(data);
    }
    return *data;
}

std::optional<ParagraphStyle> EditorLayout::paragraphStyle(const QTextBlock &block)
{
    if (const auto *data = dynamic_cast<const BlockData *>(block.userData()))
        return data->style;
    return std::nullopt;
}

bool EditorLayout::setParagraphStyle(QTextBlock block, const std::optional<ParagraphStyle> &style)
{
    if (!block.isValid() || paragraphStyle(block) == style)
        return false;
    blockData(block).style = style;
    return true;
}

void EditorLayout::documentChanged(int from, int removed, int added)
{
    if (const auto changed = std::exchange(m_changed, std::nullopt)) {
        from = std::min(changed->first, from);
        removed = 0;
        added = changed->second - from + 1;
    }
    // The height the views were last given tells whether what lies below the changed blocks
    // moved: a restyle's new formats clear the lines of their block, so the plain layout
    // would find the block as tall as it is now. Over several blocks the plain layout
    // repaints everything but keeps the scroll range unless the number of blocks changed.
    // A change in the number of lines is told by the plain layout (or layOut()) as a new
    // document size.
    QTextBlock first = document()->findBlock(from);
    const bool oneBlock = first == document()->findBlock(std::max(from + removed + added - 1, 0));
    const auto *data = dynamic_cast<const BlockData *>(first.userData());
    const qreal shown = data ? data->height : -1;
    const QRectF shownInk = data ? data->ink : QRectF();
    const int blocks = document()->blockCount();
    if (oneBlock && blocks == m_blockCount && shown >= 0 && first.length() > 0) {
        // One block changed: it is laid out once (the plain layout measures it before laying
        // it out, which lays out again a block a restyle cleared), and only it is repainted;
        // the views repaint what lies below when it changed height.
        first.clearLayout();
        keepShaped(first);
        const qreal height = blockBoundingRect(first).height();
        if (height == shown) {
            emit updateBlock(first);
            return;
        }
        // Above where what follows starts to move, only the text's old and new place changed:
        // a heading's new size leaves its spacing and the rest of its lines' width as they were.
        const QRectF ink = data->ink;
        emit heightChanged(first, first, shownInk.isNull() || ink.isNull() ? QRectF() : shownInk.united(ink),
                           std::min(height, shown));
        return;
    }
    QPlainTextDocumentLayout::documentChanged(from, removed, added);
    m_blockCount = blocks;
    if (!oneBlock || (shown >= 0 && blockBoundingRect(first).height() != shown))
        emit heightChanged(first, document()->lastBlock(), QRectF(), 0);
}

void EditorLayout::keepShaped(const QTextBlock &block)
{
    // A layout drops its glyphs after laying out and after painting, so the caret, each paint
    // and each move of the cursor shaped the block's lines again, once per key. Only one block
    // keeps them: a whole page's glyphs would cost far more memory than they save.
    const QTextBlock kept = m_shaped.isNull() ? QTextBlock() : m_shaped.block();
    if (kept != block) {
        if (kept.isValid() && kept.layout())
            kept.layout()->setCacheEnabled(false);
        m_shaped = QTextCursor(block);
    }
    // Set each time: a join can leave the cursor in a block that never kept its text.
    if (QTextLayout *layout = block.layout())
        layout->setCacheEnabled(true);
}

QRectF EditorLayout::blockBoundingRect(const QTextBlock &block) const
{
    if (!block.isValid())
        return {};
    auto *data = dynamic_cast<BlockData *>(block.userData());
    const QRectF rect = measure(block, data);
    if (data) {
        data->height = rect.height();
        data->ink = data->measured ? data->measured->ink : QRectF();
    }
    return rect;
}

QSizeF EditorLayout::documentSize() const
{
    // The plain layout counts a line's trailing spaces, and a margin of its own this page has
    // not, into the width: the view would scroll sideways by that much to show the caret. The
    // lines wrap at the width of the view painted on.
    QSizeF size = QPlainTextDocumentLayout::documentSize();
    if (const QWidget *shown = view())
        size.setWidth(std::min<qreal>(size.width(), shown->width()));
    return size;
}

const QWidget *EditorLayout::view() const
{
    return dynamic_cast<const QWidget *>(paintDevice());
}

QRectF EditorLayout::measure(const QTextBlock &block, BlockData *data) const
{
    QTextLayout *layout = block.layout();
    if (!block.isVisible())
        return QPlainTextDocumentLayout::blockBoundingRect(block);
    // The plain layout includes the leading in every line and this one never does, so a
    // block the plain layout has laid out since is laid out again here. Every view asks for
    // a block's rectangle before it uses the block's lines, many times over as it paints:
    // lines this layout placed keep the rectangle it measured while the style and the
    // block's place (first, last) stay.
    const ParagraphStyle style = data && data->style ? *data->style : m_defaultStyle;
    // Its neighbours tell whether it is the first and whether it is the last, a step or two
    // from it in the document's tree, where its position and the document's length are a
    // walk to the tree's root each: views ask for rectangles scores of times a key.
    const BlockData::Measured place{{}, style, !block.previous().isValid(), !block.next().isValid(), m_generation};
    // A block without lines is laid out here rather than by the plain layout: that one
    // keeps the page's widest line with a margin this page has not, so a key typed in the
    // widest line could have it measure every block of the page, and the views learn of a
    // new document size. Without a view to take the column's width from, it lays them out.
    const bool laidOutNow = layout->lineCount() == 0 && view();
    if (laidOutNow)
        layOut(block, style, place.first);
    else if (layout->lineCount() == 0)
        ensureBlockLayout(block);
    if (layout->lineCount() == 0)
        return QPlainTextDocumentLayout::blockBoundingRect(block);
    const bool placedHere = !layout->lineAt(0).leadingIncluded();
    if (!laidOutNow && placedHere && data && data->measured && data->measured->sameAs(place))
        return data->measured->rect;
    if (data)
        data->measured.reset(); // a view told of a new size while the lines move asks again
    if (!placedHere) {
        layOut(block, style, place.first);
    } else if (!laidOutNow) {
        // A block that became the first or stopped being it (an undo can split or join
        // blocks outside the range the document reports) only moves, by the inset above it.
        const QTextLine first = layout->lineAt(0);
        const qreal natural = naturalHeight(first);
        const qreal dy = topOf(place.first, style) + std::ceil(natural * style.lineHeightMultiple) - natural - first.y();
        if (std::abs(dy) > 0.5) {
            for (int i = 0; i < layout->lineCount(); ++i) {
                QTextLine line = layout->lineAt(i);
                line.setPosition(line.position() + QPointF(0, dy));
            }
        }
    }
    const QTextLine last = layout->lineAt(layout->lineCount() - 1);
    const qreal margin = document()->documentMargin();
    qreal height = last.y() + naturalHeight(last) + style.spacingAfter;
    if (place.last)
        height += margin + m_verticalInset;
    const QRectF rect(0, 0, layout->boundingRect().right() + margin, height);
    if (data) {
        data->measured = place;
        data->measured->rect = rect;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const qreal width = std::max(line.naturalTextWidth(), line.horizontalAdvance());
            data->measured->ink |= QRectF(line.x(), line.y(), width, naturalHeight(line));
        }
    }
    return rect;
}

qreal EditorLayout::topOf(bool firstBlock, const ParagraphStyle &style) const
{
    // The inset above the page's text belongs to its first block.
    return style.spacingBefore + (firstBlock ? m_verticalInset : 0);
}

void EditorLayout::layOut(const QTextBlock &block, const ParagraphStyle &style, bool firstBlock) const
{
    QTextLayout *layout = block.layout();
    const bool placedByPlainLayout = layout->lineCount() > 0;
    // The text column: where the plain layout placed the first line, or where it would. The
    // view sets the plain layout's width to its own whenever it changes.
    const qreal margin = document()->documentMargin();
    const qreal left = placedByPlainLayout ? layout->lineAt(0).x() : margin;
    const qreal available = placedByPlainLayout ? layout->lineAt(0).width() : view()->width() - 2 * margin;

    if (placedByPlainLayout && style.firstLineHeadIndent == 0 && style.headIndent == 0) {
        // Without indents the plain layout broke the lines as this one would: they are only
        // moved, and a long paragraph is not shaped and broken twice.
        qreal y = topOf(firstBlock, style);
        for (int i = 0; i < layout->lineCount(); ++i) {
            QTextLine line = layout->lineAt(i);
            line.setLeadingIncluded(false);
            const qreal natural = naturalHeight(line);
            const qreal height = std::ceil(natural * style.lineHeightMultiple);
            line.setPosition(QPointF(left, y + height - natural));
            y += height;
        }
        return;
    }

    layout->setTextOption(document()->defaultTextOption());
    layout->beginLayout();
    qreal y = topOf(firstBlock, style);
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        const qreal indent = line.lineNumber() == 0 ? style.firstLineHeadIndent : style.headIndent;
        line.setLeadingIncluded(false);
        line.setLineWidth(std::max<qreal>(available - indent, 0));
        const qreal natural = naturalHeight(line);
        const qreal height = std::ceil(natural * style.lineHeightMultiple);
        line.setPosition(QPointF(left + indent, y + height - natural));
        y += height;
    }
    layout->endLayout();

    // Indents, or an edit, can wrap a paragraph into another number of lines than before.
    const int lines = document()->lineCount();
    QTextBlock(block).setLineCount(layout->lineCount());
    if (document()->lineCount() != lines)
        notifySizeChanged();
}

QTextBlock EditorLayout::layOutFrom(QTextBlock block, const QDeadlineTimer &deadline)
{
    // Told inside, the views would measure their last screenful again for every block.
    const bool told = std::exchange(m_notifying, true);
    for (; block.isValid() && !deadline.hasExpired(); block = block.next()) {
        if (block.isVisible() && block.layout()->lineCount() == 0)
            blockBoundingRect(block);
    }
    m_notifying = told;
    if (!told && std::exchange(m_notifyAgain, false))
        notifySizeChanged();
    return block;
}

void EditorLayout::notifySizeChanged() const
{
    // A view that hears of it may lay out more blocks; their news is told after, not inside.
    if (m_notifying) {
        m_notifyAgain = true;
        return;
    }
    m_notifying = true;
    auto *self = const_cast<EditorLayout *>(this);
    do {
        m_notifyAgain = false;
        emit self->documentSizeChanged(documentSize());
    } while (m_notifyAgain);
    m_notifying = false;
}

QTextLine EditorLayout::lineAt(const QTextBlock &block, qreal y)
{
    const QTextLayout *layout = block.layout();
    const int count = layout ? layout->lineCount() : 0;
    for (int i = 0; i < count; ++i) {
        const QTextLine line = layout->lineAt(i);
        if (i + 1 == count || y < line.y() + naturalHeight(line))
            return line;
    }
    return {};
}
