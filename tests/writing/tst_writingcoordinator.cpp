/*
 * Drives WritingCoordinator, today's writing page, against a real SQLite journal in a temporary
 * directory, with a fake clock whose scheduler runs delayed jobs only when the test advances it.
 * init opens the store and makes sure a sync account row exists. It then builds an offline sync
 * engine whose pass is replaced by a counter, and makes the coordinator; cleanup destroys them in
 * reverse order. Store failures are injected through SQL triggers that abort with a chosen
 * message. Changes from the sync side are simulated by writing rows directly and calling
 * onEntriesChanged. The tests check the held text, the save state, the sessions written, the
 * rollover of the writing day and the sync passes requested.
 */
#include "CoordinatorDriving.h"
#include "FakeClock.h"
#include "journal/JournalStore.h"
#include "journal/Text.h"
#include "OfflineSyncEngine.h"
#include "sync/ErrorMessage.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using SaveState = WritingCoordinator::SaveState;

namespace {

const QTimeZone zone(3600); // UTC+1
// 10:00 local on 5 March 2024.
const Instant morning = Instant::fromUtc(2024, 3, 5, 9, 0);
// march4 is the writing day that the rollover tests start in, before four in the morning local
// time. march5 is the writable day at morning.
const LocalDate march4{2024, 3, 4};
const LocalDate march5{2024, 3, 5};

} // namespace

