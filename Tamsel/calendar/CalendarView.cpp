/*
 * Runs the calendar screen: a fixed-width month pane (title, month buttons, MonthGrid, legend,
 * load error) beside a detail pane for the selected day. Its state is m_month, m_selected and
 * m_summaries, which loadMonth() fills from JournalStore for the shown month. Changes of month,
 * selection, sync or writable day lead into refreshMonth(), which pushes that state into the
 * title, next button and grid. They also lead into refreshDetail(), which picks the detail kind
 * and rebuilds the detail widget only when the kind or the day changed. The grid reports clicks
 * and month changes by signal, and Escape or the today pane's button emits backToTodayRequested
 * for the owner.
 */
#include "CalendarView.h"

#include "ArchiveReaderView.h"
#include "ButtonKeys.h"
#include "DateTexts.h"
#include "Icons.h"
#include "MonthGrid.h"
#include "ScreenStyle.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace {


// Centred, wrapping, secondary-styled label for the detail pane's plain sentences.
QLabel *secondaryText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    ScreenStyle::setSecondaryText(label);
    return label;
}

} // namespace

CalendarView::CalendarView(JournalStore &store, SyncEngine &sync, WritingCoordinator &coordinator, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_coordinator(coordinator)
    , m_month(coordinator.writableDate().firstOfMonth())
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *monthPane = new QWidget(this);
    // The month pane keeps a fixed width, and the detail pane takes the rest through its stretch
    // of 1.
    monthPane->setFixedWidth(ScreenStyle::scaledInt(340));
    auto *pane = new QVBoxLayout(monthPane);
    const int padding = ScreenStyle::scaledInt(24);
    pane->setContentsMargins(padding, padding, padding, padding);
    pane->setSpacing(ScreenStyle::scaledInt(16));

    auto *header = new QHBoxLayout;
    m_title = new QLabel(monthPane);
    m_title->setObjectName(QStringLiteral("monthTitle"));
    m_title->setFont(ScreenStyle::sized(m_title->font(), ScreenStyle::title3Size, QFont::DemiBold));
    m_previous = new QToolButton(monthPane);
    m_previous->setAutoRaise(true);
    m_previous->setIcon(Icons::chevronLeft());
    m_previous->setToolTip(QStringLiteral("Previous month"));
    m_previous->setAccessibleName(QStringLiteral("Previous month"));
    m_next = new QToolButton(monthPane);
    m_next->setAutoRaise(true);
    m_next->setIcon(Icons::chevronRight());
    m_next->setToolTip(QStringLiteral("Next month"));
    m_next->setAccessibleName(QStringLiteral("Next month"));
    header->addWidget(m_title);
    header->addStretch(1);
    header->addWidget(m_previous);
    header->addWidget(m_next);
    pane->addLayout(header);

    for (QToolButton *button : {m_previous, m_next})
        ButtonKeys::pressOnReturn(button);

    m_grid = new MonthGrid(monthPane);
    // Tab from the next-month button goes on into the grid's focused day.
    m_grid->setTabPredecessor(m_next);
    pane->addWidget(m_grid);
    pane->addWidget(new CalendarLegend(monthPane));
    m_error = new QLabel(monthPane);
    m_error->setObjectName(QStringLiteral("loadError"));
    m_error->setWordWrap(true);
    m_error->setFont(ScreenStyle::sized(m_error->font(), ScreenStyle::captionSize));
    ScreenStyle::setTextColor(m_error, ScreenStyle::failureColor());
    m_error->hide();
    pane->addWidget(m_error);
    pane->addStretch(1);
    row->addWidget(monthPane);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);
    row->addWidget(divider);

    auto *detailPane = new QWidget(this);
    m_detailLayout = new QVBoxLayout(detailPane);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(detailPane, 1);

    connect(m_previous, &QToolButton::clicked, this, [this] { moveMonth(-1); });
    connect(m_next, &QToolButton::clicked, this, [this] { moveMonth(1); });
    connect(m_grid, &MonthGrid::daySelected, this, &CalendarView::select);
    // The grid asks for another month when keyboard movement leaves the shown one. Only the month
    // is set and loaded here; the grid keeps its own focus day there.
    connect(m_grid, &MonthGrid::monthRequested, this, [this](const LocalDate &month) {
        m_month = month;
        loadMonth();
    });
    // Escape leaves the calendar, as the toolbar's toggle does.
    auto *leave = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    leave->setContext(Qt::WindowShortcut);
    connect(leave, &QShortcut::activated, this, &CalendarView::backToTodayRequested);
    // Days written on another machine appear while the calendar is open; the next opening
    // reads the month anyway.
    connect(&sync, &SyncEngine::lastSyncedAtChanged, this, [this] {
        // A hidden calendar skips the reload, since reopen() reads the month again.
        if (isVisible())
            loadMonth();
    });
    // The day rolls over while the screen is shown: today's mark, the next button and
    // the detail follow; the shown month stays.
    connect(&coordinator, &WritingCoordinator::writableDateChanged, this, [this] {
        if (!isVisible())
            return;
        // Example: a selected day that was tomorrow becomes today, so its detail switches from
        // "Not written yet." to today's pane, and the next button may turn on.
        refreshMonth();
        refreshDetail();
    });

    loadMonth();
}

