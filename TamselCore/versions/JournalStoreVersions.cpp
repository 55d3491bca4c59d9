// The store's operations on retained versions, display choices and day summaries.
#include "journal/JournalStore.h"

#include "journal/DecodingError.h"

#include <QSet>
#include <algorithm>

namespace {

// Builds one summary per page, in the pages' order, each through daySummary, so every page costs
// its own session query and alternates query. summaries() avoids that cost for days without
// retained versions.
std::vector<DaySummary> summariesOf(const std::vector<Entry> &pages, Database &db)
{
    std::vector<DaySummary> result;
    result.reserve(pages.size());
    for (const Entry &page : pages)
        result.push_back(JournalStore::daySummary(page, db));
    return result;
}

// A retained version stored before sessions were held to end no earlier than they start
// may keep one that ends before it; the row never changes, so the session is read as
// ending when it started, as the page's own sessions were repaired.
EntryVersion readRetained(const EntryAlternate &row)
{
    // The strict reader is used, so a row whose JSON no longer reads throws DecodingError to the
    // caller. The clamping below can change the version's content hash away from the row's stored
    // content_hash, which is why daySummary keeps both hashes.
    EntryVersion version = EntryPayload::jsonDecoder().version(row.version.toUtf8());
    for (SessionPayload &s : version.sessions) {
        if (s.endedAt && *s.endedAt < s.startedAt)
            s.endedAt = s.startedAt;
    }
    return version;
}

// The page's own version, from its sessions' rows.
EntryVersion versionOf(const Entry &entry, const std::vector<WritingSession> &rows)
{
    // Row order does not matter: the EntryVersion constructor sorts the sessions, so the same rows
    // in any order give the same content hash.
    std::vector<SessionPayload> sessions;
    sessions.reserve(rows.size());
    for (const WritingSession &s : rows)
        sessions.push_back(SessionPayload{s.id, s.startedAt, s.endedAt, s.openSeconds, s.activeSeconds, s.wordsAtStart,
                                          s.wordsAtEnd, s.editCount, s.writerDeviceId, s.revision});
    return EntryVersion(entry.markdown, entry.goalSeconds, entry.completedAt, std::move(sessions));
}

} // namespace

EntryVersion JournalStore::currentVersion(const Entry &entry, Database &db)
{
    // No ORDER BY is needed, because versionOf sorts the sessions through the EntryVersion
    // constructor.
    return versionOf(entry, db.fetchAll<WritingSession>(
                                QStringLiteral("SELECT * FROM writing_sessions WHERE entry_id = ?"), entry.id));
}

void JournalStore::recordAlternates(const std::vector<EntryVersion> &versions, const LocalDate &day,
                                    const QString &excludingHash, Instant now, Database &db)
{
    for (const EntryVersion &version : versions) {
        // The hash is computed once and serves both the skip test and the row's key. For example,
        // when excludingHash is the hash of the version being kept as the page, that version is
        // never stored as an alternate of itself.
        const QString hash = version.contentHash();
        if (hash == excludingHash || version.isEmpty())
            continue;
        const QString json = QString::fromUtf8(EntryPayload::jsonEncoder().write(version));
        // A version already retained for the day keeps its first JSON and time.
        db.execute(QStringLiteral("INSERT OR IGNORE INTO entry_alternates (entry_date, content_hash, version, recorded_at) "
                                  "VALUES (?, ?, ?, ?)"),
                   day, hash, json, now);
    }
}

DaySummary JournalStore::daySummary(const Entry &entry, Database &db)
{
    // For the page's own version, hash and storedHash are equal. For a retained row, storedHash is
    // the row's content_hash column, and hash is that of the version after readRetained's
    // clamping.
    struct Candidate {
        EntryVersion version;
        QString hash;
        QString storedHash; // a display choice made before the version was read as it is now
    };

    const EntryVersion current = currentVersion(entry, db);
    const auto rows = db.fetchAll<EntryAlternate>(QStringLiteral("SELECT * FROM entry_alternates WHERE entry_date = ?"),
                                                  entry.entryDate);
    // Most days keep no other version: nothing to choose between, so nothing to hash.
    if (rows.empty()) {
        // The summary's alternates stay empty on this path.
        DaySummary summary;
        summary.entry = entry;
        summary.shown = current;
        return summary;
    }
    std::vector<Candidate> candidates;
    const QString currentHash = current.contentHash();
    // The current version is candidate 0. With no display choice, or with a choice that matches no
    // candidate, the page's own version is shown.
    candidates.push_back({current, currentHash, currentHash});
    for (const EntryAlternate &row : rows) {
        try {
            EntryVersion v = readRetained(row);
            QString hash = v.contentHash();
            candidates.push_back({std::move(v), std::move(hash), row.contentHash});
        } catch (const DecodingError &) {
            // A retained version that no longer reads is left out; its row stays.
        }
    }

    const std::optional<DisplayChoice> choice = fetchOne<DisplayChoice>(db, entry.entryDate);
    size_t shownIndex = 0;
    if (choice) {
        // A choice may match either hash, so a choice recorded against a row's stored hash still
        // finds that version after clamping changed it. The first match wins, and the current
        // version is checked first.
        const auto it = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate &c) {
            return c.hash == choice->contentHash || c.storedHash == choice->contentHash;
        });
        if (it != candidates.end())
            shownIndex = static_cast<size_t>(it - candidates.begin());
    }

    DaySummary summary;
    summary.entry = entry;
    summary.shown = candidates[shownIndex].version;

    // Seeding with the shown hash keeps a copy of the shown version out of the alternates. Later
    // inserts drop rows whose read-back content duplicates an earlier candidate.
    QSet<QString> seen{candidates[shownIndex].hash};
    std::vector<Candidate *> others;
    const bool currentIsEmpty = current.isEmpty();
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i == shownIndex)
            continue;
        Candidate &c = candidates[i];
        // When the page itself is empty and another version is shown, the empty page version is
        // not offered as an alternate.
        if (currentIsEmpty && c.version == current)
            continue;
        if (seen.contains(c.hash))
            continue;
        seen.insert(c.hash);
        others.push_back(&c);
    }
    // The alternates are ordered by ascending content hash, so their order does not depend on the
    // order in which the query returned the rows. The hashes are already distinct here.
    std::stable_sort(others.begin(), others.end(), [](const Candidate *a, const Candidate *b) { return a->hash < b->hash; });
    summary.alternates.reserve(others.size());
    // Moving out of candidates is fine because the vector is dropped on return, and the shown
    // version was copied into the summary before this loop.
    for (Candidate *c : others)
        summary.alternates.push_back(std::move(c->version));
    return summary;
}

