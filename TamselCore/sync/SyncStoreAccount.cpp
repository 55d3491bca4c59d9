/*
 * Persists the sync side of the journal: the single account row and its cursor, the outbox of
 * encrypted uploads, per-day bookkeeping, and the ending and sent-deletion markers in app_state.
 * Each JournalStore call runs as one read or write through m_writer. Batch methods run on a
 * database already inside inBatch's write, their changes wrapped by step, and inBatch keeps the
 * steps done before a failure. Acknowledging an upload moves the day's bookkeeping forward and
 * removes its outbox row in the same write. The two app_state markers share ending_user_id, told
 * apart by whether ending_deleted is NULL.
 */
#include "journal/JournalStore.h"
#include "sync/SyncRecords.h"

#include <algorithm>
#include <nlohmann/json.hpp>

// The sync account with its change-feed cursor, the upload queue and the per-day
// bookkeeping of what this installation and the service share.

SyncEntryState JournalStore::syncState(const LocalDate &day, const QString &entryKey, Instant now, Database &db)
{
    // Returns the stored row when the day has one; otherwise it builds a state at revision 0 with
    // no acked hash, which is not written here, so the caller decides whether to save it.
    if (auto state = fetchOne<SyncEntryState>(db, day))
        return *state;
    SyncEntryState state;
    state.entryDate = day;
    state.entryKey = entryKey;
    state.serverRevision = 0;
    state.updatedAt = now;
    state.scannedGeneration = 0;
    return state;
}

void JournalStore::saveSyncAccount(const SyncAccount &account)
{
    m_writer->write([&](Database &db) { upsertRecord(account, QStringLiteral("sync_account"), db); });
}

void JournalStore::setCursor(qint64 cursor)
{
    // No WHERE clause: it sets the cursor on every account row, of which there is at most one.
    m_writer->write([&](Database &db) { db.execute(QStringLiteral("UPDATE sync_account SET cursor = ?"), cursor); });
}

void JournalStore::wipeSyncState()
{
    m_writer->write([](Database &db) {
        // One script clears the account, every day's bookkeeping and the whole outbox; app_state
        // and its ending markers are left as they are.
        db.executeScript(QStringLiteral("DELETE FROM sync_account; DELETE FROM sync_entries; DELETE FROM sync_outbox;"));
    });
}

std::optional<qint64> JournalStore::unshownKeyMark()
{
    return m_writer->read([](Database &db) {
        return db.scalar<qint64>(QStringLiteral("SELECT unshown_key_starts FROM app_state"));
    });
}

void JournalStore::setUnshownKeyMark(std::optional<qint64> starts)
{
    m_writer->write([&](Database &db) {
        loadAppState(db);
        db.execute(QStringLiteral("UPDATE app_state SET unshown_key_starts = ?"), starts);
    });
}

std::optional<JournalStore::BackupEnding> JournalStore::backupEnding()
{
    return m_writer->read([](Database &db) -> std::optional<BackupEnding> {
        // ending_deleted is also the flag that an ending is recorded: NULL means none, whatever
        // ending_user_id holds, since that column can carry a sent-deletion marker instead.
        const std::optional<qint64> deleted = db.scalar<qint64>(QStringLiteral("SELECT ending_deleted FROM app_state"));
        if (!deleted)
            return std::nullopt;
        // A missing user id reads as empty text; a nonzero ending_deleted means the cloud backup
        // was deleted, 0 that backup was only turned off here.
        return BackupEnding{db.scalar<QString>(QStringLiteral("SELECT ending_user_id FROM app_state")).value_or(QString()),
                            *deleted != 0};
    });
}

void JournalStore::setBackupEnding(const std::optional<BackupEnding> &ending)
{
    m_writer->write([&](Database &db) {
        loadAppState(db);
        // Both columns are set together; clearing with nullopt nulls ending_user_id as well, which
        // also drops any sent-deletion marker held there.
        db.execute(QStringLiteral("UPDATE app_state SET ending_user_id = ?, ending_deleted = ?"),
                   ending ? std::optional<QString>(ending->userId) : std::nullopt,
                   ending ? std::optional<qint64>(ending->deleted ? 1 : 0) : std::nullopt);
    });
}

std::optional<QString> JournalStore::deletionSent()
{
    return m_writer->read([](Database &db) {
        // The same column read as a sent-deletion marker, only while no ending is recorded; once
        // ending_deleted is set the WHERE matches no row.
        return db.scalar<QString>(QStringLiteral("SELECT ending_user_id FROM app_state WHERE ending_deleted IS NULL"));
    });
}