// Today's page on a real database file, a manual scheduler and fake clocks.
class WritingCoordinatorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Supplies the coordinator's now, time-zone and uptime functions and its scheduler. Advancing
    // it runs the jobs that fall due, which is how delayed saves and passes happen in these tests.
    std::unique_ptr<FakeClock> clock;
    // Shared with the coordinator and the sync engine, so tests can read and change rows behind
    // the coordinator's back.
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<SyncEngine> sync;
    std::unique_ptr<WritingCoordinator> page;
    // Counts the sync passes that actually ran since the last reset. The replacement pass
    // installed in start increments it.
    int passes = 0;

    // Called by init, and again by the rollover tests after cleanup, with a fresh directory and an
    // earlier instant.
    void start(Instant at = morning)
    {
        clock = std::make_unique<FakeClock>(at, zone);
        store = JournalStore::open(dir->filePath("journal.sqlite"));
        // Backup on, so that pass requests can be counted.
        store->writer().write([&](Database &db) {
            // The insert is guarded by a count, so a database that already holds an account does
            // not get a second row.
            if (!db.scalar<qint64>("SELECT COUNT(*) FROM sync_account").value_or(0)) {
                SyncAccount account;
                account.serverUrl = "https://sync.example/";
                account.userId = "u1";
                account.email = "a@example.org";
                account.enabledAt = at;
                insertRecord(db, account);
            }
        });
        sync = makeOfflineSyncEngine(store, clock->scheduler());
        // No sync work runs. Each pass only increments passes, so tests can tell when the
        // coordinator asked for one and when it ran.
        sync->replacePassForTesting([this]() -> QCoro::Task<void> {
            ++passes;
            co_return;
        });
        // Zeroed here so that a count left from an earlier start in the same test does not carry
        // over.
        passes = 0;
        makeCoordinator();
    }
    void makeCoordinator()
    {
        // Tests that change rows before the page reads them rebuild the coordinator through this.
        // In goalShown and reachingTheGoalPulsesOnce, the new coordinator shows the changed goal
        // and the earlier seconds.
        page = std::make_unique<WritingCoordinator>(store, sync, WritingDayPolicy::standard(), true,
                                                    clock->nowFunction(), clock->timeZoneFunction(),
                                                    clock->uptimeFunction(), clock->scheduler());
    }
    // Each call appends the given text, "w " by default: three calls leave "w w w ", as
    // failingStoreKeepsTheText expects.
    void type(const QString &more = QStringLiteral("w ")) { typeOnPage(*page, more); }
    // Advances the clock by the given seconds through ticks of the page, editing as it goes when
    // typing is true. For example, run(30, true) leaves 120 edits with the last at 29.75 s, as
    // thirtySecondsOfTypingReadBack expects.
    void run(double seconds, bool typing) { tickPage(*clock, *page, seconds, typing); }
    // Dereferences the optional entry, so the day's row must exist.
    Entry stored(const LocalDate &day = march5) { return *store->entry(day); }
    // Ordered by start time, so front() is the earliest session and back() the latest.
    std::vector<WritingSession> sessions()
    {
        return store->writer().read(
            [](Database &db) { return db.fetchAll<WritingSession>("SELECT * FROM writing_sessions ORDER BY started_at"); });
    }
    // Makes the store statements that the trigger covers fail.
    void failWith(const char *trigger)
    {
        // The trigger aborts the covered statements with 'disk I/O error', and the save state then
        // carries that text. Only one trigger named test_fail can exist at a time, and stopFailing
        // drops it.
        store->writer().write([&](Database &db) {
            db.executeScript(QStringLiteral("CREATE TRIGGER test_fail ") + QLatin1String(trigger)
                             + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
        });
    }
    void stopFailing()
    {
        store->writer().write([](Database &db) { db.executeScript("DROP TRIGGER test_fail"); });
    }
    void failSaves(bool on)
    {
        // Only updates of the markdown column fail, so session writes and other updates still
        // succeed. The save state then shows 'database or disk is full'. Calling this with false
        // drops the trigger, so it must follow a call with true.
        store->writer().write([&](Database &db) {
            db.executeScript(on ? "CREATE TRIGGER test_full BEFORE UPDATE OF markdown ON entries "
                                  "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                                : "DROP TRIGGER test_full");
        });
    }

private slots:
    // Each test gets a new temporary directory, so every journal starts empty.
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        start();
    }
    // Releases the coordinator before the sync engine and the store it was given. The temporary
    // directory, which deletes its files when destroyed, goes last. The rollover tests call this
    // mid-test before starting again at another instant.
    void cleanup()
    {
        page.reset();
        sync.reset();
        store.reset();
        clock.reset();
        dir.reset();
    }

    // At 10:00 local the writable date is march5. An empty journal still yields an entry, with the
    // 900-second default goal, the saved state and no notice.
    void firstStartOnAnEmptyJournal()
    {
        QCOMPARE(page->writableDate(), march5);
        QVERIFY(page->entry());
        QCOMPARE(page->text(), QString());
        QCOMPARE(page->goalSeconds(), 900);
        QCOMPARE(page->saveState(), SaveState::saved());
        QVERIFY(!page->notice());
        QCOMPARE(page->completionPulse(), 0);
        QVERIFY(!page->isReadOnly());
        QVERIFY(!page->hasStartedWriting());
    }

    // Precedence: the page's own goal, then the last goal chosen, then 900 seconds.
    void goalShown_data()
    {
        QTest::addColumn<std::optional<qint64>>("pageGoal");
        QTest::addColumn<std::optional<qint64>>("lastGoal");
        QTest::addColumn<qint64>("shown");
        QTest::newRow("page goal wins") << std::optional<qint64>(1200) << std::optional<qint64>(600) << qint64(1200);
        QTest::newRow("last goal chosen") << std::optional<qint64>() << std::optional<qint64>(600) << qint64(600);
        QTest::newRow("default") << std::optional<qint64>() << std::optional<qint64>() << qint64(900);
    }
    // The page is released before the rows change, so the rebuilt coordinator reads them. The
    // entry keeps its stored goal until the first typed edit writes the shown one onto it.
    void goalShown()
    {
        QFETCH(std::optional<qint64>, pageGoal);
        QFETCH(std::optional<qint64>, lastGoal);
        QFETCH(qint64, shown);
        page.reset();
        store->writer().write([&](Database &db) {
            // A null optional binds as NULL, clearing the goal for the default rows.
            db.execute("UPDATE entries SET goal_seconds = ?", pageGoal);
            db.execute("UPDATE app_state SET last_goal_seconds = ?", lastGoal);
        });
        makeCoordinator();
        QCOMPARE(page->goalSeconds(), shown);
        QCOMPARE(stored().goalSeconds, pageGoal);
        type();
        // The goal shown at the first typed edit is kept with the page.
        QCOMPARE(stored().goalSeconds, shown);
        QCOMPARE(page->entry()->goalSeconds, shown);
    }

    // The trigger fails only updates that change goal_seconds, so noteEdit's attempt to fix the
    // goal on the page fails and the goal stays unset. The edit still counts: run(2) gives 2.0
    // active seconds and one session with editCount 1.
    void failedGoalFixingStillCountsTheEdit()
    {
        failWith("BEFORE UPDATE OF goal_seconds ON entries WHEN NEW.goal_seconds IS NOT OLD.goal_seconds");
        page->noteEdit();
        QCOMPARE(page->saveState(), notWritten("disk I/O error"));
        QVERIFY(!page->entry()->goalSeconds);
        page->textDidChange("w ");
        run(2, false);
        QCOMPARE(page->totalActiveSeconds(), 2.0);
        const auto written = sessions();
        QCOMPARE(written.size(), size_t(1));
        QCOMPARE(written.front().editCount, 1);
        QCOMPARE(written.front().wordsAtStart, 0);
    }

    // An empty text equals the empty page, so there is no state change, no signal and no scheduled
    // save.
    void unchangedTextChangesNothing()
    {
        QSignalSpy spy(page.get(), &WritingCoordinator::saveStateChanged);
        page->textDidChange(QString());
        QCOMPARE(page->saveState(), SaveState::saved());
        QCOMPARE(spy.count(), 0);
        QVERIFY(!clock->scheduler()->hasPendingJobs());
    }

    // An editor tells what its edit left of the text; the coordinator trusts it only for the
    // revision it holds, checks what it changed in place, and a canonically equal text is
    // still no change.
    void editOfTheTextHeld_data()
    {
        QTest::addColumn<QString>("newText");
        QTest::addColumn<bool>("ofTheTextHeld");
        QTest::addColumn<bool>("taken");
        QTest::newRow("an edit") << QStringLiteral("cafe notes") << true << true;
        QTest::newRow("canonically the same") << QString::fromUtf8("cafe\u0301 notes") << true << false;
        // Trusted, "the first ten units stayed" would make these texts equal.
        QTest::newRow("told of another text") << QStringLiteral("cafX notes") << false << true;
    }
    // First makes "café notes" (10 units) saved, so a later change shows up as pending. With the
    // held revision, prefix 3 and suffix 6 say that only the unit after "caf" changed.
    void editOfTheTextHeld()
    {
        QFETCH(QString, newText);
        QFETCH(bool, ofTheTextHeld);
        QFETCH(bool, taken);
        page->textDidChange(QString::fromUtf8("caf\u00e9 notes"));
        QVERIFY(page->saveNow());
        const QString held = page->text();
        const quint64 revision = page->textRevision();
        if (ofTheTextHeld)
            page->textDidChange(newText, revision, 3, 6);
        else
            page->textDidChange(newText, revision + 1, 10, 0);
        // When the edit is not taken, the held text, the saved state and the revision all stay as
        // they were.
        QCOMPARE(page->text(), taken ? newText : held);
        QCOMPARE(page->saveState(), taken ? SaveState::pending() : SaveState::saved());
        QCOMPARE(page->textRevision() != revision, taken);
    }

    // The text held is changed in place from the editor's account of its edit, and only the
    // lines it touched are counted again.
    void anEditChangesTheTextHeld_data()
    {
        QTest::addColumn<QString>("newText");
        QTest::addColumn<int>("samePrefix");
        QTest::addColumn<int>("sameSuffix");
        QTest::newRow("a word typed at the end") << QStringLiteral("one two\nthree four five") << 18 << 0;
        QTest::newRow("a line break taken out") << QStringLiteral("one twothree four") << 7 << 10;
        QTest::newRow("a line split") << QStringLiteral("one t\nwo\nthree four") << 5 << 13;
        QTest::newRow("a word taken out") << QStringLiteral("one \nthree four") << 4 << 11;
    }
    // The held text "one two\nthree four" has 18 units and 4 words. In "a line split", prefix 5
    // keeps "one t" and suffix 13 keeps "wo\nthree four", so the new middle is a single line
    // break. The count must equal a full recount, and textChanged must fire exactly once.
    void anEditChangesTheTextHeld()
    {
        QFETCH(QString, newText);
        QFETCH(int, samePrefix);
        QFETCH(int, sameSuffix);
        page->textDidChange(QStringLiteral("one two\nthree four"));
        QCOMPARE(page->wordCount(), 4);
        QSignalSpy changed(page.get(), &WritingCoordinator::textChanged);
        page->textDidChange(newText, page->textRevision(), samePrefix, sameSuffix);
        QCOMPARE(page->text(), newText);
        QCOMPARE(page->wordCount(), WordCounter::count(newText));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(page->saveState(), SaveState::pending());
    }

    // An editor may tell its edit by what changed alone: the units between the first and last
    // ones that stayed, and what now stands there. The coordinator holds, counts and stores the
    // edited text, made whole only when asked; an edit of another revision or one that leaves
    // the text canonically the same is not taken.
    void anEditToldByWhatChanged_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<int>("samePrefix");
        QTest::addColumn<int>("sameSuffix");
        QTest::addColumn<QString>("middle");
        QTest::addColumn<bool>("ofTheTextHeld");
        // Because an empty expected text marks a refused edit, no row can expect the page to
        // become empty.
        QTest::addColumn<QString>("expected"); // empty: not taken
        const QString lines = QStringLiteral("one two\nthree four");
        QTest::newRow("a word at the top") << lines << 0 << 18 << "new " << true << "new one two\nthree four";
        QTest::newRow("a key in the middle") << lines << 6 << 12 << "x" << true << "one twxo\nthree four";
        QTest::newRow("a word at the end") << lines << 18 << 0 << " five" << true << "one two\nthree four five";
        QTest::newRow("a line break taken out") << lines << 7 << 10 << "" << true << "one twothree four";
        QTest::newRow("lines replaced") << lines << 2 << 2 << "ly\nnew\nli" << true << "only\nnew\nliur";
        QTest::newRow("the whole text") << lines << 0 << 0 << "all new" << true << "all new";
        QTest::newRow("canonically the same") << QString::fromUtf8("caf\u00e9 two") << 3 << 4
                                              << QString::fromUtf8("e\u0301") << true << "";
        QTest::newRow("of another revision") << lines << 6 << 12 << "x" << false << "";
    }
    // This overload takes the revision, prefix, suffix and new middle instead of the whole new
    // text. In "lines replaced", prefix 2 keeps "on", suffix 2 keeps "ur" and "ly\nnew\nli" goes
    // between them, giving "only\nnew\nliur".
    void anEditToldByWhatChanged()
    {
        QFETCH(QString, held);
        QFETCH(int, samePrefix);
        QFETCH(int, sameSuffix);
        QFETCH(QString, middle);
        QFETCH(bool, ofTheTextHeld);
        QFETCH(QString, expected);
        page->textDidChange(held);
        QVERIFY(page->saveNow());
        QCOMPARE(page->wordCount(), WordCounter::count(held));
        const quint64 revision = page->textRevision();
        QSignalSpy changed(page.get(), &WritingCoordinator::textChanged);
        page->textDidChange(ofTheTextHeld ? revision : revision + 1, samePrefix, sameSuffix, middle);
        const bool taken = !expected.isEmpty();
        QCOMPARE(page->textRevision() != revision, taken);
        QCOMPARE(changed.count(), taken ? 1 : 0);
        QCOMPARE(page->text(), taken ? expected : held);
        QCOMPARE(page->wordCount(), WordCounter::count(page->text()));
        QCOMPARE(page->saveState(), taken ? SaveState::pending() : SaveState::saved());
        // A second save must write the rebuilt text and its full word count to the store.
        QVERIFY(page->saveNow());
        QCOMPARE(stored().markdown, page->text());
        QCOMPARE(stored().wordCount, WordCounter::count(page->text()));
    }

    // Edits anywhere, some taken back, with the saves and checkpoints of the running clock:
    // whenever the page says it is saved, the stored page is the text held, counted whole.
    void savedPageFollowsEditsAnywhere()
    {
        // The pieces mix words, spaces, line breaks, punctuation, an accented letter and a lone
        // combining mark. Random edits can therefore form canonically equal texts and split words
        // and lines at any point.
        const QString pieces[] = {QStringLiteral("a"), QStringLiteral("word "), QStringLiteral(" "),
                                  QStringLiteral("\n"), QStringLiteral("."), QString::fromUtf8("é"),
                                  QString(QChar(0x0301))};
        quint32 seed = 99;
        // A linear congruential generator with a fixed seed, so every run replays the same 600
        // edits.
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        for (int step = 0; step < 600; ++step) {
            const QString held = page->text();
            QString newText = held;
            qsizetype at = 0, removed = 0;
            QString inserted;
            // On every ninth step, if the held text differs from the stored page, the edit turns
            // it back into the stored text as a single replacement.
            if (step % 9 == 8 && held != stored().markdown) {
                // Back to the stored page, told as one edit.
                newText = stored().markdown;
                const qsizetype shorter = std::min(held.size(), newText.size());
                while (at < shorter && held.at(at) == newText.at(at))
                    ++at;
                // The suffix is bounded by shorter - at, so it never overlaps the common prefix.
                // Example: held "abc" and stored "ac" give at 1, suffix 1 and removed 1.
                qsizetype suffix = 0;
                while (suffix < shorter - at && held.at(held.size() - 1 - suffix) == newText.at(newText.size() - 1 - suffix))
                    ++suffix;
                removed = held.size() - at - suffix;
            } else {
                // The insert point is anywhere from 0 to held.size(). About a third of the time 1
                // to 4 units are removed, limited to the units after the insert point.
                at = held.isEmpty() ? 0 : qsizetype(next() % quint32(held.size() + 1));
                removed = next() % 3 == 0 ? std::min<qsizetype>(qsizetype(next() % 4) + 1, held.size() - at) : 0;
                for (quint32 k = next() % 3 + 1; k > 0; --k)
                    inserted += pieces[next() % std::size(pieces)];
                newText.replace(at, removed, inserted);
            }
            page->noteEdit();
            // The last argument is the number of held units after the replaced span, which the
            // edit leaves unchanged.
            page->textDidChange(newText, page->textRevision(), at, held.size() - at - removed);
            QCOMPARE(page->text(), newText);
            QCOMPARE(page->wordCount(), WordCounter::count(newText));
            // Advances between 0 and 1.75 s in quarter steps, so some steps outlast the save delay
            // and others do not.
            clock->advance(0.25 * (next() % 8));
            page->tick();
            // The store must match only when the page says saved. A pending or failed state makes
            // no claim about the store.
            if (page->saveState() == SaveState::saved()) {
                QCOMPARE(stored().markdown, newText);
                QCOMPARE(stored().wordCount, WordCounter::count(newText));
            }
        }
        QVERIFY(page->saveNow());
        QCOMPARE(stored().markdown, page->text());
        QCOMPARE(stored().wordCount, WordCounter::count(page->text()));
    }

    // Changes happen at 0, 0.3 and 0.6 s, and the save comes 0.7 s after the last one. Nothing is
    // written at 1.29 s, one write happens at 1.3 s, and the idle 10 s afterwards write nothing
    // more.
    void pauseInChangesSavesOnce()
    {
        for (const char *text : {"a", "ab", "abc"}) {
            page->textDidChange(text);
            clock->advance(0.3);
        }
        QCOMPARE(page->saveState(), SaveState::pending());
        clock->advance(0.39);
        QCOMPARE(stored().localRevision, 0);
        clock->advance(0.01);
        QCOMPARE(stored().localRevision, 1);
        QCOMPARE(stored().markdown, QStringLiteral("abc"));
        QCOMPARE(page->saveState(), SaveState::saved());
        clock->advance(10);
        QCOMPARE(stored().localRevision, 1);
    }

    // Records the scheduler time each time localRevision moves. Changes every 0.5 s keep
    // restarting the pause, so only the 5-second ceiling writes. The first write comes with the
    // change at 5.0, counted from the oldest unsaved change at 0. The change at 5.5 starts the
    // next cycle, which writes at 10.5.
    void continuousChangesSaveAtTheCeiling()
    {
        QString text;
        QList<double> writes;
        qint64 revision = 0;
        for (int i = 0; i <= 22; ++i) {
            text += u'x';
            page->textDidChange(text);
            if (stored().localRevision != revision) {
                revision = stored().localRevision;
                writes << clock->scheduler()->elapsed();
            }
            clock->advance(0.5);
        }
        // Oldest unsaved change at 0: the change at 5.0 writes; the next one starts a new cycle.
        QCOMPARE(writes, (QList<double>{5.0, 10.5}));
        // The changes after 10.5 s are still unsaved when the loop ends.
        QCOMPARE(page->saveState(), SaveState::pending());
    }

    // Typing and deleting leaves the stored text. saveNow therefore succeeds without writing:
    // localRevision stays 0 and no save job is left in the scheduler.
    void typedAndDeletedNeedsNoWrite()
    {
        page->textDidChange("a");
        page->textDidChange("");
        QCOMPARE(page->saveState(), SaveState::pending());
        QVERIFY(page->saveNow());
        QCOMPARE(page->saveState(), SaveState::saved());
        QCOMPARE(stored().localRevision, 0);
        QVERIFY(!clock->scheduler()->hasPendingJobs());
    }

    // While markdown updates fail, the text stays held, the error message is shown and saveNow
    // returns false. Each new keystroke sets the state back to pending and tries again 0.7 s
    // later. Once the trigger is gone, all three "w " are stored.
    void failingStoreKeepsTheText()
    {
        failSaves(true);
        type();
        clock->advance(0.7);
        QCOMPARE(page->saveState(), notWritten("database or disk is full"));
        QCOMPARE(page->text(), QStringLiteral("w "));
        QVERIFY(!page->saveNow());

        // The next keystroke tries again.
        type();
        QCOMPARE(page->saveState(), SaveState::pending());
        clock->advance(0.7);
        QCOMPARE(page->saveState().kind, SaveState::Kind::failed);
        failSaves(false);
        type();
        clock->advance(0.7);
        QCOMPARE(page->saveState(), SaveState::saved());
        QCOMPARE(stored().markdown, QStringLiteral("w w w "));
    }

    // Once the session has been written, the tick itself retries the failed save without a new
    // keystroke.
    void failingStoreRetriedByTheTick()
    {
        type();
        run(2, false); // the session is written once it holds a second
        failSaves(true);
        type();
        clock->advance(0.7);
        QCOMPARE(page->saveState().kind, SaveState::Kind::failed);
        failSaves(false);
        run(5, false);
        QCOMPARE(page->saveState(), SaveState::saved());
        QCOMPARE(stored().markdown, QStringLiteral("w w "));
    }

    // setGoal takes minutes and stores seconds, both on the page and as the last goal: 30 gives
    // 1800. 7 is refused as not a choice. Once there is active time (1 s typed and ticked), 45 is
    // refused too.
    void setGoalBeforeAndAfterActiveTime()
    {
        page->setGoal(30);
        QCOMPARE(page->goalSeconds(), 1800);
        QCOMPARE(stored().goalSeconds, 1800);
        QCOMPARE(store->lastGoalSeconds(), 1800);
        page->setGoal(7); // not a choice
        QCOMPARE(page->goalSeconds(), 1800);
        type();
        clock->advance(1.0);
        page->tick();
        page->setGoal(45);
        QCOMPARE(page->goalSeconds(), 1800);
        QCOMPARE(stored().goalSeconds, 1800);
    }

    // 898 earlier seconds plus 1.9 s typed gives 899.9, below the 900 s goal, so there is no pulse
    // and only the earlier session exists. Another 0.3 s makes 900.2. That pulses, writes the
    // current session at once and marks the entry completed, and later refreshes and ticks do not
    // pulse again.
    void reachingTheGoalPulsesOnce()
    {
        // 898 seconds already written today, goal 15 minutes.
        page.reset();
        const Entry today = stored();
        store->setGoal(today.id, 900);
        WritingSession earlier = WritingSession::make(today.id, morning.addingSeconds(-3600), 0);
        earlier.activeSeconds = 898;
        earlier.endedAt = morning.addingSeconds(-2000);
        // Written before the coordinator is made, so the coordinator's total starts at 898.
        store->saveSession(earlier, std::nullopt, morning);
        makeCoordinator();
        QCOMPARE(page->totalActiveSeconds(), 898.0);

        QSignalSpy pulses(page.get(), &WritingCoordinator::completionPulseChanged);
        type();
        clock->advance(1.0);
        type();
        clock->advance(0.9);
        page->refreshProgress();
        QCOMPARE(page->totalActiveSeconds(), 899.9);
        QCOMPARE(pulses.count(), 0);
        QCOMPARE(sessions().size(), size_t(1));
        clock->advance(0.3);
        page->refreshProgress();
        QCOMPARE(page->completionPulse(), 1);
        // Reaching the goal writes the session at once.
        QCOMPARE(sessions().size(), size_t(2));
        QVERIFY(stored().completedAt);
        clock->advance(0.5);
        page->refreshProgress();
        page->tick();
        QCOMPARE(pulses.count(), 1);
    }

    // The blocked notice replaces the first one at 2 s. The notice clears 4 s after the last one
    // shown: it is still there at 5.99 and gone at 6.0. noticeChanged fires three times: shown,
    // replaced and cleared.
    void noticeDisappearsAfterTheLastOne()
    {
        QSignalSpy spy(page.get(), &WritingCoordinator::noticeChanged);
        page->showNotice("first");
        clock->advance(2.0);
        page->showBlockedNotice(TypedInput::Blocked::paste);
        QCOMPARE(page->notice(), QStringLiteral("Paste is turned off. Every word here is typed."));
        clock->advance(3.99);
        QVERIFY(page->notice());
        clock->advance(0.01);
        QVERIFY(!page->notice());
        QCOMPARE(spy.count(), 3);
    }

    void safeToOverwriteToday_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("safe");
        QTest::newRow("saved and idle") << 0 << true;
        QTest::newRow("pending") << 1 << false;
        QTest::newRow("failed") << 2 << false;
        QTest::newRow("typing window open") << 3 << false;
        QTest::newRow("window closed again") << 4 << true;
    }
    // The states are: 0, nothing typed; 1, a change not yet saved; 2, a failed save; 3, typed 1 s
    // ago, inside the 4-second typing window; 4, the same after 5 more seconds and a tick. The
    // sync engine's answer must match the coordinator's.
    void safeToOverwriteToday()
    {
        QFETCH(int, state);
        QFETCH(bool, safe);
        if (state == 1)
            page->textDidChange("a");
        if (state == 2) {
            failSaves(true);
            page->textDidChange("a");
            clock->advance(1);
        }
        if (state >= 3) {
            type();
            clock->advance(1);
        }
        if (state == 4) {
            clock->advance(5);
            page->tick();
        }
        QCOMPARE(page->isSafeToOverwriteToday(), safe);
        QCOMPARE(sync->canOverwriteToday(), safe);
    }

    // Once the coordinator is gone, the engine reports that today cannot be overwritten, and
    // onEntriesChanged must return normally with no page left to reload.
    void hooksHoldTheCoordinatorWeakly()
    {
        page.reset();
        QVERIFY(!sync->canOverwriteToday());
        sync->onEntriesChanged({march5});
    }

    // Only a change set that names march5 reloads the page. The reload ends the current session,
    // so the next edit opens a second one, which is written once it holds a second.
    void syncChangesReloadOnlyToday()
    {
        type();
        run(2, false);
        store->writer().write([](Database &db) { db.execute("UPDATE entries SET markdown = 'from elsewhere'"); });
        sync->onEntriesChanged({march4});
        QCOMPARE(page->text(), QStringLiteral("w "));
        sync->onEntriesChanged({march4, march5});
        QCOMPARE(page->text(), QStringLiteral("from elsewhere"));
        // The session ended: the next edit opens another.
        type();
        run(6, false);
        QCOMPARE(sessions().size(), size_t(2));
    }

    // Words typed but not stored when the sync side reloads today's page stay, are stored,
    // and only then is the page called saved.
    void syncReloadKeepsUnsavedWords()
    {
        page->textDidChange("unsaved words");
        // 0.2 s is below the 0.7 s save delay, so the words are still unsaved when the row is
        // overwritten.
        clock->advance(0.2);
        store->writer().write([](Database &db) { db.execute("UPDATE entries SET markdown = 'from elsewhere'"); });
        sync->onEntriesChanged({march5});
        QCOMPARE(page->text(), QStringLiteral("unsaved words"));
        QCOMPARE(stored().markdown, QStringLiteral("unsaved words"));
        QCOMPARE(page->saveState(), SaveState::saved());
    }

    // The page opened but the reload failed after it (the day's time could not be read):
    // the unsaved words stay in the editor and are stored by the next save.
    void partlyFailedReloadKeepsUnsavedWords()
    {
        page->textDidChange("unsaved words");
        clock->advance(0.2);
        store->writer().write([](Database &db) {
            db.execute("UPDATE entries SET markdown = 'from elsewhere'");
            // The entry stays readable, but the day's active time cannot be read, so the reload
            // fails partway.
            db.executeScript("ALTER TABLE writing_sessions RENAME TO test_unreadable");
        });
        sync->onEntriesChanged({march5});
        QCOMPARE(page->text(), QStringLiteral("unsaved words"));
        QVERIFY(page->saveState().kind == SaveState::Kind::failed);
        store->writer().write(
            [](Database &db) { db.executeScript("ALTER TABLE test_unreadable RENAME TO writing_sessions"); });
        // With the table restored, the held words are stored one save delay later.
        clock->advance(WritingCoordinator::saveDelay);
        QCOMPARE(stored().markdown, QStringLiteral("unsaved words"));
        QCOMPARE(page->saveState(), SaveState::saved());
    }

    void failedReloadKeepsThePage()
    {
        type();
        run(2, false);
        // Another day became the writable one, so today's page cannot be opened.
        store->writer().write(
            [](Database &db) { db.execute("UPDATE app_state SET last_writable_date = '2024-03-06'"); });
        sync->onEntriesChanged({march5});
        QCOMPARE(page->saveState(), SaveState::failed(errorMessage(JournalError::dateNotWritable(march5))));
        QCOMPARE(page->writableDate(), march5);
        QCOMPARE(page->text(), QStringLiteral("w "));
        QCOMPARE(page->entry()->markdown, QStringLiteral("w "));
    }

    // With no edit there is no session, so 30 s of ticks write neither a session nor the entry.
    void ticksWithoutSessionNeverTouchTheStore()
    {
        QSignalSpy entry(page.get(), &WritingCoordinator::entryChanged);
        run(30, false);
        QCOMPARE(entry.count(), 0);
        QCOMPARE(sessions().size(), size_t(0));
        QCOMPARE(stored().localRevision, 0);
    }

    // An open session on a page that is shown but not written to only gains open seconds:
    // nothing is written for that until the session pauses.
    void idleCheckpointsWriteNothing()
    {
        // After 2 s of typing and 10 s idle, the 4-second window has closed and the session has
        // been written.
        run(2, true);
        run(10, false); // the typing window closes; its time is written
        const WritingSession written = sessions().front();
        const qint64 generation = store->writer().read(
            [](Database &db) { return db.scalar<qint64>("SELECT MAX(generation) FROM entry_changes").value_or(0); });
        // Advancing 120 s before zeroing passes lets the pass that follows the checkpoint run
        // first. Passes follow checkpoints by 120 s, as failedCheckpointWaitsForTheNextInterval
        // shows.
        clock->advance(120);
        passes = 0;
        run(300, false);
        // During the next 540 s only open time grows: the session revision, the highest
        // entry_changes generation and the pass count stay the same.
        QCOMPARE(sessions().front().revision, written.revision);
        QCOMPARE(store->writer().read([](Database &db) {
            return db.scalar<qint64>("SELECT MAX(generation) FROM entry_changes").value_or(0);
        }), generation);
        clock->advance(120);
        QCOMPARE(passes, 0);
        page->setShowingToday(false);
        const WritingSession paused = sessions().front();
        // Pausing writes the session once: 540 s passed, so openSeconds exceeds the checkpoint's
        // by more than 400, while activeSeconds is unchanged.
        QCOMPARE(paused.revision, written.revision + 1);
        QVERIFY(paused.endedAt);
        QVERIFY(paused.openSeconds > written.openSeconds + 400);
        QCOMPARE(paused.activeSeconds, written.activeSeconds);
    }

    // A paused session ends where it paused: the checkpoints while the calendar is shown or
    // the application is in the background write nothing more, nor ask for passes.
    void pausedSessionIsWrittenOnce_data()
    {
        QTest::addColumn<bool>("calendar");
        QTest::newRow("calendar shown") << true;
        QTest::newRow("application in the background") << false;
    }
    void pausedSessionIsWrittenOnce()
    {
        QFETCH(bool, calendar);
        run(3, true);
        const Instant leftAt = clock->now();
        if (calendar)
            page->setShowingToday(false);
        else
            page->appDidResignActive();
        const WritingSession paused = sessions().front();
        // The compared instant goes through database text first, so it has the same precision as
        // the stored end.
        QCOMPARE(paused.endedAt, std::optional<Instant>(Instant::fromDatabaseText(leftAt.databaseText())));
        clock->advance(120);
        passes = 0;
        run(60, false);
        // Later checkpoints leave both the revision and the end of the paused session alone.
        QCOMPARE(sessions().front().revision, paused.revision);
        QCOMPARE(sessions().front().endedAt, paused.endedAt);
        clock->advance(120);
        QCOMPARE(passes, 0);
        QVERIFY(page->idleSeconds());
    }

    // Each step types once and ticks after a quarter second, for 20 s. Checkpoints, seen as
    // changes of the session revision, come at 1.0 s once a second is held and then every 5 s (6,
    // 11, 16), always with the session still open.
    void checkpointsWhileTyping()
    {
        QList<double> checkpoints;
        qint64 revision = 0;
        for (double t = 0; t < 20; t += 0.25) {
            type();
            clock->advance(0.25);
            page->tick();
            const auto all = sessions();
            if (!all.empty() && all.front().revision != revision) {
                revision = all.front().revision;
                checkpoints << clock->scheduler()->elapsed();
                QVERIFY(!all.front().endedAt);
            }
        }
        // First once the session holds a second, then every 5 seconds.
        QCOMPARE(checkpoints, (QList<double>{1.0, 6.0, 11.0, 16.0}));
        QCOMPARE(sessions().size(), size_t(1));
    }

    // The checkpoint at 1 s fails. The retry waits a full interval, so nothing is written at 5.75
    // s and the session is written at 6.0 s. Its 4.0 active seconds come from the single edit's
    // 4-second window.
    void failedCheckpointWaitsForTheNextInterval()
    {
        failWith("BEFORE INSERT ON writing_sessions");
        page->noteEdit(); // no text change, so only checkpoints ask for a pass
        run(1, false);
        QCOMPARE(page->saveState(), notWritten("disk I/O error"));
        stopFailing();
        run(4.75, false);
        QCOMPARE(sessions().size(), size_t(0));
        run(0.25, false); // 5 seconds after the failed checkpoint
        QCOMPARE(sessions().size(), size_t(1));
        QCOMPARE(sessions().front().activeSeconds, 4.0);
        // The pass comes 120 seconds after the failed checkpoint, not after the retry.
        clock->advance(114);
        QCOMPARE(passes, 0);
        clock->advance(1);
        QCOMPARE(passes, 1);
    }

    // 0.6 s of activity is below the 1-second minimum, so leaving and returning writes no session,
    // though the total still shows 0.6.
    void shortSessionIsNeverWritten()
    {
        type();
        clock->advance(0.6);
        page->setShowingToday(false);
        run(20, false);
        page->setShowingToday(true);
        run(20, false);
        QCOMPARE(sessions().size(), size_t(0));
        QCOMPARE(page->totalActiveSeconds(), 0.6);
    }

    // how 0 means the calendar (setShowingToday) and 1 means the application resigning active.
    // After 120 s on the calendar the same session reopens, and after 300.25 s typing opens a
    // second one. After resigning active, 60 s reopens the session and 600 s does not.
    void returnAfterAnAbsence_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<double>("away");
        QTest::addColumn<int>("sessionsAfterTyping");
        QTest::newRow("calendar 2 minutes") << 0 << 120.0 << 1;
        QTest::newRow("calendar 6 minutes") << 0 << 360.0 << 2;
        QTest::newRow("calendar just over the limit") << 0 << 300.25 << 2;
        QTest::newRow("resign active 10 minutes") << 1 << 600.0 << 2;
        QTest::newRow("resign active 1 minute") << 1 << 60.0 << 1;
    }
    void returnAfterAnAbsence()
    {
        QFETCH(int, how);
        QFETCH(double, away);
        QFETCH(int, sessionsAfterTyping);
        run(3, true);
        const Instant leftAt = clock->now();
        passes = 0;
        if (how == 0)
            page->setShowingToday(false);
        else
            page->appDidResignActive();
        // Resigning active runs a pass right away.
        QCOMPARE(passes, how == 0 ? 0 : 1);
        // The pause writes the session with the pause instant as its end.
        QCOMPARE(sessions().size(), size_t(1));
        QCOMPARE(sessions().front().endedAt, std::optional<Instant>(Instant::fromDatabaseText(leftAt.databaseText())));
        clock->advance(away);
        QCOMPARE(sessions().size(), size_t(1));
        if (how == 0)
            page->setShowingToday(true);
        else
            page->appDidBecomeActive();
        if (sessionsAfterTyping == 1)
            QVERIFY(!sessions().front().endedAt); // refocused: open again
        run(3, true);
        QCOMPARE(sessions().size(), size_t(sessionsAfterTyping));
    }

    // Sleep stores the pending text at once and asks for a pass due immediately, which advance(0)
    // runs. After waking 600 s later, typing opens a second session.
    void sleepEndsTheSessionAndSyncsAtOnce()
    {
        run(3, true);
        type();
        clock->advance(120); // let the delayed passes of the checkpoints run
        passes = 0;
        type();
        page->systemWillSleep();
        QCOMPARE(stored().markdown, page->text());
        QCOMPARE(page->saveState(), SaveState::saved());
        clock->advance(0);
        QCOMPARE(passes, 1);
        clock->advance(600);
        page->systemDidWake();
        run(3, true);
        QCOMPARE(sessions().size(), size_t(2));
    }

    void terminatePausesAndSaves_data()
    {
        QTest::addColumn<double>("typed");
        QTest::addColumn<int>("sessionsWritten");
        QTest::newRow("session written") << 3.0 << 1;
        QTest::newRow("session under a second") << 0.5 << 0;
    }
    // Terminating stores the pending text and ends any written session at the moment of
    // termination. After that the active total no longer grows and writing is inactive. A session
    // under a second is not written at all.
    void terminatePausesAndSaves()
    {
        QFETCH(double, typed);
        QFETCH(int, sessionsWritten);
        run(typed, true);
        type();
        QCOMPARE(page->saveState(), SaveState::pending());
        const Instant endedAt = clock->now();
        const double total = page->totalActiveSeconds();
        page->appWillTerminate();
        QCOMPARE(page->saveState(), SaveState::saved());
        QCOMPARE(stored().markdown, page->text());
        const auto written = sessions();
        QCOMPARE(written.size(), size_t(sessionsWritten));
        for (const WritingSession &s : written)
            QCOMPARE(s.endedAt, std::optional<Instant>(Instant::fromDatabaseText(endedAt.databaseText())));
        // Timing stopped.
        clock->advance(10);
        page->refreshProgress();
        QCOMPARE(page->totalActiveSeconds(), total);
        QVERIFY(!page->isWritingActive());
    }

    // Starts at 03:50 local and sleeps 1200 s with no ticks. The date stays march4 while asleep,
    // and the rollover happens on wake: march4 is archived with its text, the page is empty, the
    // archive notice shows and a pass is due at once. Typing afterwards writes a second session on
    // the new entry.
    void wakingAfterFourRollsOver()
    {
        cleanup();
        dir = std::make_unique<QTemporaryDir>();
        // 03:50 local on 5 March: still the writing day of 4 March.
        start(Instant::fromUtc(2024, 3, 5, 2, 50));
        run(3, true);
        const QString yesterday = page->text();
        page->systemWillSleep();
        clock->advance(1200); // asleep until 04:10, without ticks
        QCOMPARE(page->writableDate(), march4);
        passes = 0;
        page->systemDidWake();
        QCOMPARE(page->writableDate(), march5);
        QCOMPARE(stored(march4).markdown, yesterday);
        QVERIFY(stored(march4).archivedAt);
        QCOMPARE(page->text(), QString());
        QCOMPARE(page->notice(), QStringLiteral("Yesterday's page is now part of your archive."));
        clock->advance(0);
        QCOMPARE(passes, 1);
        // The new day's page has focus.
        run(2, true);
        QCOMPARE(sessions().size(), size_t(2));
        QCOMPARE(sessions().back().entryId, stored().id);
    }

    void rolloverAtFourInTheMorning_data()
    {
        QTest::addColumn<double>("typedBeforeFour");
        QTest::addColumn<int>("sessionsKept");
        QTest::newRow("session written") << 10.0 << 1;
        QTest::newRow("session under a second dropped") << 0.5 << 0;
    }
    // From 03:59:30 the page idles for 30 - typedBeforeFour seconds, gets one edit, then runs
    // typedBeforeFour more seconds, reaching 04:00:00 exactly. With 10 s typed, the session is
    // kept and ended; with 0.5 s, it is dropped. The 20-minute goal (1200 s) becomes the new
    // page's goal as the last goal chosen.
    void rolloverAtFourInTheMorning()
    {
        QFETCH(double, typedBeforeFour);
        QFETCH(int, sessionsKept);
        cleanup();
        dir = std::make_unique<QTemporaryDir>();
        // 03:59:30 local on 5 March: still the writing day of 4 March.
        start(Instant::fromUtc(2024, 3, 5, 2, 59, 30));
        QCOMPARE(page->writableDate(), march4);
        page->setGoal(20);
        run(30 - typedBeforeFour, false);
        type();
        if (typedBeforeFour > 1)
            run(typedBeforeFour, true);
        else
            clock->advance(typedBeforeFour);
        passes = 0;
        page->tick(); // 04:00:00

        QCOMPARE(page->writableDate(), march5);
        const Entry yesterday = stored(march4);
        QVERIFY(yesterday.archivedAt);
        QVERIFY(!yesterday.markdown.isEmpty());
        const auto written = sessions();
        QCOMPARE(written.size(), size_t(sessionsKept));
        for (const WritingSession &s : written)
            QVERIFY(s.endedAt);
        QCOMPARE(page->entry()->entryDate, march5);
        QCOMPARE(page->text(), QString());
        // A tick at 04:00:00 brings the date, entry, text, goal and active time all to the new day
        // together.
        QCOMPARE(page->goalSeconds(), 1200);
        QCOMPARE(page->totalActiveSeconds(), 0.0);
        QCOMPARE(page->notice(), QStringLiteral("Yesterday's page is now part of your archive."));
        clock->advance(0);
        QCOMPARE(passes, 1);
        clock->advance(4.0);
        // The archive notice clears 4 s after it was shown.
        QVERIFY(!page->notice());
        // Today's page is written from here on.
        type();
        clock->advance(1);
        QCOMPARE(stored(march5).markdown, QStringLiteral("w "));
    }

    // From 03:59:50, 5 s of typing gives 20 edits and type() a 21st, which stays unsaved because
    // markdown updates fail. At 04:00 the rollover is held back: the date stays march4, yesterday
    // is not archived and the blocked notice shows once. Ticks retry without showing it again, and
    // it clears after 4 s. Once saves work, the next tick stores the 21 words, archives the page
    // and moves to march5.
    void rolloverWaitsForYesterdaysSave()
    {
        cleanup();
        dir = std::make_unique<QTemporaryDir>();
        start(Instant::fromUtc(2024, 3, 5, 2, 59, 50));
        run(5, true);
        failSaves(true);
        type();
        clock->advance(5.0); // 04:00:00
        QSignalSpy notices(page.get(), &WritingCoordinator::noticeChanged);
        page->tick();
        const QString blocked =
            QStringLiteral("Couldn't save yesterday's writing, so it's still open. Keep this window open; it will retry.");
        QCOMPARE(page->writableDate(), march4);
        QCOMPARE(page->notice(), blocked);
        QVERIFY(!stored(march4).archivedAt);
        QCOMPARE(page->saveState().kind, SaveState::Kind::failed);
        QCOMPARE(page->text(), QStringLiteral("w w w w w w w w w w w w w w w w w w w w w "));

        // Every tick retries, without repeating the notice.
        run(10, false);
        QCOMPARE(page->writableDate(), march4);
        QCOMPARE(notices.count(), 2); // shown, then removed
        QVERIFY(!page->notice());

        failSaves(false);
        page->tick();
        QCOMPARE(page->writableDate(), march5);
        QCOMPARE(stored(march4).markdown, QStringLiteral("w w w w w w w w w w w w w w w w w w w w w "));
        QVERIFY(stored(march4).archivedAt);
        QCOMPARE(page->notice(), QStringLiteral("Yesterday's page is now part of your archive."));
        QCOMPARE(page->saveState(), SaveState::saved());
    }

    // Each row's trigger fails one step of the rollover with 'disk I/O error'.
    void rolloverStoreFailures_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<LocalDate>("dayAfter");
        QTest::newRow("archiving fails")
            << QStringLiteral("BEFORE UPDATE OF archived_at ON entries WHEN NEW.archived_at IS NOT NULL") << march4;
        // The new day stands, so later ticks do not roll over again.
        QTest::newRow("new page cannot be made") << QStringLiteral("BEFORE INSERT ON entries") << march5;
    }
    // The tick at 04:00 fails. If archiving fails, the date stays march4; if the insert fails, it
    // has already moved to march5. Either way there is no notice and no pass, and yesterday's text
    // is stored. Once the trigger is dropped, the next tick opens march5's page. Only the
    // archiving row gets a date change and the archive notice.
    void rolloverStoreFailures()
    {
        QFETCH(QString, trigger);
        QFETCH(LocalDate, dayAfter);
        cleanup();
        dir = std::make_unique<QTemporaryDir>();
        start(Instant::fromUtc(2024, 3, 5, 2, 59, 50));
        run(5, true);
        store->writer().write([&](Database &db) {
            db.executeScript(QStringLiteral("CREATE TRIGGER test_fail ") + trigger
                             + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
        });
        clock->advance(5.0); // 04:00:00
        passes = 0;
        page->tick();
        QCOMPARE(page->writableDate(), dayAfter);
        QCOMPARE(page->saveState(), notWritten("disk I/O error"));
        QVERIFY(!page->notice());
        clock->advance(0);
        QCOMPARE(passes, 0);
        // Yesterday's text is stored all the same.
        QCOMPARE(stored(march4).markdown, page->text());

        store->writer().write([](Database &db) { db.executeScript("DROP TRIGGER test_fail"); });
        QSignalSpy dates(page.get(), &WritingCoordinator::writableDateChanged);
        page->tick();
        QCOMPARE(page->writableDate(), march5);
        QCOMPARE(dates.count(), dayAfter == march4 ? 1 : 0);
        // Either way the new day's page is open now.
        QCOMPARE(page->entry()->entryDate, march5);
        QCOMPARE(page->text(), QString());
        if (dayAfter == march5)
            QCOMPARE(page->saveState(), SaveState::saved());
        // Only a rollover that went through tells about the archive.
        QCOMPARE(bool(page->notice()), dayAfter == march4);
    }

    // The rollover archived yesterday but today's page could not be opened, or not all of
    // it read: yesterday's page takes no typing until the tick opens today's.
    void newDayThatCouldNotBeOpened_data()
    {
        QTest::addColumn<QString>("breaking");
        QTest::addColumn<QString>("mending");
        QTest::addColumn<QString>("error");
        QTest::newRow("page cannot be made")
            << "CREATE TRIGGER test_fail BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"
            << "DROP TRIGGER test_fail" << "disk I/O error";
        // After the insert, the trigger writes text into last_goal_seconds, so reading the new day
        // fails with this column error.
        QTest::newRow("day's time cannot be read")
            << "CREATE TRIGGER test_fail AFTER INSERT ON entries BEGIN "
               "UPDATE app_state SET last_goal_seconds = 'unreadable'; END"
            << "DROP TRIGGER test_fail; UPDATE app_state SET last_goal_seconds = NULL"
            << "Could not read app_state.last_goal_seconds: the column does not hold a valid value";
    }
    // The rollover moved the date to march5 but left march4's entry held, so the page is not
    // writable. Typing leaves the text alone and reports the error, and ticks keep retrying. Once
    // mended, a tick opens an empty march5 page with no active time, and typing stores to it.
    void newDayThatCouldNotBeOpened()
    {
        QFETCH(QString, breaking);
        QFETCH(QString, mending);
        QFETCH(QString, error);
        cleanup();
        dir = std::make_unique<QTemporaryDir>();
        start(Instant::fromUtc(2024, 3, 5, 2, 59, 50));
        run(5, true);
        store->writer().write([&](Database &db) { db.executeScript(breaking); });
        clock->advance(5.0); // 04:00:00
        page->tick();
        QCOMPARE(page->writableDate(), march5);
        QCOMPARE(page->entry()->entryDate, march4);
        QVERIFY(!page->isPageWritable());
        const QString yesterday = page->text();
        QCOMPARE(stored(march4).markdown, yesterday);

        type();
        QCOMPARE(page->text(), yesterday);
        QCOMPARE(page->saveState(), notWritten(error));
        run(2, true); // the tick keeps trying
        QCOMPARE(page->text(), yesterday);
        QCOMPARE(page->saveState(), notWritten(error));

        store->writer().write([&](Database &db) { db.executeScript(mending); });
        page->tick();
        QCOMPARE(page->entry()->entryDate, march5);
        QVERIFY(page->isPageWritable());
        QCOMPARE(page->text(), QString());
        QCOMPARE(page->saveState(), SaveState::saved());
        QCOMPARE(page->totalActiveSeconds(), 0.0);
        QCOMPARE(stored(march4).markdown, yesterday);
        type();
        clock->advance(1);
        QCOMPARE(stored(march5).markdown, QStringLiteral("w "));
    }

    // At UTC-12 the local day is before march5, yet the writable date stays march5 and no notice
    // appears. Back at UTC+1 with the wall clock two days ahead, one tick moves straight to the
    // day two after march5: a single date change, and march5 is archived.
    void dayNeverMovesBackwards()
    {
        // Moving west so that the policy's day is the day before.
        clock->setTimeZone(QTimeZone(-12 * 3600));
        run(1, false);
        QCOMPARE(page->writableDate(), march5);
        QVERIFY(!page->notice());
        // Setting the clock two days forward rolls over once.
        clock->setTimeZone(zone);
        clock->jumpWallClock(2 * 86400);
        QSignalSpy dates(page.get(), &WritingCoordinator::writableDateChanged);
        run(1, false);
        QCOMPARE(page->writableDate(), (LocalDate{2024, 3, 7}));
        QCOMPARE(dates.count(), 1);
        QVERIFY(stored(march5).archivedAt);
    }

    // 30 s of typing gives 120 edits of "w ", hence 120 words. The active time is the last edit at
    // 29.75 plus the 4-second window. After the coordinator, engine and store are released, a
    // newly opened store must return the same text, counts, goal and one ended session.
    void thirtySecondsOfTypingReadBack()
    {
        run(30, true);
        run(10, false);
        page->setShowingToday(false);
        const double measured = page->totalActiveSeconds();
        QCOMPARE(measured, 33.75); // last edit at 29.75 plus the 4-second window
        const QString typed = page->text();

        page.reset();
        sync.reset();
        store.reset();
        auto reopened = JournalStore::open(dir->filePath("journal.sqlite"));
        const Entry day = *reopened->entry(march5);
        QCOMPARE(day.markdown, typed);
        QCOMPARE(day.wordCount, 120);
        QCOMPARE(day.goalSeconds, 900);
        const auto written = reopened->writer().read(
            [](Database &db) { return db.fetchAll<WritingSession>("SELECT * FROM writing_sessions"); });
        QCOMPARE(written.size(), size_t(1));
        QCOMPARE(written.front().activeSeconds, measured);
        QCOMPARE(written.front().editCount, 120);
        QCOMPARE(written.front().wordsAtStart, 0);
        QCOMPARE(written.front().wordsAtEnd, 120);
        QVERIFY(written.front().endedAt);
        QCOMPARE(reopened->activeSeconds(day.id), measured);
    }
};

QTEST_GUILESS_MAIN(WritingCoordinatorTest)
#include "tst_writingcoordinator.moc"
