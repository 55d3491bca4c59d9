#include "SyncEngine.h"

#include <QPointer>
#include <exception>

// Construction, the published state and its reloading: SyncEngineState.cpp; sign-in:
// SyncEngineSignIn.cpp; the pass: SyncEnginePass.cpp.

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
    if (!m_passForTesting) {
        // The pass (SyncEnginePass.cpp) keeps isSyncing itself and never throws.
        co_await runPass();
        co_return;
    }
    m_isSyncing = true;
    QPointer<SyncEngine> self(this);
    try {
        co_await m_passForTesting();
    } catch (...) {
    }
    if (self)
        m_isSyncing = false;
}
