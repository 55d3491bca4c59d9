#include "sync/SyncEngine.h"

#include "sync/ErrorMessage.h"

#include <QCryptographicHash>
#include <QPointer>

// The pull phase: other devices' days from the change feed, page by page.

namespace {

// The status of a feed that cannot be read on: the push still runs, the next pass tries
// again; the feed's own positions come last.
QString feedProblem(const QString &what, const QString &detail)
{
    // Short: the status line shows two lines at most.
    return QStringLiteral("Changes from other computers can't be read yet: the backup server's change list %1. "
                          "Tamsel keeps backing up and tries again.")
               .arg(what)
        + errorDetail(QStringLiteral("feed ") + detail);
}

} // namespace

QCoro::Task<void> SyncEngine::pullChanges(Run run)
{
    QPointer<SyncEngine> self(this);
    // The stored cursor, not the run's copy: an earlier pass may have moved it.
    const std::optional<SyncAccount> stored = m_store->syncAccount();
    qint64 storedCursor = stored ? stored->cursor : 0;
    const qint64 keyVersion = stored ? stored->keyVersion : 0;
    const QByteArray keyDigest = QCryptographicHash::hash(
        QByteArrayView(run.accountKey.data(), SymmetricKey::byteCount), QCryptographicHash::Sha256);
    // What this process read past the stored cursor is read again only when that can
    // change the outcome: another key, another account, or a cursor moved elsewhere.
    if (!m_feedRead || m_feedRead->generation != run.generation || m_feedRead->keyVersion != keyVersion
        || m_feedRead->keyDigest != keyDigest || m_feedRead->storedCursor != storedCursor)
        m_feedRead = std::make_shared<FeedRead>(FeedRead{run.generation, keyVersion, keyDigest, storedCursor,
                                                         storedCursor, {}});
    // The pass keeps its own: an unlock while it waits drops the engine's.
    const std::shared_ptr<FeedRead> read = m_feedRead;
    Unreadable &unreadable = *run.unreadable;
    unreadable = read->unreadable;
    qint64 cursor = read->reached;
    bool restarted = false;

    for (int pages = 1;; ++pages) {
        const ChangesPage page = co_await run.api->fetchChanges(cursor, run.token);
        if (!self || m_accountGeneration != run.generation)
            throw AccountChanged();
        if (page.cursor < cursor) {
            if (restarted) {
                *run.feedProblem = feedProblem(QStringLiteral("started over twice"),
                                               QStringLiteral("went back from %1 to %2").arg(cursor).arg(page.cursor));
                break;
            }
            // The feed began again (the service was restored from an older copy, or moved):
            // its positions are not the ones stored here, and a position it answers may skip
            // what it holds. It is read from its start; the store skips revisions it holds.
            restarted = true;
            m_store->setCursor(0);
            storedCursor = 0;
            cursor = 0;
            unreadable = Unreadable();
            *read = FeedRead{run.generation, keyVersion, keyDigest, 0, 0, {}};
            if (pages >= maxFeedPagesPerPass)
                break;
            continue;
        }
        // Asked for again, the same page would come back for ever: nothing of it is stored,
        // and the next pass comes at its time.
        if (page.cursor == cursor && page.hasMore) {
            *run.feedProblem = feedProblem(QStringLiteral("is stuck"), QStringLiteral("stuck at %1").arg(cursor));
            break;
        }

        QSet<LocalDate> changed;
        try {
            for (const RemoteRevision &revision : page.changes) {
                if (revision.operationId && m_store->acknowledgeEcho(*revision.operationId, revision.revision, m_now())) {
                    unreadable.entryKeys.remove(revision.entryKey);
                    continue;
                }
                const std::optional<EntryPayload> payload = readRevision(revision, run);
                if (!payload)
                    continue;
                // The day's newer revision replaces one that could not be read.
                unreadable.entryKeys.remove(revision.entryKey);
                applyDownloaded(
                    payload->entryDate,
                    [&](const LocalDate &writable, bool canOverwrite) {
                        return m_store->applyRemoteDay(*payload, revision.revision, revision.entryKey, m_now(), writable,
                                                       canOverwrite);
                    },
                    changed);
            }
            // Behind a revision that could not be read the stored cursor stays, so that a
            // start of the application, or a new key, reads it again.
            if (unreadable.entryKeys.isEmpty() && page.cursor > storedCursor) {
                m_store->setCursor(page.cursor);
                storedCursor = page.cursor;
            }
            read->storedCursor = storedCursor;
            read->reached = page.cursor;
            read->unreadable = unreadable;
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
        if (pages >= maxFeedPagesPerPass) {
            // After a restart, a feed that keeps going back must not make passes run back to back.
            if (!restarted)
                scheduleSync(0);
            break;
        }
        cursor = page.cursor;
    }
}
