/*
 * Draws and drives the month grid. DayCell paints one day as a checkable button with its number, a
 * status dot coloured by DayIndicator and its truncated minutes. MonthGrid lays the month's cells
 * under a row of weekday letters, starting on the locale's first weekday. setContent() takes each
 * new month: it picks the focused day, reuses pooled blank and day cells, places them and moves
 * the focus. Keyboard use is a roving focus: only the focused day's cell takes Tab focus and
 * serves as the grid's focus proxy, while an event filter on each cell turns navigation keys into
 * moveFocusDay(), which stays in the month or asks for another month by signal. CalendarLegend
 * repeats the three dot colours with their meaning.
 */
#include "MonthGrid.h"
#include "ButtonKeys.h"
#include "ScreenReader.h"
#include "ScreenStyle.h"

#include <QAccessible>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Sizes in unscaled units; each use passes them through ScreenStyle scaling.
constexpr int spacing = 4;
constexpr int cellHeight = 40;
// Inside a day's cell: above the number and below the minutes, between the items, the dot.
constexpr int padding = 3;
constexpr int gap = 2;
constexpr int dotSize = 6;

QColor withAlpha(QColor color, double alpha)
{
    // The factor multiplies the colour's own alpha, so two calls compound: 0.5 then 0.55 leaves
    // 0.275 of the original alpha.
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

} // namespace

qint64 truncatedMinutes(double seconds)
{
    // Truncates toward zero: 119 seconds gives 1 minute, while the reader's caption rounds the
    // same value to 2.
    return qint64(std::trunc(seconds / 60.0));
}

namespace DayIndicator {

QColor completedColor()
{
    static const QColor color(0x34, 0xC7, 0x59);
    return color;
}

QColor partialColor()
{
    // Of the palette in use, so that it follows a change of colour scheme.
    return withAlpha(withAlpha(QApplication::palette().color(QPalette::WindowText), 0.5), 0.55);
}

QColor openedEmptyColor()
{
    // Built once, on the first call.
    static const QColor color = withAlpha(QColor(0xFF, 0x95, 0x00), 0.45);
    return color;
}

QColor color(const std::optional<DaySummary> &summary)
{
    // With no summary the dot is transparent: it is still drawn, invisibly, and the column below
    // keeps its height.
    if (!summary)
        return Qt::transparent;
    switch (summary->status()) {
    case DayStatus::completed:
        return completedColor();
    case DayStatus::partial:
        return partialColor();
    case DayStatus::openedEmpty:
        return openedEmptyColor();
    }
    // Reached only for a status outside the three named cases.
    return Qt::transparent;
}

} // namespace DayIndicator

// --- DayCell ---

