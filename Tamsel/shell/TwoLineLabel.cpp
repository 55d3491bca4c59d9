/*
 * Caps a word-wrapped label at two lines, both in the size it asks for and in what it paints.
 * heightForWidth, sizeHint and minimumSizeHint clip the base label's height to twoLines().
 * paintEvent draws shownLines() itself instead of the base label's text. Capping applies only
 * while the cap is on and word wrap is set; otherwise every method defers to QLabel unchanged.
 */
#include "TwoLineLabel.h"

#include <QPainter>
#include <QTextLayout>
#include <algorithm>

// Geometry is refreshed because the size hints change with the cap, and the label is repainted
// because painting switches between QLabel's and its own.
void TwoLineLabel::setCappedAtTwoLines(bool capped)
{
    if (capped == m_capped)
        return;
    m_capped = capped;
    updateGeometry();
    update();
}

int TwoLineLabel::heightForWidth(int width) const
{
    const int height = QLabel::heightForWidth(width);
    return capping() ? std::min(height, twoLines()) : height;
}

QSize TwoLineLabel::sizeHint() const
{
    return capped(QLabel::sizeHint());
}

QSize TwoLineLabel::minimumSizeHint() const
{
    return capped(QLabel::minimumSizeHint());
}

int TwoLineLabel::twoLines() const
{
    const QMargins margins = contentsMargins();
    // Example: a line spacing of 17, contents margins of 2 above and below and a margin of 0 give
    // 2 × 17 + 4 = 38 pixels.
    return 2 * QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom() + 2 * margin();
}

QSize TwoLineLabel::capped(QSize size) const
{
    if (capping())
        size.setHeight(std::min(size.height(), twoLines()));
    return size;
}

QStringList TwoLineLabel::shownLines() const
{
    const int width = contentsRect().width() - 2 * margin();
    const QString sentence = text();
    if (!capping())
        return {sentence};
    QTextLayout layout(sentence, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<std::pair<int, int>> lines;
    // A third line is laid out only to learn that the text overflows; the loop stops there, so
    // even a long text costs at most three lines.
    for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < 3; line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    QStringList shown;
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), 2); ++i)
        shown << sentence.mid(lines[i].first, lines[i].second).trimmed();
    // On overflow the second line is rebuilt from its start to the text's end, with whitespace and
    // line breaks collapsed, then elided to the width so the cut ends in an ellipsis.
    if (lines.size() > 2)
        shown.last() = QFontMetrics(font()).elidedText(sentence.mid(lines[1].first).simplified(), Qt::ElideRight, width);
    return shown;
}

void TwoLineLabel::paintEvent(QPaintEvent *event)
{
    if (!capping()) {
        QLabel::paintEvent(event);
        return;
    }
    const QRect area = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
    const QFontMetrics metrics(font());
    const QStringList lines = shownLines();
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    // Example: an area 50 high holding two lines of spacing 17 leaves 16 free, so centred text
    // starts 8 below the top and bottom-aligned text starts 16 below it. Clamping at zero keeps a
    // too-short area starting at its top.
    const int free = std::max(area.height() - int(lines.size()) * metrics.lineSpacing(), 0);
    int y = area.top();
    if (alignment() & Qt::AlignBottom)
        y += free;
    else if (!(alignment() & Qt::AlignTop))
        y += free / 2;
    for (const QString &line : lines) {
        painter.drawText(QRect(area.left(), y, area.width(), metrics.lineSpacing()),
                         int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}
