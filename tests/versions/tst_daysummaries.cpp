/*
 * Tests how JournalStore turns pages, sessions, retained alternates and display choices into day
 * summaries and the payload for a day. Each test opens a store on a file in a temporary directory.
 * cleanup drops the store, then removes the database and its -wal and -shm files, so the next test
 * starts from an empty file. Helpers write through store->writer().write, so a page, its sessions
 * and its archive mark go in one write call. Reads use writer().read or the store's summary
 * methods, and each test compares the chosen shown version, the alternates and the status they
 * yield.
 */
#include "journal/JournalStore.h"
#include "journal/Text.h"

#include <QTemporaryDir>
#include <QTest>

// Registers DayStatus so it can serve as a QTest data column in status_data.
Q_DECLARE_METATYPE(DayStatus)

// Retained versions, display choices, day summaries and the day payload, on a real file.
class DaySummariesTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::shared_ptr<JournalStore> store;
    const Instant now = Instant::fromUtc(2024, 3, 10, 12);

    template <class F>
    auto write(F &&f)
    {
        return store->writer().write(std::forward<F>(f));
    }

    // Start and end times are fixed. Open time is active plus 5 seconds, so only active time,
    // words and the random ids vary between sessions.
    static SessionPayload session(double active, qint64 words = 10)
    {
        SessionPayload s;
        s.id = QUuid::createUuid();
        s.startedAt = Instant::fromUtc(2024, 3, 1, 9);
        s.endedAt = Instant::fromUtc(2024, 3, 1, 9, 30);
        s.openSeconds = active + 5;
        s.activeSeconds = active;
        s.wordsAtEnd = words;
        s.editCount = 40;
        s.writerDeviceId = QUuid::createUuid();
        s.revision = 2;
        return s;
    }

    // A page with its sessions, archived when asked.
    Entry addPage(const LocalDate &day, const QString &text, std::optional<qint64> goal = 900,
                  std::vector<SessionPayload> sessions = {}, bool archived = false)
    {
        Entry e;
        e.id = QUuid::createUuid();
        e.entryDate = day;
        e.timezoneId = QStringLiteral("Europe/Berlin");
        e.markdown = text;
        e.goalSeconds = goal;
        e.wordCount = WordCounter::count(text);
        // Created and updated times fall at 05:00 UTC on the page's own day. An archived page gets
        // archived_at 86,400 seconds, one day, later through a separate UPDATE in the same write
        // call.
        e.updatedAt = e.createdAt = Instant::fromUtc(int(day.year), int(day.month), int(day.day), 5);
        write([&](Database &db) {
            insertRecord(db, e);
            for (const SessionPayload &s : sessions)
                insertRecord(db, WritingSession{s.id, e.id, s.startedAt, s.endedAt, s.openSeconds, s.activeSeconds,
                                                s.wordsAtStart, s.wordsAtEnd, s.editCount, s.writerDeviceId, s.revision});
            if (archived) {
                e.archivedAt = e.createdAt.addingSeconds(86'400);
                db.execute(QStringLiteral("UPDATE entries SET archived_at = ? WHERE id = ?"), e.archivedAt, e.id);
            }
        });
        return e;
    }
    EntryVersion current(const Entry &e)
    {
        return store->writer().read([&](Database &db) { return JournalStore::currentVersion(e, db); });
    }
    // The default recording instant equals now, the instant the display choices use.
    void retain(const LocalDate &day, const std::vector<EntryVersion> &versions, const QString &excluding = {},
                Instant at = Instant::fromUtc(2024, 3, 10, 12))
    {
        write([&](Database &db) { JournalStore::recordAlternates(versions, day, excluding, at, db); });
    }
    void choose(const LocalDate &day, const QString &hash)
    {
        write([&](Database &db) { insertRecord(db, DisplayChoice{day, hash, now}); });
    }
    // Reads a one-day range and asserts it yields exactly one summary.
    DaySummary summary(const LocalDate &day)
    {
        auto all = store->summaries(day, day);
        Q_ASSERT(all.size() == 1);
        return all.front();
    }
    qint64 retainedRows()
    {
        return store->writer().read(
            [](Database &db) { return *db.scalar<qint64>(QStringLiteral("SELECT COUNT(*) FROM entry_alternates")); });
    }
    static std::vector<QString> hashes(const std::vector<EntryVersion> &versions)
    {
        std::vector<QString> result;
        for (const EntryVersion &v : versions)
            result.push_back(v.contentHash());
        return result;
    }

    const LocalDate day1{2024, 3, 1};
    const LocalDate day2{2024, 3, 2};
    const LocalDate day3{2024, 3, 3};

private slots:
    void init() { store = JournalStore::open(dir.filePath("journal.sqlite")); }
    void cleanup()
    {
        store.reset();
        QFile::remove(dir.filePath("journal.sqlite"));
        QFile::remove(dir.filePath("journal.sqlite-wal"));
        QFile::remove(dir.filePath("journal.sqlite-shm"));
    }

    void currentVersionFromRows()
    {
        // The expected version lists a before b, although they were inserted b first. Their start
        // times are equal, and a's id sorts lower.
        SessionPayload b = session(30), a = session(20);
        b.id = QUuid::fromString(QStringLiteral("f0000000-0000-4000-8000-000000000000"));
        a.id = QUuid::fromString(QStringLiteral("0f000000-0000-4000-8000-000000000000"));
        const Entry page = addPage(day1, QStringLiteral("Morning pages"), 600, {b, a});
        const DaySummary s = summary(day1);
        QCOMPARE(s.entry, page);
        QCOMPARE(s.shown, EntryVersion(QStringLiteral("Morning pages"), 600, std::nullopt, {a, b}));
        QCOMPARE(s.shown.sessions[0].id, a.id);
        QVERIFY(s.alternates.empty());
        // Active time is 30 + 20 = 50 seconds, and "Morning pages" counts as 2 words.
        QCOMPARE(s.activeSeconds(), 50.0);
        QCOMPARE(s.wordCount(), 2);
        QCOMPARE(s.markdown(), QStringLiteral("Morning pages"));
        QCOMPARE(s.goalSeconds(), 600);
        QCOMPARE(s.id(), day1);
    }

    void choiceShowsRetainedVersion()
    {
        // An archived page with two retained remotes. Choosing remote1 shows it, so the alternates
        // are the page's own current version plus remote2, compared in hash order.
        const Entry page = addPage(day1, QStringLiteral("local text"), 900, {session(100)}, true);
        const EntryVersion remote1(QStringLiteral("remote one"), 600, std::nullopt, {session(50)});
        const EntryVersion remote2(QStringLiteral("remote two"), std::nullopt, std::nullopt, {});
        retain(day1, {remote1, remote2});
        choose(day1, remote1.contentHash());

        const DaySummary s = summary(day1);
        QCOMPARE(s.shown, remote1);
        std::vector<QString> expected{current(page).contentHash(), remote2.contentHash()};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(hashes(s.alternates), expected);
        QCOMPARE(store->shownVersion(day1), remote1);

        // The payload uploads what is shown; the page's own version is an alternate.
        const auto payload = write([&](Database &db) { return JournalStore::payload(day1, db); });
        QVERIFY(payload);
        QCOMPARE(payload->formatVersion, 2);
        QCOMPARE(payload->entryDate, day1);
        QCOMPARE(payload->timezoneId, page.timezoneId);
        QCOMPARE(payload->createdAt, page.createdAt);
        QCOMPARE(payload->archivedAt, page.archivedAt);
        QCOMPARE(payload->canonical, remote1);
        QCOMPARE(hashes(payload->alternates), expected);
        QCOMPARE(EntryPayload::decodePayload(payload->jsonData()), *payload);
    }

    void choiceFallsBackToCurrent_data()
    {
        QTest::addColumn<bool>("namesCurrent");
        QTest::newRow("names the current version") << true;
        QTest::newRow("names no version") << false;
    }
    void choiceFallsBackToCurrent()
    {
        QFETCH(bool, namesCurrent);
        const Entry page = addPage(day1, QStringLiteral("local"), 900, {session(10)});
        const EntryVersion other(QStringLiteral("other"), 900, std::nullopt, {});
        retain(day1, {other});
        // A choice that names the current version and one whose hash matches no version both fall
        // back to showing the current version, with the other retained version still listed.
        choose(day1, namesCurrent ? current(page).contentHash() : QString(64, u'f'));
        const DaySummary s = summary(day1);
        QCOMPARE(s.shown, current(page));
        QCOMPARE(s.alternates, std::vector<EntryVersion>{other});
    }

    void sameContentIsListedOnce()
    {
        const Entry page = addPage(day1, QStringLiteral("text"), 900, {session(10)});
        // Differs only in completion, writer device and revision: the same content hash.
        EntryVersion twin = current(page);
        twin.completedAt = now;
        twin.sessions[0].writerDeviceId = QUuid::createUuid();
        twin.sessions[0].revision = 99;
        QCOMPARE(twin.contentHash(), current(page).contentHash());
        retain(day1, {twin});
        QCOMPARE(retainedRows(), 1);
        QVERIFY(summary(day1).alternates.empty());
        QCOMPARE(summary(day1).shown, current(page));
    }

    void emptyCurrentVersionIsNotListed()
    {
        // The page's empty current version is left out of the alternates once a remote is chosen.
        addPage(day1, QString(), 900);
        const EntryVersion remote(QStringLiteral("written elsewhere"), 900, std::nullopt, {session(60)});
        retain(day1, {remote});
        choose(day1, remote.contentHash());
        const DaySummary s = summary(day1);
        QCOMPARE(s.shown, remote);
        QVERIFY(s.alternates.empty());
    }

    void recordingAlternates()
    {
        addPage(day1, QStringLiteral("page"));
        const EntryVersion emptyWithGoal(QString(), 900, now, {});
        const EntryVersion kept(QStringLiteral("kept"), std::nullopt, std::nullopt, {});
        const EntryVersion left(QStringLiteral("left out"), std::nullopt, std::nullopt, {});
        // emptyWithGoal has no text, despite its goal and completion, and is not stored. left is
        // excluded by its hash, and kept is stored. Retaining kept again a day later adds no row
        // and keeps the first recordedAt of 10 March 12:00.
        retain(day1, {emptyWithGoal, kept, left}, left.contentHash(), Instant::fromUtc(2024, 3, 10, 12));
        retain(day1, {kept}, QString(), Instant::fromUtc(2024, 3, 11, 12));
        const auto rows = store->writer().read(
            [](Database &db) { return db.fetchAll<EntryAlternate>(QStringLiteral("SELECT * FROM entry_alternates")); });
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows[0].entryDate, day1);
        QCOMPARE(rows[0].contentHash, kept.contentHash());
        QCOMPARE(rows[0].version, QString::fromUtf8(EntryPayload::jsonEncoder().write(kept)));
        QCOMPARE(rows[0].recordedAt, Instant::fromUtc(2024, 3, 10, 12));
    }

    void failedRecordingKeepsNothing()
    {
        addPage(day1, QStringLiteral("page"));
        EntryVersion broken(QStringLiteral("broken"), std::nullopt, std::nullopt, {session(10)});
        // A NaN active time makes encoding throw EncodingError. fine, listed first, is not stored
        // either, so the recording is all or nothing.
        broken.sessions[0].activeSeconds = std::numeric_limits<double>::quiet_NaN();
        const EntryVersion fine(QStringLiteral("fine"), std::nullopt, std::nullopt, {});
        QVERIFY_THROWS_EXCEPTION(EncodingError, retain(day1, {fine, broken}));
        QCOMPARE(retainedRows(), 0);
    }

    void unreadableRetainedVersionIsSkipped()
    {
        addPage(day1, QStringLiteral("page"));
        const EntryVersion good(QStringLiteral("good"), std::nullopt, std::nullopt, {});
        retain(day1, {good});
        // Adds three rows under other hashes whose JSON is malformed, has markdown of the wrong
        // type, or has a goal beyond double range. Summaries skip them, but all 4 rows stay in the
        // table.
        write([&](Database &db) {
            db.execute(QStringLiteral("INSERT INTO entry_alternates VALUES (?, ?, ?, ?)"), day1, QString(64, u'0'),
                       QStringLiteral("{not json"), now);
            db.execute(QStringLiteral("INSERT INTO entry_alternates VALUES (?, ?, ?, ?)"), day1, QString(64, u'1'),
                       QStringLiteral("{\"markdown\":5,\"sessions\":[]}"), now);
            db.execute(QStringLiteral("INSERT INTO entry_alternates VALUES (?, ?, ?, ?)"), day1, QString(64, u'2'),
                       QStringLiteral("{\"markdown\":\"x\",\"goalSeconds\":1e400,\"sessions\":[]}"), now);
        });
        QCOMPARE(summary(day1).alternates, std::vector<EntryVersion>{good});
        QCOMPARE(retainedRows(), 4);
    }

    void status_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("active");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<DayStatus>("status");
        // Completion alone gives completed. Any active time or words without completion gives
        // partial. A heading marker with no words and no time gives openedEmpty.
        QTest::newRow("completed without words") << QString() << 0.0 << true << DayStatus::completed;
        QTest::newRow("active time, no text") << QString() << 0.5 << false << DayStatus::partial;
        QTest::newRow("words, no time") << QStringLiteral("two words") << 0.0 << false << DayStatus::partial;
        QTest::newRow("heading marker only") << QStringLiteral("# ") << 0.0 << false << DayStatus::openedEmpty;
    }
    void status()
    {
        QFETCH(QString, text);
        QFETCH(double, active);
        QFETCH(bool, completed);
        QFETCH(DayStatus, status);
        DaySummary s;
        s.shown.markdown = text;
        // Sessions are added only for positive active time, so the 0.0 rows have none.
        if (active > 0)
            s.shown.sessions = {session(active)};
        if (completed)
            s.shown.completedAt = now;
        QCOMPARE(s.status(), status);
    }

    // A month is read in one query; each day's summary is the one its own rows give.
    void aMonthReadAtOnceIsItsDaysReadAlone()
    {
        // Days 1, 2, 3 and 5 of March fall in the range; the April page must not. On day 3 the
        // page's own version is also retained, yet with remote chosen it appears once among the
        // alternates.
        addPage(day1, QStringLiteral("two sessions"), 600, {session(30), session(20)});
        addPage(day2, QString(), std::nullopt);
        const Entry kept = addPage(day3, QStringLiteral("kept"), 900, {session(100)}, true);
        const EntryVersion remote(QStringLiteral("remote"), 600, std::nullopt, {session(50)});
        retain(day3, {current(kept), remote});
        choose(day3, remote.contentHash());
        addPage(LocalDate{2024, 3, 5}, QStringLiteral("one session"), 900, {session(960)});
        addPage(LocalDate{2024, 4, 1}, QStringLiteral("next month"));

        const std::vector<DaySummary> month = store->summaries(day1, LocalDate{2024, 3, 31});
        // The reference reads each page before April by itself through daySummary, in date order,
        // for comparison with the single range query.
        const std::vector<DaySummary> alone = store->writer().read([](Database &db) {
            std::vector<DaySummary> result;
            for (const Entry &page : db.fetchAll<Entry>(QStringLiteral(
                     "SELECT * FROM entries WHERE entry_date < '2024-04-01' ORDER BY entry_date")))
                result.push_back(JournalStore::daySummary(page, db));
            return result;
        });
        QCOMPARE(month.size(), size_t(4));
        QCOMPARE(month, alone);
        QCOMPARE(month[0].shown.sessions.size(), size_t(2));
        QCOMPARE(month[2].shown, remote);
        QCOMPARE(month[2].alternates.size(), size_t(1));
    }

    void summariesOfRanges()
    {
        addPage(day3, QStringLiteral("three"));
        addPage(day1, QStringLiteral("one"));
        addPage(day2, QStringLiteral("two"));
        auto days = [](const std::vector<DaySummary> &all) {
            std::vector<LocalDate> result;
            for (const DaySummary &s : all)
                result.push_back(s.entry.entryDate);
            return result;
        };
        // Ranges include both ends, a reversed range is empty, and allSummaries sorts by date
        // whatever the insertion order (3, 1, 2). A day without a page has neither a shown version
        // nor a payload.
        QCOMPARE(days(store->summaries(day1, day2)), (std::vector<LocalDate>{day1, day2}));
        QCOMPARE(days(store->summaries(day2, day2)), std::vector<LocalDate>{day2});
        QVERIFY(store->summaries(day3, day1).empty());
        QCOMPARE(days(store->allSummaries()), (std::vector<LocalDate>{day1, day2, day3}));
        QCOMPARE(store->shownVersion(LocalDate{2024, 3, 4}), std::nullopt);
        QCOMPARE(write([&](Database &db) { return JournalStore::payload(LocalDate{2024, 3, 4}, db); }), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(DaySummariesTest)
#include "tst_daysummaries.moc"