DayCell::DayCell(const LocalDate &day, std::optional<DaySummary> summary, bool isToday, bool isFuture,
                 bool isSelected, QWidget *parent)
    : QAbstractButton(parent)
{
    ScreenReader::makeSelectableButton(this); // a day, selected or not: no check box
    // The checked state carries the selection for Qt and for accessibility.
    setCheckable(true);
    // A click focuses the day; Tab reaches only the grid's focused day.
    setFocusPolicy(Qt::ClickFocus);
    ButtonKeys::pressOnReturn(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setContent(day, std::move(summary), isToday, isFuture, isSelected);
}

void DayCell::setContent(const LocalDate &day, std::optional<DaySummary> summary, bool isToday, bool isFuture,
                         bool isSelected)
{
    // Compared before the fields change, so the event below fires only when the selection actually
    // flips.
    const bool selectionChanged = isSelected != m_isSelected;
    m_day = day;
    m_summary = std::move(summary);
    m_isToday = isToday;
    m_isFuture = isFuture;
    m_isSelected = isSelected;
    setText(QString::number(day.day));
    setChecked(isSelected); // the selected trait
    setAccessibleName(accessibilityText(m_day, m_summary, m_isToday));
    // Qt tells of the checked state, which the day does not show to a screen reader.
    if (selectionChanged) {
        // Only the selected flag is marked as changed.
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    // paintEvent reads the stored fields, so a repaint is needed after each change.
    update();
}

QString DayCell::minutesText() const
{
    // Less than a minute shows no minutes line: 59 seconds gives an empty text, 150 seconds gives
    // "2m".
    if (!m_summary || m_summary->activeSeconds() < 60)
        return {};
    return QString::number(truncatedMinutes(m_summary->activeSeconds())) + QStringLiteral("m");
}

QString DayCell::accessibilityText(const LocalDate &day, const std::optional<DaySummary> &summary, bool isToday)
{
    // The date comes first. "today" is added only for today without a summary; with a summary the
    // status wording is added, with minutes truncated as in the cell. For example, a partial day
    // of 150 seconds reads "…, 2 minutes written".
    QStringList parts{DateTexts::weekdayMonthDay(day)};
    if (!summary) {
        if (isToday)
            parts << QStringLiteral("today");
    } else {
        const QString minutes = QString::number(truncatedMinutes(summary->activeSeconds()));
        switch (summary->status()) {
        case DayStatus::completed:
            parts << QStringLiteral("goal reached, ") + minutes + QStringLiteral(" minutes");
            break;
        case DayStatus::partial:
            parts << minutes + QStringLiteral(" minutes written");
            break;
        case DayStatus::openedEmpty:
            parts << QStringLiteral("opened, nothing written");
            break;
        }
    }
    return parts.join(QStringLiteral(", "));
}

QFont DayCell::minutesFont() const
{
    QFont small = font();
    // A fixed 9-pixel size for the minutes line, independent of the app font's size.
    ScreenStyle::setPixelSize(small, 9);
    small.setStyleHint(QFont::Monospace);
    return small;
}

int DayCell::fittingHeight() const
{
    // The column of number, dot and minutes line, 3 in from the top and the bottom, and
    // never lower than the design's 40 inside.
    const int content = QFontMetrics(font()).height() + QFontMetrics(minutesFont()).height()
        + ScreenStyle::scaledInt(padding + gap + dotSize + gap + padding);
    return std::max(content, ScreenStyle::scaledInt(cellHeight + 2 * padding));
}

QSize DayCell::sizeHint() const
{
    // The minimum width of 10 lets the seven columns shrink to their set minimum width.
    return {ScreenStyle::scaledInt(32), fittingHeight()};
}

QSize DayCell::minimumSizeHint() const
{
    return {ScreenStyle::scaledInt(10), fittingHeight()};
}

void DayCell::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    // The half-pixel inset puts a one-pixel outline on pixel centres, so antialiasing does not
    // smear it over two pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Drawing order: the selection fill first, then today's outline, then the focus ring over
    // both.
    if (m_isSelected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(accent, 0.12));
        painter.drawRoundedRect(box, 6, 6);
    }
    if (m_isToday) {
        painter.setPen(QPen(withAlpha(accent, 0.5), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, 6, 6);
    }
    if (hasFocus()) {
        // Solid and twice as wide as today's outline, so the two never read alike.
        painter.setPen(QPen(accent, 2));
        painter.setBrush(Qt::NoBrush);
        // The 2-pixel pen is inset by 1 so the whole stroke stays inside the cell.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }

    // Number, dot and minutes in a column from the top, 3 points in, 2 apart.
    QFont numberFont = font();
    // Today's number is drawn heavier than the other days.
    numberFont.setWeight(m_isToday ? QFont::DemiBold : QFont::Normal);
    const QFontMetrics numberMetrics(numberFont);
    int y = ScreenStyle::scaledInt(padding);
    const QColor textColor = palette().color(QPalette::WindowText);
    // Future days and minutes in the secondary style, readable on the cell's own shade.
    const QColor secondary = ScreenStyle::secondaryColor(
        palette(), m_isSelected ? ScreenStyle::over(withAlpha(accent, 0.12), palette().color(QPalette::Window))
                                : palette().color(QPalette::Window));
    painter.setFont(numberFont);
    painter.setPen(m_isFuture ? secondary : textColor);
    painter.drawText(QRect(0, y, width(), numberMetrics.height()), Qt::AlignHCenter | Qt::AlignTop, text());
    // y walks down the column: number, gap, dot, gap, minutes.
    y += numberMetrics.height() + ScreenStyle::scaledInt(gap);

    const qreal dot = ScreenStyle::scaled(dotSize);
    painter.setPen(Qt::NoPen);
    painter.setBrush(DayIndicator::color(m_summary));
    // The dot is centred horizontally at the current y.
    painter.drawEllipse(QRectF(width() / 2.0 - dot / 2, y, dot, dot));
    y += ScreenStyle::scaledInt(dotSize + gap);

    const QString minutes = minutesText();
    // No minutes line is drawn when minutesText() gives none.
    if (!minutes.isEmpty()) {
        const QFont small = minutesFont();
        painter.setFont(small);
        painter.setPen(secondary);
        painter.drawText(QRect(0, y, width(), QFontMetrics(small).height()), Qt::AlignHCenter | Qt::AlignTop, minutes);
    }
}

// --- MonthGrid ---

MonthGrid::MonthGrid(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ScreenStyle::scaledInt(spacing));
    m_header = new QHBoxLayout;
    m_header->setSpacing(ScreenStyle::scaledInt(spacing));
    // The header letters are built once, from the locale in use at construction.
    for (const QString &symbol : weekdaySymbols(firstWeekday())) {
        auto *label = new QLabel(symbol, this);
        label->setAlignment(Qt::AlignCenter);
        QFont small = label->font();
        ScreenStyle::setPixelSize(small, ScreenStyle::captionSize);
        label->setFont(small);
        ScreenStyle::setSecondaryText(label);
        m_header->addWidget(label, 1);
    }
    column->addLayout(m_header);
    m_grid = new QGridLayout;
    m_grid->setHorizontalSpacing(ScreenStyle::scaledInt(spacing));
    m_grid->setVerticalSpacing(ScreenStyle::scaledInt(spacing));
    // Equal stretch keeps the seven columns the same width as the header labels above them.
    for (int c = 0; c < 7; ++c) {
        m_grid->setColumnStretch(c, 1);
        m_grid->setColumnMinimumWidth(c, ScreenStyle::scaledInt(10));
    }
    column->addLayout(m_grid);
}

int MonthGrid::firstWeekday()
{
    // Qt counts Monday = 1 ... Sunday = 7.
    return int(QLocale().firstDayOfWeek()) % 7 + 1;
}

int MonthGrid::leadingBlanks(const LocalDate &month, int firstWeekday)
{
    // Empty cells before day 1, with month.weekday() counted from the same Sunday = 1 base.
    // Example: weeks starting Monday (2) and a month starting on Sunday (1) give (1 − 2 + 7) % 7 =
    // 6.
    return (month.weekday() - firstWeekday + 7) % 7;
}

QStringList MonthGrid::weekdaySymbols(int firstWeekday)
{
    const QLocale locale;
    QStringList symbols;
    for (int i = 0; i < 7; ++i) {
        // Example: weeks starting Monday (2) and i = 6 give (1 + 6) % 7 + 1 = 1, Sunday, the last
        // column.
        const int sundayBased = (firstWeekday - 1 + i) % 7 + 1; // 1 = Sunday
        // Back to Qt's Monday = 1 numbering for standaloneDayName.
        const int qtDay = sundayBased == 1 ? 7 : sundayBased - 1;
        symbols << locale.standaloneDayName(qtDay, QLocale::NarrowFormat);
    }
    return symbols;
}

DayCell *MonthGrid::cell(const LocalDate &day) const
{
    // A linear search over the current month's cells; a day not shown gives nullptr.
    for (DayCell *c : m_cells)
        if (c->day() == day)
            return c;
    return nullptr;
}

QStringList MonthGrid::headerSymbols() const
{
    QStringList symbols;
    for (int i = 0; i < m_header->count(); ++i)
        if (auto *label = qobject_cast<QLabel *>(m_header->itemAt(i)->widget()))
            symbols << label->text();
    return symbols;
}

void MonthGrid::setContent(const LocalDate &month, const LocalDate &today, const QHash<LocalDate, DaySummary> &summaries,
                           const std::optional<LocalDate> &selected)
{
    const auto inMonth = [&](const LocalDate &day) { return day.firstOfMonth() == month; };
    // The focused day stays in its month; in another month it is the selected day, today,
    // or the same day number.
    if (!m_hasFocusDay || !inMonth(m_focusDay)) {
        if (selected && inMonth(*selected))
            m_focusDay = *selected;
        else if (inMonth(today))
            m_focusDay = today;
        else if (m_hasFocusDay)
            m_focusDay = month.addingDays(std::min<qint64>(m_focusDay.day, month.daysInMonth()) - 1);
        else
            m_focusDay = month;
        m_hasFocusDay = true;
    }
    m_month = month;
    m_today = today;
    setAccessibleName(DateTexts::monthAndYear(month));

    // A focused cell that shows another day is announced as newly focused, as a new cell would be.
    QWidget *focused = window()->focusWidget();
    const bool hadFocus = focused && isAncestorOf(focused);
    auto *focusedCell = hadFocus ? qobject_cast<DayCell *>(focused) : nullptr;
    const std::optional<LocalDate> focusedDay = focusedCell ? std::optional(focusedCell->day()) : std::nullopt;

    m_blanks = leadingBlanks(month, firstWeekday());
    const int days = month.daysInMonth();
    // The pools only grow. Cells not needed are hidden, never deleted: a 31-day month after a
    // 28-day one adds 3 day cells.
    while (m_blankCells.size() < m_blanks) {
        auto *blank = new QWidget(this);
        blank->hide();
        m_blankCells << blank;
    }
    while (m_dayCells.size() < days) {
        auto *cell = new DayCell(month, std::nullopt, false, false, false, this);
        // The day is read when clicked, so a reused cell reports the day it shows now.
        connect(cell, &QAbstractButton::clicked, this, [this, cell] { emit daySelected(cell->day()); });
        // The filter on each cell handles click focus and the navigation keys.
        cell->installEventFilter(this);
        cell->hide();
        m_dayCells << cell;
    }
    m_items = m_blankCells.mid(0, m_blanks);
    for (QWidget *blank : std::as_const(m_items))
        blank->setFixedHeight(ScreenStyle::scaledInt(cellHeight)); // the app font may have grown
    m_cells = m_dayCells.mid(0, days);
    for (int offset = 0; offset < days; ++offset) {
        const LocalDate day = month.addingDays(offset);
        const auto found = summaries.constFind(day);
        // A summary is copied in only when the map has one for that day; the today, future and
        // selected flags are comparisons with the arguments.
        m_cells[offset]->setContent(day, found == summaries.constEnd() ? std::nullopt : std::optional(*found),
                                    day == today, day > today, selected == day);
        m_items << m_cells[offset];
    }
    // The month's cells take their places (made again only where the first weekday moved) and
    // are shown; the focus moves to its day before the cells left over are hidden.
    QList<QWidget *> shown;
    QList<QWidget *> leftOver;
    // A negative place means the item is not needed: it leaves the grid and, if visible, waits to
    // be hidden. Otherwise it moves only when its row or column differ, so unchanged cells stay
    // put.
    const auto place = [&](QWidget *item, int at) {
        const int index = m_grid->indexOf(item);
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        if (index >= 0)
            m_grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        if (at < 0) {
            if (index >= 0)
                m_grid->removeWidget(item);
            if (!item->isHidden())
                leftOver << item;
            return;
        }
        if (row != at / 7 || column != at % 7) {
            if (index >= 0)
                m_grid->removeWidget(item);
            // Example: with 6 blanks, day 1 goes to place 6 (row 0, column 6) and day 2 to place 7
            // (row 1, column 0).
            m_grid->addWidget(item, at / 7, at % 7);
        }
        if (item->isHidden())
            shown << item;
    };
    for (int i = 0; i < m_blankCells.size(); ++i)
        place(m_blankCells[i], i < m_blanks ? i : -1);
    for (int i = 0; i < m_dayCells.size(); ++i)
        place(m_dayCells[i], i < days ? m_blanks + i : -1);
    for (QWidget *item : std::as_const(shown))
        item->show();
    // Focus is taken only if it was inside the grid before.
    placeFocus(hadFocus);
    // A reused cell that kept the focus but now shows another day gets a Focus event, so a screen
    // reader reads the new day.
    if (focusedCell && focusedCell == focusCell() && focusedCell->day() != *focusedDay) {
        QAccessibleEvent event(focusedCell, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
    // Hidden only now: hiding the focus widget would make Qt pass focus elsewhere, out of the
    // grid.
    for (QWidget *item : std::as_const(leftOver))
        item->hide();
}

void MonthGrid::setTabPredecessor(QWidget *before)
{
    m_tabPredecessor = before;
    // Rebuilds the tab chain without taking the focus.
    placeFocus(false);
}

void MonthGrid::placeFocus(bool take)
{
    DayCell *target = focusCell();
    // There is nothing to do before the first setContent or while the focus day is not shown.
    if (!target)
        return;
    for (DayCell *c : std::as_const(m_cells))
        c->setFocusPolicy(c == target ? Qt::StrongFocus : Qt::ClickFocus);
    // Focus given to the grid itself lands on the target.
    setFocusProxy(target);
    // New cells join the end of the window's focus chain; Tab reaches them in the
    // month's place.
    if (m_tabPredecessor) {
        QWidget *before = m_tabPredecessor;
        for (DayCell *c : std::as_const(m_cells)) {
            // The chain runs from the predecessor through the days in order.
            setTabOrder(before, c);
            before = c;
        }
    }
    if (take)
        target->setFocus(Qt::OtherFocusReason);
}

void MonthGrid::moveFocusDay(const LocalDate &day)
{
    // Not past the month of today, where the calendar's months end.
    if (day.firstOfMonth() > m_today.firstOfMonth())
        return;
    m_focusDay = day;
    m_hasFocusDay = true;
    // Inside the shown month the focus moves at once, and only when the grid held it. For another
    // month the owner loads it, and setContent keeps m_focusDay because it lies in that month.
    if (day.firstOfMonth() == m_month) {
        QWidget *focused = window()->focusWidget();
        placeFocus(focused && isAncestorOf(focused));
    } else {
        emit monthRequested(day.firstOfMonth());
    }
}

std::optional<LocalDate> MonthGrid::keyTarget(const QKeyEvent *event) const
{
    // Any modifier other than the keypad flag gives no target, so Shift or Ctrl combinations reach
    // other handlers.
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return std::nullopt;
    // In a right-to-left layout, Left moves to the next day and Right to the previous one.
    const int ahead = layoutDirection() == Qt::RightToLeft ? -1 : 1;
    switch (event->key()) {
    case Qt::Key_Left:
        return m_focusDay.addingDays(-ahead);
    case Qt::Key_Right:
        return m_focusDay.addingDays(ahead);
    case Qt::Key_Up:
        return m_focusDay.addingDays(-7);
    case Qt::Key_Down:
        return m_focusDay.addingDays(7);
    case Qt::Key_Home:
        return m_focusDay.firstOfMonth();
    case Qt::Key_End:
        // End goes to the last day of the focus day's month.
        return m_focusDay.firstOfMonth().addingDays(m_focusDay.daysInMonth() - 1);
    case Qt::Key_PageUp:
        return m_focusDay.addingMonths(-1);
    case Qt::Key_PageDown:
        return m_focusDay.addingMonths(1);
    default:
        return std::nullopt;
    }
}

bool MonthGrid::eventFilter(QObject *watched, QEvent *event)
{
    const auto type = event->type();
    if (type == QEvent::FocusIn) {
        // A click focused another day.
        auto *cell = static_cast<DayCell *>(watched);
        if (cell != focusCell() && m_cells.contains(cell)) {
            m_focusDay = cell->day();
            placeFocus(false);
        }
        return false;
    }
    // A handled key is accepted at ShortcutOverride so no window shortcut takes it. The day moves
    // only on KeyPress, so one key press moves once.
    if ((type == QEvent::ShortcutOverride || type == QEvent::KeyPress) && watched == focusCell()) {
        const std::optional<LocalDate> target = keyTarget(static_cast<QKeyEvent *>(event));
        if (target) {
            event->accept();
            if (type == QEvent::KeyPress)
                moveFocusDay(*target);
            // Returning true keeps the cell from handling the key as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- CalendarLegend ---

CalendarLegend::CalendarLegend(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ScreenStyle::scaledInt(6));
    // One row per status, in the same colours the cells' dots use.
    const std::pair<QColor, QString> rows[] = {
        {DayIndicator::completedColor(), QStringLiteral("Goal reached")},
        {DayIndicator::partialColor(), QStringLiteral("Wrote, goal not reached")},
        {DayIndicator::openedEmptyColor(), QStringLiteral("Opened, nothing written")},
    };
    for (const auto &[color, text] : rows) {
        auto *row = new QHBoxLayout;
        row->setSpacing(ScreenStyle::scaledInt(8));
        const int size = ScreenStyle::scaledInt(dotSize);
        QPixmap dot(size, size);
        dot.fill(Qt::transparent);
        {
            // The painter lives in its own block so it ends before the pixmap is handed to the
            // label.
            QPainter painter(&dot);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QRectF(0, 0, size, size));
        }
        auto *swatch = new QLabel(this);
        swatch->setPixmap(dot);
        // A fixed size keeps the dot's label from stretching with the row's alignment.
        swatch->setFixedSize(size, size);
        auto *label = new QLabel(text, this);
        QFont caption = label->font();
        ScreenStyle::setPixelSize(caption, ScreenStyle::captionSize);
        label->setFont(caption);
        ScreenStyle::setSecondaryText(label);
        row->addWidget(swatch, 0, Qt::AlignVCenter);
        row->addWidget(label, 0, Qt::AlignVCenter);
        row->addStretch(1);
        column->addLayout(row);
    }
}