// Returns nullopt when the day has no page. The canonical version is the shown one, which is the
// display choice's version when there is a choice, not necessarily the page's own text. The
// payload is not validated here.
std::optional<EntryPayload> JournalStore::payload(const LocalDate &day, Database &db)
{
    const auto page = db.fetchFirst<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date = ?"), day);
    if (!page)
        return std::nullopt;
    DaySummary summary = daySummary(*page, db);
    EntryPayload payload;
    payload.formatVersion = EntryPayload::currentFormatVersion;
    payload.entryDate = day;
    payload.timezoneId = page->timezoneId;
    payload.createdAt = page->createdAt;
    payload.archivedAt = page->archivedAt;
    payload.canonical = std::move(summary.shown);
    payload.alternates = std::move(summary.alternates);
    return payload;
}

std::vector<DaySummary> JournalStore::summaries(const LocalDate &from, const LocalDate &to)
{
    // One query for the pages with their sessions. A day that keeps other versions (rarely
    // one) has them read and hashed on its own, to find which version is shown.
    static const QString sql = QStringLiteral(
        "SELECT e.*, s.id AS session_id, s.entry_id AS session_entry_id, s.started_at AS session_started_at, "
        "s.ended_at AS session_ended_at, s.open_seconds AS session_open_seconds, "
        "s.active_seconds AS session_active_seconds, s.words_at_start AS session_words_at_start, "
        "s.words_at_end AS session_words_at_end, s.edit_count AS session_edit_count, "
        "s.writer_device_id AS session_writer_device_id, s.revision AS session_revision, "
        "EXISTS (SELECT 1 FROM entry_alternates a WHERE a.entry_date = e.entry_date) AS retains_versions "
        "FROM entries e LEFT JOIN writing_sessions s ON s.entry_id = e.id "
        "WHERE e.entry_date BETWEEN ? AND ? ORDER BY e.entry_date");
    return m_writer->read([&](Database &db) {
        struct Day {
            Entry page;
            std::vector<WritingSession> sessions;
            bool retainsVersions = false;
        };
        std::vector<Day> days;
        // Rows come ordered by date, and the LEFT JOIN gives a page with no sessions one row whose
        // session columns are null. A new Day starts whenever the page id changes from the
        // previous row.
        db.query(sql, {databaseValue(from), databaseValue(to)}, {}, [&](const Row &row) {
            if (days.empty() || days.back().page.id != row.value<QUuid>(QStringLiteral("id")))
                days.push_back({decodeRecord<Entry>(row), {}, row.value<bool>(QStringLiteral("retains_versions"))});
            if (row.optionalValue<QUuid>(QStringLiteral("session_id")))
                days.back().sessions.push_back(decodeRecord<WritingSession>(row, QStringLiteral("session_")));
        });
        std::vector<DaySummary> result;
        result.reserve(days.size());
        for (Day &day : days) {
            // daySummary fetches this day's sessions again, so the joined sessions gathered for it
            // go unused.
            if (day.retainsVersions) {
                result.push_back(daySummary(day.page, db));
                continue;
            }
            DaySummary summary;
            // versionOf runs before the page is moved, because it reads the page's text and goal.
            summary.shown = versionOf(day.page, day.sessions);
            summary.entry = std::move(day.page);
            result.push_back(std::move(summary));
        }
        return result;
    });
}

std::vector<DaySummary> JournalStore::allSummaries()
{
    return m_writer->read([&](Database &db) {
        // Each page goes through daySummary, which costs two queries per page, with hashing only
        // for days that keep other versions.
        return summariesOf(db.fetchAll<Entry>(QStringLiteral("SELECT * FROM entries ORDER BY entry_date")), db);
    });
}

std::optional<EntryVersion> JournalStore::shownVersion(const LocalDate &day)
{
    return m_writer->read([&](Database &db) -> std::optional<EntryVersion> {
        // Returns nullopt when the day has no page. Otherwise it returns the version daySummary
        // shows: the chosen one if a display choice matches, else the page's own.
        const auto page = db.fetchFirst<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date = ?"), day);
        if (!page)
            return std::nullopt;
        return daySummary(*page, db).shown;
    });
}
