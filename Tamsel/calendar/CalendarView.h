#pragma once

#include "journal/LocalDate.h"
#include "versions/DaySummary.h"

#include <QHash>
#include <QStringList>
#include <QWidget>
#include <optional>

class ArchiveReaderView;
class JournalStore;
class MonthGrid;
class QLabel;
class QToolButton;
class QVBoxLayout;
class SyncEngine;
class WritingCoordinator;

// Past days one month at a time, and the selected day on the right: a hint, today's
// pane, the archive reader or a short text for a day without a page. Each opening starts
// it afresh (reopen()); while shown it reloads the month whenever a sync pass ends. Focus
// given to it goes to the month; Escape asks to go back to today's page.
class CalendarView final : public QWidget {
    Q_OBJECT
public:
    CalendarView(JournalStore &store, SyncEngine &sync, WritingCoordinator &coordinator, QWidget *parent = nullptr);

    static const QStringList &emptyDayQuips();
    static QString quip(const LocalDate &day);

    const LocalDate &month() const { return m_month; }
    const std::optional<LocalDate> &selected() const { return m_selected; }
    const QHash<LocalDate, DaySummary> &summaries() const { return m_summaries; }
    const std::optional<QString> &loadError() const { return m_loadError; }

    // Starts again as a new calendar does: the writable day's month, read again, with
    // nothing selected and the focus on the month's day a new calendar would give it.
    void reopen();
    void moveMonth(int by);
    // Reads the shown month's summaries again; a failure leaves an empty map and the error.
    void loadMonth();

    MonthGrid *grid() const { return m_grid; }
    QToolButton *previousButton() const { return m_previous; }
    QToolButton *nextButton() const { return m_next; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *errorLabel() const { return m_error; }
    // The detail pane's current content.
    QWidget *detail() const { return m_detail; }

signals:
    // "Back to today's page": the owner closes the calendar.
    void backToTodayRequested();

protected:
    void focusInEvent(QFocusEvent *event) override;

private:
    // Which content the detail pane shows, in the order the rules are tried.
    enum class Detail { hint, today, reader, notYet, quip };

    void select(const LocalDate &day);
    void refreshMonth(); // title, buttons, grid
    void refreshDetail();
    Detail detailKind() const;
    QWidget *makeDetail(Detail kind);

    JournalStore &m_store;
    WritingCoordinator &m_coordinator;

    LocalDate m_month;
    std::optional<LocalDate> m_selected;
    QHash<LocalDate, DaySummary> m_summaries;
    std::optional<QString> m_loadError;

    QLabel *m_title = nullptr;
    QToolButton *m_previous = nullptr;
    QToolButton *m_next = nullptr;
    MonthGrid *m_grid = nullptr;
    QLabel *m_error = nullptr;
    QVBoxLayout *m_detailLayout = nullptr;
    QWidget *m_detail = nullptr;
    Detail m_detailKind = Detail::hint;
    std::optional<LocalDate> m_detailDay; // the selection m_detail was built for
};