void JournalStore::setDeletionSent(const std::optional<QString> &userId)
{
    m_writer->write([&](Database &db) {
        loadAppState(db);
        // Writes only while no ending is recorded, so marking or clearing a sent deletion never
        // overwrites a recorded ending's user id.
        db.execute(QStringLiteral("UPDATE app_state SET ending_user_id = ? WHERE ending_deleted IS NULL"), userId);
    });
}

qint64 JournalStore::serverRevision(const LocalDate &day)
{
    return m_writer->read([&](Database &db) -> qint64 {
        const auto state = fetchOne<SyncEntryState>(db, day);
        // A day with no bookkeeping row counts as revision 0, the same base a fresh syncState
        // gives.
        return state ? state->serverRevision : 0;
    });
}

void JournalStore::enqueue(const OutboxOperation &operation)
{
    m_writer->write([&](Database &db) { insertRecord(db, operation); });
}

std::vector<OutboxOperation> JournalStore::dueOperations(Instant now)
{
    // Sorted here: SQLite would sort whole rows, each with its sealed day, through a
    // temporary file once they outgrow its cache.
    std::vector<OutboxOperation> due = m_writer->read([&](Database &db) {
        // A retry time equal to now counts as due.
        return db.fetchAll<OutboxOperation>(QStringLiteral("SELECT * FROM sync_outbox WHERE next_attempt_at <= ?"), now);
    });
    // Oldest first; stable_sort keeps fetch order among equal createdAt, so operations created at
    // t2, t1, t1 come back as both t1 ones in fetched order, then t2.
    std::stable_sort(due.begin(), due.end(),
                     [](const OutboxOperation &a, const OutboxOperation &b) { return a.createdAt < b.createdAt; });
    return due;
}

