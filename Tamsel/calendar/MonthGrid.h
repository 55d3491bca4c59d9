#pragma once

#include "DateTexts.h"
#include "versions/DaySummary.h"

#include <QAbstractButton>
#include <QColor>
#include <QHash>
#include <QList>
#include <QWidget>
#include <optional>

class QGridLayout;
class QHBoxLayout;
class QKeyEvent;

// Minutes shown in the grid: whole minutes, the remainder dropped.
qint64 truncatedMinutes(double seconds);

// The status dot's colours, shared by the grid and the legend.
namespace DayIndicator {
QColor completedColor();
QColor partialColor();
QColor openedEmptyColor();
QColor color(const std::optional<DaySummary> &summary); // transparent without a summary
} // namespace DayIndicator

// One day of the grid: number, status dot and minutes; a click, Return, keypad Enter or
// Space selects it. The grid's focused day carries a ring.
class DayCell final : public QAbstractButton {
    Q_OBJECT
public:
    DayCell(const LocalDate &day, std::optional<DaySummary> summary, bool isToday, bool isFuture, bool isSelected,
            QWidget *parent = nullptr);

    // Shows another day, or the same one anew: everything as a new cell of these values has it.
    void setContent(const LocalDate &day, std::optional<DaySummary> summary, bool isToday, bool isFuture,
                    bool isSelected);

    const LocalDate &day() const { return m_day; }
    const std::optional<DaySummary> &summary() const { return m_summary; }
    bool isToday() const { return m_isToday; }
    bool isFuture() const { return m_isFuture; }
    bool isSelected() const { return m_isSelected; }
    // "25m" once the day has a minute, else empty.
    QString minutesText() const;

    static QString accessibilityText(const LocalDate &day, const std::optional<DaySummary> &summary, bool isToday);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont minutesFont() const;
    int fittingHeight() const;

    LocalDate m_day;
    std::optional<DaySummary> m_summary;
    bool m_isToday = false;
    bool m_isFuture = false;
    bool m_isSelected = false;
};

// One month as a grid of days under the weekday initials, in the user's week order.
// The month takes focus on one day at a time (the focused day, which Tab reaches); the
// arrow keys move it by a day or a week, Home and End to the month's first and last day,
// Page Up and Page Down by a month, across months as far as the month of today.
class MonthGrid final : public QWidget {
    Q_OBJECT
public:
    explicit MonthGrid(QWidget *parent = nullptr);

    // Shows the cells of all four inputs. The cells are made once and show one month after
    // another; the grid places them anew where the month's first weekday moved.
    void setContent(const LocalDate &month, const LocalDate &today, const QHash<LocalDate, DaySummary> &summaries,
              const std::optional<LocalDate> &selected);

    // The first weekday of the user's locale, 1 = Sunday ... 7 = Saturday.
    static int firstWeekday();
    // Blanks before day 1 for that first weekday.
    static int leadingBlanks(const LocalDate &month, int firstWeekday);
    // The weekday initials, starting at the first weekday.
    static QStringList weekdaySymbols(int firstWeekday);

    // The day that has or takes the month's focus.
    const LocalDate &focusDay() const { return m_focusDay; }
    DayCell *focusCell() const { return cell(m_focusDay); }
    // The next content places the focus as it does in a new grid.
    void forgetFocusDay() { m_hasFocusDay = false; }
    // Tab reaches the month right after this widget.
    void setTabPredecessor(QWidget *before);

    int blankCount() const { return m_blanks; }
    QList<DayCell *> cells() const { return m_cells; }
    DayCell *cell(const LocalDate &day) const;
    QStringList headerSymbols() const;

signals:
    // A day was clicked.
    void daySelected(const LocalDate &day);
    // The focus left the month for this day of another: the owner shows its month.
    void monthRequested(const LocalDate &month);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Where a navigation key leads from the focused day, if it is one.
    std::optional<LocalDate> keyTarget(const QKeyEvent *event) const;
    void moveFocusDay(const LocalDate &day);
    void placeFocus(bool take);

    LocalDate m_month;
    LocalDate m_today;
    LocalDate m_focusDay;
    bool m_hasFocusDay = false;
    QWidget *m_tabPredecessor = nullptr;
    QHBoxLayout *m_header;
    QGridLayout *m_grid;
    QList<QWidget *> m_items; // blanks and cells in grid order
    QList<DayCell *> m_cells;
    int m_blanks = 0;
    // Every cell and blank made so far, shown or not: a month takes the first ones it needs.
    QList<DayCell *> m_dayCells;
    QList<QWidget *> m_blankCells;
};

// The colour key shown under the grid.
class CalendarLegend final : public QWidget {
    Q_OBJECT
public:
    explicit CalendarLegend(QWidget *parent = nullptr);
};
