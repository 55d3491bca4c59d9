#include "sync/SyncEngine.h"

#include <QPointer>

// The pull phase: other devices' days from the change feed, page by page.

QCoro::Task<void> SyncEngine::pullChanges(Run run)
{
    QPointer<SyncEngine> self(this);
    // The stored cursor, not the run's copy: an earlier pass may have moved it.
    const std::optional<SyncAccount> stored = m_store->syncAccount();
    qint64 cursor = stored ? stored->cursor : 0;

    for (;;) {
        const ChangesPage page = co_await run.api->fetchChanges(cursor, run.token);
        if (!self || m_accountGeneration != run.generation)
            throw AccountChanged();

        QSet<LocalDate> changed;
        try {
            for (const RemoteRevision &revision : page.changes) {
                if (revision.operationId && m_store->acknowledgeEcho(*revision.operationId, revision.revision, m_now()))
                    continue;
                const EntryPayload payload = openRevision(revision, run.accountKey);
                applyDownloaded(
                    payload.entryDate,
                    [&](const LocalDate &writable, bool canOverwrite) {
                        return m_store->applyRemoteDay(payload, revision.revision, revision.entryKey, m_now(), writable,
                                                       canOverwrite);
                    },
                    changed);
            }
            m_store->setCursor(page.cursor);
        } catch (...) {
            // The days applied before the failure are on the page already.
            if (!changed.isEmpty())
                onEntriesChanged(changed);
            throw;
        }
        if (!changed.isEmpty())
            onEntriesChanged(changed);

        if (!page.hasMore)
            break;
        cursor = page.cursor;
    }
}