qint64 JournalStore::pendingUploadCount()
{
    // Counts every queued operation, due or not.
    return m_writer->read(
        [](Database &db) { return db.scalar<qint64>(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")).value_or(0); });
}

void JournalStore::incrementAttempts(const QUuid &operationId)
{
    m_writer->write([&](Database &db) {
        // Adds one in SQL to the stored count; an id with no row changes nothing.
        db.execute(QStringLiteral("UPDATE sync_outbox SET attempts = attempts + 1 WHERE operation_id = ?"), operationId);
    });
}

void JournalStore::updateOperation(const OutboxOperation &operation, const QString &lastError, Instant nextAttemptAt)
{
    m_writer->write([&](Database &db) {
        OutboxOperation copy = operation;
        // The count comes from the passed operation plus one, not from the stored row, and the
        // whole row is saved back with the new error and retry time.
        copy.attempts = operation.attempts + 1;
        copy.lastError = lastError;
        copy.nextAttemptAt = nextAttemptAt;
        saveRecord(copy, QStringLiteral("sync_outbox"), db);
    });
}

namespace {

// Texts as a JSON array, for "IN (SELECT value FROM json_each(?))".
QString jsonArray(const QStringList &texts)
{
    // An empty list gives [], which json_each turns into no values, so an IN over it matches
    // nothing.
    nlohmann::json array = nlohmann::json::array();
    for (const QString &text : texts)
        array.push_back(text.toStdString());
    return QString::fromStdString(array.dump());
}

void acknowledge(const OutboxOperation &operation, qint64 revision, Instant now, Database &db)
{
    SyncEntryState state = JournalStore::syncState(operation.entryDate, operation.entryKey, now, db);
    // Any earlier upload error for the day is cleared on both branches.
    state.uploadError.reset();
    // Example: stored revision 5, acknowledged 7, so the day takes 7 with the uploaded hash and
    // generation; stored 9, acknowledged 7, so 9 stays.
    if (state.serverRevision <= revision) {
        state.serverRevision = revision;
        state.ackedHash = operation.payloadHash;
        state.scannedGeneration = operation.generation;
    } else {
        // The day already holds a newer revision: look at it again at the next scan.
        state.scannedGeneration = 0;
    }
    state.updatedAt = now;
    JournalStore::upsertRecord(state, QStringLiteral("sync_entries"), db);
    // The outbox row is removed in the same write as the bookkeeping update.
    db.execute(QStringLiteral("DELETE FROM sync_outbox WHERE operation_id = ?"), operation.operationId);
}

} // namespace

void JournalStore::acknowledgeUpload(const OutboxOperation &operation, qint64 revision, Instant now)
{
    m_writer->write([&](Database &db) { acknowledge(operation, revision, now, db); });
}

bool JournalStore::acknowledgeEcho(const QUuid &operationId, qint64 revision, Instant now)
{
    return m_writer->write([&](Database &db) {
        // No queued operation with that id means the revision is not one of this computer's
        // pending uploads; false tells the caller nothing was acknowledged.
        const auto operation = fetchOne<OutboxOperation>(db, operationId);
        if (!operation)
            return false;
        acknowledge(*operation, revision, now, db);
        return true;
    });
}

// --- several operations in one transaction ---------------------------------------

void JournalStore::inBatch(const std::function<void(Batch &)> &body)
{
    // Held outside the write so the failure can be rethrown after the write has returned normally.
    std::exception_ptr failure;
    m_writer->write([&](Database &db) {
        Batch batch(db);
        try {
            body(batch);
        } catch (...) {
            // The steps before the failure are kept, unless it ended the transaction itself.
            if (!db.inTransaction())
                throw;
            failure = std::current_exception();
        }
    });
    // Rethrown only once the write has ended, so the steps done before the failure stay written.
    if (failure)
        std::rethrow_exception(failure);
}

bool JournalStore::Batch::acknowledgeEcho(const QUuid &operationId, qint64 revision, Instant now)
{
    // Most revisions of a pass are other computers' (every one of a restore): looked for
    // before a step is opened for it.
    const auto operation = fetchOne<OutboxOperation>(m_db, operationId);
    if (!operation)
        return false;
    step([&] { acknowledge(*operation, revision, now, m_db); });
    return true;
}

std::map<QString, qint64> JournalStore::Batch::heldRevisions(const QStringList &entryKeys)
{
    std::map<QString, qint64> held;
    // Keys with no bookkeeping row are absent from the result; a key listed twice appears once.
    m_db.query(QStringLiteral("SELECT entry_key, server_revision FROM sync_entries "
                              "WHERE entry_key IN (SELECT value FROM json_each(?))"),
               {jsonArray(entryKeys)}, {}, [&](const Row &row) {
                   held.emplace(row.value<QString>(QStringLiteral("entry_key")),
                                row.value<qint64>(QStringLiteral("server_revision")));
               });
    return held;
}

void JournalStore::Batch::setCursor(qint64 cursor)
{
    // The same update as the store-level setCursor, run as one step of the open batch.
    step([&] { m_db.execute(QStringLiteral("UPDATE sync_account SET cursor = ?"), cursor); });
}

qint64 JournalStore::Batch::serverRevision(const LocalDate &day)
{
    // A plain read on the open database, with no step opened for it.
    const auto state = fetchOne<SyncEntryState>(m_db, day);
    return state ? state->serverRevision : 0;
}

void JournalStore::Batch::enqueue(const OutboxOperation &operation)
{
    step([&] { insertRecord(m_db, operation); });
}

void JournalStore::Batch::countAttempts(const std::vector<QUuid> &operationIds, int change)
{
    // An empty list opens no step at all.
    if (operationIds.empty())
        return;
    QStringList ids;
    // Each id goes through the same conversion used when storing it, so its text matches the
    // stored operation_id.
    for (const QUuid &id : operationIds)
        ids << std::get<QString>(databaseValue(id));
    step([&] {
        // change is added as given, so a negative value takes attempts back; ids with no row are
        // skipped.
        m_db.execute(QStringLiteral("UPDATE sync_outbox SET attempts = attempts + ? "
                                    "WHERE operation_id IN (SELECT value FROM json_each(?))"),
                     qint64(change), jsonArray(ids));
    });
}

void JournalStore::Batch::acknowledgeUpload(const OutboxOperation &operation, qint64 revision, Instant now)
{
    step([&] { acknowledge(operation, revision, now, m_db); });
}

void JournalStore::refuseUpload(const OutboxOperation &operation, const QString &message, Instant now)
{
    m_writer->write([&](Database &db) {
        // The upload is dropped and the day marked blocked with the message in the same write.
        db.execute(QStringLiteral("DELETE FROM sync_outbox WHERE operation_id = ?"), operation.operationId);
        markBlocked(operation.entryDate, operation.entryKey, operation.generation, message, now, db);
    });
}

void JournalStore::resetSyncState(const OutboxOperation &operation)
{
    m_writer->write([&](Database &db) {
        db.execute(QStringLiteral("DELETE FROM sync_outbox WHERE operation_id = ?"), operation.operationId);
        // Forgets what the service holds for the day: revision 0, no acked hash and scanned
        // generation 0, the values a never-synced day starts with, so it is looked at again.
        db.execute(QStringLiteral("UPDATE sync_entries SET server_revision = 0, acked_hash = NULL, scanned_generation = 0 "
                                  "WHERE entry_date = ?"),
                   operation.entryDate);
    });
}
