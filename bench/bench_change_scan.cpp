/*
 * Times how long the store's changed-day scan takes over ten years of already-synced pages, ten of
 * them edited, against two direct queries on the same database file. Each benchmark builds a fresh
 * Fixture. Its constructor writes every page, marks each one as scanned at its current generation,
 * then edits ten. The scan and both queries must then find exactly those ten rows, or the run is
 * marked with an error. main reports the scan and the scan's candidate query, each as a ratio to
 * the bare indexed select.
 */
#include "BenchRatio.h"

#include "journal/JournalStore.h"
#include "journal/Text.h"
#include "sync/SyncRecords.h"
#include "versions/EntryPayload.h"

#include <QTemporaryDir>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace {

constexpr int totalDays = 3650;
constexpr int changedDaysCount = 10;

// Ten years of pages, every one already shared with the service, then ten of them changed.
struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<JournalStore> store;
    SyncAccount account;
    // The largest generation before the ten edits; bareIndexedSelect counts the rows above it. It
    // is zero when entry_changes has no rows.
    qint64 threshold = 0;

    Fixture()
    {
        store = JournalStore::open(dir.filePath("journal.sqlite"));
        const Instant now = Instant::fromUtc(2025, 3, 12, 9, 0);
        const QString text = QStringLiteral("A page of the morning, written slowly and quietly. ").repeated(20);
        store->writer().write([&](Database &db) {
            LocalDate day{2015, 3, 1};
            for (int i = 0; i < totalDays; ++i, day = day.addingDays(1)) {
                Entry e;
                e.id = QUuid::createUuid();
                e.entryDate = day;
                e.timezoneId = QStringLiteral("Europe/Berlin");
                e.markdown = text;
                e.goalSeconds = 900;
                e.wordCount = WordCounter::count(text);
                e.updatedAt = now;
                e.createdAt = now;
                insertRecord(db, e);
            }
            // Every day in step: scanned at its current generation.
            db.execute(QStringLiteral("INSERT INTO sync_entries (entry_date, entry_key, server_revision, acked_hash, updated_at, "
                                      "scanned_generation) SELECT entry_date, 'key', 1, 'acked', ?, generation FROM entry_changes"),
                       now);
            threshold = db.scalar<qint64>(QStringLiteral("SELECT MAX(generation) FROM entry_changes")).value_or(0);
            // Edits one day a year. For i = 9 that is 2015-03-01 plus 3285 days, still inside the
            // 3650 days written. The checks below expect each edit to raise that day's generation
            // above threshold and above its scanned_generation.
            for (int i = 0; i < changedDaysCount; ++i)
                db.execute(QStringLiteral("UPDATE entries SET markdown = markdown || 'more' WHERE entry_date = ?"),
                           LocalDate{2015, 3, 1}.addingDays(i * 365));
        });
        // Filled once, after the write; changedDays reads it in every iteration.
        account.id = 1;
        account.serverUrl = QStringLiteral("https://sync.example.org/");
        account.userId = QStringLiteral("u");
        account.email = QStringLiteral("e@example.org");
        account.backupScope = BackupScope::allHistory;
        account.enabledAt = now;
    }
};

void changeScan(benchmark::State &state)
{
    Fixture f;
    for (auto _ : state) {
        const auto changed = f.store->changedDays(f.account);
        // Marks the benchmark with this message instead of reporting a time for a wrong result.
        if (changed.size() != changedDaysCount)
            state.SkipWithError("wrong number of changed days");
        benchmark::DoNotOptimize(changed);
    }
}
BENCHMARK(changeScan)->Unit(benchmark::kMicrosecond);

// The floor: the same ten rows through the generation index, in one read transaction.
void bareIndexedSelect(benchmark::State &state)
{
    Fixture f;
    // A second connection to the same file, opened read-only, so the timed loop goes around
    // JournalStore entirely.
    SQLite::Database db(f.dir.filePath("journal.sqlite").toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement select(db, "SELECT entry_date, generation FROM entry_changes WHERE generation > ?");
    for (auto _ : state) {
        // The explicit transaction puts the cost of opening and closing a read transaction into
        // each iteration.
        db.exec("BEGIN");
        select.bind(1, static_cast<int64_t>(f.threshold));
        int rows = 0;
        while (select.executeStep())
            ++rows;
        // Reset lets the statement step again in the next iteration; the bind at the loop's top
        // then sets the threshold anew.
        select.reset();
        db.exec("COMMIT");
        if (rows != changedDaysCount)
            state.SkipWithError("wrong number of rows");
    }
}
BENCHMARK(bareIndexedSelect)->Unit(benchmark::kMicrosecond);

// The scan's own candidate query alone, to show what the join over every day costs.
void candidateQueryOnly(benchmark::State &state)
{
    Fixture f;
    SQLite::Database db(f.dir.filePath("journal.sqlite").toStdString(), SQLite::OPEN_READONLY);
    // A day passes when its generation is above the one it was last scanned at. A day with no sync
    // row counts as scanned at 0. It must also hold no conflict payload and have no row in
    // sync_outbox. With every day's sync row at its pre-edit generation, the ten edited days are
    // what should pass.
    SQLite::Statement select(db, "SELECT c.entry_date, c.generation FROM entry_changes c\n"
                                 "JOIN entries e ON e.entry_date = c.entry_date\n"
                                 "LEFT JOIN sync_entries s ON s.entry_date = c.entry_date\n"
                                 "LEFT JOIN sync_outbox o ON o.entry_date = c.entry_date\n"
                                 "WHERE c.generation > COALESCE(s.scanned_generation, 0)\n"
                                 "  AND s.conflict_payload IS NULL AND o.operation_id IS NULL\n"
                                 "ORDER BY c.entry_date");
    for (auto _ : state) {
        db.exec("BEGIN");
        int rows = 0;
        while (select.executeStep())
            ++rows;
        select.reset();
        db.exec("COMMIT");
        if (rows != changedDaysCount)
            state.SkipWithError("wrong number of rows");
    }
}
BENCHMARK(candidateQueryOnly)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // Each pair names a measured benchmark and the floor it is reported against.
    return runWithRatios(argc, argv, {{"changeScan", "bareIndexedSelect"}, {"candidateQueryOnly", "bareIndexedSelect"}});
}
