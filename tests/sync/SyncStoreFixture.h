/*
 * Makes a throwaway journal database in a temporary folder and gives store tests short helpers to
 * seed it and read it back. The static builders (session, version) and remote make payload values
 * in memory without touching the file. page, archive, putState and acknowledgeAsIs write rows,
 * while state, generation, count, retainedHashes and contentSnapshot read them. Most of them go
 * through db(), so each runs as one call on the store's writer. The fixed instants, days, key and
 * device give tests stable values to compare against.
 */
#pragma once

#include "journal/JournalStore.h"
#include "journal/Text.h"
#include "sync/SyncRecords.h"
#include "versions/EntryPayload.h"

#include <QTemporaryDir>
#include <QTest>

// A journal file in a temporary folder with small builders for pages, sessions and
// downloaded days.
struct SyncStoreFixture {
    QTemporaryDir dir;
    std::shared_ptr<JournalStore> store;
    const Instant t0 = Instant::fromUtc(2025, 3, 12, 9, 0);
    const LocalDate today{2025, 3, 12};
    const LocalDate yesterday{2025, 3, 11};
    const QString key = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const QUuid otherDevice = QUuid::fromString(QStringLiteral("{6f0c1a9e-0000-4000-8000-00000000beef}"));

    // The database file sits inside dir, which QTemporaryDir removes with its contents when the
    // fixture is destroyed.
    SyncStoreFixture() { store = JournalStore::open(dir.filePath("journal.sqlite")); }

    template <class F>
    auto db(F &&f)
    {
        // Forwards the callable to the writer and hands back whatever it returns. Read-only
        // helpers such as state() and count() also take this write path.
        return store->writer().write(std::forward<F>(f));
    }

    QUuid device() { return store->installationId(); }

    static SessionPayload session(double active, std::optional<QUuid> writer, qint64 revision = 1, int n = 1)
    {
        SessionPayload s;
        // The id's last group is n padded to twelve decimal digits: n = 7 gives
        // {00000000-0000-4000-8000-000000000007}. Passing a different n gives each session its own
        // id, and its start falls n minutes after 08:00.
        s.id = QUuid::fromString(QStringLiteral("{00000000-0000-4000-8000-%1}").arg(n, 12, 10, QLatin1Char('0')));
        s.startedAt = Instant::fromUtc(2025, 3, 12, 8, n);
        // Open time is the active time plus five seconds. For active = 60, openSeconds is 65 and
        // endedAt is 65 seconds after the start, so active time stays below open time.
        s.endedAt = s.startedAt.addingSeconds(active + 5);
        s.openSeconds = active + 5;
        s.activeSeconds = active;
        s.wordsAtStart = 0;
        s.wordsAtEnd = 3;
        s.editCount = 10;
        s.writerDeviceId = writer;
        s.revision = revision;
        return s;
    }

    static EntryVersion version(const QString &text, std::optional<qint64> goal = std::nullopt,
                                std::vector<SessionPayload> sessions = {})
    {
        return EntryVersion(text, goal, std::nullopt, std::move(sessions));
    }

    EntryPayload remote(const LocalDate &day, EntryVersion canonical, std::vector<EntryVersion> alternates = {},
                        std::optional<Instant> archivedAt = std::nullopt) const
    {
        EntryPayload p;
        p.formatVersion = EntryPayload::currentFormatVersion;
        p.entryDate = day;
        p.timezoneId = QStringLiteral("Europe/Berlin");
        // Created an hour before t0, so the payload predates anything the tests stamp at t0.
        p.createdAt = t0.addingSeconds(-3600);
        p.archivedAt = archivedAt;
        p.canonical = std::move(canonical);
        p.alternates = std::move(alternates);
        return p;
    }

    // A page written on this installation, with its sessions.
    Entry page(const LocalDate &day, const QString &text, std::optional<qint64> goal = std::nullopt,
               std::vector<SessionPayload> sessions = {})
    {
        // The entry and all its sessions are inserted in the same write call. Each session is
        // linked to the new entry's id, and the word count is taken from the text.
        return db([&](Database &d) {
            Entry e;
            e.id = QUuid::createUuid();
            e.entryDate = day;
            e.timezoneId = QStringLiteral("Europe/Berlin");
            e.markdown = text;
            e.goalSeconds = goal;
            e.wordCount = WordCounter::count(text);
            e.updatedAt = t0;
            e.createdAt = t0;
            insertRecord(d, e);
            for (const SessionPayload &s : sessions) {
                WritingSession w;
                w.id = s.id;
                w.entryId = e.id;
                w.startedAt = s.startedAt;
                w.endedAt = s.endedAt;
                w.openSeconds = s.openSeconds;
                w.activeSeconds = s.activeSeconds;
                w.wordsAtStart = s.wordsAtStart;
                w.wordsAtEnd = s.wordsAtEnd;
                w.editCount = s.editCount;
                w.writerDeviceId = s.writerDeviceId;
                w.revision = s.revision;
                insertRecord(d, w);
            }
            return e;
        });
    }

