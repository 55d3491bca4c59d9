#include "sync/SyncEngine.h"

#include "sync/ErrorMessage.h"

#include <QCryptographicHash>
#include <QPointer>
#include <optional>
#include <utility>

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

// The next page, asked for while this one is applied. It keeps its client: a pass that
// ends before it comes drops it, and it finishes on its own.
QCoro::Task<ChangesPage> fetchAhead(std::shared_ptr<SyncAPI> api, qint64 cursor, QString token)
{
    co_return co_await api->fetchChanges(cursor, std::move(token));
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
    std::optional<QCoro::Task<ChangesPage>> ahead;

    for (int pages = 1;; ++pages) {
        QCoro::Task<ChangesPage> asking =
            ahead ? std::move(*std::exchange(ahead, std::nullopt)) : run.api->fetchChanges(cursor, run.token);
        const ChangesPage page = co_await std::move(asking);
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

        // The next page's cursor is this page's whatever applying it does: the wait for the
        // next page overlaps the work on this one. Asking twice reads nothing twice.
        if (page.hasMore && page.cursor > cursor && pages < maxFeedPagesPerPass)
            ahead.emplace(fetchAhead(run.api, page.cursor, run.token));

        QSet<LocalDate> changed;
        try {
            // The page's days are applied in one transaction, each whole or not at all; the
            // writable day's page alone is asked about, written and reported on its own.
            const qsizetype count = page.changes.size();
            qsizetype next = 0;
            bool pageDone = false;
            bool cursorMoved = false;
            while (!pageDone) {
                const LocalDate writable = m_writableDate();
                std::optional<std::pair<qsizetype, EntryPayload>> today;
                m_store->inBatch([&](JournalStore::Batch &batch) {
                    QStringList keys;
                    for (qsizetype i = next; i < count; ++i)
                        keys << page.changes[i].entryKey;
                    const std::map<QString, qint64> held = batch.heldRevisions(keys);
                    for (; next < count; ++next) {
                        const RemoteRevision &revision = page.changes[next];
                        if (revision.operationId && batch.acknowledgeEcho(*revision.operationId, revision.revision, m_now())) {
                            unreadable.entryKeys.remove(revision.entryKey);
                            continue;
                        }
                        // A revision no newer than the day's own changes nothing (the echo of an
                        // acknowledged upload): it is not opened. It stands for any older one of
                        // the day that could not be read.
                        if (const auto found = held.find(revision.entryKey);
                            found != held.end() && found->second >= revision.revision) {
                            unreadable.entryKeys.remove(revision.entryKey);
                            continue;
                        }
                        std::optional<EntryPayload> payload = readRevision(revision, run);
                        if (!payload)
                            continue;
                        // The day's newer revision replaces one that could not be read.
                        unreadable.entryKeys.remove(revision.entryKey);
                        if (payload->entryDate == writable) {
                            today.emplace(next++, std::move(*payload));
                            return;
                        }
                        const RemoteApplyResult result = batch.applyRemoteDay(
                            *payload, revision.revision, revision.entryKey, m_now(), writable, true);
                        if (result == RemoteApplyResult::inserted || result == RemoteApplyResult::updated)
                            changed.insert(payload->entryDate);
                    }
                    pageDone = true;
                    // Behind a revision that could not be read the stored cursor stays, so that a
                    // start of the application, or a new key, reads it again.
                    if (unreadable.entryKeys.isEmpty() && page.cursor > storedCursor) {
                        batch.setCursor(page.cursor);
                        cursorMoved = true;
                    }
                });
                if (today) {
                    const RemoteRevision &revision = page.changes[today->first];
                    const EntryPayload &payload = today->second;
                    applyDownloaded(
                        payload.entryDate,
                        [&](const LocalDate &writableDay, bool canOverwrite) {
                            return m_store->applyRemoteDay(payload, revision.revision, revision.entryKey, m_now(),
                                                           writableDay, canOverwrite);
                        },
                        changed);
                }
            }
            if (cursorMoved)
                storedCursor = page.cursor;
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
