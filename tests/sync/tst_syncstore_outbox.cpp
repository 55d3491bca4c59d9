/*
 * Exercises the sync store's account row, deletion mark, upload queue and acknowledgement paths on
 * a fresh database for each test. init builds a new SyncStoreFixture before every test and cleanup
 * destroys it, so no rows carry over between tests. Each test drives the store through its public
 * methods, then reads tables directly through the fixture's count, db and state helpers to check
 * what was actually written. The account helper fills every field and varies only the cursor, so
 * comparing a saved account with a read one catches any field that fails to round-trip.
 */
#include "SyncStoreFixture.h"

#include <SQLiteCpp/Exception.h>

// The sync account, its cursor and the upload queue on a real database file.
class SyncStoreOutboxTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncStoreFixture> f;

    // Two calls with the same cursor give equal accounts, which the equality checks rely on. The
    // fromStartDate scope is paired with a start date here; the first test clears that date when
    // it switches to allHistory.
    SyncAccount account(qint64 cursor = 0)
    {
        SyncAccount a;
        a.id = 1;
        a.serverUrl = QStringLiteral("https://sync.example.org/");
        a.userId = QStringLiteral("user-1");
        a.email = QStringLiteral("writer@example.org");
        a.backupScope = BackupScope::fromStartDate;
        a.scopeStartDate = LocalDate{2025, 3, 10};
        a.cursor = cursor;
        a.keyVersion = 1;
        a.enabledAt = f->t0;
        return a;
    }