void CalendarView::focusInEvent(QFocusEvent *event)
{
    // Focus given to the calendar goes to the month's focused day. Not a focus proxy: Tab
    // would reach the month through the calendar before the month buttons.
    m_grid->setFocus(event->reason());
}

const QStringList &CalendarView::emptyDayQuips()
{
    static const QStringList quips{
        QStringLiteral("The keyboard missed you."),
        QStringLiteral("Not exactly your most prolific day."),
        QStringLiteral("A blank page, preserved in perfect condition."),
        QStringLiteral("The words took the day off."),
        QStringLiteral("Some days are for living, not writing."),
        QStringLiteral("Nothing here but potential."),
    };
    return quips;
}

QString CalendarView::quip(const LocalDate &day)
{
    // Going back far enough reaches years below 1, whose remainder is negative.
    const qint64 index = (day.year * 372 + day.month * 31 + day.day) % 6;
    // Adding 6 before a second remainder maps −5..5 onto 0..5: year −1, January 1 gives −340 % 6 =
    // −4, then (−4 + 6) % 6 = 2.
    return emptyDayQuips().at(int((index + 6) % 6));
}

void CalendarView::reopen()
{
    // The day focused last time is not the one to focus again.
    if (QWidget *last = focusWidget())
        last->clearFocus();
    m_month = m_coordinator.writableDate().firstOfMonth();
    m_selected.reset();
    // With no selection and no remembered focus day, setContent places the focus on today in the
    // new month.
    m_grid->forgetFocusDay();
    loadMonth();
}

void CalendarView::moveMonth(int by)
{
    m_month = m_month.addingMonths(by);
    loadMonth();
}

void CalendarView::loadMonth()
{
    // Last day of the shown month; for February 2024 the month's 29 days give 1 + 28 = February
    // 29.
    const LocalDate last = m_month.addingDays(m_month.daysInMonth() - 1);
    try {
        // The store's summaries are keyed by entry date into a local map that replaces m_summaries
        // only when the whole read succeeded.
        QHash<LocalDate, DaySummary> loaded;
        for (DaySummary &summary : m_store.summaries(m_month, last))
            loaded.insert(summary.entry.entryDate, std::move(summary));
        m_summaries = std::move(loaded);
        m_loadError.reset();
    } catch (const std::exception &error) {
        m_summaries.clear();
        m_loadError = QString::fromUtf8(error.what());
    }
    // The error label's text and visibility follow m_loadError, so a successful reload hides an
    // earlier error.
    m_error->setText(m_loadError ? QStringLiteral("Couldn't load this month: ") + *m_loadError : QString());
    m_error->setVisible(m_loadError.has_value());
    refreshMonth();
    refreshDetail();
}

void CalendarView::select(const LocalDate &day)
{
    m_selected = day;
    refreshMonth();
    refreshDetail();
}

