#include "journal/JournalStore.h"
#include "journal/Text.h"
#include "sync/SessionRows.h"
#include "sync/SyncRecords.h"
#include "versions/EntryPayload.h"

// Days that hold a local and a downloaded version at once, and how the user settles them.

namespace {

EntryPayload decodeStored(const QString &json)
{
    return EntryPayload::decodePayload(json.toUtf8());
}

} // namespace

std::vector<SyncConflict> JournalStore::conflicts()
{
    return m_writer->read([](Database &db) {
        std::vector<SyncConflict> list;
        const auto states = db.fetchAll<SyncEntryState>(
            QStringLiteral("SELECT * FROM sync_entries WHERE conflict_payload IS NOT NULL ORDER BY entry_date"));
        for (const SyncEntryState &state : states) {
            std::optional<EntryPayload> remote;
            try {
                remote = decodeStored(*state.conflictPayload);
            } catch (const std::exception &) {
                continue; // unreadable: not offered for review
            }
            // Without a page there is no payload, and no conflict to offer.
            const auto local = payload(state.entryDate, db);
            if (!local)
                continue;
            list.push_back(
                SyncConflict{state.entryDate, local->canonical, remote->canonical, local->archivedAt.has_value()});
        }
        return list;
    });
}

void JournalStore::resolveConflict(const LocalDate &day, ConflictResolution choice, Instant now)
{
    m_writer->write([&](Database &db) {
        auto state = fetchOne<SyncEntryState>(db, day);
        if (!state || !state->conflictPayload || !state->conflictRevision)
            return;
        const auto page = db.fetchFirst<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date = ?"), day);
        if (!page)
            return;
        const EntryPayload remote = decodeStored(*state->conflictPayload);
        const EntryVersion current = currentVersion(*page, db);

        if (!page->isArchived()) {
            EntryVersion version = remote.canonical;
            switch (choice) {
            case ConflictResolution::keepLocal:
                version.markdown = page->markdown;
                break;
            case ConflictResolution::keepRemote:
                break;
            case ConflictResolution::combine:
                version.markdown = page->markdown + QStringLiteral("\n\n") + remote.canonical.markdown;
                break;
            }
            if (page->goalSeconds)
                version.goalSeconds = page->goalSeconds;
            writeVersion(version, *page, now, db);

            const Entry written = *fetchOne<Entry>(db, page->id);
            const QString writtenHash = currentVersion(written, db).contentHash();
            std::vector<EntryVersion> retained;
            if (choice == ConflictResolution::keepRemote)
                retained.push_back(current);
            retained.insert(retained.end(), remote.alternates.begin(), remote.alternates.end());
            recordAlternates(retained, day, writtenHash, now, db);
        } else {
            // An archived page never changes: the choice only decides which version is shown.
            const QString pageHash = current.contentHash();
            recordAlternates(remote.allVersions(), day, pageHash, now, db);
            const QString remoteHash = remote.canonical.contentHash();
            if (choice == ConflictResolution::keepRemote && remoteHash != pageHash) {
                DisplayChoice shown;
                shown.entryDate = day;
                shown.contentHash = remoteHash;
                shown.chosenAt = now;
                upsertRecord(shown, QStringLiteral("entry_display_choices"), db);
            } else {
                db.execute(QStringLiteral("DELETE FROM entry_display_choices WHERE entry_date = ?"), day);
            }
        }

        // Upload the settled day on top of the conflict's revision.
        state->serverRevision = *state->conflictRevision;
        state->conflictPayload.reset();
        state->conflictRevision.reset();
        state->ackedHash.reset();
        state->scannedGeneration = 0;
        state->updatedAt = now;
        upsertRecord(*state, QStringLiteral("sync_entries"), db);
    });
}

void JournalStore::writeVersion(const EntryVersion &version, const Entry &page, Instant now, Database &db)
{
    Entry copy = page;
    copy.markdown = version.markdown;
    copy.wordCount = WordCounter::count(version.markdown);
    // The goal lands before any session of the version: once the page has active time
    // the database locks its goal, and a refused write would stop every later pass at
    // this same revision. A goal already locked here stays.
    if (version.goalSeconds && version.goalSeconds != page.goalSeconds
        && (!page.goalSeconds || activeSeconds(page.id, db) == 0))
        copy.goalSeconds = version.goalSeconds;
    copy.localRevision += 1;
    copy.updatedAt = now;
    saveRecord(copy, QStringLiteral("entries"), db);

    const QUuid device = loadAppState(db).installationId;
    for (const SessionPayload &s : version.sessions) {
        const auto stored = fetchOne<WritingSession>(db, s.id);
        if (!stored) {
            insertRecord(db, sessionRow(s, page.id));
            continue;
        }
        // A session written here is never replaced by a copy from elsewhere.
        if (stored->writerDeviceId == device)
            continue;
        if (s.revision > stored->revision)
            saveRecord(sessionRow(s, page.id), QStringLiteral("writing_sessions"), db);
    }

    if (!copy.completedAt && copy.goalSeconds
        && activeSeconds(page.id, db) >= static_cast<double>(*copy.goalSeconds)) {
        copy.completedAt = version.completedAt.value_or(now);
        saveRecord(copy, QStringLiteral("entries"), db);
    }
}
