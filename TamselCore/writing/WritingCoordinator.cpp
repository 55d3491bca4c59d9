#include "WritingCoordinator.h"

#include "journal/Text.h"
#include "journal/JournalStore.h"
#include "sync/ErrorMessage.h"
#include "sync/SyncEngine.h"

#include <QPointer>
#include <algorithm>
#include <exception>

namespace {

const QString blockedRolloverNotice =
    QStringLiteral("Couldn't save yesterday's writing, so it's still open. Keep this window open; it will retry.");
const QString archivedNotice = QStringLiteral("Yesterday's page is now part of your archive.");

// What follows "Not saved: ". A journal rule has its own sentence; anything else is the
// journal file refusing the write, its own text last.
QString describe(const std::exception &error)
{
    if (dynamic_cast<const JournalError *>(&error))
        return errorMessage(error);
    return QStringLiteral("Tamsel couldn't write to its journal on this computer. Your text stays on this page, and "
                          "saving is tried again as you type; check that the disk has free space.")
        + errorDetail(error);
}

// Open seconds grow by themselves while the page is shown. Written alone they would move the
// day's change generation, so an idle page would go up again and again and meet another
// device's writing as a conflict. They are written with the next real change, at the latest
// when the session pauses or ends.
bool onlyOpenSecondsDiffer(const WritingSession &written, const WritingSession &session)
{
    WritingSession unchangedButOpen = written;
    unchangedButOpen.openSeconds = session.openSeconds;
    return unchangedButOpen == session;
}

} // namespace

const QString WritingCoordinator::todayOpensShortlyNotice =
    QStringLiteral("Today's page will open shortly. Typing is paused until then.");

WritingCoordinator::WritingCoordinator(std::shared_ptr<JournalStore> store, std::shared_ptr<SyncEngine> sync,
                                       WritingDayPolicy policy, bool appIsActive, std::function<Instant()> now,
                                       std::function<QTimeZone()> timeZone, std::function<double()> uptime,
                                       std::shared_ptr<Scheduler> scheduler, QObject *parent)
    : QObject(parent),
      now(std::move(now)),
      timeZone(std::move(timeZone)),
      uptime(std::move(uptime)),
      m_store(std::move(store)),
      m_sync(std::move(sync)),
      m_policy(policy),
      m_scheduler(std::move(scheduler)),
      m_appIsActive(appIsActive)
{
    m_store->closeDanglingSessions();
    setWritableDate(m_store->rollOver(this->now(), this->timeZone(), m_policy));
    loadDay();

    // The engine must never keep the coordinator alive.
    const QPointer<WritingCoordinator> self(this);
    m_sync->canOverwriteToday = [self] { return self && self->isSafeToOverwriteToday(); };
    m_sync->onEntriesChanged = [self](const QSet<LocalDate> &days) {
        if (self)
            self->entriesChanged(days);
    };
    m_sync->saveToday = [self] {
        if (self)
            self->saveOrThrow();
    };
}

WritingCoordinator::~WritingCoordinator() = default;

void WritingCoordinator::markSaved()
{
    m_saveTask.cancel();
    setSaveState(SaveState::saved());
    m_unsavedSince.reset();
}

qint64 WritingCoordinator::wordCount() const
{
    if (!m_wordCount)
        m_wordCount = WordCounter::count(m_text.text());
    return *m_wordCount;
}

void WritingCoordinator::setText(const QString &v)
{
    if (m_text.text() == v)
        return;
    m_text = TextBuffer(v);
    ++m_textRevision;
    m_wordCount.reset();
    rememberStoredText();
    emit textChanged();
}

void WritingCoordinator::rememberStoredText()
{
    const bool same = m_entry && m_text.holds(m_entry->markdown);
    m_storedPrefix = same ? m_text.size() : 0;
    m_storedSuffix = same ? m_text.size() : 0;
}

bool WritingCoordinator::textIsStored() const
{
    return m_entry && Text::equal(m_text.text(), m_entry->markdown, m_storedPrefix, m_storedSuffix);
}

void WritingCoordinator::editText(qsizetype from, qsizetype removed, QStringView inserted)
{
    if (m_wordCount)
        *m_wordCount -= WordCounter::countLines(m_text, from, from + removed);
    m_text.replace(from, removed, inserted);
    m_storedPrefix = std::min(m_storedPrefix, from);
    m_storedSuffix = std::min(m_storedSuffix, m_text.size() - from - inserted.size());
    if (m_wordCount)
        *m_wordCount += WordCounter::countLines(m_text, from, from + inserted.size());
    ++m_textRevision;
    emit textChanged();
}