private slots:
    // A new fixture per test; cleanup resets it so the database is released before the next test
    // opens its own.
    void init() { f = std::make_unique<SyncStoreFixture>(); }
    void cleanup() { f.reset(); }

    void accountRowIsSingleAndUpdatedInPlace()
    {
        QVERIFY(!f->store->syncAccount());
        // setCursor needs an account row to update; with none, no row may appear, which the count
        // of 0 confirms.
        f->store->setCursor(9); // no account: nothing happens
        QCOMPARE(f->count("sync_account"), 0);

        f->store->saveSyncAccount(account());
        QCOMPARE(f->store->syncAccount(), account());
        // Saving a second time with cursor 40 replaces the row rather than adding one, and
        // setCursor then changes it in place: 40 becomes 41.
        f->store->saveSyncAccount(account(40));
        QCOMPARE(f->count("sync_account"), 1);
        f->store->setCursor(41);
        QCOMPARE(f->store->syncAccount()->cursor, 41);

        // Going back to allHistory with the start date reset must leave the stored column NULL;
        // the raw SQL read returns nullopt for it.
        SyncAccount all = account(41);
        all.backupScope = BackupScope::allHistory;
        all.scopeStartDate.reset();
        f->store->saveSyncAccount(all);
        QCOMPARE(f->store->syncAccount(), all);
        QCOMPARE(f->db([](Database &d) { return d.scalar<QString>("SELECT scope_start_date FROM sync_account"); }),
                 std::nullopt);
    }

    void unknownScopeDoesNotRead()
    {
        f->store->saveSyncAccount(account());
        // Writes a backup_scope value the store does not know, bypassing the store; reading must
        // then throw DecodingError rather than fall back to some scope.
        f->db([](Database &d) { d.execute("UPDATE sync_account SET backup_scope = 'some'"); });
        QVERIFY_THROWS_EXCEPTION(DecodingError, f->store->syncAccount());
    }

    void wipeEmptiesOnlyTheSyncTables()
    {
        // Fills all three sync tables and the journal tables (entry, session, alternate, display
        // choice) so the wipe can be shown to touch only the first group.
        f->page(f->today, "words", 900, {SyncStoreFixture::session(30, f->device())});
        f->store->saveSyncAccount(account());
        f->store->enqueue(f->operation(f->today, f->t0));
        f->store->blockDay(f->yesterday, f->key, 3, "Too large to back up (size).", f->t0);
        f->db([&](Database &d) {
            JournalStore::recordAlternates({SyncStoreFixture::version("kept aside")}, f->today, QString(), f->t0, d);
            d.execute("INSERT INTO entry_display_choices (entry_date, content_hash, chosen_at) VALUES (?, 'chosen', ?)",
                      f->today, f->t0);
        });
        // The change journal is captured as concatenated date and generation pairs, so any row
        // added, removed or renumbered by the wipe would change this string.
        const QString journal = f->db([](Database &d) {
            return d.scalar<QString>("SELECT group_concat(entry_date || generation) FROM entry_changes").value_or("");
        });

        f->store->wipeSyncState();
        QCOMPARE(f->count("sync_account") + f->count("sync_entries") + f->count("sync_outbox"), 0);
        QCOMPARE(f->count("entries"), 1);
        QCOMPARE(f->count("writing_sessions"), 1);
        QCOMPARE(f->count("entry_alternates"), 1);
        QCOMPARE(f->count("entry_display_choices"), 1);
        QCOMPARE(f->db([](Database &d) {
                     return d.scalar<QString>("SELECT group_concat(entry_date || generation) FROM entry_changes").value_or("");
                 }),
                 journal);
    }

    // The mark of a deletion sent shares the ending's row: it never reads as an ending,
    // any ending replaces it, and it does not replace an ending.
    void deletionMarkBesideTheEnding()
    {
        using Ending = JournalStore::BackupEnding;
        QCOMPARE(f->store->deletionSent(), std::nullopt);
        f->store->setDeletionSent(QStringLiteral("user-1"));
        QCOMPARE(f->store->deletionSent(), QStringLiteral("user-1"));
        QVERIFY(!f->store->backupEnding());

        // Once an ending is set, the earlier mark for user-1 reads as absent, and a later mark for
        // user-2 is ignored: the ending still names user-1.
        f->store->setBackupEnding(Ending{QStringLiteral("user-1"), true});
        QCOMPARE(f->store->deletionSent(), std::nullopt);
        f->store->setDeletionSent(QStringLiteral("user-2"));
        QCOMPARE(f->store->backupEnding()->userId, QStringLiteral("user-1"));
        QCOMPARE(f->store->deletionSent(), std::nullopt);

        // With the ending cleared, a mark can be set and cleared again, leaving both readings
        // empty.
        f->store->setBackupEnding(std::nullopt);
        f->store->setDeletionSent(QStringLiteral("user-2"));
        f->store->setDeletionSent(std::nullopt);
        QCOMPARE(f->store->deletionSent(), std::nullopt);
        QVERIFY(!f->store->backupEnding());
    }

    void dueOperationsInSendingOrder()
    {
        // The instants passed are -10, -20, -30 and -5 seconds from t0. notYet is due at t0+1, so
        // it is left out at t0. exactlyNow is due at t0 itself, so the due boundary is inclusive.
        // The expected order, early, late, exactlyNow, follows those instants from oldest to
        // newest: -20, -10, -5.
        const OutboxOperation late = f->operation(f->today, f->t0.addingSeconds(-10));
        const OutboxOperation early = f->operation(f->yesterday, f->t0.addingSeconds(-20));
        OutboxOperation notYet = f->operation(LocalDate{2025, 3, 10}, f->t0.addingSeconds(-30));
        notYet.nextAttemptAt = f->t0.addingSeconds(1);
        OutboxOperation exactlyNow = f->operation(LocalDate{2025, 3, 9}, f->t0.addingSeconds(-5));
        exactlyNow.nextAttemptAt = f->t0;
        for (const auto &op : {late, early, notYet, exactlyNow})
            f->store->enqueue(op);

        QCOMPARE(f->store->dueOperations(f->t0), (std::vector<OutboxOperation>{early, late, exactlyNow}));
        // pendingUploadCount counts every queued operation, including the one not yet due.
        QCOMPARE(f->store->pendingUploadCount(), 4);

        // One queued upload per day.
        QVERIFY_THROWS_EXCEPTION(SQLite::Exception, f->store->enqueue(f->operation(f->today, f->t0)));
        // The rejected insert for an already queued day leaves the queue at 4.
        QCOMPARE(f->store->pendingUploadCount(), 4);
    }

    void anAttemptCountsOnce()
    {
        const OutboxOperation op = f->operation(f->today, f->t0);
        f->store->enqueue(op);
        // Attempts grow only through incrementAttempts; updateOperation records the error and the
        // next attempt time without counting again, so attempts stays 1. The operation is due at
        // t0+60 and not at t0.
        f->store->incrementAttempts(op.operationId);
        f->store->updateOperation(op, "offline", f->t0.addingSeconds(60));
        const OutboxOperation stored = f->store->dueOperations(f->t0.addingSeconds(60)).at(0);
        QCOMPARE(stored.attempts, 1);
        QCOMPARE(stored.lastError, QString("offline"));
        QCOMPARE(stored.nextAttemptAt, f->t0.addingSeconds(60));
        QVERIFY(f->store->dueOperations(f->t0).empty());

        // An unknown id is ignored by incrementAttempts, yet once resetSyncState has removed the
        // operation, updateOperation on it throws RecordNotFoundError.
        f->store->incrementAttempts(QUuid::createUuid()); // unknown: no error
        f->store->resetSyncState(op);
        QVERIFY_THROWS_EXCEPTION(RecordNotFoundError, f->store->updateOperation(op, "gone", f->t0));
    }

    void acknowledgement_data()
    {
        QTest::addColumn<std::optional<qint64>>("storedRevision");
        QTest::addColumn<qint64>("acknowledged");
        QTest::addColumn<bool>("viaEcho");
        QTest::addColumn<qint64>("revision");
        QTest::addColumn<bool>("takesHash");

        // Rows trace the stored revision against the acknowledged one. 5 acknowledged as 5 takes
        // the hash. 4 against a stored 5 keeps revision 5 and the old hash, and scannedGeneration
        // ends at 0 instead of the seeded 2. With no row yet, revision 3 is taken. An echo with 7
        // overrides a stored 2.
        QTest::newRow("same revision") << std::optional<qint64>(5) << qint64(5) << false << qint64(5) << true;
        QTest::newRow("older revision") << std::optional<qint64>(5) << qint64(4) << false << qint64(5) << false;
        QTest::newRow("no row yet") << std::optional<qint64>() << qint64(3) << false << qint64(3) << true;
        QTest::newRow("echo") << std::optional<qint64>(2) << qint64(7) << true << qint64(7) << true;
    }
    void acknowledgement()
    {
        QFETCH(std::optional<qint64>, storedRevision);
        QFETCH(qint64, acknowledged);
        QFETCH(bool, viaEcho);
        QFETCH(qint64, revision);
        QFETCH(bool, takesHash);

        // Seeds every field the acknowledgement might touch with a distinct value, so each field's
        // outcome can be checked separately.
        if (storedRevision) {
            SyncEntryState s = f->newState(f->today, *storedRevision);
            s.ackedHash = "old";
            s.scannedGeneration = 2;
            s.uploadError = "Too large to back up (size).";
            s.entryKey = "stored-key";
            f->putState(s);
        }
        // The 8 passed here is the value scannedGeneration takes whenever the hash is accepted.
        const OutboxOperation op = f->operation(f->today, f->t0, 8);
        f->store->enqueue(op);
        if (viaEcho)
            QVERIFY(f->store->acknowledgeEcho(op.operationId, acknowledged, f->t0.addingSeconds(1)));
        else
            f->store->acknowledgeUpload(op, acknowledged, f->t0.addingSeconds(1));

        // In every row the upload error is cleared, an existing entry key is kept or the fixture
        // key is used for a new row, updatedAt is the acknowledgement instant, and the queue is
        // emptied.
        const SyncEntryState s = *f->state(f->today);
        QCOMPARE(s.serverRevision, revision);
        QCOMPARE(s.ackedHash, takesHash ? op.payloadHash : QString("old"));
        QCOMPARE(s.scannedGeneration, takesHash ? 8 : 0);
        QCOMPARE(s.uploadError, std::nullopt);
        QCOMPARE(s.entryKey, storedRevision ? QString("stored-key") : f->key);
        QCOMPARE(s.updatedAt, f->t0.addingSeconds(1));
        QCOMPARE(f->store->pendingUploadCount(), 0);
    }

    void echoOfUnknownOperationWritesNothing()
    {
        const QString before = f->contentSnapshot();
        // acknowledgeEcho reports false for an id it does not hold, and the content snapshot shows
        // that nothing changed.
        QVERIFY(!f->store->acknowledgeEcho(QUuid::createUuid(), 4, f->t0));
        QCOMPARE(f->contentSnapshot(), before);
    }

    void refusalBlocksTheDay()
    {
        SyncEntryState s = f->newState(f->today, 6);
        s.ackedHash = "shared";
        f->putState(s);
        // A refusal keeps revision 6 and the acknowledged hash, sets scannedGeneration to the
        // operation's 12, stores the message that uploadErrors then reports, and removes the
        // queued operation.
        const OutboxOperation op = f->operation(f->today, f->t0, 12);
        f->store->enqueue(op);
        f->store->refuseUpload(op, "Too large to back up (text too long).", f->t0);

        const SyncEntryState after = *f->state(f->today);
        QCOMPARE(after.serverRevision, 6);
        QCOMPARE(after.ackedHash, QString("shared"));
        QCOMPARE(after.scannedGeneration, 12);
        QCOMPARE(after.uploadError, QString("Too large to back up (text too long)."));
        QCOMPARE(f->store->pendingUploadCount(), 0);
        QCOMPARE(f->store->uploadErrors(), (std::map<LocalDate, QString>{{f->today, "Too large to back up (text too long)."}}));
    }

    void resetForgetsWhatTheServiceHad()
    {
        SyncEntryState s = f->newState(f->today, 6);
        s.ackedHash = "shared";
        s.scannedGeneration = 4;
        s.uploadError = "kept";
        f->putState(s);
        const OutboxOperation op = f->operation(f->today, f->t0);
        f->store->enqueue(op);
        // Reset zeroes the revision, the acknowledged hash and the scanned generation, keeps the
        // upload error, and drops the queued operation.
        f->store->resetSyncState(op);
        const SyncEntryState after = *f->state(f->today);
        QCOMPARE(after.serverRevision, 0);
        QCOMPARE(after.ackedHash, std::nullopt);
        QCOMPARE(after.scannedGeneration, 0);
        QCOMPARE(after.uploadError, QString("kept"));
        QCOMPARE(f->store->serverRevision(f->today), 0);
        QCOMPARE(f->store->pendingUploadCount(), 0);

        // A day without a row keeps having none.
        const OutboxOperation other = f->operation(f->yesterday, f->t0);
        f->store->enqueue(other);
        f->store->resetSyncState(other);
        QVERIFY(!f->state(f->yesterday));
    }

    void aFailedAcknowledgementKeepsEverything()
    {
        const OutboxOperation op = f->operation(f->today, f->t0, 3);
        f->store->enqueue(op);
        // A trigger that aborts any delete from sync_outbox makes acknowledgeUpload throw. The
        // queue still holds the operation and no state row exists, so the state write is undone
        // together with the failed delete.
        f->db([](Database &d) {
            d.executeScript("CREATE TRIGGER refuse BEFORE DELETE ON sync_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        });
        QVERIFY_THROWS_EXCEPTION(SQLite::Exception, f->store->acknowledgeUpload(op, 1, f->t0));
        QCOMPARE(f->store->pendingUploadCount(), 1);
        QVERIFY(!f->state(f->today));
    }
};

QTEST_GUILESS_MAIN(SyncStoreOutboxTest)
#include "tst_syncstore_outbox.moc"
