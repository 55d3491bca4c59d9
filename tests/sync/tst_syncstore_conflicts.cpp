/*
 * Tests the conflicts that SyncStore lists and how resolveConflict settles them, on a real
 * database through SyncStoreFixture. It also tests JournalStore::writeVersion, which writes a
 * downloaded version into an existing page. Resolution tests first create a conflict with
 * applyRemoteDay. They then check page text, goal, session time, retained versions, display
 * choices and sync state, and that changedDays offers the day again. The writeVersion tests look
 * at session rows, the goal, completion and the refusal on archived pages. The private helpers run
 * inside the fixture's database callback, and QtTest gives every case a new fixture through init.
 */
#include "SyncStoreFixture.h"

#include <SQLiteCpp/Exception.h>

// QTest data columns and QFETCH need the enum registered as a metatype.
Q_DECLARE_METATYPE(ConflictResolution)

// Conflicts, their resolution and writing a version into a page, on a real database file.
class SyncStoreConflictsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncStoreFixture> f;
    // An account covering all history, so changedDays is not limited to recent days.
    SyncAccount all;

    // The page is read first, so the day must already have a page.
    void writeVersion(const EntryVersion &v, const LocalDate &day, Instant now)
    {
        const Entry page = f->entry(day);
        f->db([&](Database &d) { JournalStore::writeVersion(v, page, now, d); });
    }
    // Ordered by row id, so indexes follow the order in which rows were inserted.
    std::vector<WritingSession> sessions(const LocalDate &day)
    {
        const QUuid id = f->entry(day).id;
        return f->db([&](Database &d) {
            return d.fetchAll<WritingSession>("SELECT * FROM writing_sessions WHERE entry_id = ? ORDER BY id", id);
        });
    }

