/*
 * Runs SyncStore::applyRemoteDay and applyConflictHead against a real database through
 * SyncStoreFixture, to check what a downloaded day does to the local page. Each test builds a
 * local state, then a remote EntryPayload from fixture versions and sessions. It then checks the
 * RemoteApplyResult that comes back, and after it the page, the SyncEntryState, the retained
 * versions, the display choices and the upload queue. QtTest calls init before each test function
 * and data row, and cleanup after it, so every case starts from a new database. decisionTable
 * covers the main outcomes; the other slots cover archived pages, identifier order on restore,
 * acknowledgement hashes, replaced conflicts and rollback when a write is refused.
 */
#include "SyncStoreFixture.h"

#include <SQLiteCpp/Exception.h>

// QTest data columns and QFETCH need the enum registered as a metatype.
Q_DECLARE_METATYPE(RemoteApplyResult)

// Applying downloaded days on a real database file.
class SyncStoreApplyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncStoreFixture> f;


private slots:
    // A new fixture for every function and every data row, so no page, state or queued upload
    // carries over between cases.
    void init() { f = std::make_unique<SyncStoreFixture>(); }
    void cleanup() { f.reset(); }

    // Each row gives the local state of today's page, the downloaded text and the active seconds
    // of its one session, and whether overwriting is allowed. It then gives the expected result,
    // the page text afterwards and whether a conflict payload is stored.
    void decisionTable_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("remoteText");
        QTest::addColumn<double>("remoteActive");
        QTest::addColumn<bool>("canOverwrite");
        QTest::addColumn<RemoteApplyResult>("expected");
        QTest::addColumn<QString>("pageText");
        QTest::addColumn<bool>("conflict");

        using R = RemoteApplyResult;
        // local: how the day stands here before the download
        QTest::newRow("no page: inserted") << "none" << "theirs" << 30.0 << true << R::inserted << "theirs" << false;
        // The page was acknowledged at revision 7, the same revision the download carries at the
        // call below, so the download is not newer and nothing is written.
        QTest::newRow("stale revision") << "stale" << "theirs" << 30.0 << true << R::unchanged << "shared" << false;
        // The downloaded text and goal match the acknowledged page, and no session is added, so
        // the page is left alone but the state still moves to revision 7.
        QTest::newRow("same content") << "acked" << "shared" << 0.0 << true << R::unchanged << "shared" << false;
        // An empty download over a locally edited page keeps the edit. The acknowledgement is
        // cleared, as the checks at the end of decisionTable show.
        QTest::newRow("downloaded empty day") << "changed" << "" << 0.0 << true << R::unchanged << "shared, and mine" << false;
        // A page with no text and no acknowledgement is overwritten outright.
        QTest::newRow("empty page") << "empty" << "theirs" << 30.0 << true << R::updated << "theirs" << false;
        QTest::newRow("equal to acknowledged") << "acked" << "theirs" << 30.0 << true << R::updated << "theirs" << false;
        QTest::newRow("local changes") << "changed" << "theirs" << 30.0 << true << R::conflict << "shared, and mine" << true;
        // The text matches the acknowledged one, but an upload is still queued, so a different
        // download becomes a conflict.
        QTest::newRow("queued upload") << "queued" << "theirs" << 30.0 << true << R::conflict << "shared" << true;
        // The queued upload holds "shared" and the download holds "shared" too, plus a 0.5-second
        // session; the expected result is unchanged, with no conflict.
        QTest::newRow("queued upload, equivalent") << "queued" << "shared" << 0.5 << true << R::unchanged << "shared" << false;
        // With canOverwrite false, even an acknowledged, unedited page is not replaced: the
        // download is stored as a conflict.
        QTest::newRow("today, may not overwrite") << "acked" << "theirs" << 30.0 << false << R::conflict << "shared" << true;
        // Not even an empty page may be replaced here, so the download is stored as a conflict and
        // the text stays empty.
        QTest::newRow("today, may not overwrite, empty page") << "empty" << "theirs" << 30.0 << false << R::conflict << "" << true;
    }
    void decisionTable()
    {
        QFETCH(QString, local);
        QFETCH(QString, remoteText);
        QFETCH(double, remoteActive);
        QFETCH(bool, canOverwrite);
        QFETCH(RemoteApplyResult, expected);
        QFETCH(QString, pageText);
        QFETCH(bool, conflict);

        // Every row uses today, the day that can still be written, which is why the page is
        // checked as not archived further down.
        const LocalDate day = f->today;
        if (local == "empty") {
            // Empty text, no goal and no acknowledgement.
            f->page(day, "");
        } else if (local != "none") {
            // Goal 600 matches the version built below, so goals alone never make a row differ.
            f->page(day, "shared", 600);
            // Revision 1, or 7 for "stale" so that it equals the revision applied below.
            f->acknowledgeAsIs(day, local == "stale" ? 7 : 1);
            // Editing after the acknowledgement makes the page differ from the acknowledged hash.
            if (local == "changed")
                f->store->saveText(f->entry(day).id, "shared, and mine", f->t0);
            // A queued operation for the unedited page.
            if (local == "queued")
                f->store->enqueue(f->operation(day, f->t0));
        }
        // Rows with 0.0 active seconds send a day with no sessions at all.
        std::vector<SessionPayload> sessions;
        if (remoteActive > 0)
            sessions.push_back(SyncStoreFixture::session(remoteActive, f->otherDevice));
        const EntryPayload remote = f->remote(day, SyncStoreFixture::version(remoteText, 600, sessions));
        // Only the "stale" rows compare against this snapshot.
        const QString before = f->contentSnapshot();

        // The download is applied at revision 7, one minute after t0.
        QCOMPARE(f->store->applyRemoteDay(remote, 7, f->key, f->t0.addingSeconds(60), f->today, canOverwrite), expected);

        // A download that is not newer must leave all content untouched; its state is not
        // inspected.
        if (local == "stale") {
            QCOMPARE(f->contentSnapshot(), before);
            return;
        }
        const Entry page = f->entry(day);
        QCOMPARE(page.markdown, pageText);
        QVERIFY(!page.isArchived()); // the writable day arrives open
        const SyncEntryState state = *f->state(day);
        // A conflict keeps the whole download and its revision 7 aside, while the acknowledged
        // revision stays lower; otherwise the state moves to 7.
        QCOMPARE(state.conflictPayload.has_value(), conflict);
        if (conflict) {
            QCOMPARE(state.conflictRevision, 7);
            QVERIFY(state.serverRevision < 7);
            QCOMPARE(EntryPayload::decodePayload(state.conflictPayload->toUtf8()), remote);
        } else {
            QCOMPARE(state.serverRevision, 7);
        }
        // A written download brings its goal and session time, and the acknowledgement is the hash
        // of the payload as it now reads back from the database.
        if (expected == RemoteApplyResult::inserted || expected == RemoteApplyResult::updated) {
            QCOMPARE(page.goalSeconds, 600);
            QCOMPARE(f->store->activeSeconds(page.id), remoteActive);
            QCOMPARE(state.ackedHash, f->localPayload(day)->payloadHash());
            QCOMPARE(state.uploadError, std::nullopt);
        }
        // Only the "downloaded empty day" row has empty remote text; clearing the hash and the
        // scanned generation is what makes the page go up again.
        if (remoteText.isEmpty()) { // the local page goes up again over the empty one
            QCOMPARE(state.ackedHash, std::nullopt);
            QCOMPARE(state.scannedGeneration, 0);
        }
    }

    // An inserted day earlier than today is archived at the instant of the pass, and its alternate
    // is kept as a retained version.
    void insertedEarlierDayArrivesArchived()
    {
        const EntryPayload remote = f->remote(f->yesterday, SyncStoreFixture::version("theirs", 600, {SyncStoreFixture::session(30, f->otherDevice)}),
                                              {SyncStoreFixture::version("another of theirs")});
        // Revision 2, applied at t0, which becomes the archive instant below.
        QCOMPARE(f->store->applyRemoteDay(remote, 2, f->key, f->t0, f->today, true), RemoteApplyResult::inserted);
        const Entry page = f->entry(f->yesterday);
        QCOMPARE(page.archivedAt, f->t0);
        QCOMPARE(page.createdAt, remote.createdAt);
        // Local revision 0: the page came from the service and was not edited here.
        QCOMPARE(page.localRevision, 0);
        QCOMPARE(f->store->activeSeconds(page.id), 30.0);
        // Only the alternate is retained; the canonical version is the page itself.
        QCOMPARE(f->retainedHashes(f->yesterday), QStringList{SyncStoreFixture::version("another of theirs").contentHash()});
        QCOMPARE(f->localPayload(f->yesterday)->sameContent(remote), true);
    }

    // A restore adds its pages one after another, each identified after the one before, so
    // that the indexes on page identifiers grow at their end.
    void restoredPagesAreIdentifiedInOrder()
    {
        // Every identifier string is greater than this empty start, so the first day always
        // passes.
        QString previous;
        // From forty days back up to yesterday, oldest first, as a restore would go.
        for (int i = 40; i > 0; --i) {
            const LocalDate day = f->today.addingDays(-i);
            // A different key per day, "key-40" down to "key-1".
            QCOMPARE(f->store->applyRemoteDay(f->remote(day, SyncStoreFixture::version("theirs")), 2,
                                              QStringLiteral("key-%1").arg(i), f->t0, f->today, true),
                     RemoteApplyResult::inserted);
            // Identifiers are compared as lowercase text without braces, so the check is on their
            // textual order.
            const QString id = f->entry(day).id.toString(QUuid::WithoutBraces).toLower();
            // Strictly greater, so two equal identifiers would also fail.
            QVERIFY2(id > previous, qPrintable(id + QStringLiteral(" after ") + previous));
            previous = id;
        }
    }

    // holdsLocalVersion says whether the download also carries the archived page's own version;
    // mineIsCanonical says whether that version is the download's canonical one, with "theirs"
    // moved to the alternates.
    void archivedPage_data()
    {
        QTest::addColumn<QString>("localText");
        QTest::addColumn<bool>("holdsLocalVersion");
        QTest::addColumn<RemoteApplyResult>("expected");

        QTest::addColumn<bool>("mineIsCanonical");

        QTest::newRow("downloaded day holds the page's version") << "mine" << true << RemoteApplyResult::updated << false;
        QTest::newRow("downloaded day shows the page's version") << "mine" << true << RemoteApplyResult::updated << true;
        // Neither the canonical version nor any alternate matches the page, so the archived page
        // cannot take the download.
        QTest::newRow("other content") << "mine" << false << RemoteApplyResult::conflict << false;
        // An empty archived page takes the download even though no version in it matches.
        QTest::newRow("empty archived page") << "" << false << RemoteApplyResult::updated << false;
    }
    void archivedPage()
    {
        QFETCH(QString, localText);
        QFETCH(bool, holdsLocalVersion);
        QFETCH(RemoteApplyResult, expected);
        QFETCH(bool, mineIsCanonical);

        f->page(f->yesterday, localText, 600);
        f->archive(f->yesterday);
        // A choice made earlier, naming no version the day holds.
        f->db([&](Database &d) {
            // This choice names 'earlier', a hash that no version of the day has; an update
            // replaces or removes it, while a conflict leaves it.
            d.execute("INSERT INTO entry_display_choices (entry_date, content_hash, chosen_at) VALUES (?, 'earlier', ?)",
                      f->yesterday, f->t0);
        });
        // Acknowledged at revision 1; the download below is revision 4.
        f->acknowledgeAsIs(f->yesterday, 1);
        const Entry before = f->entry(f->yesterday);
        const EntryVersion mine = SyncStoreFixture::version(localText, 600);
        const EntryVersion theirs = SyncStoreFixture::version("theirs", 600, {SyncStoreFixture::session(30, f->otherDevice)});
        const EntryVersion third = SyncStoreFixture::version("a third");
        std::vector<EntryVersion> alternates{third};
        if (holdsLocalVersion)
            alternates.push_back(mineIsCanonical ? theirs : mine);
        const EntryVersion canonical = mineIsCanonical ? mine : theirs;

        QCOMPARE(f->store->applyRemoteDay(f->remote(f->yesterday, canonical, alternates), 4, f->key, f->t0, f->today, true),
                 expected);
        // The whole Entry is compared, not just its text.
        QCOMPARE(f->entry(f->yesterday), before); // an archived page never changes
        if (expected == RemoteApplyResult::updated) {
            // The downloaded canonical version is shown; the page's own needs no choice.
            QCOMPARE(f->displayChoice(f->yesterday),
                     mineIsCanonical ? std::nullopt : std::optional<QString>(theirs.contentHash()));
            // The page's own version is never retained. The expected list is sorted to match the
            // order retainedHashes returns.
            QStringList hashes{theirs.contentHash(), third.contentHash()};
            hashes.sort();
            QCOMPARE(f->retainedHashes(f->yesterday), hashes);
            // The store reports the downloaded canonical version for the day, even though the
            // archived page keeps its own text.
            QCOMPARE(f->store->payload(f->yesterday)->canonical, canonical);
            QCOMPARE(f->state(f->yesterday)->ackedHash, f->localPayload(f->yesterday)->payloadHash());
        } else {
            // Nothing of the conflicting download is retained or shown; it waits only in the
            // conflict payload.
            QCOMPARE(f->displayChoice(f->yesterday), QString("earlier"));
            QVERIFY(f->retainedHashes(f->yesterday).isEmpty());
            QVERIFY(f->state(f->yesterday)->conflictPayload);
        }
    }

    void downloadedArchiveInstantIsKept_data()
    {
        QTest::addColumn<bool>("pageHere");
        QTest::newRow("no page here: inserted") << false;
        QTest::newRow("page equal to the acknowledged one: overwritten") << true;
    }
    // Whether the page is inserted or overwritten, the archive instant comes from the payload, not
    // from the clock of the pass.
    void downloadedArchiveInstantIsKept()
    {
        QFETCH(bool, pageHere);
        if (pageHere) {
            f->page(f->today, "shared", 600);
            f->acknowledgeAsIs(f->today, 1);
        }
        // Archived there ten seconds before t0, while the pass runs at t0 plus 60.
        const Instant archivedThere = f->t0.addingSeconds(-10);
        const EntryPayload remote =
            f->remote(f->today, SyncStoreFixture::version("theirs", 600, {SyncStoreFixture::session(30, f->otherDevice)}),
                      {SyncStoreFixture::version("an older one of theirs")}, archivedThere);

        QCOMPARE(f->store->applyRemoteDay(remote, 4, f->key, f->t0.addingSeconds(60), f->today, true),
                 pageHere ? RemoteApplyResult::updated : RemoteApplyResult::inserted);
        const Entry page = f->entry(f->today);
        QCOMPARE(page.archivedAt, archivedThere); // the writable day too, when the payload says so
        QCOMPARE(f->store->activeSeconds(page.id), 30.0);
        QVERIFY(f->localPayload(f->today)->sameContent(remote));
        QCOMPARE(f->state(f->today)->ackedHash, f->localPayload(f->today)->payloadHash());
    }

    // A day inserted from the service is marked as acknowledged with the hash of the day as
    // it reads back: any other, and the day would be sent again or a later change missed.
    void anInsertedDayIsAcknowledgedAsItReadsBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("earlierDay");
        QTest::addColumn<bool>("archivedThere");
        QTest::addColumn<int>("sessions");
        QTest::addColumn<QString>("alternate"); // "-" for none
        QTest::addColumn<bool>("completed");
        QTest::addColumn<bool>("retainedBefore"); // a retained version of the day stored before its page

        // Quotes, backslash, slash, tab, CRLF, a four-byte UTF-8 character, an accented letter, a
        // NUL and a control character. Each must survive the round trip so that the hash of what
        // reads back matches the acknowledged hash.
        const QString odd = QString::fromUtf8("\"quoted\" back\\slash a/b\ttab\r\nline \xF0\x9F\x93\x9D \xC3\xA9")
            + QChar(0) + QStringLiteral("\x1f end");
        // Yesterday without an archive instant from the download: it is archived here when it is
        // inserted.
        QTest::newRow("earlier day, archived here at the time of the pass") << "words here" << true << false << 0 << "-" << false << false;
        QTest::newRow("earlier day, archived there") << "words here" << true << true << 2 << "-" << true << false;
        QTest::newRow("writable day, open") << "words here" << false << false << 2 << "-" << false << false;
        QTest::newRow("writable day, archived there") << "words here" << false << true << 1 << "-" << true << false;
        QTest::newRow("empty text, no sessions") << "" << true << false << 0 << "-" << false << false;
        QTest::newRow("odd text") << odd << true << false << 2 << "-" << true << false;
        // A high surrogate with no low one after it, which has no valid UTF-8 form as it stands.
        QTest::newRow("a lone surrogate") << QStringLiteral("half ") + QChar(0xd83d) + QStringLiteral(" a pair") << true
                                          << false << 1 << "-" << false << false;
        QTest::newRow("another version") << "words here" << true << false << 2 << "elsewhere" << false << false;
        // The alternate is the canonical version itself, sessions included.
        QTest::newRow("another version equal to the shown one") << "words here" << false << false << 0 << "words here" << false << false;
        // An alternate with empty text, on a day archived there.
        QTest::newRow("an empty other version") << "words here" << true << true << 1 << "" << false << false;
        QTest::newRow("a version retained before the page") << "words here" << true << false << 2 << "-" << false << true;
    }
    void anInsertedDayIsAcknowledgedAsItReadsBack()
    {
        QFETCH(QString, text);
        QFETCH(bool, earlierDay);
        QFETCH(bool, archivedThere);
        QFETCH(int, sessions);
        QFETCH(QString, alternate);
        QFETCH(bool, completed);
        QFETCH(bool, retainedBefore);

        const LocalDate day = earlierDay ? f->yesterday : f->today;
        if (retainedBefore) {
            const EntryVersion kept = SyncStoreFixture::version("kept before");
            // A retained version is stored for the day before its page exists, so the insert must
            // cope with a row that is already there.
            f->db([&](Database &d) { JournalStore::recordAlternates({kept}, day, QString(), f->t0, d); });
        }
        // Given out of session order, one ending with a fraction of a millisecond.
        std::vector<SessionPayload> given;
        // Sessions are added from the highest n down. Active time is 30.25·n seconds, for example
        // 60.5 for n = 2. Session 1 has no device; the others come from the other device.
        for (int n = sessions; n >= 1; --n)
            given.push_back(SyncStoreFixture::session(30.25 * n, n == 1 ? std::nullopt : std::optional(f->otherDevice), n, n));
        // The first session given, the one with the highest n, ends 0.4 ms later than the fixture
        // sets.
        if (!given.empty())
            given.front().endedAt = given.front().endedAt->addingSeconds(0.0004);
        EntryVersion canonical;
        canonical.markdown = text;
        canonical.goalSeconds = 600;
        canonical.sessions = given;
        // Completed 120.0007 seconds before t0, again off the millisecond.
        if (completed)
            canonical.completedAt = f->t0.addingSeconds(-120.0007);
        std::vector<EntryVersion> alternates;
        if (alternate != "-")
            alternates.push_back(alternate == text ? canonical : SyncStoreFixture::version(alternate, 600));
        // When archived there, the instant is 30.0006 seconds before t0.
        EntryPayload remote = f->remote(day, canonical, alternates,
                                        archivedThere ? std::optional(f->t0.addingSeconds(-30.0006)) : std::nullopt);
        remote.createdAt = remote.createdAt.addingSeconds(0.0005);
        // A pass's clock between two milliseconds, nearer the later one.
        const Instant now = f->t0.addingSeconds(60.0006);

        // Revision 3 is applied at the odd-fraction instant `now`.
        QCOMPARE(f->store->applyRemoteDay(remote, 3, f->key, now, f->today, true), RemoteApplyResult::inserted);
        const std::optional<EntryPayload> local = f->localPayload(day);
        QVERIFY(local);
        // An archive instant exists when the day is earlier, where it is archived here, or when
        // the payload brought one.
        QCOMPARE(local->archivedAt.has_value(), earlierDay || archivedThere);
        const SyncEntryState state = *f->state(day);
        QCOMPARE(state.serverRevision, qint64(3));
        // The acknowledged hash is that of the payload read back, not of the remote one with its
        // sub-millisecond values.
        QCOMPARE(state.ackedHash, local->payloadHash());
        // The scanned generation equals the page's current generation, so the insert itself does
        // not count as a local change.
        QCOMPARE(state.scannedGeneration, f->generation(day));
    }

    void aRetainedVersionIsNeverRewritten()
    {
        // An empty page, so the download below is taken as an update.
        f->page(f->today, "");
        EntryVersion kept = SyncStoreFixture::version("kept aside", 600);
        kept.completedAt = f->t0.addingSeconds(-50);
        f->db([&](Database &d) { JournalStore::recordAlternates({kept}, f->today, QString(), f->t0, d); });
        f->acknowledgeAsIs(f->today, 1);
        // The whole table is read, so a rewrite of any column of any row would show.
        const auto retainedRow = [&] {
            return f->db([&](Database &d) { return d.fetchAll<EntryAlternate>("SELECT * FROM entry_alternates"); });
        };
        const std::vector<EntryAlternate> before = retainedRow();

        // Same content as the retained version; only the completion instant differs.
        EntryVersion sameContent = kept;
        sameContent.completedAt = f->t0;
        QCOMPARE(f->store->applyRemoteDay(f->remote(f->today, SyncStoreFixture::version("theirs"), {sameContent}), 2, f->key,
                                          f->t0.addingSeconds(10), f->today, true),
                 RemoteApplyResult::updated);
        QCOMPARE(retainedRow(), before);
    }

    // A newer download while a conflict is pending replaces the stored conflict. A download equal
    // to the page settles it.
    void laterConflictReplacesTheStoredOne()
    {
        f->page(f->today, "mine");
        const auto apply = [&](const QString &text, qint64 revision) {
            return f->store->applyRemoteDay(f->remote(f->today, SyncStoreFixture::version(text)), revision, f->key, f->t0,
                                            f->today, true);
        };
        // The queued upload turns every differing download into a conflict.
        f->store->enqueue(f->operation(f->today, f->t0));
        QCOMPARE(apply("first", 3), RemoteApplyResult::conflict);
        QCOMPARE(apply("second", 4), RemoteApplyResult::conflict);
        QCOMPARE(f->state(f->today)->conflictRevision, 4);
        // The stored payload is now the revision 4 download.
        QCOMPARE(EntryPayload::decodePayload(f->state(f->today)->conflictPayload->toUtf8()).canonical.markdown, QString("second"));
        // Text equal to the page: unchanged. The conflict is cleared and the acknowledged revision
        // moves to 5.
        QCOMPARE(apply("mine", 5), RemoteApplyResult::unchanged);
        QCOMPARE(f->state(f->today)->conflictPayload, std::nullopt);
        QCOMPARE(f->state(f->today)->serverRevision, 5);
    }

    void conflictHeadTakesTheOperationOut()
    {
        f->page(f->today, "shared");
        f->acknowledgeAsIs(f->today, 2);
        const OutboxOperation op = f->operation(f->today, f->t0);
        // This is the operation passed to applyConflictHead. Head revision 3 is above the
        // acknowledged 2, so the head is written over the page and the operation leaves the queue.
        f->store->enqueue(op);
        // Its own queued upload does not count against the head.
        QCOMPARE(f->store->applyConflictHead(f->remote(f->today, SyncStoreFixture::version("head")), op, 3, f->t0, f->today, true),
                 RemoteApplyResult::updated);
        QCOMPARE(f->entry(f->today).markdown, QString("head"));
        QCOMPARE(f->store->pendingUploadCount(), 0);

        // A head no newer than the revision held here comes from a service restored from an
        // older copy: the page is compared with it, never replaced by it.
        const OutboxOperation same = f->operation(f->today, f->t0);
        f->store->enqueue(same);
        // The head equals the page and its revision 2 is not newer, so the result is unchanged and
        // the revision stays 2.
        QCOMPARE(f->store->applyConflictHead(f->remote(f->today, SyncStoreFixture::version("head")), same, 2, f->t0, f->today, true),
                 RemoteApplyResult::unchanged);
        QCOMPARE(f->state(f->today)->serverRevision, 2);
        const OutboxOperation again = f->operation(f->today, f->t0);
        f->store->enqueue(again);
        // A differing head at the same revision becomes a conflict at revision 2. The page keeps
        // "head" and the queued operation is still taken out.
        QCOMPARE(f->store->applyConflictHead(f->remote(f->today, SyncStoreFixture::version("older")), again, 2, f->t0, f->today, true),
                 RemoteApplyResult::conflict);
        QCOMPARE(f->entry(f->today).markdown, QString("head"));
        QCOMPARE(f->state(f->today)->conflictRevision, 2);
        QCOMPARE(f->store->pendingUploadCount(), 0);
    }

    void anInvalidDayIsNeverApplied()
    {
        f->page(f->today, "");
        // Goal 0 makes the payload invalid.
        EntryPayload broken = f->remote(f->today, SyncStoreFixture::version("theirs", 0));
        const QString before = f->contentSnapshot();
        try {
            f->store->applyRemoteDay(broken, 3, f->key, f->t0, f->today, true);
            QFAIL("applied an invalid day");
        } catch (const EntryPayloadError &e) {
            // The error names the goal field.
            QCOMPARE(e, EntryPayloadError::invalid("goal"));
        }
        const OutboxOperation op = f->operation(f->today, f->t0);
        f->store->enqueue(op);
        const QString queued = f->contentSnapshot();
        // applyConflictHead throws too, and leaves even the queued operation in place.
        QVERIFY_THROWS_EXCEPTION(EntryPayloadError, f->store->applyConflictHead(broken, op, 3, f->t0, f->today, true));
        QCOMPARE(f->contentSnapshot(), queued);
        // Once the sync state is reset for the operation, the content matches the snapshot taken
        // before it was queued.
        f->store->resetSyncState(op);
        QCOMPARE(f->contentSnapshot(), before);
    }

    void aRefusalRollsTheWholeDayBack()
    {
        // A session of an archived page reused by a downloaded day: the guard refuses
        // to move it, and nothing of the download stays.
        const SessionPayload shared = SyncStoreFixture::session(30, f->otherDevice, 1);
        f->page(f->yesterday, "old", 600, {shared});
        f->archive(f->yesterday);
        f->page(f->today, "");
        // The same session at revision 2 arrives in today's download, alongside a retained
        // alternate.
        SessionPayload newer = shared;
        newer.revision = 2;
        const OutboxOperation op = f->operation(f->today, f->t0);
        f->store->enqueue(op);
        const QString before = f->contentSnapshot();
        try {
            f->store->applyConflictHead(f->remote(f->today, SyncStoreFixture::version("theirs", 600, {newer}),
                                                  {SyncStoreFixture::version("kept aside")}),
                                        op, 3, f->t0, f->today, true);
            QFAIL("wrote into an archived page");
        } catch (const SQLite::Exception &e) {
            // The refusal comes up from SQLite with this message, not as an EntryPayloadError.
            QCOMPARE(QString::fromUtf8(e.what()), QString("archived entries are immutable"));
        }
        // Neither the session, the alternate, the page text nor the queue change.
        QCOMPARE(f->contentSnapshot(), before);
    }
};

// Runs the tests with a QCoreApplication, without any GUI.
QTEST_GUILESS_MAIN(SyncStoreApplyTest)
#include "tst_syncstore_apply.moc"
