#include "journal/JournalStore.h"
#include "journal/Text.h"
#include "sync/SessionRows.h"
#include "sync/SyncRecords.h"
#include "versions/EntryPayload.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <algorithm>
#include <atomic>

// Applying a day downloaded from another device: a downloaded version replaces local
// content only when nothing local would be lost; otherwise both are kept.

namespace {

// A new page's identifier that sorts after those this process made before it: the time in
// milliseconds, then a count within the millisecond, then random bits (a version 7 UUID). A
// restore adds thousands of pages; each transaction then adds to the end of the indexes on
// page identifiers instead of rewriting leaves all over them.
QUuid orderedPageId()
{
    static std::atomic<quint64> last{0}; // milliseconds << 12 | count
    const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch()) << 12;
    quint64 seen = last.load();
    quint64 next;
    do
        next = std::max(seen + 1, now);
    while (!last.compare_exchange_weak(seen, next));
    const quint64 ms = next >> 12;
    QUuid id;
    id.data1 = uint(ms >> 16);
    id.data2 = ushort(ms);
    id.data3 = ushort(0x7000 | (next & 0x0fff));
    const quint64 tail = (QRandomGenerator::system()->generate64() & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    for (int i = 0; i < 8; ++i)
        id.data4[i] = uchar(tail >> (56 - 8 * i));
    return id;
}

void archivePage(const QUuid &id, Instant archivedAt, Database &db)
{
    db.execute(QStringLiteral("UPDATE entries SET archived_at = ? WHERE id = ?"), archivedAt, id);
}

// The day now stands as the service holds it at this revision. The change scan would
// find the day's payload equal to the acknowledged one and only mark it as scanned; it is
// marked here, so that a restored day is not built and hashed a second time. A day with
// an upload queued is left to the scan, as the scan leaves it. local: the day as
// JournalStore::payload reads it now.
void takeRevisionOver(SyncEntryState &state, qint64 revision, Instant now, const std::optional<EntryPayload> &local,
                      Database &db)
{
    state.serverRevision = revision;
    state.ackedHash = local ? std::optional<QString>(local->payloadHash()) : std::nullopt;
    state.conflictPayload.reset();
    state.conflictRevision.reset();
    state.uploadError.reset();
    state.updatedAt = now;
    if (local) {
        // The day's generation, none while an upload of it is queued; one statement for both.
        if (const auto generation = db.scalar<qint64>(
                QStringLiteral("SELECT generation FROM entry_changes WHERE entry_date = ?1 "
                               "AND NOT EXISTS (SELECT 1 FROM sync_outbox WHERE entry_date = ?1)"),
                state.entryDate))
            state.scannedGeneration = std::max(state.scannedGeneration, *generation);
    }
    JournalStore::upsertRecord(state, QStringLiteral("sync_entries"), db);
}

void takeRevisionOver(SyncEntryState &state, qint64 revision, Instant now, Database &db)
{
    takeRevisionOver(state, revision, now, JournalStore::payload(state.entryDate, db), db);
}

// An instant as a row gives it back (whole milliseconds), or none for one its text cannot carry.
std::optional<Instant> asStored(Instant instant)
{
    return Instant::fromDatabaseText(instant.databaseText());
}

// The day insertDownloadedDay just wrote, as JournalStore::payload reads it back, told
// without reading it; none where that cannot be sure: a day that keeps other versions
// (which one shows, and their order, is decided on reading), or a value a row would not
// give back as it is.
std::optional<EntryPayload> asInserted(const EntryPayload &payload, const Entry &page, Database &db)
{
    if (!payload.alternates.empty()
        || db.scalar<qint64>(QStringLiteral("SELECT 1 FROM entry_alternates WHERE entry_date = ? LIMIT 1"), page.entryDate))
        return std::nullopt;
    // Texts need no such care: they are stored as the payload's JSON writes them, in UTF-8,
    // so what reads back writes the same bytes, even for a lone surrogate.
    if (LocalDate::fromString(page.entryDate.description()) != page.entryDate)
        return std::nullopt;
    const auto stored = [](std::optional<Instant> instant, std::optional<Instant> &out) {
        out = instant ? asStored(*instant) : std::nullopt;
        return out.has_value() == instant.has_value();
    };
    EntryPayload local;
    local.formatVersion = EntryPayload::currentFormatVersion;
    local.entryDate = page.entryDate;
    local.timezoneId = page.timezoneId;
    std::optional<Instant> createdAt;
    if (!stored(page.createdAt, createdAt) || !stored(page.archivedAt, local.archivedAt)
        || !stored(page.completedAt, local.canonical.completedAt))
        return std::nullopt;
    local.createdAt = *createdAt;
    local.canonical.markdown = page.markdown;
    local.canonical.goalSeconds = page.goalSeconds;
    local.canonical.sessions = payload.canonical.sessions;
    for (SessionPayload &s : local.canonical.sessions) {
        std::optional<Instant> startedAt;
        if (!stored(s.startedAt, startedAt) || !stored(s.endedAt, s.endedAt))
            return std::nullopt;
        s.startedAt = *startedAt;
    }
    EntryVersion::sortSessions(local.canonical.sessions);
    return local;
}

void setDisplayChoice(const LocalDate &day, const QString &contentHash, const QString &pageHash, Instant now, Database &db)
{
    if (contentHash == pageHash) {
        db.execute(QStringLiteral("DELETE FROM entry_display_choices WHERE entry_date = ?"), day);
        return;
    }
    DisplayChoice choice;
    choice.entryDate = day;
    choice.contentHash = contentHash;
    choice.chosenAt = now;
    JournalStore::upsertRecord(choice, QStringLiteral("entry_display_choices"), db);
}

// answersUpload: the revision is the service's answer to an upload of the day, which is
// compared even when it is not newer than the one held here.
RemoteApplyResult applyDay(const EntryPayload &remote, qint64 revision, const QString &entryKey, Instant now,
                           const LocalDate &writableDate, bool canOverwrite, bool answersUpload, Database &db)
{
    const LocalDate day = remote.entryDate;
    SyncEntryState state = JournalStore::syncState(day, entryKey, now, db);
    // Not newer, yet the service's head: it was restored from an older copy. What is
    // typed here is never replaced by it.
    const bool olderHead = state.serverRevision >= revision;
    if (olderHead && !answersUpload)
        return RemoteApplyResult::unchanged;

    const auto page = db.fetchFirst<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date = ?"), day);
    if (!page) {
        const Entry inserted = JournalStore::insertDownloadedDay(remote, writableDate, now, db);
        if (auto local = asInserted(remote, inserted, db))
            takeRevisionOver(state, revision, now, local, db);
        else
            takeRevisionOver(state, revision, now, db);
        return RemoteApplyResult::inserted;
    }

    const auto local = JournalStore::payload(day, db);
    if (local->sameContent(remote)) {
        takeRevisionOver(state, revision, now, db);
        return RemoteApplyResult::unchanged;
    }

    const EntryVersion current = JournalStore::currentVersion(*page, db);
    const bool localEmpty = current.isEmpty() && local->alternates.empty();
    const std::vector<EntryVersion> downloaded = remote.allVersions();
    const bool hasContent = std::any_of(downloaded.begin(), downloaded.end(), [](const EntryVersion &v) { return !v.isEmpty(); });
    if (!hasContent) {
        // A downloaded empty day never empties a local page; the page goes up again instead.
        if (localEmpty) {
            takeRevisionOver(state, revision, now, db);
        } else {
            state.serverRevision = revision;
            state.ackedHash.reset();
            state.scannedGeneration = 0;
            state.updatedAt = now;
            JournalStore::upsertRecord(state, QStringLiteral("sync_entries"), db);
        }
        return RemoteApplyResult::unchanged;
    }

    const qint64 queued =
        db.scalar<qint64>(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE entry_date = ?"), day).value_or(0);
    const bool safe = !olderHead
        && (localEmpty || (state.ackedHash && *state.ackedHash == local->payloadHash() && !state.conflictPayload && queued < 1));

    if (safe && !page->isArchived() && canOverwrite) {
        JournalStore::writeVersion(remote.canonical, *page, now, db);
        JournalStore::recordAlternates(remote.alternates, day, remote.canonical.contentHash(), now, db);
        if (remote.archivedAt)
            archivePage(page->id, *remote.archivedAt, db);
        takeRevisionOver(state, revision, now, db);
        return RemoteApplyResult::updated;
    }

    if (safe && page->isArchived()) {
        const QString pageHash = current.contentHash();
        const bool holdsPageVersion = std::any_of(downloaded.begin(), downloaded.end(),
                                                  [&](const EntryVersion &v) { return v.contentHash() == pageHash; });
        if (localEmpty || holdsPageVersion) {
            JournalStore::recordAlternates(downloaded, day, pageHash, now, db);
            setDisplayChoice(day, remote.canonical.contentHash(), pageHash, now, db);
            takeRevisionOver(state, revision, now, db);
            return RemoteApplyResult::updated;
        }
    }

    if (local->equivalent(remote)) {
        takeRevisionOver(state, revision, now, db);
        return RemoteApplyResult::unchanged;
    }
    JournalStore::recordConflict(remote, day, entryKey, revision, now, db);
    return RemoteApplyResult::conflict;
}

} // namespace

RemoteApplyResult JournalStore::applyRemoteDay(const EntryPayload &payload, qint64 revision, const QString &entryKey,
                                               Instant now, const LocalDate &writableDate, bool canOverwrite)
{
    // Never trust a payload that skipped validation: an invalid day is not applied.
    payload.validate();
    return m_writer->write(
        [&](Database &db) { return applyDay(payload, revision, entryKey, now, writableDate, canOverwrite, false, db); });
}

RemoteApplyResult JournalStore::Batch::applyRemoteDay(const EntryPayload &payload, qint64 revision,
                                                      const QString &entryKey, Instant now,
                                                      const LocalDate &writableDate, bool canOverwrite)
{
    payload.validate();
    return step([&] { return applyDay(payload, revision, entryKey, now, writableDate, canOverwrite, false, m_db); });
}

RemoteApplyResult JournalStore::applyConflictHead(const EntryPayload &payload, const OutboxOperation &operation,
                                                  qint64 revision, Instant now, const LocalDate &writableDate,
                                                  bool canOverwrite)
{
    payload.validate();
    return m_writer->write([&](Database &db) {
        db.execute(QStringLiteral("DELETE FROM sync_outbox WHERE operation_id = ?"), operation.operationId);
        return applyDay(payload, revision, operation.entryKey, now, writableDate, canOverwrite, true, db);
    });
}

Entry JournalStore::insertDownloadedDay(const EntryPayload &payload, const LocalDate &writableDate, Instant now, Database &db)
{
    Entry page;
    page.id = orderedPageId();
    page.entryDate = payload.entryDate;
    page.timezoneId = payload.timezoneId;
    page.createdAt = payload.createdAt;
    page.markdown = payload.canonical.markdown;
    page.goalSeconds = payload.canonical.goalSeconds;
    page.completedAt = payload.canonical.completedAt;
    page.wordCount = WordCounter::count(page.markdown);
    page.localRevision = 0;
    page.updatedAt = now;
    insertRecord(db, page);
    // Sessions before archiving: an archived page takes no sessions.
    std::vector<WritingSession> sessions;
    sessions.reserve(payload.canonical.sessions.size());
    for (const SessionPayload &s : payload.canonical.sessions)
        sessions.push_back(sessionRow(s, page.id));
    insertRecords(db, sessions);
    // Most days keep no other version: nothing to compare, so nothing to hash.
    if (!payload.alternates.empty())
        recordAlternates(payload.alternates, payload.entryDate, payload.canonical.contentHash(), now, db);
    if (payload.archivedAt || payload.entryDate < writableDate) {
        page.archivedAt = payload.archivedAt.value_or(now);
        archivePage(page.id, *page.archivedAt, db);
    }
    return page;
}

void JournalStore::recordConflict(const EntryPayload &payload, const LocalDate &day, const QString &entryKey,
                                  qint64 revision, Instant now, Database &db)
{
    SyncEntryState state = syncState(day, entryKey, now, db);
    state.conflictPayload = QString::fromUtf8(payload.jsonData());
    state.conflictRevision = revision;
    state.updatedAt = now;
    upsertRecord(state, QStringLiteral("sync_entries"), db);
}