void CalendarView::refreshMonth()
{
    const LocalDate today = m_coordinator.writableDate();
    m_title->setText(DateTexts::monthAndYear(m_month));
    // Next is enabled only while the shown month is before today's month. For example, with today
    // in March, it is on in February and off in March.
    m_next->setEnabled(m_month < today.firstOfMonth());
    m_grid->setContent(m_month, today, m_summaries, m_selected);
}

void CalendarView::refreshDetail()
{
    // The same content for the same day stays, so a reload keeps the reader's scroll
    // position and selection; the reader follows a newer summary in place.
    const Detail kind = detailKind();
    // The same kind for the same day keeps the widget. Only the reader is updated, through
    // setSummary, which does nothing for an equal summary.
    if (m_detail && kind == m_detailKind && m_selected == m_detailDay) {
        if (kind == Detail::reader)
            static_cast<ArchiveReaderView *>(m_detail)->setSummary(m_summaries.value(*m_selected));
        return;
    }
    if (m_detail) {
        // The old widget leaves the layout at once. deleteLater defers its destruction to the
        // event loop, so it is hidden now to keep it from being drawn until then.
        m_detailLayout->removeWidget(m_detail);
        m_detail->deleteLater();
        m_detail->hide();
    }
    m_detail = makeDetail(kind);
    m_detailKind = kind;
    m_detailDay = m_selected;
    m_detailLayout->addWidget(m_detail);
}

CalendarView::Detail CalendarView::detailKind() const
{
    // The rules are tried in this order. No selection gives the hint. Today gives today's pane
    // even when it has a summary. A stored summary gives the reader. A later day gives "Not
    // written yet."; an earlier day without a summary gives a quip.
    if (!m_selected)
        return Detail::hint;
    const LocalDate today = m_coordinator.writableDate();
    if (*m_selected == today)
        return Detail::today;
    if (m_summaries.contains(*m_selected))
        return Detail::reader;
    return *m_selected > today ? Detail::notYet : Detail::quip;
}

QWidget *CalendarView::makeDetail(Detail kind)
{
    // Each detail widget is a child of the detail pane.
    auto *holder = m_detailLayout->parentWidget();
    switch (kind) {
    case Detail::hint:
        return secondaryText(QStringLiteral("Choose a day to read what you wrote."), holder);
    case Detail::today: {
        auto *pane = new QWidget(holder);
        auto *column = new QVBoxLayout(pane);
        column->setSpacing(ScreenStyle::scaledInt(12));
        column->addStretch(1);
        auto *text = new QLabel(QStringLiteral("This is today."), pane);
        text->setFont(ScreenStyle::sized(text->font(), ScreenStyle::title3Size));
        column->addWidget(text, 0, Qt::AlignHCenter);
        auto *back = new QPushButton(QStringLiteral("Back to today's page"), pane);
        back->setObjectName(QStringLiteral("backToToday"));
        // The button is the pane's default, drawn as the one Return triggers.
        back->setDefault(true);
        column->addWidget(back, 0, Qt::AlignHCenter);
        column->addStretch(1);
        connect(back, &QPushButton::clicked, this, &CalendarView::backToTodayRequested);
        // The window's default action.
        for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
            // The shortcuts are children of the pane, so they go with it when the detail is
            // replaced.
            auto *shortcut = new QShortcut(QKeySequence(key), pane);
            shortcut->setContext(Qt::WindowShortcut);
            connect(shortcut, &QShortcut::activated, back, &QPushButton::click);
        }
        return pane;
    }
    case Detail::reader:
        return new ArchiveReaderView(m_summaries.value(*m_selected), holder);
    case Detail::notYet:
        return secondaryText(QStringLiteral("Not written yet."), holder);
    case Detail::quip:
        // The quip label is built after the switch.
        break;
    }
    auto *label = secondaryText(quip(*m_selected), holder);
    label->setFont(ScreenStyle::sized(label->font(), ScreenStyle::title3Size));
    const int margin = ScreenStyle::scaledInt(40);
    // Wide margins keep the larger quip text away from the pane's edges.
    label->setContentsMargins(margin, margin, margin, margin);
    return label;
}