// --- the day's page -------------------------------------------------------------------

void WritingCoordinator::loadDay()
{
    // Everything is read before anything is shown, so a failed read leaves the page that was
    // loaded, and the tick or the next reload tries again.
    const Entry page = m_store->openEntry(m_writableDate, timeZone(), now());
    const double baseline = m_store->activeSeconds(page.id);
    qint64 goal = Goal::defaultSeconds;
    if (page.goalSeconds)
        goal = *page.goalSeconds;
    else if (const auto last = m_store->lastGoalSeconds())
        goal = *last;
    setEntry(page);
    setText(page.markdown);
    m_baselineActiveSeconds = baseline;
    setGoalSeconds(goal);

    m_engine = TimerEngine();
    m_session.reset();
    m_suspendedAt.reset();
    setTotalActiveSeconds(m_baselineActiveSeconds);
    setIsWritingActive(false);
    updateFocus();
}

void WritingCoordinator::textDidChange(const QString &newText)
{
    if (Text::equal(newText, m_text.text()))
        return;
    // Nothing typed on an archived page, or on yesterday's while today's is not open yet,
    // could be stored.
    if (!m_isPageWritable)
        return;
    setText(newText);
    scheduleSave();
}

void WritingCoordinator::textDidChange(const QString &newText, quint64 revision, qsizetype samePrefix,
                                       qsizetype sameSuffix)
{
    // What the caller tells of another text than this one's is not used.
    if (revision != m_textRevision) {
        textDidChange(newText);
        return;
    }
    const qsizetype shorter = std::min(m_text.size(), newText.size());
    const qsizetype prefix = std::clamp<qsizetype>(samePrefix, 0, shorter);
    const qsizetype suffix = std::clamp<qsizetype>(sameSuffix, 0, shorter - prefix);
    textDidChange(revision, prefix, suffix, QStringView(newText).sliced(prefix, newText.size() - prefix - suffix));
    // The account was made from this very text, as its revision tells: saved is shown.
    Q_ASSERT(m_textRevision == revision || m_text.text() == newText);
}

void WritingCoordinator::textDidChange(quint64 revision, qsizetype samePrefix, qsizetype sameSuffix,
                                       QStringView middle)
{
    if (revision != m_textRevision)
        return;
    const qsizetype prefix = std::clamp<qsizetype>(samePrefix, 0, m_text.size());
    const qsizetype suffix = std::clamp<qsizetype>(sameSuffix, 0, m_text.size() - prefix);
    const qsizetype removed = m_text.size() - prefix - suffix;
    if (Text::equalAfterEdit(m_text, prefix, removed, middle) || !m_isPageWritable)
        return;
    editText(prefix, removed, middle);
    scheduleSave();
}

void WritingCoordinator::scheduleSave()
{
    if (!m_unsavedSince)
        m_unsavedSince = uptime();
    setSaveState(SaveState::pending());
    emit tickNeeded();
    m_saveTask.cancel();
    if (uptime() - *m_unsavedSince >= maximumUnsavedAge) {
        saveNow();
        return;
    }
    m_saveTask = m_scheduler->after(saveDelay, [self = QPointer<WritingCoordinator>(this)] {
        if (self)
            self->saveNow();
    });
}

bool WritingCoordinator::saveNow()
{
    try {
        saveOrThrow();
    } catch (const std::exception &) {
        // The text stays in memory; the next change, save or checkpoint tries again.
        return false;
    }
    return true;
}

void WritingCoordinator::saveOrThrow()
{
    if (m_entry && !m_entry->isArchived() && !textIsStored()) {
        try {
            setEntry(m_store->saveText(m_entry->id, m_text.text(), now(), wordCount()));
        } catch (const std::exception &error) {
            setSaveState(SaveState::failed(describe(error)));
            throw;
        }
        markSaved();
        m_sync->scheduleSync(syncDelayAfterSave);
        return;
    }
    if (m_entry && !textIsStored()) {
        // The page was archived under the text: it cannot be stored, and is never called saved.
        const JournalError error = JournalError::entryArchived();
        setSaveState(SaveState::failed(describe(error)));
        throw error;
    }
    if (m_saveState.kind == SaveState::Kind::pending) {
        markSaved();
    }
}

void WritingCoordinator::setGoal(int minutes)
{
    if (m_totalActiveSeconds > 0 || !m_entry)
        return;
    // Only the offered choices are goals.
    if (std::find(std::begin(Goal::minuteChoices), std::end(Goal::minuteChoices), minutes)
        == std::end(Goal::minuteChoices))
        return;
    setGoalSeconds(qint64(minutes) * 60);
    try {
        setEntry(m_store->setGoal(m_entry->id, m_goalSeconds));
    } catch (const std::exception &error) {
        setSaveState(SaveState::failed(describe(error)));
    }
}

