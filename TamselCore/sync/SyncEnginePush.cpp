#include "sync/SyncEngine.h"

#include "crypto/SyncCrypto.h"
#include "sync/ErrorMessage.h"
#include "versions/EntryPayload.h"

#include <QPointer>
#include <algorithm>
#include <utility>

// The push phase: queue the changed days encrypted, then upload what is due.

namespace {

constexpr double rateLimitDelay = 60;
// Changed days queued in one transaction: enough to make the commits rare, few enough that
// a run's ciphertexts stay small in memory.
constexpr size_t daysQueuedTogether = 100;
// Uploads whose attempts are counted in one commit, which also acknowledges the run before.
constexpr size_t uploadsCountedTogether = 50;
constexpr double storageFullDelay = 3600;

// 30 s doubling with each earlier attempt, at most an hour.
double transportDelay(qint64 attempts)
{
    const qint64 k = std::clamp<qint64>(attempts, 0, 7);
    return std::min(30.0 * double(qint64(1) << k), 3600.0);
}

// A 4xx answer that refuses the day for good. 408 (Request Timeout) and 425 (Too Early)
// say "try again later" and are retried like a 5xx answer.
bool refusesForGood(const SyncAPIError &e)
{
    return e.errorCase() == SyncAPIError::Case::server && e.status() >= 400 && e.status() <= 499 && e.status() != 408
        && e.status() != 425;
}

} // namespace

