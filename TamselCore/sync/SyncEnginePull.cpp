#include "sync/SyncEngine.h"

#include <QPointer>

// The pull phase: other devices' days from the change feed, page by page.

QCoro::Task<void> SyncEngine::pullChanges(Run run)
{
    QPointer<SyncEngine> self(this);
    // The stored cursor, not the run's copy: an earlier pass may have moved it.
    const std::optional<SyncAccount> stored = m_store->syncAccount();
    qint64 storedCursor = stored ? stored->cursor : 0;
    qint64 cursor = storedCursor;
    if (m_feedReachedGeneration != run.generation) {
        m_feedReachedGeneration = run.generation;
        m_feedReached = storedCursor;
    }
    int newPages = 0;

    for (;;) {
        const ChangesPage page = co_await run.api->fetchChanges(cursor, run.token);
        if (!self || m_accountGeneration != run.generation)
            throw AccountChanged();
        // A page that does not move the feed forward would be asked for again and again.
        if (page.cursor < cursor || (page.cursor == cursor && (page.hasMore || !page.changes.empty())))
            throw FeedDidNotAdvance(cursor, page.cursor);

        QSet<LocalDate> changed;
        try {
            for (const RemoteRevision &revision : page.changes) {
                if (revision.operationId && m_store->acknowledgeEcho(*revision.operationId, revision.revision, m_now()))
                    continue;
                const std::optional<EntryPayload> payload = readRevision(revision, run);
                if (!payload)
                    continue;
                applyDownloaded(
                    payload->entryDate,
                    [&](const LocalDate &writable, bool canOverwrite) {
                        return m_store->applyRemoteDay(*payload, revision.revision, revision.entryKey, m_now(), writable,
                                                       canOverwrite);
                    },
                    changed);
            }
            // Behind a revision that could not be read the stored cursor stays, so that
            // every later pass reads it again (with a new key, or its newer revision).
            if (run.unreadable->entryKeys.isEmpty() && page.cursor > storedCursor) {
                m_store->setCursor(page.cursor);
                storedCursor = page.cursor;
            }
        } catch (...) {
            // The days applied before the failure are on the page already.
            if (!changed.isEmpty())
                onEntriesChanged(changed);
            throw;
        }
        if (!changed.isEmpty())
            onEntriesChanged(changed);

        if (page.cursor > m_feedReached) {
            m_feedReached = page.cursor;
            ++newPages;
        }
        if (!page.hasMore)
            break;
        if (newPages >= maxNewFeedPagesPerPass) {
            scheduleSync(0);
            break;
        }
        cursor = page.cursor;
    }
}