void WritingCoordinator::noteEdit()
{
    if (!m_isPageWritable || !m_engine.isFocused())
        return;
    if (!m_entry->goalSeconds) {
        // The goal shown at the first typed edit is the day's goal.
        try {
            setEntry(m_store->setGoal(m_entry->id, m_goalSeconds));
        } catch (const std::exception &error) {
            setSaveState(SaveState::failed(describe(error)));
        }
    }
    if (!m_session)
        m_session = WritingSession::make(m_entry->id, now(), wordCount());
    m_engine.recordEdit(uptime());
    refreshProgress();
    emit tickNeeded();
}

void WritingCoordinator::refreshProgress()
{
    const double t = uptime();
    const double previous = m_totalActiveSeconds;
    setTotalActiveSeconds(m_baselineActiveSeconds + m_engine.activeSeconds(t));
    setIsWritingActive(m_engine.isActive(t));
    const double goal = static_cast<double>(m_goalSeconds);
    if (previous < goal && goal <= m_totalActiveSeconds && m_entry && m_entry->goalSeconds) {
        ++m_completionPulse;
        emit completionPulseChanged();
        checkpoint();
    }
}

void WritingCoordinator::showNotice(const QString &message)
{
    setNotice(message);
    m_noticeTask = m_scheduler->after(noticeDuration, [self = QPointer<WritingCoordinator>(this)] {
        if (self)
            self->setNotice(std::nullopt);
    });
}

void WritingCoordinator::showBlockedNotice(TypedInput::Blocked reason)
{
    showNotice(TypedInput::message(reason));
}

bool WritingCoordinator::isSafeToOverwriteToday() const
{
    return m_saveState == SaveState::saved() && !m_isWritingActive;
}

void WritingCoordinator::entriesChanged(const QSet<LocalDate> &days)
{
    if (!days.contains(m_writableDate))
        return;
    // Words not stored yet are the person's latest: they stay in the editor and are saved
    // over the reloaded page rather than dropped. (Ending the session may store them.)
    const std::optional<QString> storedBefore = m_entry ? std::optional<QString>(m_entry->markdown) : std::nullopt;
    endSession();
    std::optional<QString> unsaved;
    if (m_saveState != SaveState::saved() && storedBefore && !Text::equal(m_text.text(), *storedBefore))
        unsaved = m_text.text();
    try {
        loadDay();
    } catch (const std::exception &error) {
        setSaveState(SaveState::failed(describe(error)));
        return;
    }
    if (unsaved) {
        setText(*unsaved);
        saveNow();
    }
}

// --- time and events ----------------------------------------------------------------

LocalDate WritingCoordinator::policyDay()
{
    const Instant instant = now();
    const double t = uptime();
    if (m_nextDayStart && instant < *m_nextDayStart && t >= m_zoneReadAt && t - m_zoneReadAt < zoneRereadInterval)
        return m_writableDate;
    const QTimeZone zone = timeZone();
    m_zoneReadAt = t;
    const LocalDate day = m_policy.writableDate(instant, zone);
    // A day that moves on is rolled over, and its end worked out at the next tick.
    m_nextDayStart = day > m_writableDate ? std::nullopt : m_policy.nextDayStart(m_writableDate, zone);
    return day;
}

void WritingCoordinator::timeZoneChanged()
{
    m_nextDayStart.reset();
    tick();
}

void WritingCoordinator::tick()
{
    // The writing day never moves backwards.
    if (m_writableDate < policyDay()) {
        rollOver();
        return;
    }
    // A rollover whose new page could not be opened leaves yesterday's page loaded
    // although the store has archived it; nothing typed there could be saved, so the
    // new day's page is opened again until that works.
    if (m_entry && m_entry->entryDate != m_writableDate) {
        try {
            // Typing was refused meanwhile, so the editor holds the stored text.
            loadDay();
            markSaved();
        } catch (const std::exception &error) {
            setSaveState(SaveState::failed(describe(error)));
            return;
        }
    }
    refreshProgress();
    if (m_session && uptime() - m_lastCheckpoint >= checkpointInterval)
        checkpoint();
}

bool WritingCoordinator::focusConditionsHold() const
{
    return m_appIsActive && m_systemAwake && m_showingToday && m_isPageWritable;
}

