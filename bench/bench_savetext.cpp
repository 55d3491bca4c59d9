/*
 * Times saving a 10,000-word page through the journal store against one bare SQLite UPDATE of the
 * same row, and main reports the first as a ratio of the second. Both benchmarks build the same
 * Fixture: a new database in a temporary directory, today rolled over in UTC, and one opened entry
 * whose id both write to.
 */
#include "BenchRatio.h"
#include "BenchText.h"

#include "journal/JournalStore.h"

#include <QTemporaryDir>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace {

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<JournalStore> store;
    Entry page;
    // Two copies of one page that differ only in their last letter, so alternating them changes
    // the row on every save.
    QString texts[2];

    Fixture()
    {
        store = JournalStore::open(dir.filePath("journal.sqlite"));
        const QTimeZone zone = QTimeZone::utc();
        const LocalDate day = store->rollOver(Instant::now(), zone, WritingDayPolicy::standard());
        page = store->openEntry(day, zone, Instant::now());
        const QString base = pageOfWords(10'000);
        texts[0] = base + QStringLiteral("a");
        texts[1] = base + QStringLiteral("b");
    }
};

void saveTextThroughStore(benchmark::State &state)
{
    Fixture f;
    int i = 0;
    // ++i % 2 picks texts[1], texts[0], texts[1], …, so no save writes the text the previous save
    // left.
    for (auto _ : state)
        f.store->saveText(f.page.id, f.texts[++i % 2], Instant::now());
}
BENCHMARK(saveTextThroughStore)->Unit(benchmark::kMicrosecond);

// The floor: one bare UPDATE of the same row with the same bytes, in its own transaction.
void bareSQLiteUpdate(benchmark::State &state)
{
    Fixture f;
    // A second connection to the file the fixture's store still holds open.
    SQLite::Database db(f.dir.filePath("journal.sqlite").toStdString(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous = NORMAL");
    const std::string id = f.page.id.toString(QUuid::WithoutBraces).toStdString();
    const std::string texts[2] = {f.texts[0].toStdString(), f.texts[1].toStdString()};
    SQLite::Statement update(db, "UPDATE entries SET markdown = ? WHERE id = ?");
    int i = 0;
    for (auto _ : state) {
        // BEGIN IMMEDIATE takes the write lock at the start, so each iteration pays for one full
        // write transaction.
        db.exec("BEGIN IMMEDIATE");
        update.bind(1, texts[++i % 2]);
        update.bind(2, id);
        update.exec();
        // Without reset the prepared statement could not be run again on the next iteration.
        update.reset();
        db.exec("COMMIT");
    }
}
BENCHMARK(bareSQLiteUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return runWithRatios(argc, argv, {{"saveTextThroughStore", "bareSQLiteUpdate"}});
}
