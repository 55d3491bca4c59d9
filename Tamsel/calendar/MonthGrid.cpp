#include "MonthGrid.h"
#include "ScreenStyle.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace {

constexpr int spacing = 4;
constexpr int cellHeight = 40;

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

} // namespace

qint64 truncatedMinutes(double seconds)
{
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
    static const QColor color = withAlpha(withAlpha(QApplication::palette().color(QPalette::WindowText), 0.5), 0.55);
    return color;
}

QColor openedEmptyColor()
{
    static const QColor color = withAlpha(QColor(0xFF, 0x95, 0x00), 0.45);
    return color;
}

QColor color(const std::optional<DaySummary> &summary)
{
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
    return Qt::transparent;
}

} // namespace DayIndicator

// --- DayCell ---

DayCell::DayCell(const LocalDate &day, std::optional<DaySummary> summary, bool isToday, bool isFuture,
                 bool isSelected, QWidget *parent)
    : QAbstractButton(parent)
    , m_day(day)
    , m_summary(std::move(summary))
    , m_isToday(isToday)
    , m_isFuture(isFuture)
    , m_isSelected(isSelected)
{
    setText(QString::number(day.day));
    setCheckable(true);
    setChecked(isSelected); // the selected trait
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(accessibilityText(m_day, m_summary, m_isToday));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString DayCell::minutesText() const
{
    if (!m_summary || m_summary->activeSeconds() < 60)
        return {};
    return QString::number(truncatedMinutes(m_summary->activeSeconds())) + QStringLiteral("m");
}

QString DayCell::accessibilityText(const LocalDate &day, const std::optional<DaySummary> &summary, bool isToday)
{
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

QSize DayCell::sizeHint() const
{
    return {32, cellHeight + 6};
}

QSize DayCell::minimumSizeHint() const
{
    return {10, cellHeight + 6};
}

void DayCell::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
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

    // Number, dot and minutes in a column from the top, 3 points in, 2 apart.
    QFont numberFont = font();
    numberFont.setWeight(m_isToday ? QFont::DemiBold : QFont::Normal);
    const QFontMetrics numberMetrics(numberFont);
    int y = 3;
    QColor textColor = palette().color(QPalette::WindowText);
    painter.setFont(numberFont);
    painter.setPen(m_isFuture ? withAlpha(textColor, 0.3) : textColor);
    painter.drawText(QRect(0, y, width(), numberMetrics.height()), Qt::AlignHCenter | Qt::AlignTop, text());
    y += numberMetrics.height() + 2;

    painter.setPen(Qt::NoPen);
    painter.setBrush(DayIndicator::color(m_summary));
    painter.drawEllipse(QRectF(width() / 2.0 - 3, y, 6, 6));
    y += 6 + 2;

    const QString minutes = minutesText();
    if (!minutes.isEmpty()) {
        QFont small = font();
        ScreenStyle::setPixelSize(small, 9);
        small.setStyleHint(QFont::Monospace);
        painter.setFont(small);
        painter.setPen(withAlpha(textColor, 0.5));
        painter.drawText(QRect(0, y, width(), QFontMetrics(small).height()), Qt::AlignHCenter | Qt::AlignTop, minutes);
    }
}

// --- MonthGrid ---

MonthGrid::MonthGrid(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    m_header = new QHBoxLayout;
    m_header->setSpacing(spacing);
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
    m_grid->setHorizontalSpacing(spacing);
    m_grid->setVerticalSpacing(spacing);
    for (int c = 0; c < 7; ++c) {
        m_grid->setColumnStretch(c, 1);
        m_grid->setColumnMinimumWidth(c, 10);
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
    return (month.weekday() - firstWeekday + 7) % 7;
}

QStringList MonthGrid::weekdaySymbols(int firstWeekday)
{
    const QLocale locale;
    QStringList symbols;
    for (int i = 0; i < 7; ++i) {
        const int sundayBased = (firstWeekday - 1 + i) % 7 + 1; // 1 = Sunday
        const int qtDay = sundayBased == 1 ? 7 : sundayBased - 1;
        symbols << locale.standaloneDayName(qtDay, QLocale::NarrowFormat);
    }
    return symbols;
}

DayCell *MonthGrid::cell(const LocalDate &day) const
{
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
    // The clicked cell may be among the old ones, still inside its click handler.
    for (QWidget *item : std::as_const(m_items)) {
        m_grid->removeWidget(item);
        item->hide();
        item->deleteLater();
    }
    m_items.clear();
    m_cells.clear();

    m_blanks = leadingBlanks(month, firstWeekday());
    for (int i = 0; i < m_blanks; ++i) {
        auto *blank = new QWidget(this);
        blank->setFixedHeight(cellHeight);
        m_items << blank;
    }
    for (int offset = 0; offset < month.daysInMonth(); ++offset) {
        const LocalDate day = month.addingDays(offset);
        const auto found = summaries.constFind(day);
        auto *cell = new DayCell(day, found == summaries.constEnd() ? std::nullopt : std::optional(*found),
                                 day == today, day > today, selected == day, this);
        connect(cell, &QAbstractButton::clicked, this, [this, day] { emit daySelected(day); });
        m_items << cell;
        m_cells << cell;
    }
    for (int i = 0; i < m_items.size(); ++i) {
        m_grid->addWidget(m_items[i], i / 7, i % 7);
        m_items[i]->show();
    }
}

// --- CalendarLegend ---

CalendarLegend::CalendarLegend(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    const std::pair<QColor, QString> rows[] = {
        {DayIndicator::completedColor(), QStringLiteral("Goal reached")},
        {DayIndicator::partialColor(), QStringLiteral("Wrote, goal not reached")},
        {DayIndicator::openedEmptyColor(), QStringLiteral("Opened, nothing written")},
    };
    for (const auto &[color, text] : rows) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        QPixmap dot(6, 6);
        dot.fill(Qt::transparent);
        {
            QPainter painter(&dot);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QRectF(0, 0, 6, 6));
        }
        auto *swatch = new QLabel(this);
        swatch->setPixmap(dot);
        swatch->setFixedSize(6, 6);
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