    void archive(const LocalDate &day)
    {
        // Stamps archived_at = t0 on every entry row of that day.
        db([&](Database &d) { d.execute("UPDATE entries SET archived_at = ? WHERE entry_date = ?", t0, day); });
    }

    // Dereferences without checking, so the day must already have an entry.
    Entry entry(const LocalDate &day) { return *store->entry(day); }

    std::optional<SyncEntryState> state(const LocalDate &day)
    {
        return db([&](Database &d) { return fetchOne<SyncEntryState>(d, day); });
    }
    void putState(const SyncEntryState &s)
    {
        db([&](Database &d) { JournalStore::upsertRecord(s, QStringLiteral("sync_entries"), d); });
    }
    SyncEntryState newState(const LocalDate &day, qint64 serverRevision = 0)
    {
        SyncEntryState s;
        s.entryDate = day;
        s.entryKey = key;
        s.serverRevision = serverRevision;
        s.updatedAt = t0;
        return s;
    }

    std::optional<EntryPayload> localPayload(const LocalDate &day)
    {
        return store->writer().read([&](Database &d) { return JournalStore::payload(day, d); });
    }
    // Marks the day as shared with the service at this revision.
    void acknowledgeAsIs(const LocalDate &day, qint64 revision)
    {
        // Starts from the stored state, or from a fresh one with the fixture key and revision 0.
        // Setting ackedHash to the current local payload's hash makes the day look unchanged since
        // that revision. The day must have a local payload, because the optional is dereferenced.
        SyncEntryState s = state(day).value_or(newState(day));
        s.serverRevision = revision;
        s.ackedHash = localPayload(day)->payloadHash();
        putState(s);
    }

    OutboxOperation operation(const LocalDate &day, Instant created, qint64 generation = 1)
    {
        OutboxOperation op;
        op.operationId = QUuid::createUuid();
        op.entryDate = day;
        op.entryKey = key;
        op.baseRevision = 0;
        // Not a real hash: "hash-" followed by the day's description, so operations for different
        // days carry different values.
        op.payloadHash = QStringLiteral("hash-") + day.description();
        op.formatVersion = 2;
        op.generation = generation;
        op.nonce = QStringLiteral("bm9uY2U=");
        op.ciphertext = QStringLiteral("Y2lwaGVy");
        op.attempts = 0;
        op.nextAttemptAt = created;
        op.createdAt = created;
        return op;
    }

    qint64 generation(const LocalDate &day)
    {
        return db([&](Database &d) {
            // Gives 0 when the day has no row in entry_changes.
            return d.scalar<qint64>("SELECT generation FROM entry_changes WHERE entry_date = ?", day).value_or(0);
        });
    }
    qint64 count(const char *table)
    {
        // The table name is pasted into the SQL text, so callers pass fixed names only.
        return db([&](Database &d) { return d.scalar<qint64>(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table)).value_or(0); });
    }
    std::optional<QString> displayChoice(const LocalDate &day)
    {
        return db([&](Database &d) {
            return d.scalar<QString>("SELECT content_hash FROM entry_display_choices WHERE entry_date = ?", day);
        });
    }
    QStringList retainedHashes(const LocalDate &day)
    {
        return db([&](Database &d) {
            QStringList hashes;
            // Sorted by hash, so the list does not depend on insertion order.
            d.query("SELECT content_hash FROM entry_alternates WHERE entry_date = ? ORDER BY content_hash", {databaseValue(day)},
                    {}, [&](const Row &r) { hashes << r.value<QString>("content_hash"); });
            return hashes;
        });
    }
    // An account that backs up every day.
    SyncAccount allHistoryAccount() const
    {
        SyncAccount account;
        account.id = 1;
        account.serverUrl = QStringLiteral("https://sync.example.org/");
        account.userId = QStringLiteral("u");
        account.email = QStringLiteral("e@example.org");
        account.backupScope = BackupScope::allHistory;
        account.enabledAt = t0;
        return account;
    }

    // Every row of every journal and sync table, to show that an operation changed nothing.
    QString contentSnapshot()
    {
        return db([](Database &d) {
            QString out;
            for (const char *table : {"entries", "writing_sessions", "entry_alternates", "entry_display_choices",
                                      "sync_entries", "sync_outbox", "entry_changes", "app_state"}) {
                QStringList quoted;
                for (const QString &c : d.columns(QLatin1String(table)))
                    quoted << QStringLiteral("quote(%1)").arg(c);
                d.query(QStringLiteral("SELECT %1 AS r FROM %2 ORDER BY 1").arg(quoted.join(QLatin1String(" || '|' || ")), QLatin1String(table)),
                        {}, {}, [&](const Row &row) { out += row.value<QString>(QStringLiteral("r")) + u'\n'; });
            }
            return out;
        });
    }
};
