#pragma once

#include "journal/Instant.h"
#include "journal/JournalRecords.h"
#include "journal/JournalStore.h"
#include "journal/LocalDate.h"
#include "journal/Text.h"
#include "writing/Scheduler.h"
#include "writing/TimerEngine.h"
#include "writing/TypedInput.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimeZone>
#include <functional>
#include <memory>
#include <optional>

class SyncEngine;

// Today's page as the editor and the views see it: the writing day, its text, goal and
// active time, saving, writing sessions, checkpoints and the day's rollover. Lives on
// the main thread.
class WritingCoordinator final : public QObject {
    Q_OBJECT
    Q_PROPERTY(LocalDate writableDate READ writableDate NOTIFY writableDateChanged)
    Q_PROPERTY(std::optional<Entry> entry READ entry NOTIFY entryChanged)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(qint64 goalSeconds READ goalSeconds NOTIFY goalSecondsChanged)
    Q_PROPERTY(double totalActiveSeconds READ totalActiveSeconds NOTIFY totalActiveSecondsChanged)
    Q_PROPERTY(bool isWritingActive READ isWritingActive NOTIFY isWritingActiveChanged)
    Q_PROPERTY(WritingCoordinator::SaveState saveState READ saveState NOTIFY saveStateChanged)
    Q_PROPERTY(std::optional<QString> notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(qint64 completionPulse READ completionPulse NOTIFY completionPulseChanged)
    Q_PROPERTY(bool isPageWritable READ isPageWritable NOTIFY isPageWritableChanged)

public:
    // Whether the editor's text is stored.
    struct SaveState {
        enum class Kind { saved, pending, failed };
        Kind kind = Kind::saved;
        QString message; // only for failed

        static SaveState saved() { return {}; }
        static SaveState pending() { return {Kind::pending, {}}; }
        static SaveState failed(const QString &message) { return {Kind::failed, message}; }
        friend bool operator==(const SaveState &, const SaveState &) = default;
    };

    static constexpr double saveDelay = 0.7;
    static constexpr double maximumUnsavedAge = 5.0;
    static constexpr double noticeDuration = 4.0;
    static constexpr double checkpointInterval = 5.0;
    static constexpr double minimumSessionSeconds = 1.0;
    static constexpr double awayLimit = 300.0;
    static constexpr double syncDelayAfterSave = 120.0;
    // How long the writing day's end, once computed, is trusted without reading the time zone
    // again: a change of zone that the system did not report is noticed within this time.
    static constexpr double zoneRereadInterval = 60.0;
    // Shown over the editor while the loaded page is not the writable day's and not
    // archived: the new day's page could not be opened yet and the tick keeps trying.
    static const QString todayOpensShortlyNotice;

    // Opens the writing day and its page; throws the first failing store call's error.
    WritingCoordinator(std::shared_ptr<JournalStore> store, std::shared_ptr<SyncEngine> sync, WritingDayPolicy policy,
                       bool appIsActive, std::function<Instant()> now, std::function<QTimeZone()> timeZone,
                       std::function<double()> uptime, std::shared_ptr<Scheduler> scheduler, QObject *parent = nullptr);
    ~WritingCoordinator() override;

    // Published state.
    const LocalDate &writableDate() const { return m_writableDate; }
    const std::optional<Entry> &entry() const { return m_entry; }
    const QString &text() const { return m_text.text(); }
    // The same text as held, for reading a part of it without making the whole.
    const TextBuffer &textBuffer() const { return m_text; }
    // Moves on with every change of text(), never 0: what an editor tells of its edit is
    // trusted only about the revision the edit was made from.
    quint64 textRevision() const { return m_textRevision; }
    qint64 goalSeconds() const { return m_goalSeconds; }
    double totalActiveSeconds() const { return m_totalActiveSeconds; }
    bool isWritingActive() const { return m_isWritingActive; }
    const SaveState &saveState() const { return m_saveState; }
    const std::optional<QString> &notice() const { return m_notice; }
    qint64 completionPulse() const { return m_completionPulse; }

    qint64 wordCount() const;
    bool isReadOnly() const { return m_entry && m_entry->isArchived(); }
    // A page is loaded, it is the writable day's page and it is not archived: only then
    // is typing taken.
    bool isPageWritable() const { return m_isPageWritable; }
    bool hasStartedWriting() const { return m_totalActiveSeconds > 0; }

    // The editor.
    void noteEdit();
    void textDidChange(const QString &newText);
    // The same for an edit of the text at `revision`: newText holds its first `samePrefix` and
    // last `sameSuffix` units. When that is the text held, the coordinator compares only the
    // rest and changes only the rest of its own text, so that a key on a long page neither
    // reads nor copies the whole page.
    void textDidChange(const QString &newText, quint64 revision, qsizetype samePrefix, qsizetype sameSuffix);
    // The same told by the edit alone: the text at `revision` with the units between its first
    // `samePrefix` and last `sameSuffix` replaced by `middle`. An edit of another revision is
    // not taken; the caller tells the whole text instead.
    void textDidChange(quint64 revision, qsizetype samePrefix, qsizetype sameSuffix, QStringView middle);
    void showBlockedNotice(TypedInput::Blocked reason);
    void setGoal(int minutes);

    // The application's clock and events.
    void tick();
    // How long ticks may rest: none while a tick keeps something up to date (a typing window
    // is open, a checkpoint would write the session, the new day's page or the rollover waits
    // for a retry); otherwise the seconds until the writing day ends or the time zone is to
    // be read again, when a tick can next find something to do by itself. An edit ends the
    // rest, and so does a change of the text (tickNeeded()).
    std::optional<double> idleSeconds() const;
    // The system's time zone changed: the writing day is worked out again at once.
    void timeZoneChanged();
    void appDidBecomeActive();
    void appDidResignActive();
    void appWillTerminate();
    void systemWillSleep();
    void systemDidWake();
    bool showingToday() const { return m_showingToday; }
    void setShowingToday(bool showing);

    // Also used by the sync side's hooks and by the events above.
    void loadDay();
    bool saveNow();
    void refreshProgress();
    void showNotice(const QString &message);
    bool isSafeToOverwriteToday() const;
    void entriesChanged(const QSet<LocalDate> &days);

    const std::function<Instant()> now;
    const std::function<QTimeZone()> timeZone;
    const std::function<double()> uptime;

signals:
    void writableDateChanged();
    void entryChanged();
    void textChanged();
    void goalSecondsChanged();
    void totalActiveSecondsChanged();
    void isWritingActiveChanged();
    void saveStateChanged();
    void noticeChanged();
    void completionPulseChanged();
    void isPageWritableChanged();
    // Ticks may matter again after idleSeconds() said they could rest: an edit or a change of
    // the text came.
    void tickNeeded();

private:
    void updateFocus();
    void pauseTiming();
    void endSession();
    void checkpoint();
    // The open session as a checkpoint at uptime t writes it.
    WritingSession sessionAt(double t) const;
    // Whether a checkpoint at uptime t would write anything.
    bool checkpointWouldWrite(double t) const;
    // The policy's writing day now, or the writable day while it cannot have moved yet (the
    // day's end as last worked out has not come, the zone was read within the interval and
    // has not changed since): reading the zone takes file lookups.
    LocalDate policyDay();
    void rollOver();
    bool focusConditionsHold() const;
    // saveNow() that throws the store's error after publishing it. The sync side calls it
    // before it settles today's conflict, so that the local side is what the person sees.
    void saveOrThrow();

    template <class T>
    void publish(T &field, T value, void (WritingCoordinator::*changed)())
    {
        if (field == value)
            return;
        field = std::move(value);
        emit(this->*changed)();
    }
    void setWritableDate(const LocalDate &v)
    {
        if (v != m_writableDate)
            m_nextDayStart.reset();
        publish(m_writableDate, v, &WritingCoordinator::writableDateChanged);
        updatePageWritable();
    }
    void setEntry(std::optional<Entry> v)
    {
        publish(m_entry, std::move(v), &WritingCoordinator::entryChanged);
        rememberStoredText();
        updatePageWritable();
    }
    // What is known of the stored page against the text in memory: the same string (a save
    // of it) is the same text; any other is compared whole when asked.
    void rememberStoredText();
    // Whether the text in memory is the stored page's; compares only what changed since
    // they were last known the same.
    bool textIsStored() const;
    void updatePageWritable()
    {
        publish(m_isPageWritable, m_entry && !m_entry->isArchived() && m_entry->entryDate == m_writableDate,
                &WritingCoordinator::isPageWritableChanged);
    }
    void setText(const QString &v);
    // Replaces the `removed` units from `from` by `inserted`: only their lines are counted again.
    void editText(qsizetype from, qsizetype removed, QStringView inserted);
    // A change of the text taken from the editor: saved after a pause, at the latest when
    // the oldest unsaved change gets old.
    void scheduleSave();
    void setGoalSeconds(qint64 v) { publish(m_goalSeconds, v, &WritingCoordinator::goalSecondsChanged); }
    void setTotalActiveSeconds(double v)
    {
        publish(m_totalActiveSeconds, v, &WritingCoordinator::totalActiveSecondsChanged);
    }
    void setIsWritingActive(bool v) { publish(m_isWritingActive, v, &WritingCoordinator::isWritingActiveChanged); }
    void setSaveState(SaveState v) { publish(m_saveState, std::move(v), &WritingCoordinator::saveStateChanged); }
    // The text in memory is stored: no delayed save waits and nothing is unsaved.
    void markSaved();
    void setNotice(std::optional<QString> v) { publish(m_notice, std::move(v), &WritingCoordinator::noticeChanged); }

    std::shared_ptr<JournalStore> m_store;
    std::shared_ptr<SyncEngine> m_sync;
    WritingDayPolicy m_policy;
    std::shared_ptr<Scheduler> m_scheduler;

    LocalDate m_writableDate;
    std::optional<Entry> m_entry;
    // Held in a buffer that an edit changes where it is: a key in a long page does not move
    // the rest of it.
    TextBuffer m_text;
    quint64 m_textRevision = 1;
    // The page's words, counted once a text is set; an edit counts its lines again. None
    // until asked for.
    mutable std::optional<qint64> m_wordCount;
    // Units at the start and at the end of the text known to be the stored page's.
    qsizetype m_storedPrefix = 0;
    qsizetype m_storedSuffix = 0;
    qint64 m_goalSeconds = Goal::defaultSeconds;
    double m_totalActiveSeconds = 0;
    bool m_isWritingActive = false;
    SaveState m_saveState;
    std::optional<QString> m_notice;
    qint64 m_completionPulse = 0;
    bool m_isPageWritable = false;

    TimerEngine m_engine;
    std::optional<WritingSession> m_session;
    // The open session as last written; a checkpoint that would only move its open seconds
    // writes nothing.
    std::optional<WritingSession> m_writtenSession;
    std::optional<Instant> m_suspendedAt;
    double m_baselineActiveSeconds = 0;
    bool m_appIsActive;
    bool m_systemAwake = true;
    bool m_showingToday = true;
    double m_lastCheckpoint = 0;
    ScheduledJob m_saveTask;
    std::optional<double> m_unsavedSince;
    bool m_rolloverBlocked = false;
    ScheduledJob m_noticeTask;
    // When the writable day ends, and the uptime at which the zone was read to work it out.
    std::optional<Instant> m_nextDayStart;
    double m_zoneReadAt = 0;
};
