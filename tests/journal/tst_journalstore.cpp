/*
 * Tests JournalStore against a real SQLite file in a temporary folder. init opens a fresh store
 * under nested folders for each slot, and cleanup closes it and deletes those folders. Helpers
 * make the page of 2024-03-05 by rolling over at a fixed instant in a UTC+1 zone, build writing
 * sessions with given active seconds, and run SQL through the store's writer to read counters or
 * alter rows directly. The slots cover app state, the writable-day rule, text and session saves,
 * goals and completion, rollover and archiving, file permissions, refusal of bad files and the
 * query plans used at start-up.
 */
#include "journal/JournalSchema.h"
#include "journal/JournalStore.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <system_error>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Registers JournalError::Case as a Qt metatype so it can be carried in QVariant or test data
// columns.
Q_DECLARE_METATYPE(JournalError::Case)

// The journal operations on a real database file.
class JournalStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Replaced in each init and released in cleanup before its folder is deleted.
    std::shared_ptr<JournalStore> store;
    // A 3600-second offset, so march5 at 10:00 UTC is 11:00 local and still falls on day5.
    const QTimeZone zone{3600};
    const Instant march5 = Instant::fromUtc(2024, 3, 5, 10, 0);
    const LocalDate day5{2024, 3, 5};

    // Runs f on the store's writer connection and returns whatever f returns.
    template <class F>
    auto db(F &&f)
    {
        return store->writer().write(std::forward<F>(f));
    }
    // rollOver makes day5 writable first; without it openEntry throws dateNotWritable.
    Entry todaysPage()
    {
        store->rollOver(march5, zone, WritingDayPolicy::standard());
        return store->openEntry(day5, zone, march5);
    }
    // openSeconds is active + 2, so active 12 gives open 14, and rollover closes the session at
    // march5 + 14 s.
    WritingSession session(const Entry &page, double active, std::optional<QUuid> writer = std::nullopt)
    {
        WritingSession s = WritingSession::make(page.id, march5, 0);
        s.openSeconds = active + 2;
        s.activeSeconds = active;
        s.writerDeviceId = writer;
        return s;
    }
    // Gives an empty array when the file cannot be opened.
    static QByteArray fileBytes(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The change generation of a day, or 0 while entry_changes has no row for it.
    qint64 generation(const LocalDate &day)
    {
        return db([&](Database &d) {
            return d.scalar<qint64>("SELECT generation FROM entry_changes WHERE entry_date = ?", day).value_or(0);
        });
    }

private slots:
    void init()
    {
        QFile::remove(dir.filePath("journal.sqlite"));
        // The path's parent folders do not exist yet, so open has to create them.
        store = JournalStore::open(dir.filePath("sub/folder/journal.sqlite"));
    }
    void cleanup()
    {
        store.reset();
        QDir(dir.filePath("sub")).removeRecursively();
    }

    // A fresh journal reports nothing. installationId is made on first use and stays the same,
    // even after markOnboarded.
    void applicationState()
    {
        QVERIFY(!store->isOnboarded());
        QVERIFY(!store->lastWritableDate());
        QVERIFY(!store->lastGoalSeconds());
        QCOMPARE(db([](Database &d) { return d.scalar<qint64>("SELECT COUNT(*) FROM app_state"); }), 0); // reads create nothing
        const QUuid id = store->installationId();
        QVERIFY(!id.isNull());
        QCOMPARE(store->installationId(), id);
        store->markOnboarded();
        QVERIFY(store->isOnboarded());
        QCOMPARE(store->installationId(), id);
    }

    void openEntryNeedsTheWritableDay()
    {
        try {
            store->openEntry(day5, zone, march5);
            QFAIL("opened a page before any rollover");
        } catch (const JournalError &e) {
            QCOMPARE(e, JournalError::dateNotWritable(day5));
            // what() names the case, followed by the ISO date in parentheses.
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("dateNotWritable(2024-03-05)"));
        }
        QCOMPARE(store->rollOver(march5, zone, WritingDayPolicy::standard()), day5);
        const Entry page = store->openEntry(day5, zone, march5);
        QCOMPARE(page.entryDate, day5);
        QCOMPARE(page.markdown, QString());
        QCOMPARE(page.timezoneId, QString::fromUtf8(zone.id()));
        // The timezone is the one the page was made with, so a second open in another zone does
        // not change it.
        QCOMPARE(store->openEntry(day5, QTimeZone("Europe/Amsterdam"), march5).timezoneId, page.timezoneId); // kept as made
        QCOMPARE(page.localRevision, 0);
        QCOMPARE(page.createdAt, march5);
        // Opening the page again a minute later returns it unchanged, createdAt included.
        QCOMPARE(store->openEntry(day5, zone, march5.addingSeconds(60)), page);
        QCOMPARE(store->entry(day5), page);
        QVERIFY(!store->entry(day5.addingDays(1)));
        // Days before the writable day are refused as well.
        QVERIFY_THROWS_EXCEPTION(JournalError, store->openEntry(day5.addingDays(-1), zone, march5));
    }

    void saveText()
    {
        const Entry page = todaysPage();
        const qint64 g0 = generation(day5);
        const Instant later = march5.addingSeconds(30);
        // Three words, and the first save takes localRevision from 0 to 1.
        const Entry saved = store->saveText(page.id, "one two three", later);
        QCOMPARE(saved.wordCount, 3);
        QCOMPARE(saved.localRevision, 1);
        QCOMPARE(saved.updatedAt, later);
        // Every write raises the day's generation.
        QVERIFY(generation(day5) > g0);
        // The same text (also in another normalisation) writes nothing.
        const qint64 g1 = generation(day5);
        const Entry same = store->saveText(page.id, "one two three", later.addingSeconds(5));
        QCOMPARE(same, saved);
        QCOMPARE(generation(day5), g1);
        QCOMPARE(store->saveText(page.id, QString::fromUtf8("caf\u00e9"), later).localRevision, 2);
        // The decomposed "e" plus combining acute is treated as equal to the precomposed "é", so
        // the revision stays at 2.
        QCOMPARE(store->saveText(page.id, QString::fromUtf8("cafe\u0301"), later).localRevision, 2);
        try {
            store->saveText(QUuid::createUuid(), "x", later);
            QFAIL("saved a page that does not exist");
        } catch (const JournalError &e) {
            QCOMPARE(e.errorCase(), JournalError::Case::entryNotFound);
        }
    }

    void archivedPagesRefuseWrites()
    {
        const Entry page = todaysPage();
        // Rolling over a day later archives day5, stamped with the instant of that rollover.
        store->rollOver(march5.addingSeconds(86'400), zone, WritingDayPolicy::standard());
        const auto archived = store->entry(day5);
        QVERIFY(archived && archived->isArchived());
        QCOMPARE(*archived->archivedAt, march5.addingSeconds(86'400));
        // Each operation passed in must throw entryArchived.
        auto expectArchived = [](auto &&op) {
            try {
                op();
                QFAIL("wrote an archived page");
            } catch (const JournalError &e) {
                QCOMPARE(e.errorCase(), JournalError::Case::entryArchived);
            }
        };
        expectArchived([&] { store->saveText(page.id, "late", march5); });
        expectArchived([&] { store->setGoal(page.id, 600); });
        expectArchived([&] { store->saveSession(session(page, 3), std::nullopt, march5); });
    }

    void setGoal()
    {
        const Entry page = todaysPage();
        QCOMPARE(*store->setGoal(page.id, 600).goalSeconds, 600);
        QCOMPARE(store->lastGoalSeconds(), 600);
        // A session with active seconds counts as writing having started, which locks the goal.
        store->saveSession(session(page, 12), std::nullopt, march5);
        // The same goal passes once writing started; another is refused and the last goal stays.
        QCOMPARE(*store->setGoal(page.id, 600).goalSeconds, 600);
        try {
            store->setGoal(page.id, 900);
            QFAIL("changed a locked goal");
        } catch (const JournalError &e) {
            QCOMPARE(e, JournalError::goalLocked());
        }
        QCOMPARE(store->lastGoalSeconds(), 600);
        QCOMPARE(*store->entry(day5)->goalSeconds, 600);
    }

    void firstGoalRefusedOnceWritingStarted()
    {
        const Entry page = todaysPage();
        store->saveSession(session(page, 3), std::nullopt, march5);
        // The first goal is refused too once a session exists, and goalSeconds stays empty.
        QVERIFY_THROWS_EXCEPTION(JournalError, store->setGoal(page.id, 900));
        QVERIFY(!store->entry(day5)->goalSeconds);
    }

    void saveSession()
    {
        const Entry page = todaysPage();
        const QUuid me = store->installationId();
        WritingSession s = session(page, 5);
        // saveSession assigns the revision itself (1, then 2) and records this installation as the
        // writer.
        s.revision = 41;                         // ignored
        s.writerDeviceId = QUuid::createUuid(); // ignored
        store->saveSession(s, QStringLiteral("hello there"), march5);
        auto stored = db([&](Database &d) { return fetchOne<WritingSession>(d, s.id); });
        QCOMPARE(stored->revision, 1);
        QCOMPARE(*stored->writerDeviceId, me);
        QCOMPARE(store->entry(day5)->markdown, QStringLiteral("hello there"));
        s.activeSeconds = 8;
        store->saveSession(s, std::nullopt, march5);
        stored = db([&](Database &d) { return fetchOne<WritingSession>(d, s.id); });
        QCOMPARE(stored->revision, 2);
        QCOMPARE(stored->activeSeconds, 8.0);
        QCOMPARE(store->activeSeconds(page.id), 8.0);

        // A session without a recorded writer is taken over; another device's is refused.
        db([&](Database &d) { d.execute("UPDATE writing_sessions SET writer_device_id = NULL"); });
        // With no recorded writer the save goes through and claims the session.
        store->saveSession(s, std::nullopt, march5);
        db([&](Database &d) { d.execute("UPDATE writing_sessions SET writer_device_id = ?", QUuid::createUuid()); });
        try {
            store->saveSession(s, QStringLiteral("changed"), march5);
            QFAIL("saved another device's session");
        } catch (const JournalError &e) {
            QCOMPARE(e.errorCase(), JournalError::Case::sessionOwnedByAnotherDevice);
        }
        QCOMPARE(store->entry(day5)->markdown, QStringLiteral("hello there")); // rolled back with it
    }

    // The export reads the stored count for a page's own text: every save keeps it equal to
    // a fresh count, edits in the middle of lines, across lines and in other scripts alike.
    void storedWordCountFollowsTheText()
    {
        const Entry page = todaysPage();
        WritingSession s = session(page, 5);
        const QStringList texts{
            QStringLiteral("one two\nthree"),
            QStringLiteral("one two\nthree four five"),
            QStringLiteral("one tw\no\nthree four five"),    // a line split inside a word
            QStringLiteral("one two three four five"),          // lines joined
            QStringLiteral("one two\r\nthree\r\n\r\n"),
            QStringLiteral("Grüße aus Köln\n日本語の文章\nend"),
            QStringLiteral("Grüße aus Köln\n日本語\u3000の文章\nend"),
            QStringLiteral("don't 3.14 x_y _ __\f\vnext"),
            QString(),
            QStringLiteral("a\u0301b c\u2028d e"),
        };
        // Odd indexes save through saveText and even ones through saveSession with text, so both
        // paths must keep word_count right.
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (i % 2)
                store->saveText(page.id, texts[i], march5);
            else
                store->saveSession(s, texts[i], march5);
            // The columns are read raw, as the export sees them, rather than through Entry.
            const auto [markdown, count] = db([&](Database &d) {
                return std::pair(*d.scalar<QString>("SELECT markdown FROM entries WHERE id = ?", page.id),
                                 *d.scalar<qint64>("SELECT word_count FROM entries WHERE id = ?", page.id));
            });
            QCOMPARE(markdown, texts[i]);
            QCOMPARE(count, WordCounter::count(texts[i]));
        }
    }

    void completion_data()
    {
        QTest::addColumn<std::optional<qint64>>("goal");
        QTest::addColumn<double>("active");
        QTest::addColumn<bool>("completed");
        // The limit counts as reached, 0.1 s short does not, and a page without a goal never
        // completes.
        QTest::newRow("exactly the goal") << std::optional<qint64>(900) << 900.0 << true;
        QTest::newRow("just below") << std::optional<qint64>(900) << 899.9 << false;
        QTest::newRow("no goal") << std::optional<qint64>() << 5000.0 << false;
    }
    void completion()
    {
        QFETCH(std::optional<qint64>, goal);
        QFETCH(double, active);
        QFETCH(bool, completed);
        const Entry page = todaysPage();
        if (goal)
            store->setGoal(page.id, *goal);
        // completedAt takes the instant of the save that reached the goal.
        const Instant at = march5.addingSeconds(1000);
        const Entry after = store->saveSession(session(page, active), std::nullopt, at);
        QCOMPARE(after.completedAt.has_value(), completed);
        if (completed) {
            QCOMPARE(*after.completedAt, at);
            // Never moved afterwards.
            QCOMPARE(*store->saveSession(session(page, 10), std::nullopt, at.addingSeconds(50)).completedAt, at);
        }
    }

    void rollOverClosesSessionsThenArchives()
    {
        const Entry page = todaysPage();
        const QUuid other = QUuid::createUuid();
        // After rollover the 0.4-second session must be gone, the 12-second one closed, and the
        // one with another device as writer left open.
        const WritingSession tiny = session(page, 0.4);
        const WritingSession real = session(page, 12);
        WritingSession foreign = session(page, 7);
        store->saveSession(tiny, std::nullopt, march5);
        store->saveSession(real, std::nullopt, march5);
        store->saveSession(foreign, std::nullopt, march5);
        db([&](Database &d) { d.execute("UPDATE writing_sessions SET writer_device_id = ? WHERE id = ?", other, foreign.id); });

        const Instant next = Instant::fromUtc(2024, 3, 6, 3, 0); // 04:00 local
        // At 04:00 local on March 6, the writable day becomes March 6.
        QCOMPARE(store->rollOver(next, zone, WritingDayPolicy::standard()), day5.addingDays(1));
        db([&](Database &d) {
            QVERIFY(!fetchOne<WritingSession>(d, tiny.id));
            const auto closed = fetchOne<WritingSession>(d, real.id);
            QCOMPARE(*closed->endedAt, march5.addingSeconds(14)); // start + open seconds
            // Closing a session is itself a revision, taking it from 1 to 2.
            QCOMPARE(closed->revision, 2);
            const auto untouched = fetchOne<WritingSession>(d, foreign.id);
            QVERIFY(!untouched->endedAt);
        });
        QCOMPARE(*store->entry(day5)->archivedAt, next);
        QCOMPARE(store->lastWritableDate(), day5.addingDays(1));
    }

    void rollOverWithClockSetBack()
    {
        todaysPage();
        // The writable day is now day5 + 2.
        store->rollOver(march5.addingSeconds(2 * 86'400), zone, WritingDayPolicy::standard());
        // A page of an earlier day that arrives open after that, as a download would.
        Entry arrived = store->entry(day5).value();
        arrived.id = QUuid::createUuid();
        arrived.entryDate = day5.addingDays(1);
        arrived.archivedAt.reset();
        // The row is written directly, bypassing the store's checks, so an open page sits before
        // the writable day.
        db([&](Database &d) { insertRecord(d, arrived); });
        // Clock back a day: the day stays, and every page before it is archived.
        const Instant setBack = march5.addingSeconds(86'400);
        // A clock set back never moves the writable day backwards; it stays at day5 + 2.
        QCOMPARE(store->rollOver(setBack, zone, WritingDayPolicy::standard()), day5.addingDays(2));
        QVERIFY(store->entry(day5)->isArchived());
        // The late-arriving page is archived at the set-back instant.
        QCOMPARE(store->entry(day5.addingDays(1))->archivedAt, setBack);
    }

    void folderThatCannotBeMadeFailsWithTheSystemsReason()
    {
        // A plain file where a folder is needed must fail with ENOTDIR, and the message must name
        // the folder.
        QFile blocker(dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        try {
            JournalStore::open(dir.filePath("blocker/journal/journal.sqlite"));
            QFAIL("opened a journal under a plain file");
        } catch (const std::system_error &e) {
            QCOMPARE(e.code(), std::errc::not_a_directory);
            QVERIFY(QString::fromUtf8(e.what()).startsWith("Could not create the folder " + dir.filePath("blocker/journal")));
        }
    }

    // Other local users can read neither the folder nor the journal and its log files,
    // whatever the umask, for a new journal as for one an earlier build left open to them.
    void journalIsPrivate_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new") << false;
        QTest::newRow("existing, readable by others") << true;
    }
    void journalIsPrivate()
    {
        QFETCH(bool, existing);
        store.reset();
        const QString folder = dir.filePath("Tamsel");
        const QString path = folder + "/journal.sqlite";
        // With umask 022, new files would normally come out 0755 and 0644, so the 0700 and 0600
        // checks show the store sets the modes itself.
        const mode_t umaskBefore = ::umask(022);
        if (existing) {
            // Makes the journal, then loosens its folder and file to the modes others can read.
            JournalStore::open(path)->installationId();
            for (const QString &file : {folder, path})
                QVERIFY(::chmod(QFile::encodeName(file).constData(), file == folder ? 0755 : 0644) == 0);
        }
        const auto modeOf = [](const QString &file) {
            struct stat info {};
            // Keeps only the permission bits; -1 when stat fails.
            return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        store = JournalStore::open(path);
        store->installationId(); // a write, so the log files are there
        ::umask(umaskBefore);
        QCOMPARE(modeOf(folder), 0700);
        // The database and both log files must be private to the owner.
        for (const QString &file : {path, path + "-wal", path + "-shm"})
            QCOMPARE(modeOf(file), 0600);
        QDir(folder).removeRecursively();
    }

    void closeDanglingSessionsOnEveryOpenPage()
    {
        const Entry page = todaysPage();
        const WritingSession s = session(page, 3);
        store->saveSession(s, std::nullopt, march5);
        // Ends the open session but leaves the page open.
        store->closeDanglingSessions();
        db([&](Database &d) { QVERIFY(fetchOne<WritingSession>(d, s.id)->endedAt); });
        QVERIFY(!store->entry(day5)->isArchived());
    }

    // Start-up finds the open page and the sessions left open among the pages not yet
    // archived: every statement it runs reaches the pages through the index of open pages
    // or by one day or page, never by going through the archive. Also in a journal made
    // before that index.
    void startUpReadsNoArchive_data()
    {
        QTest::addColumn<size_t>("madeWith"); // the migrations the journal was made with; 0: all
        QTest::newRow("new journal") << size_t(0);
        // The first 9 migrations only, so the open-pages index does not exist yet.
        QTest::newRow("journal from before the index") << size_t(9);
    }
    void startUpReadsNoArchive()
    {
        QFETCH(size_t, madeWith);
        store.reset();
        const QString path = dir.filePath("made/journal.sqlite");
        QDir(dir.filePath("made")).removeRecursively();
        QVERIFY(QDir().mkpath(dir.filePath("made")));
        const QUuid open = QUuid::createUuid();
        // Four pages, from day5 − 3 to day5, each with one session; only day5's session is left
        // open, and the earlier pages are archived.
        const auto fill = [&](Database &d) {
            for (int back = 3; back >= 0; --back) {
                const QUuid page = back ? QUuid::createUuid() : open;
                // The values are positional, so they follow the column order of the entries table.
                d.execute("INSERT INTO entries VALUES (?, ?, 'UTC', 'words', NULL, 1, NULL, NULL, 1, ?, ?)", page,
                          day5.addingDays(-back), march5, march5);
                d.execute("INSERT INTO writing_sessions (id, entry_id, started_at, ended_at, open_seconds, active_seconds, "
                          "words_at_start, words_at_end, edit_count) VALUES (?, ?, ?, ?, 20, 12, 0, 1, 3)",
                          QUuid::createUuid(), page, march5, back ? std::optional<Instant>(march5) : std::nullopt);
            }
            d.execute("UPDATE entries SET archived_at = ? WHERE entry_date < ?", march5, day5);
        };
        if (madeWith) {
            // The journal is built with only the first madeWith migrations; the later
            // JournalStore::open runs the rest.
            auto writer = DatabaseWriter::open(path);
            JournalSchema::migrator().first(madeWith).migrate(*writer);
            writer->write(fill);
        } else {
            JournalStore::open(path)->writer().write(fill);
        }
        store = JournalStore::open(path);

        QStringList run;
        // With SQLITE_TRACE_STMT the fourth argument is the statement text; text starting with
        // "--" belongs to a trigger and is skipped.
        const auto trace = [](unsigned, void *context, void *, void *text) {
            const QString sql = QString::fromUtf8(static_cast<const char *>(text));
            if (!sql.startsWith(QLatin1String("--"))) // a trigger's program
                static_cast<QStringList *>(context)->append(sql);
            return 0;
        };
        // From here on, every statement run on the writer connection is recorded, covering the
        // three start-up calls below.
        db([&](Database &d) { sqlite3_trace_v2(d.connection().getHandle(), SQLITE_TRACE_STMT, trace, &run); });
        store->closeDanglingSessions();
        QCOMPARE(store->rollOver(march5, zone, WritingDayPolicy::standard()), day5);
        QCOMPARE(store->openEntry(day5, zone, march5).id, open);
        db([&](Database &d) {
            // The trace is removed before the check query so that query is not recorded.
            sqlite3_trace_v2(d.connection().getHandle(), 0, nullptr, nullptr);
            QCOMPARE(d.scalar<qint64>("SELECT COUNT(*) FROM writing_sessions WHERE ended_at IS NULL"), 0);
        });

        // pages matches plan steps that read entries; byOne matches a lookup by a single
        // entry_date, id or rowid.
        const QRegularExpression pages(QStringLiteral("^(SCAN|SEARCH) entries\\b"));
        const QRegularExpression byOne(QStringLiteral("\\((entry_date|id|rowid)=\\?\\)$"));
        int openPageQueries = 0;
        for (const QString &sql : std::as_const(run)) {
            if (!sql.contains(QLatin1String(" entries")))
                continue;
            QStringList plan;
            db([&](Database &d) {
                // Column 3 of EXPLAIN QUERY PLAN holds the text of each step.
                SQLite::Statement explain(d.connection(), ("EXPLAIN QUERY PLAN " + sql).toStdString());
                while (explain.executeStep())
                    plan << QString::fromUtf8(explain.getColumn(3).getText());
            });
            // A query for open pages must use the entries_open index.
            const bool openPages = sql.contains(QLatin1String("archived_at IS NULL"));
            openPageQueries += openPages;
            if (openPages)
                QVERIFY2(plan.join('\n').contains(QLatin1String("entries_open")), qPrintable(sql + '\n' + plan.join('\n')));
            for (const QString &step : std::as_const(plan)) {
                if (pages.match(step).hasMatch())
                    QVERIFY2(step.contains(QLatin1String("entries_open")) || byOne.match(step).hasMatch(),
                             qPrintable(sql + '\n' + step));
            }
        }
        // Makes sure at least one open-pages query was checked, so the index test cannot pass
        // without checking anything.
        QVERIFY(openPageQueries > 0);
    }

    void notSQLiteFileFailsAndStaysAsItWas()
    {
        const QString path = dir.filePath("not-a-database.sqlite");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 4096 bytes that SQLite rejects as "not a database"; afterwards the file must still hold
        // exactly these bytes.
        const QByteArray junk(4096, 'x');
        f.write(junk);
        f.close();
        try {
            JournalStore::open(path);
            QFAIL("opened a file that is not SQLite");
        } catch (const SQLite::Exception &e) {
            QVERIFY(QString::fromUtf8(e.what()).contains("not a database"));
        }
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), junk);
    }

    void readOnlyFileFails()
    {
        QTemporaryDir shared;
        const QString path = shared.filePath("readonly.sqlite");
        // Makes a valid journal and closes it at once.
        JournalStore::open(path).reset();
        const QByteArray before = fileBytes(path);
        QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        // A user who is not root cannot write the file, so opening it must throw.
        if (geteuid() != 0) {
            QVERIFY_THROWS_EXCEPTION(SQLite::Exception, JournalStore::open(path));
        } else {
            // Root may write any file, so the opening is tried by a child that gives up root.
            QFile(shared.path()).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther);
            const pid_t child = fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // Exit code 3 means the ids could not be changed.
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(3);
                try {
                    JournalStore::open(path);
                } catch (const SQLite::Exception &) {
                    _exit(0);
                } catch (...) {
                    _exit(2);
                }
                _exit(1);
            }
            int status = 0;
            QCOMPARE(waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0); // 1: it opened; 2: another error; 3: could not give up root
        }
        // No failed open may change the file.
        QCOMPARE(fileBytes(path), before);
    }

    void unreadableRowFailsTheOperation()
    {
        todaysPage();
        // An impossible date in the row makes reading it throw DecodingError instead of returning
        // a value.
        db([](Database &d) { d.executeScript("UPDATE app_state SET last_writable_date = '2024-13-45'"); });
        QVERIFY_THROWS_EXCEPTION(DecodingError, store->lastWritableDate());
    }
};

// Runs the slots without a GUI application.
QTEST_GUILESS_MAIN(JournalStoreTest)
#include "tst_journalstore.moc"