private slots:
    void init()
    {
        f = std::make_unique<SyncStoreFixture>();
        // The account is built from the new fixture each time.
        all = f->allHistoryAccount();
    }
    void cleanup() { f.reset(); }

    void resolveOpenPage_data()
    {
        QTest::addColumn<QString>("localText");
        QTest::addColumn<ConflictResolution>("choice");
        QTest::addColumn<QString>("expectedText");

        QTest::newRow("keep local") << "mine" << ConflictResolution::keepLocal << "mine";
        QTest::newRow("keep remote") << "mine" << ConflictResolution::keepRemote << "theirs";
        // Combine joins local and remote text with one blank line.
        QTest::newRow("combine") << "mine" << ConflictResolution::combine << "mine\n\ntheirs";
        // An empty local side still adds the blank line.
        QTest::newRow("combine with an empty page") << "" << ConflictResolution::combine << "\n\ntheirs";
    }
    void resolveOpenPage()
    {
        QFETCH(QString, localText);
        QFETCH(ConflictResolution, choice);
        QFETCH(QString, expectedText);

        // 100 seconds written on this device, and 50 seconds from the other device.
        const SessionPayload mineSession = SyncStoreFixture::session(100, f->device(), 3, 1);
        const SessionPayload theirSession = SyncStoreFixture::session(50, f->otherDevice, 1, 2);
        const bool emptyPage = localText.isEmpty();
        // An empty page is not acknowledged, so canOverwrite is passed as false below to force a
        // conflict. A non-empty page is edited after its acknowledgement at revision 2.
        if (emptyPage) {
            f->page(f->today, "", 900);
        } else {
            f->page(f->today, "draft", 900, {mineSession});
            f->acknowledgeAsIs(f->today, 2);
            f->store->saveText(f->entry(f->today).id, localText, f->t0);
        }
        // The local version is captured before the download, because the conflict must report it.
        const EntryVersion formerLocal = f->localPayload(f->today)->canonical;
        const EntryVersion alternate = SyncStoreFixture::version("an older one of theirs");
        const EntryPayload remote = f->remote(f->today, SyncStoreFixture::version("theirs", 600, {theirSession}), {alternate});
        QCOMPARE(f->store->applyRemoteDay(remote, 5, f->key, f->t0, f->today, !emptyPage), RemoteApplyResult::conflict);

        const std::vector<SyncConflict> listed = f->store->conflicts();
        QCOMPARE(listed.size(), size_t(1));
        QCOMPARE(listed[0].local, formerLocal);
        QCOMPARE(listed[0].remote, remote.canonical);
        QVERIFY(!listed[0].isArchived);
        // A day in conflict is left out of the days to upload.
        QCOMPARE(f->store->changedDays(all).size(), size_t(0)); // in conflict: left alone

        const qint64 generation = f->generation(f->today);
        f->store->resolveConflict(f->today, choice, f->t0.addingSeconds(30));

        const Entry page = f->entry(f->today);
        QCOMPARE(page.markdown, expectedText);
        // The page keeps its goal of 900 against the download's 600.
        QCOMPARE(page.goalSeconds, 900); // the page's goal stays
        // 100 + 50 = 150 when both sides have sessions; an empty page has only the downloaded 50.
        QCOMPARE(f->store->activeSeconds(page.id), emptyPage ? 50.0 : 150.0); // both sides' sessions
        QVERIFY(f->generation(f->today) > generation);

        // The download's alternate is retained every time; the former local version only when the
        // remote one replaced it.
        QStringList retained{alternate.contentHash()};
        if (choice == ConflictResolution::keepRemote)
            retained << formerLocal.contentHash();
        retained.sort();
        QCOMPARE(f->retainedHashes(f->today), retained);

        // The acknowledged revision becomes the conflict's 5. The acknowledgement and scanned
        // generation are cleared, so the page counts as changed.
        const SyncEntryState state = *f->state(f->today);
        QCOMPARE(state.serverRevision, 5);
        QCOMPARE(state.conflictPayload, std::nullopt);
        QCOMPARE(state.conflictRevision, std::nullopt);
        QCOMPARE(state.ackedHash, std::nullopt);
        QCOMPARE(state.scannedGeneration, 0);
        QVERIFY(f->store->conflicts().empty());

        // Offered again, to go up on top of the conflict's revision.
        const std::vector<ChangedDay> changed = f->store->changedDays(all);
        QCOMPARE(changed.size(), size_t(1));
        QCOMPARE(changed[0].payload.canonical.markdown, expectedText);
        QCOMPARE(f->store->serverRevision(f->today), 5);
    }

    void resolveArchivedPage_data()
    {
        QTest::addColumn<ConflictResolution>("choice");
        QTest::newRow("keep local") << ConflictResolution::keepLocal;
        QTest::newRow("keep remote") << ConflictResolution::keepRemote;
        QTest::newRow("combine") << ConflictResolution::combine;
    }
    // An archived page keeps its text whatever is chosen; only retained versions and the display
    // choice change.
    void resolveArchivedPage()
    {
        QFETCH(ConflictResolution, choice);
        f->page(f->yesterday, "mine", 900, {SyncStoreFixture::session(100, f->device(), 3, 1)});
        f->archive(f->yesterday);
        const Entry before = f->entry(f->yesterday);
        const EntryVersion theirs = SyncStoreFixture::version("theirs", 900, {SyncStoreFixture::session(50, f->otherDevice, 1, 2)});
        QCOMPARE(f->store->applyRemoteDay(f->remote(f->yesterday, theirs), 5, f->key, f->t0, f->today, true),
                 RemoteApplyResult::conflict);
        QVERIFY(f->store->conflicts().at(0).isArchived);
        // A display choice naming 'earlier' is added after the conflict, so the resolution has to
        // replace or remove it.
        f->db([&](Database &d) {
            d.execute("INSERT INTO entry_display_choices (entry_date, content_hash, chosen_at) VALUES (?, 'earlier', ?)",
                      f->yesterday, f->t0);
        });
        const qint64 generation = f->generation(f->yesterday);

        f->store->resolveConflict(f->yesterday, choice, f->t0.addingSeconds(30));

        QCOMPARE(f->entry(f->yesterday), before);
        // The remote version is retained for every choice.
        QCOMPARE(f->retainedHashes(f->yesterday), QStringList{theirs.contentHash()});
        const bool remoteShown = choice == ConflictResolution::keepRemote;
        // Only keepRemote shows the remote version; the other choices remove the earlier choice
        // entirely.
        QCOMPARE(f->displayChoice(f->yesterday), remoteShown ? std::optional<QString>(theirs.contentHash()) : std::nullopt);
        QCOMPARE(f->store->payload(f->yesterday)->canonical.markdown, remoteShown ? QString("theirs") : QString("mine"));
        QVERIFY(f->generation(f->yesterday) > generation);
        // The archived day is still offered for upload, on top of revision 5.
        QCOMPARE(f->store->changedDays(all).size(), size_t(1));
        QCOMPARE(f->store->serverRevision(f->yesterday), 5);
    }

    void unreadableConflictIsSkippedButNotSettled()
    {
        f->page(LocalDate{2025, 3, 8}, "a");
        f->page(f->yesterday, "b");
        f->page(f->today, "c");
        // canOverwrite false makes both downloads conflicts, even though the pages are not
        // acknowledged.
        for (const LocalDate &day : {f->today, LocalDate{2025, 3, 8}})
            QCOMPARE(f->store->applyRemoteDay(f->remote(day, SyncStoreFixture::version("other")), 2, f->key, f->t0, f->today, false),
                     RemoteApplyResult::conflict);
        SyncEntryState broken = f->newState(f->yesterday, 1);
        // A stored conflict whose payload declares format version 3, which the store refuses to
        // read.
        broken.conflictPayload = QStringLiteral("{\"formatVersion\": 3}");
        broken.conflictRevision = 2;
        f->putState(broken);

        const std::vector<SyncConflict> listed = f->store->conflicts();
        // The unreadable conflict is left out of the list, and the two readable ones come in date
        // order.
        QCOMPARE(listed.size(), size_t(2));
        QCOMPARE(listed[0].date, LocalDate(2025, 3, 8));
        QCOMPARE(listed[1].date, f->today);

        const QString before = f->contentSnapshot();
        try {
            f->store->resolveConflict(f->yesterday, ConflictResolution::keepRemote, f->t0);
            QFAIL("settled an unreadable conflict");
        } catch (const EntryPayloadError &e) {
            // Resolving the unreadable conflict fails with the unsupported format error, and
            // nothing is written.
            QCOMPARE(e, EntryPayloadError::unsupportedFormat(3));
        }
        QCOMPARE(f->contentSnapshot(), before);

        // Nothing to settle: no error, no change.
        f->store->resolveConflict(LocalDate{2025, 1, 1}, ConflictResolution::keepLocal, f->t0);
        QCOMPARE(f->contentSnapshot(), before);
    }

    // Each session in the written version is matched to a page session. Sessions recorded on this
    // device are never replaced, and others only by a higher revision. Page sessions the version
    // lacks are kept, and unknown ones are inserted.
    void writeVersionKeepsSessionsItShouldNotReplace()
    {
        const SessionPayload mine = SyncStoreFixture::session(10, f->device(), 1, 1);
        const SessionPayload theirsOld = SyncStoreFixture::session(20, f->otherDevice, 4, 2);
        const SessionPayload onlyHere = SyncStoreFixture::session(5, f->otherDevice, 1, 3);
        f->page(f->today, "text", 900, {mine, theirsOld, onlyHere});

        SessionPayload mineNewer = mine;
        mineNewer.activeSeconds = 99;
        // Revision 9 beats 1, but the session was written here, so it stays at 10 seconds.
        mineNewer.revision = 9;
        SessionPayload theirsNewer = theirsOld;
        theirsNewer.activeSeconds = 21;
        // Revision 5 beats the page's 4, so its 21 seconds replace 20.
        theirsNewer.revision = 5;
        SessionPayload theirsStale = theirsOld;
        // Revision 4 equals the stored 4 after the first write, so it is not newer.
        theirsStale.revision = 4;
        theirsStale.activeSeconds = 1;
        const SessionPayload added = SyncStoreFixture::session(7, f->otherDevice, 1, 4);
        writeVersion(SyncStoreFixture::version("new text", std::nullopt, {mineNewer, theirsNewer, added}), f->today, f->t0);

        const std::vector<WritingSession> rows = sessions(f->today);
        QCOMPARE(rows.size(), size_t(4));
        QCOMPARE(rows[0].activeSeconds, 10.0); // written here: never replaced
        QCOMPARE(rows[1].activeSeconds, 21.0); // newer revision from elsewhere
        QCOMPARE(rows[2].activeSeconds, 5.0);  // not in the version: kept
        QCOMPARE(rows[3].activeSeconds, 7.0);  // unknown: inserted
        const Entry page = f->entry(f->today);
        QCOMPARE(page.markdown, QString("new text"));
        // The word count is taken from the new text, "new text" giving 2.
        QCOMPARE(page.wordCount, 2);
        QCOMPARE(page.goalSeconds, 900); // a version without a goal keeps the page's
        // Writing a version counts as one local revision.
        QCOMPARE(page.localRevision, 1);
        QCOMPARE(page.updatedAt, f->t0);

        writeVersion(SyncStoreFixture::version("new text", std::nullopt, {theirsStale}), f->today, f->t0);
        QCOMPARE(sessions(f->today)[1].activeSeconds, 21.0); // not newer: left alone
    }

    // The page's goal is 900 seconds. It is completed once session time reaches that. It uses the
    // version's completion instant if there is one, and the writing instant otherwise.
    void completion_data()
    {
        QTest::addColumn<double>("active");
        QTest::addColumn<bool>("versionCompleted");
        QTest::addColumn<bool>("expectCompleted");
        QTest::addColumn<bool>("fromVersion");

        QTest::newRow("goal reached, version's instant") << 900.0 << true << true << true;
        QTest::newRow("goal reached, now") << 900.0 << false << true << false;
        // 899.5 is short of 900, so the version's completion instant is dropped.
        QTest::newRow("just short") << 899.5 << true << false << false;
    }
    void completion()
    {
        QFETCH(double, active);
        QFETCH(bool, versionCompleted);
        QFETCH(bool, expectCompleted);
        QFETCH(bool, fromVersion);

        f->page(f->today, "", 900);
        EntryVersion v = SyncStoreFixture::version("done", 900, {SyncStoreFixture::session(active, f->otherDevice)});
        const Instant completedThere = f->t0.addingSeconds(-100);
        // The version claims completion 100 seconds before t0.
        if (versionCompleted)
            v.completedAt = completedThere;
        writeVersion(v, f->today, f->t0);
        const std::optional<Instant> completed = f->entry(f->today).completedAt;
        QCOMPARE(completed.has_value(), expectCompleted);
        if (expectCompleted)
            QCOMPARE(*completed, fromVersion ? completedThere : f->t0);
    }

    void goalPickedHereDoesNotWedgeADownload()
    {
        // The goal was picked on this page before any writing; the download carries
        // another goal together with sessions that have active time.
        f->page(f->today, "", 900);
        const EntryPayload remote =
            f->remote(f->today, SyncStoreFixture::version("theirs", 600, {SyncStoreFixture::session(30, f->otherDevice)}));
        // The page has no session yet, so the download's goal of 600 may replace the chosen 900.
        QCOMPARE(f->store->applyRemoteDay(remote, 3, f->key, f->t0, f->today, true), RemoteApplyResult::updated);
        const Entry page = f->entry(f->today);
        QCOMPARE(page.goalSeconds, 600);
        QCOMPARE(f->store->activeSeconds(page.id), 30.0);
        QCOMPARE(f->state(f->today)->serverRevision, 3);
        // The lock itself still holds afterwards.
        QVERIFY_THROWS_EXCEPTION(SQLite::Exception, f->db([&](Database &d) {
            // With the downloaded session now on the page, the database refuses a direct change of
            // goal_seconds.
            d.execute("UPDATE entries SET goal_seconds = 300 WHERE id = ?", page.id);
        }));
    }

    void lockedGoalStaysWhenAVersionDiffers()
    {
        // With a 40-second session already on it, the page's goal of 900 is locked.
        f->page(f->today, "mine", 900, {SyncStoreFixture::session(40, f->device())});
        // A version with a different goal still writes its text and adds its session.
        writeVersion(SyncStoreFixture::version("theirs", 600, {SyncStoreFixture::session(30, f->otherDevice, 1, 2)}), f->today, f->t0);
        const Entry page = f->entry(f->today);
        QCOMPARE(page.markdown, QString("theirs"));
        QCOMPARE(page.goalSeconds, 900);
        // 40 from here plus 30 from the version.
        QCOMPARE(f->store->activeSeconds(page.id), 70.0);
    }

    void writingIntoAnArchivedPageIsRefused()
    {
        f->page(f->yesterday, "old", 900);
        f->archive(f->yesterday);
        const QString before = f->contentSnapshot();
        // The database refuses the write, and the snapshot shows nothing changed.
        QVERIFY_THROWS_EXCEPTION(SQLite::Exception, writeVersion(SyncStoreFixture::version("new"), f->yesterday, f->t0));
        QCOMPARE(f->contentSnapshot(), before);
    }
};

// Runs the tests with a QCoreApplication, without any GUI.
QTEST_GUILESS_MAIN(SyncStoreConflictsTest)
#include "tst_syncstore_conflicts.moc"
