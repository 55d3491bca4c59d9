#pragma once

#include "writing/WritingCoordinator.h"

#include <QLocale>
#include <QString>
#include <QWidget>

class GoalPicker;
class QHBoxLayout;
class QLabel;
class SyncEngine;
class TimerDisplay;
class WritingEditor;

// Today's writing page: the day and the clock, the goal picker until writing starts,
// the archived notice, the editor, and a footer with the word count, the notice, the
// save state and (while backup is on) the backup status line. It keeps nothing of its
// own: it shows the coordinator's published state and hands the user's actions to it.
class WritingView final : public QWidget {
    Q_OBJECT

public:
    WritingView(WritingCoordinator &coordinator, SyncEngine &sync, QWidget *parent = nullptr);

    // Puts the backup status line at the end of the footer, after a middle dot; both
    // show only while backup is on. The view takes the widget; a later call replaces it.
    void setBackupStatusLine(QWidget *line);
    QWidget *backupStatusLine() const { return m_statusLine; }

    WritingEditor *editor() const { return m_editor; }

    // The day as its calendar fields read in UTC: full weekday, full month and day number
    // in the locale's order, upper-cased.
    static QString dayTitle(const LocalDate &day, const QLocale &locale = QLocale());
    static QString wordCountText(qint64 count);
    static QString saveStateText(const WritingCoordinator::SaveState &state);

private:
    void showDay();
    void showProgress();
    void showEntry();
    void showText();
    void showNotice();
    void showSaveState();
    void showBackup();

    WritingCoordinator &m_coordinator;
    SyncEngine &m_sync;

    QLabel *m_dayTitle;
    TimerDisplay *m_timer;
    GoalPicker *m_goalPicker;
    QLabel *m_archivedNotice;
    WritingEditor *m_editor;
    QLabel *m_wordCount;
    QLabel *m_notice;
    QLabel *m_saveState;
    QHBoxLayout *m_footerLayout;
    QLabel *m_statusSeparator;
    QWidget *m_statusSlot;
    QHBoxLayout *m_statusSlotLayout;
    QWidget *m_statusLine = nullptr;
};
