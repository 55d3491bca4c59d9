#include "sync/SyncEngine.h"

// Downloaded days reach the journal here, from the pull and from refused uploads.

RemoteApplyResult SyncEngine::applyDownloaded(const LocalDate &day,
                                              const std::function<RemoteApplyResult(const LocalDate &, bool)> &apply,
                                              QSet<LocalDate> &changed)
{
    const LocalDate writable = m_writableDate();
    const RemoteApplyResult result = apply(writable, mayOverwrite(day, writable));
    if (result != RemoteApplyResult::inserted && result != RemoteApplyResult::updated)
        return result;
    // The page shown for writing is reloaded before anything else can run: a phase
    // reports at its end, after network waits in which the person may type.
    if (day == writable)
        onEntriesChanged(QSet<LocalDate>{day});
    else
        changed.insert(day);
    return result;
}