QCoro::Task<void> SyncEngine::pushOutbox(Run run)
{
    // Step 1: no network, so no account check. The days are queued a run at a time, each
    // run in one transaction.
    std::vector<ChangedDay> days = m_store->changedDays(run.account);
    for (size_t first = 0; first < days.size(); first += daysQueuedTogether) {
        const size_t end = std::min(days.size(), first + daysQueuedTogether);
        m_store->inBatch([&](JournalStore::Batch &batch) {
            for (size_t i = first; i < end; ++i) {
                const ChangedDay day = std::exchange(days[i], ChangedDay());
                const LocalDate date = day.payload.entryDate;
                const QString entryKey = run.entryKey(date);
                std::optional<QString> reason;
                try {
                    day.payload.validate();
                } catch (const EntryPayloadError &e) {
                    if (e.errorCase() != EntryPayloadError::Case::invalid)
                        throw;
                    reason = e.reason();
                }
                if (day.json.size() > EntryPayload::maxEncodedBytes)
                    reason = QStringLiteral("size");
                if (reason) {
                    batch.blockDay(date, entryKey, day.generation,
                                   blockedDayMessage(date, *reason, day.payload.archivedAt.has_value()), m_now());
                    continue;
                }
                const SyncCrypto::Sealed sealed = SyncCrypto::encryptEntry(day.json, run.accountKey, entryKey);
                OutboxOperation operation;
                operation.operationId = QUuid::createUuid();
                operation.entryDate = date;
                operation.entryKey = entryKey;
                operation.baseRevision = batch.serverRevision(date);
                operation.payloadHash = day.payloadHash;
                operation.formatVersion = day.payload.formatVersion;
                operation.generation = day.generation;
                operation.nonce = sealed.nonce;
                operation.ciphertext = sealed.ciphertext;
                operation.attempts = 0;
                operation.nextAttemptAt = m_now();
                operation.createdAt = m_now();
                batch.enqueue(operation);
            }
        });
    }

    // Step 2.
    QPointer<SyncEngine> self(this);
    QSet<LocalDate> changed;
    const auto reportChanged = [&] {
        if (self && !changed.isEmpty())
            onEntriesChanged(changed);
    };
    const auto checkAccount = [&] {
        if (!self || m_accountGeneration != run.generation)
            throw AccountChanged();
    };

    // Attempts are counted a run of uploads at a time, before the run is sent, in the
    // commit that acknowledges the uploads the run before accepted. Should this process end
    // in between, an accepted upload's echo in the feed acknowledges it at the next pass,
    // and an upload of the run not yet sent keeps the attempt counted for it (a later
    // failure of it only waits longer). A pass that stops early writes the acknowledgements
    // it holds and takes back the attempts it did not make.
    std::vector<std::pair<OutboxOperation, qint64>> accepted;
    const auto acknowledgeAccepted = [&](JournalStore::Batch &batch) {
        for (const auto &[operation, revision] : accepted)
            batch.acknowledgeUpload(operation, revision, m_now());
        accepted.clear();
    };
    const std::vector<OutboxOperation> due = m_store->dueOperations(m_now());
    const auto idsOf = [&](size_t from, size_t to) {
        std::vector<QUuid> ids;
        for (size_t i = from; i < to; ++i)
            ids.push_back(due[i].operationId);
        return ids;
    };
    size_t next = 0;    // the upload being sent
    size_t counted = 0; // the end of the uploads whose attempts are counted

    try {
        for (; next < due.size(); ++next) {
            const OutboxOperation &operation = due[next];
            if (next == counted) {
                const size_t end = std::min(due.size(), next + uploadsCountedTogether);
                m_store->inBatch([&](JournalStore::Batch &batch) {
                    acknowledgeAccepted(batch);
                    batch.countAttempts(idsOf(next, end), 1);
                });
                counted = end;
            }
            const EntryUpload upload{operation.entryKey,    operation.operationId, operation.baseRevision,
                                     operation.formatVersion, operation.nonce,       operation.ciphertext};
            std::optional<UploadResult> result;
            std::optional<SyncAPIError> handled;
            try {
                result = co_await run.api->uploadEntry(upload, run.token);
            } catch (const SyncAPIError &e) {
                if (!refusesForGood(e) && e.errorCase() != SyncAPIError::Case::rateLimited
                    && e.errorCase() != SyncAPIError::Case::storageFull && e.errorCase() != SyncAPIError::Case::transport)
                    throw;
                handled = e;
            }
            checkAccount();

            if (handled) {
                const SyncAPIError &e = *handled;
                switch (e.errorCase()) {
                case SyncAPIError::Case::server:
                    m_store->refuseUpload(operation,
                                          refusedDayMessage(operation.entryDate, e.status(), e.message()),
                                          m_now());
                    continue;
                case SyncAPIError::Case::rateLimited:
                    m_store->updateOperation(operation, QStringLiteral("rate limited"), m_now().addingSeconds(rateLimitDelay));
                    throw e;
                case SyncAPIError::Case::storageFull:
                    m_store->updateOperation(operation, QStringLiteral("storage full"),
                                             m_now().addingSeconds(storageFullDelay));
                    throw e;
                default: // transport
                    m_store->updateOperation(operation, e.message(),
                                             m_now().addingSeconds(transportDelay(operation.attempts)));
                    throw e;
                }
            }

            if (const auto *answer = result->asAccepted()) {
                accepted.emplace_back(operation, answer->revision);
                continue;
            }
            const auto &head = result->asConflict()->head;
            if (!head) {
                // The service holds nothing of the day: queue it again as new.
                m_store->updateOperation(operation, QStringLiteral("missing on server"), m_now());
                m_store->resetSyncState(operation);
                continue;
            }
            const std::optional<EntryPayload> payload = readRevision(*head, run);
            if (!payload) {
                // The day stays queued here and is tried again later; the other days go on.
                m_store->updateOperation(operation, QStringLiteral("can't read the server's copy"),
                                         m_now().addingSeconds(transportDelay(operation.attempts)));
                continue;
            }
            applyDownloaded(
                payload->entryDate,
                [&](const LocalDate &writable, bool canOverwrite) {
                    return m_store->applyConflictHead(*payload, operation, head->revision, m_now(), writable,
                                                      canOverwrite);
                },
                changed);
        }
        if (!accepted.empty())
            m_store->inBatch(acknowledgeAccepted);
    } catch (...) {
        // Not for another account. A journal that fails again keeps what the echoes mend.
        if (self && m_accountGeneration == run.generation && (!accepted.empty() || next + 1 < counted)) {
            try {
                m_store->inBatch([&](JournalStore::Batch &batch) {
                    acknowledgeAccepted(batch);
                    batch.countAttempts(idsOf(next + 1, counted), -1);
                });
            } catch (...) {
            }
        }
        reportChanged();
        throw;
    }
    reportChanged();
}