void WritingCoordinator::updateFocus()
{
    if (!focusConditionsHold()) {
        pauseTiming();
        return;
    }
    // The absence is measured on the wall clock.
    if (m_suspendedAt && now().secondsSince(*m_suspendedAt) > awayLimit)
        endSession();
    m_suspendedAt.reset();
    m_engine.focus(uptime());
    if (m_session)
        checkpoint();
}

void WritingCoordinator::pauseTiming()
{
    if (!m_engine.isFocused())
        return;
    m_engine.unfocus(uptime());
    m_suspendedAt = now();
    refreshProgress();
    checkpoint();
}

void WritingCoordinator::endSession()
{
    pauseTiming();
    m_session.reset();
    m_engine = TimerEngine();
    m_baselineActiveSeconds = m_totalActiveSeconds;
    m_suspendedAt.reset();
}

WritingSession WritingCoordinator::sessionAt(double t) const
{
    WritingSession session = *m_session;
    session.activeSeconds = m_engine.activeSeconds(t);
    session.openSeconds = m_engine.openSeconds(t);
    session.editCount = m_engine.editCount();
    session.wordsAtEnd = wordCount();
    // A paused session ends where it paused, however often it is written meanwhile. The wall
    // clock may have been set back since the session started; its timing runs on the
    // monotonic clock, so only the end instant needs holding at the start.
    session.endedAt = m_engine.isFocused()
        ? std::nullopt
        : std::optional<Instant>(std::max(m_suspendedAt.value_or(now()), session.startedAt));
    return session;
}

bool WritingCoordinator::checkpointWouldWrite(double t) const
{
    if (!m_session || m_engine.activeSeconds(t) < minimumSessionSeconds)
        return false;
    // Text not known to be stored goes with it.
    if (m_saveState != SaveState::saved() || !m_writtenSession)
        return true;
    return !onlyOpenSecondsDiffer(*m_writtenSession, sessionAt(t));
}

std::optional<double> WritingCoordinator::idleSeconds() const
{
    const double t = uptime();
    if (m_engine.isActive(t) || checkpointWouldWrite(t) || m_rolloverBlocked || !m_nextDayStart
        || (m_entry && m_entry->entryDate != m_writableDate))
        return std::nullopt;
    const double untilDayEnds = m_nextDayStart->secondsSince(now());
    const double untilZoneRead = zoneRereadInterval - (t - m_zoneReadAt);
    return std::max(std::min(untilDayEnds, untilZoneRead), 0.0);
}

void WritingCoordinator::checkpoint()
{
    if (!m_session)
        return;
    const double t = uptime();
    if (m_engine.activeSeconds(t) < minimumSessionSeconds)
        return;
    *m_session = sessionAt(t);
    m_lastCheckpoint = t;

    std::optional<QString> textToSave;
    if (!textIsStored())
        textToSave = m_text.text();
    if (!textToSave && m_writtenSession && onlyOpenSecondsDiffer(*m_writtenSession, *m_session))
        return;
    try {
        setEntry(m_store->saveSession(*m_session, textToSave, now(), wordCount()));
        m_writtenSession = m_session;
        if (textToSave) {
            markSaved();
        }
    } catch (const std::exception &error) {
        setSaveState(SaveState::failed(describe(error)));
    }
    m_sync->scheduleSync(syncDelayAfterSave);
}

void WritingCoordinator::appDidBecomeActive()
{
    m_appIsActive = true;
    updateFocus();
}

void WritingCoordinator::appDidResignActive()
{
    m_appIsActive = false;
    pauseTiming();
    saveNow();
    // The pass runs on by itself; the engine reports only through its own state.
    m_sync->syncNow();
}

void WritingCoordinator::appWillTerminate()
{
    pauseTiming();
    saveNow();
}

void WritingCoordinator::systemWillSleep()
{
    m_systemAwake = false;
    endSession();
    saveNow();
    m_sync->scheduleSync(0);
}

void WritingCoordinator::systemDidWake()
{
    m_systemAwake = true;
    tick();
    updateFocus();
}

void WritingCoordinator::setShowingToday(bool showing)
{
    m_showingToday = showing;
    updateFocus();
}

void WritingCoordinator::rollOver()
{
    pauseTiming();
    if (!saveNow()) {
        // The old day stays open; every tick tries again without repeating the notice.
        if (m_rolloverBlocked)
            return;
        m_rolloverBlocked = true;
        showNotice(blockedRolloverNotice);
        return;
    }
    try {
        setWritableDate(m_store->rollOver(now(), timeZone(), m_policy));
        loadDay();
    } catch (const std::exception &error) {
        setSaveState(SaveState::failed(describe(error)));
        return;
    }
    m_rolloverBlocked = false;
    m_sync->scheduleSync(0);
    showNotice(archivedNotice);
}
