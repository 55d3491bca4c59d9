#include "SyncEngine.h"

#include <QPointer>
#include <coroutine>
#include <exception>

// Pass requests and the journal's hooks (conflict resolution). Construction, the published
// state and its reloading: SyncEngineState.cpp; sign-in: SyncEngineSignIn.cpp; the pass:
// SyncEnginePass.cpp; set-up, keys, turning off and deleting: see SyncEngine.h.

namespace {

// Suspends a coroutine for a number of seconds on the scheduler. The handle lives in the
// coroutine's frame; the coroutine checks its owner after resuming.
struct SchedulerWait {
    Scheduler &scheduler;
    double seconds;
    ScheduledJob &handle;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine)
    {
        handle = scheduler.after(seconds, [coroutine] { coroutine.resume(); });
    }
    void await_resume() const noexcept {}
};

} // namespace

void SyncEngine::scheduleSync(double seconds)
{
    if (!isOn())
        return;
    if (seconds > 0 && m_scheduledUploadTask.isPending())
        return;
    if (seconds <= 0)
        m_scheduledUploadTask.cancel();
    m_scheduledUploadTask = m_scheduler->after(seconds, [self = QPointer<SyncEngine>(this)] {
        if (!self)
            return;
        self->m_scheduledUploadTask = ScheduledJob();
        // Runs on by itself; the task ends when the pass ends.
        self->syncNow();
    });
}

QCoro::Task<void> SyncEngine::syncNow()
{
    if (!m_account)
        co_return;
    if (m_passRunning) {
        // Whatever asked (a resolved conflict, a new set-up) needs a pass that starts
        // after its change; one more pass follows the running one.
        m_passRequested = true;
        co_return;
    }
    QPointer<SyncEngine> self(this);
    m_passRunning = true;
    do {
        m_passRequested = false;
        if (!m_passForTesting) {
            // The pass (SyncEnginePass.cpp) keeps isSyncing itself and never throws. It
            // may wait on the keyring before it sets isSyncing.
            co_await runPass();
            continue;
        }
        m_isSyncing = true;
        try {
            co_await m_passForTesting();
        } catch (...) {
        }
        if (self)
            m_isSyncing = false;
    } while (self && m_passRequested && m_account);
    if (!self)
        co_return;
    m_passRunning = false;
    // Asked after the pass, so that a service that answers again is asked once more.
    if (rotationAnswerLost() && !m_keyOperationRunning)
        emit unshownKeyMayBeWaiting();
}

QCoro::Task<void> SyncEngine::waitThenSync()
{
    if (!isOn())
        co_return;
    m_scheduledUploadTask.cancel();
    m_scheduledUploadTask = ScheduledJob();
    QPointer<SyncEngine> self(this);
    const std::shared_ptr<Scheduler> scheduler = m_scheduler;
    while (m_passRunning) {
        ScheduledJob wait;
        co_await SchedulerWait{*scheduler, 0.1, wait};
        if (!self)
            co_return;
    }
    co_await syncNow();
}

void SyncEngine::resolveConflict(const LocalDate &date, ConflictResolution choice)
{
    // The local side of today's conflict is the page as the person sees it, unsaved words
    // included; when they cannot be stored, nothing is settled.
    if (date == m_writableDate())
        saveToday();
    m_store->resolveConflict(date, choice, m_now());
    reloadState(true);
    onEntriesChanged(QSet<LocalDate>{date});
    scheduleSync(0);
}
