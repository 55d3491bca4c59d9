/*
 * Reads the stored sync account (the first row of sync_account, or nothing) through the store's
 * writer.
 */
#include "journal/JournalStore.h"
#include "sync/SyncRecords.h"

std::optional<SyncAccount> JournalStore::syncAccount()
{
    return m_writer->read(
        [](Database &db) { return db.fetchFirst<SyncAccount>(QStringLiteral("SELECT * FROM sync_account")); });
}
