/*
 * Tests the change scan and blocked days on a real database. Before each test it builds a fresh
 * fixture and an all-history account. scannedDays reduces the result of changedDays to its dates,
 * so tests can compare plain lists of days. The tests check both which days the scan offers and
 * which sync state rows it writes as a side effect.
 */
#include "SyncStoreFixture.h"

// The change scan and blocked days on a real database file.
class SyncStoreScanTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncStoreFixture> f;
    SyncAccount all;

    std::vector<LocalDate> scannedDays(const SyncAccount &account)
    {
        std::vector<LocalDate> days;
        for (const ChangedDay &d : f->store->changedDays(account))
            days.push_back(d.payload.entryDate);
        return days;
    }

private slots:
    void init()
    {
        f = std::make_unique<SyncStoreFixture>();
        all = f->allHistoryAccount();
    }
    void cleanup() { f.reset(); }

    void everyPageIsOfferedWhenNothingIsKnown()
    {
        f->page(f->today, "today");
        f->page(f->yesterday, "yesterday");
        // A change row for a date without a page is not offered; only the two pages come back.
        f->db([](Database &d) { d.execute("INSERT INTO entry_changes (entry_date, generation) VALUES ('2025-01-01', 99)"); });

        const std::vector<ChangedDay> changed = f->store->changedDays(all);
        QCOMPARE(changed.size(), size_t(2));
        // Days come back in date order, yesterday first, although today's page was created first.
        QCOMPARE(changed[0].payload.entryDate, f->yesterday);
        QCOMPARE(changed[1].payload.entryDate, f->today);
        QCOMPARE(changed[1].payload, *f->localPayload(f->today));
        QCOMPARE(changed[1].payloadHash, f->localPayload(f->today)->payloadHash());
        QCOMPARE(changed[1].generation, f->generation(f->today));
        // Offering a day does not mark it.
        QCOMPARE(scannedDays(all).size(), size_t(2));
        QVERIFY(!f->state(f->today));
    }

    void aDayTheServiceHoldsIsOnlyMarked()
    {
        f->page(f->today, "shared");
        // After an acknowledgement of the unchanged page, the scan offers nothing but records the
        // current generation with t0 as updatedAt; a second scan writes nothing more.
        f->acknowledgeAsIs(f->today, 3);
        QVERIFY(scannedDays(all).empty());
        QCOMPARE(f->state(f->today)->scannedGeneration, f->generation(f->today));
        QCOMPARE(f->state(f->today)->updatedAt, f->t0);

        const QString before = f->contentSnapshot();
        QVERIFY(scannedDays(all).empty());
        QCOMPARE(f->contentSnapshot(), before);

        // A change makes the payload differ from the acknowledged one.
        f->store->saveText(f->entry(f->today).id, "shared, then changed", f->t0);
        QCOMPARE(scannedDays(all), std::vector<LocalDate>{f->today});
    }

    void queuedAndConflictingDaysAreLeftAlone_data()
    {
        QTest::addColumn<bool>("queued");
        QTest::newRow("queued upload") << true;
        QTest::newRow("conflict waiting") << false;
    }
    void queuedAndConflictingDaysAreLeftAlone()
    {
        QFETCH(bool, queued);
        f->page(f->today, "local");
        if (queued) {
            f->store->enqueue(f->operation(f->today, f->t0, 1));
        } else {
            SyncEntryState s = f->newState(f->today, 1);
            s.conflictPayload = "{}";
            s.conflictRevision = 2;
            f->putState(s);
        }
        // The generation rises after queueing or after the conflict is stored, and the day is
        // still not offered.
        f->store->saveText(f->entry(f->today).id, "raised generation", f->t0);
        QVERIFY(scannedDays(all).empty());
    }

    void scopeSkipsEarlierDaysUnmarked()
    {
        f->page(LocalDate{2025, 3, 9}, "before");
        f->page(LocalDate{2025, 3, 10}, "start");
        SyncAccount from = all;
        from.backupScope = BackupScope::fromStartDate;
        from.scopeStartDate = LocalDate{2025, 3, 10};
        // With a start date of 2025-03-10, the 9th is neither offered nor given a row, while the
        // all-history account still sees both days.
        QCOMPARE(scannedDays(from), std::vector<LocalDate>{LocalDate(2025, 3, 10)});
        QVERIFY(!f->state(LocalDate{2025, 3, 9}));
        QCOMPARE(scannedDays(all).size(), size_t(2));
    }

    void blockedDayComesBackWhenItChanges()
    {
        QVERIFY(f->store->uploadErrors().empty());
        const Entry page = f->page(f->today, "huge");
        // blockDay creates a row with revision 0 and the key, and keeps the day out of the scan
        // until its text changes. The error is still reported after that.
        f->store->blockDay(f->today, f->key, f->generation(f->today), "Too large to back up (size).", f->t0);
        const SyncEntryState s = *f->state(f->today);
        QCOMPARE(s.serverRevision, 0);
        QCOMPARE(s.entryKey, f->key);
        QVERIFY(scannedDays(all).empty());

        f->store->saveText(page.id, "smaller", f->t0);
        QCOMPARE(scannedDays(all), std::vector<LocalDate>{f->today});
        QCOMPARE(f->store->uploadErrors(), (std::map<LocalDate, QString>{{f->today, "Too large to back up (size)."}}));
    }

    void payloadOfADay()
    {
        // A day without a page has no payload.
        QVERIFY(!f->store->payload(f->today));
        f->page(f->today, "text");
        QCOMPARE(f->store->payload(f->today)->canonical.markdown, QString("text"));
    }
};

QTEST_GUILESS_MAIN(SyncStoreScanTest)
#include "tst_syncstore_scan.moc"
