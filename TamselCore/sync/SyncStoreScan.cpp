/*
 * Finds days whose change generation is past the generation the sync side last scanned, builds
 * each one's payload JSON and hash, and returns the days whose hash differs from the acknowledged
 * one. Days whose hash already matches are only marked as scanned. The query skips days with a
 * stored conflict or a queued upload. blockDay records an upload error together with the
 * generation; uploadErrors lists those messages by day.
 */
#include "journal/JournalStore.h"
#include "sync/SyncRecords.h"
#include "versions/EntryPayload.h"

// The change scan: days whose change generation moved past what the sync side last
// took into account, and the days that cannot be backed up.

std::vector<ChangedDay> JournalStore::changedDays(const SyncAccount &account)
{
    // This is a write rather than a read because matching days get their scanned generation saved
    // during the scan.
    return m_writer->write([&](Database &db) {
        std::vector<std::pair<LocalDate, qint64>> candidates;
        // A day with no sync_entries row counts as scanned at generation 0, so any change of it
        // qualifies. Its conflict_payload is also NULL through the left join, so it is not
        // excluded as a conflict.
        db.query(QStringLiteral("SELECT c.entry_date, c.generation FROM entry_changes c\n"
                                "JOIN entries e ON e.entry_date = c.entry_date\n"
                                "LEFT JOIN sync_entries s ON s.entry_date = c.entry_date\n"
                                "LEFT JOIN sync_outbox o ON o.entry_date = c.entry_date\n"
                                "WHERE c.generation > COALESCE(s.scanned_generation, 0)\n"
                                "  AND s.conflict_payload IS NULL AND o.operation_id IS NULL\n"
                                "ORDER BY c.entry_date"),
                 {}, {}, [&](const Row &row) {
                     candidates.emplace_back(row.value<LocalDate>(QStringLiteral("entry_date")),
                                             row.value<qint64>(QStringLiteral("generation")));
                 });

        std::vector<ChangedDay> changed;
        for (const auto &[day, generation] : candidates) {
            // Days outside the scope stay unmarked, so they are found again if it widens.
            if (!account.includes(day))
                continue;
            // A day for which no payload can be built is skipped and left unmarked, so it comes up
            // again on the next scan.
            auto payload = JournalStore::payload(day, db);
            if (!payload)
                continue;
            // The encoded bytes are returned with their hash, so the bytes that were hashed are
            // the same bytes the caller receives.
            QByteArray json = payload->jsonData();
            QString hash = EntryPayload::payloadHash(json);
            auto state = fetchOne<SyncEntryState>(db, day);
            // Equal hashes mean the service already acknowledged this content. Only the generation
            // is recorded, and the day is not returned.
            if (state && state->ackedHash && *state->ackedHash == hash) {
                state->scannedGeneration = generation;
                saveRecord(*state, QStringLiteral("sync_entries"), db);
                continue;
            }
            changed.push_back(ChangedDay{std::move(*payload), std::move(hash), generation, std::move(json)});
        }
        return changed;
    });
}

void JournalStore::blockDay(const LocalDate &day, const QString &entryKey, qint64 generation, const QString &message,
                            Instant now)
{
    m_writer->write([&](Database &db) { markBlocked(day, entryKey, generation, message, now, db); });
}

// This is the same marking as blockDay, run as a step of the batch on its database instead of in a
// write of its own.
void JournalStore::Batch::blockDay(const LocalDate &day, const QString &entryKey, qint64 generation,
                                   const QString &message, Instant now)
{
    step([&] { markBlocked(day, entryKey, generation, message, now, m_db); });
}

void JournalStore::markBlocked(const LocalDate &day, const QString &entryKey, qint64 generation, const QString &message,
                               Instant now, Database &db)
{
    SyncEntryState state = syncState(day, entryKey, now, db);
    // Once the blocked generation is recorded as scanned, changedDays skips the day until a later
    // change raises its generation.
    state.scannedGeneration = generation;
    state.uploadError = message;
    state.updatedAt = now;
    upsertRecord(state, QStringLiteral("sync_entries"), db);
}

std::map<LocalDate, QString> JournalStore::uploadErrors()
{
    return m_writer->read([](Database &db) {
        std::map<LocalDate, QString> errors;
        for (const SyncEntryState &state :
             db.fetchAll<SyncEntryState>(QStringLiteral("SELECT * FROM sync_entries WHERE upload_error IS NOT NULL")))
            errors.emplace(state.entryDate, *state.uploadError);
        return errors;
    });
}

std::optional<EntryPayload> JournalStore::payload(const LocalDate &day)
{
    return m_writer->read([&](Database &db) { return payload(day, db); });
}
