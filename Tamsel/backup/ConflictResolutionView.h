#pragma once

#include "sync/SyncRecords.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;
class SyncEngine;

// The review of one day in conflict: both versions side by side and the choices that
// fit the day. `resolve` settles the conflict and throws on failure.
class ConflictResolutionView final : public QWidget {
    Q_OBJECT

public:
    ConflictResolutionView(SyncConflict conflict, std::function<void(ConflictResolution)> resolve,
                           QWidget *parent = nullptr);

    const SyncConflict &conflict() const { return m_conflict; }
    // The same day with newer content; the error line stays.
    void setConflict(SyncConflict conflict);
    void choose(ConflictResolution choice);
    const std::optional<QString> &error() const { return m_error; }
    // What takes the focus first: this computer's version.
    QWidget *firstControl() const;

    // "12 min · 340 words": minutes rounded half away from zero.
    static QString captionText(const EntryVersion &version);
    // The day with weekday, month, day and year in the locale's order.
    static QString dayTitle(const LocalDate &day, const QLocale &locale);

private:
    void build();

    SyncConflict m_conflict;
    std::function<void(ConflictResolution)> m_resolve;
    std::optional<QString> m_error;
    QWidget *m_content = nullptr;
    QLabel *m_errorLabel = nullptr;
};

// The conflicts sheet's content: the review of the first conflict while there are any,
// else the settled state. It never closes itself; `finish` is for "Done" and "Close".
class ConflictListView final : public QWidget {
    Q_OBJECT

public:
    ConflictListView(SyncEngine &sync, std::function<void()> finish, QWidget *parent = nullptr);
    // The review as a sheet with its own "Close"; `finish` closes it (Escape too).
    static QDialog *makeSheet(SyncEngine &sync, std::function<void()> finish, QWidget *parent);

    ConflictResolutionView *review() const { return m_review; }

private:
    void showConflicts();

    SyncEngine &m_sync;
    std::function<void()> m_finish;
    QVBoxLayout *m_layout;
    QPointer<ConflictResolutionView> m_review;
    QPointer<QWidget> m_settled;
};
