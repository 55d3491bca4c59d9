// The store's operations on retained versions, display choices and day summaries.
#include "journal/JournalStore.h"

#include "journal/DecodingError.h"

#include <QSet>
#include <algorithm>

namespace {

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
    EntryVersion version = EntryPayload::jsonDecoder().version(row.version.toUtf8());
    for (SessionPayload &s : version.sessions) {
        if (s.endedAt && *s.endedAt < s.startedAt)
            s.endedAt = s.startedAt;
    }
    return version;
}

} // namespace

EntryVersion JournalStore::currentVersion(const Entry &entry, Database &db)
{
    const auto rows = db.fetchAll<WritingSession>(QStringLiteral("SELECT * FROM writing_sessions WHERE entry_id = ?"),
                                                  entry.id);
    std::vector<SessionPayload> sessions;
    sessions.reserve(rows.size());
    for (const WritingSession &s : rows)
        sessions.push_back(SessionPayload{s.id, s.startedAt, s.endedAt, s.openSeconds, s.activeSeconds, s.wordsAtStart,
                                          s.wordsAtEnd, s.editCount, s.writerDeviceId, s.revision});
    return EntryVersion(entry.markdown, entry.goalSeconds, entry.completedAt, std::move(sessions));
}

void JournalStore::recordAlternates(const std::vector<EntryVersion> &versions, const LocalDate &day,
                                    const QString &excludingHash, Instant now, Database &db)
{
    for (const EntryVersion &version : versions) {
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
        DaySummary summary;
        summary.entry = entry;
        summary.shown = current;
        return summary;
    }
    std::vector<Candidate> candidates;
    const QString currentHash = current.contentHash();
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
        const auto it = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate &c) {
            return c.hash == choice->contentHash || c.storedHash == choice->contentHash;
        });
        if (it != candidates.end())
            shownIndex = static_cast<size_t>(it - candidates.begin());
    }

    DaySummary summary;
    summary.entry = entry;
    summary.shown = candidates[shownIndex].version;

    QSet<QString> seen{candidates[shownIndex].hash};
    std::vector<Candidate *> others;
    const bool currentIsEmpty = current.isEmpty();
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i == shownIndex)
            continue;
        Candidate &c = candidates[i];
        if (currentIsEmpty && c.version == current)
            continue;
        if (seen.contains(c.hash))
            continue;
        seen.insert(c.hash);
        others.push_back(&c);
    }
    std::stable_sort(others.begin(), others.end(), [](const Candidate *a, const Candidate *b) { return a->hash < b->hash; });
    summary.alternates.reserve(others.size());
    for (Candidate *c : others)
        summary.alternates.push_back(std::move(c->version));
    return summary;
}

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
    return m_writer->read([&](Database &db) {
        return summariesOf(
            db.fetchAll<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date BETWEEN ? AND ? ORDER BY entry_date"),
                               from, to),
            db);
    });
}

std::vector<DaySummary> JournalStore::allSummaries()
{
    return m_writer->read([&](Database &db) {
        return summariesOf(db.fetchAll<Entry>(QStringLiteral("SELECT * FROM entries ORDER BY entry_date")), db);
    });
}

std::optional<EntryVersion> JournalStore::shownVersion(const LocalDate &day)
{
    return m_writer->read([&](Database &db) -> std::optional<EntryVersion> {
        const auto page = db.fetchFirst<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date = ?"), day);
        if (!page)
            return std::nullopt;
        return daySummary(*page, db).shown;
    });
}
