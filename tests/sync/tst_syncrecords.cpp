/*
 * Checks how the sync records behave: which days a backup scope includes, how an account is stored
 * in and read back from the sync_account table, how a stored scope that cannot be read is handled,
 * how account equality works, and how entry-state and outbox rows round-trip. Each test function
 * starts from an empty in-memory journal created by init(), and builds its account with the
 * account() helper, which varies only the scope and start day.
 */
#include "ManualScheduler.h"
#include "journal/DecodingError.h"
#include "journal/JournalStore.h"
#include "OfflineSyncEngine.h"
#include "sync/SyncEngine.h"
#include "sync/SyncRecords.h"

#include <QTest>

namespace {

// Every field except scope and start day is fixed, so tests compare whole records. The enabledAt
// time carries 123,000,000 nanoseconds, which accountRoundTrip expects to be stored as ".123".
SyncAccount account(BackupScope scope, std::optional<LocalDate> start)
{
    SyncAccount a;
    a.serverUrl = "https://sync.example/";
    a.userId = "user-1";
    a.email = "writer@example.org";
    a.backupScope = scope;
    a.scopeStartDate = start;
    a.cursor = 7;
    a.keyVersion = 2;
    a.enabledAt = Instant::fromUtc(2024, 3, 5, 9, 30, 15, 123'000'000);
    return a;
}

} // namespace

// The sync tables' rows as records.
class SyncRecordsTest : public QObject {
    Q_OBJECT

    std::shared_ptr<JournalStore> store;

private slots:
    // A new in-memory store for each test means no sync account exists at the start, which
    // accountRoundTrip checks before it writes one.
    void init() { store = JournalStore::inMemory(); }

    void includes_data()
    {
        QTest::addColumn<BackupScope>("scope");
        QTest::addColumn<std::optional<LocalDate>>("start");
        QTest::addColumn<LocalDate>("day");
        QTest::addColumn<bool>("included");
        const std::optional<LocalDate> march5 = LocalDate{2024, 3, 5};
        QTest::newRow("start day") << BackupScope::fromStartDate << march5 << LocalDate{2024, 3, 5} << true;
        QTest::newRow("day before") << BackupScope::fromStartDate << march5 << LocalDate{2024, 3, 4} << false;
        // December 2023 has a later month than March but an earlier year, so the day is excluded.
        // This shows the check compares whole dates rather than single fields.
        QTest::newRow("year before, later month") << BackupScope::fromStartDate << march5 << LocalDate{2023, 12, 31} << false;
        QTest::newRow("later") << BackupScope::fromStartDate << march5 << LocalDate{2025, 1, 1} << true;
        // With allHistory the start day is ignored, so even a day in 1999 is included.
        QTest::newRow("all history") << BackupScope::allHistory << march5 << LocalDate{1999, 1, 1} << true;
        // With fromStartDate but no start day, nothing is excluded, not even year 1.
        QTest::newRow("no start day") << BackupScope::fromStartDate << std::optional<LocalDate>() << LocalDate{1, 1, 1}
                                      << true;
    }
    void includes()
    {
        QFETCH(BackupScope, scope);
        QFETCH(std::optional<LocalDate>, start);
        QFETCH(LocalDate, day);
        QFETCH(bool, included);
        QCOMPARE(account(scope, start).includes(day), included);
    }

    void accountRoundTrip_data()
    {
        QTest::addColumn<BackupScope>("scope");
        QTest::addColumn<std::optional<LocalDate>>("start");
        QTest::addColumn<QString>("rawScope");
        QTest::newRow("from a day") << BackupScope::fromStartDate << std::optional<LocalDate>(LocalDate{2024, 3, 5})
                                    << QStringLiteral("from");
        QTest::newRow("all, no start day") << BackupScope::allHistory << std::optional<LocalDate>() << QStringLiteral("all");
    }
    void accountRoundTrip()
    {
        QFETCH(BackupScope, scope);
        QFETCH(std::optional<LocalDate>, start);
        QFETCH(QString, rawScope);
        QVERIFY(!store->syncAccount());
        const SyncAccount written = account(scope, start);
        store->writer().write([&](Database &db) { insertRecord(db, written); });
        QCOMPARE(store->syncAccount(), written);
        store->writer().read([&](Database &db) {
            // The scope is stored as the short text given in the row, "from" or "all", and a
            // missing start day is stored as NULL.
            QCOMPARE(db.scalar<QString>("SELECT backup_scope FROM sync_account"), rawScope);
            QCOMPARE(db.scalar<QString>("SELECT scope_start_date FROM sync_account"),
                     start ? std::optional<QString>(start->description()) : std::nullopt);
            // The instant is stored as UTC text with milliseconds. The 123,000,000 nanoseconds
            // from account() become ".123".
            QCOMPARE(db.scalar<QString>("SELECT enabled_at FROM sync_account"), QStringLiteral("2024-03-05 09:30:15.123"));
        });
    }

    void unknownScopeDoesNotRead()
    {
        store->writer().write([&](Database &db) {
            insertRecord(db, account(BackupScope::allHistory, std::nullopt));
            // Plain SQL stores a scope text that matches no case, which the record type could not
            // write itself.
            db.execute("UPDATE sync_account SET backup_scope = 'some'");
        });
        QVERIFY_THROWS_EXCEPTION(DecodingError, store->syncAccount());
        // The engine then treats backup as off.
        const auto engine = makeOfflineSyncEngine(store, std::make_shared<ManualScheduler>());
        QVERIFY(!engine->isOn());
    }

    void equality()
    {
        const SyncAccount a = account(BackupScope::allHistory, std::nullopt);
        SyncAccount b = a;
        QCOMPARE(a, b);
        // Changing only the cursor, or only the start day, makes the records unequal, so both
        // fields take part in the comparison.
        b.cursor += 1;
        QVERIFY(!(a == b));
        b = a;
        b.scopeStartDate = LocalDate{2024, 1, 1};
        QVERIFY(!(a == b));
    }

    void entryStateAndOutboxRows()
    {
        SyncEntryState state;
        state.entryDate = {2024, 3, 5};
        state.entryKey = QString(64, u'a');
        state.updatedAt = Instant::fromUtc(2024, 3, 5, 10, 0);
        state.conflictPayload = "{}";
        state.conflictRevision = 4;

        OutboxOperation op;
        op.operationId = QUuid::createUuid();
        op.entryDate = {2024, 3, 5};
        op.entryKey = state.entryKey;
        op.baseRevision = 3;
        op.payloadHash = QString(64, u'b');
        op.formatVersion = 2;
        op.generation = 9;
        op.nonce = "bm9uY2U=";
        op.ciphertext = "Y2lwaGVy";
        op.nextAttemptAt = state.updatedAt;
        op.createdAt = state.updatedAt;

        store->writer().write([&](Database &db) {
            insertRecord(db, state);
            insertRecord(db, op);
        });
        store->writer().read([&](Database &db) {
            const auto readState = fetchOne<SyncEntryState>(db, state.entryDate);
            QVERIFY(readState);
            QCOMPARE(readState->conflictRevision, std::optional<qint64>(4));
            // Fields never set read back as absent, and scannedGeneration reads back as 0.
            QVERIFY(!readState->ackedHash);
            QVERIFY(!readState->uploadError);
            QCOMPARE(readState->scannedGeneration, 0);
            // The operation is compared as a whole record, so every field set above must survive
            // the write and the read.
            QCOMPARE(fetchOne<OutboxOperation>(db, op.operationId), op);
        });
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(SyncRecordsTest)
#include "tst_syncrecords.moc"
