#include "SyncEngine.h"

#include <QPointer>
#include <exception>

// Construction, the published state and its reloading: SyncEngineState.cpp; sign-in:
// SyncEngineSignIn.cpp.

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
    if (!m_account || m_isSyncing)
        co_return;
    m_isSyncing = true;
    QPointer<SyncEngine> self(this);
    try {
        co_await runPass();
    } catch (...) {
        // The pass reports its failures through the engine's state, never to the caller.
    }
    if (self)
        m_isSyncing = false;
}

QCoro::Task<void> SyncEngine::runPass()
{
    if (m_passForTesting)
        co_await m_passForTesting();
}
