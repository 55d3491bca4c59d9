#include "journal/Folders.h"
#include "journal/JournalSchema.h"
#include "journal/JournalStore.h"
#include "sync/SyncRecords.h"
#include "versions/EntryPayload.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <map>
#include <sys/stat.h>
#include <sys/time.h>

// The database's own rules: guard triggers, change generations and migrations.
class SchemaTest : public QObject {
    Q_OBJECT

    std::shared_ptr<JournalStore> store;

    void sql(const QString &text)
    {
        store->writer().write([&](Database &db) { db.executeScript(text); });
    }
    qint64 number(const QString &text)
    {
        return store->writer().write([&](Database &db) { return db.scalar<qint64>(text).value_or(-1); });
    }
    // Runs text and gives the SQLite message it fails with, or an empty text.
    QString failure(const QString &text)
    {
        try {
            sql(text);
        } catch (const SQLite::Exception &e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }
    void addPage(const QString &id, const QString &day)
    {
        sql(QStringLiteral("INSERT INTO entries VALUES ('%1', '%2', 'UTC', '', NULL, 0, NULL, NULL, 0, "
                           "'2024-03-05 10:00:00.000', '2024-03-05 10:00:00.000')")
                .arg(id, day));
    }
    void addSession(const QString &id, const QString &page, double active)
    {
        sql(QStringLiteral("INSERT INTO writing_sessions (id, entry_id, started_at, open_seconds, active_seconds, "
                           "words_at_start, words_at_end, edit_count) VALUES ('%1', '%2', '2024-03-05 10:00:00.000', 10, %3, 0, 0, 1)")
                .arg(id, page)
                .arg(active));
    }
    qint64 generation(const QString &day)
    {
        return number(QStringLiteral("SELECT generation FROM entry_changes WHERE entry_date = '%1'").arg(day));
    }

    // Each of a file's names (the file, -wal, -shm, -journal) that exists, with its bytes.
    using Files = std::map<QString, QByteArray>;
    static Files files(const QString &path)
    {
        Files found;
        for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
            QFile file(path + QLatin1String(suffix));
            if (file.open(QIODevice::ReadOnly))
                found[QFileInfo(file).fileName()] = file.readAll();
        }
        return found;
    }
    // An sqlite3 shell of its own process on a file, kept open until it is dropped.
    struct SqliteShell {
        QProcess process;
        explicit SqliteShell(const QString &path)
        {
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), path});
        }
        // What the shell prints for sql.
        QByteArray ask(const QByteArray &sql)
        {
            const QByteArray end = "-- answered\n";
            process.write(sql + "\nSELECT '" + end.trimmed() + "';\n");
            QByteArray said;
            while (!said.endsWith(end) && process.waitForReadyRead(30000))
                said += process.readAll();
            return said.endsWith(end) ? said.chopped(end.size()) : "no answer: " + said;
        }
        ~SqliteShell()
        {
            process.closeWriteChannel();
            if (!process.waitForFinished(30000))
                process.kill();
        }
    };

    static std::shared_ptr<JournalStore> openOrSay(const QString &path, QString &text)
    {
        try {
            return JournalStore::open(path);
        } catch (const std::exception &e) {
            text = QString::fromUtf8(e.what());
        }
        return nullptr;
    }
    // Puts at path the files that a process left when it stopped after the pending
    // statements: committed in the log (WAL) or cut short with a hot rollback journal.
    // The owner "ours" and "newer" start from a journal with the page "kept".
    static Files stoppedFile(const QString &path, const QString &owner, bool walMode, const QString &base,
                             const QString &pending)
    {
        QTemporaryDir made;
        const QString source = made.filePath("journal.sqlite");
        if (owner != QLatin1String("other")) {
            auto journal = JournalStore::open(source);
            const LocalDate day = journal->rollOver(Instant::now(), QTimeZone::utc(), WritingDayPolicy::standard());
            journal->saveText(journal->openEntry(day, QTimeZone::utc(), Instant::now()).id, "kept", Instant::now());
        }
        {
            SQLite::Database raw(source.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            raw.exec(walMode ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
            if (!base.isEmpty())
                raw.exec(base.toStdString());
        }
        SQLite::Database raw(source.toStdString(), SQLite::OPEN_READWRITE);
        if (walMode) {
            raw.exec("PRAGMA wal_autocheckpoint = 0");
        } else {
            // A small cache spills the open transaction into the file itself.
            raw.exec("PRAGMA cache_size = 10; BEGIN; CREATE TABLE pad (b BLOB); "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                     "INSERT INTO pad SELECT randomblob(1000) FROM n;");
        }
        raw.exec(pending.toStdString());
        for (const auto &[name, bytes] : files(source)) {
            QFile copy(path + name.mid(QStringLiteral("journal.sqlite").size()));
            if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size())
                qFatal("could not copy %s", qPrintable(name));
        }
        const QString log = QFileInfo(path).fileName() + (walMode ? "-wal" : "-journal");
        const Files result = files(path);
        if (result.count(log) != 1 || result.at(log).isEmpty())
            QTest::qFail("the pending change is not in the log", __FILE__, __LINE__);
        return result;
    }

private slots:
    void init() { store = JournalStore::inMemory(); }

    void archivedPagesAreImmutable()
    {
        addPage("p1", "2024-03-05");
        addSession("s1", "p1", 12);
        const qint64 before = generation("2024-03-05");
        QCOMPARE(failure("UPDATE entries SET archived_at = '2024-03-06 04:00:00.000' WHERE id = 'p1'"), QString());
        QVERIFY(generation("2024-03-05") > before);
        const QString message = QStringLiteral("archived entries are immutable");
        QCOMPARE(failure("UPDATE entries SET markdown = 'x' WHERE id = 'p1'"), message);
        QCOMPARE(failure("DELETE FROM entries WHERE id = 'p1'"), message);
        QCOMPARE(failure("UPDATE writing_sessions SET active_seconds = 1 WHERE id = 's1'"), message);
        QCOMPARE(failure("DELETE FROM writing_sessions WHERE id = 's1'"), message);
        QCOMPARE(failure("INSERT INTO writing_sessions (id, entry_id, started_at, open_seconds, active_seconds, words_at_start, "
                         "words_at_end, edit_count) VALUES ('s2', 'p1', '2024-03-05 10:00:00.000', 0, 0, 0, 0, 0)"),
                 message);
    }

    void goalLock_data()
    {
        QTest::addColumn<QString>("initialGoal");
        QTest::addColumn<double>("activeSeconds");
        QTest::addColumn<QString>("newGoal");
        QTest::addColumn<bool>("refused");
        QTest::newRow("first goal with active time") << "NULL" << 5.0 << "900" << false;
        QTest::newRow("other goal with active time") << "600" << 5.0 << "900" << true;
        QTest::newRow("to none with active time") << "600" << 5.0 << "NULL" << true;
        QTest::newRow("same goal with active time") << "600" << 5.0 << "600" << false;
        QTest::newRow("other goal, sessions without active time") << "600" << 0.0 << "900" << false;
    }
    void goalLock()
    {
        QFETCH(QString, initialGoal);
        QFETCH(double, activeSeconds);
        QFETCH(QString, newGoal);
        QFETCH(bool, refused);
        addPage("p1", "2024-03-05");
        sql(QStringLiteral("UPDATE entries SET goal_seconds = %1").arg(initialGoal));
        addSession("s1", "p1", activeSeconds);
        QCOMPARE(failure(QStringLiteral("UPDATE entries SET goal_seconds = %1").arg(newGoal)),
                 refused ? QStringLiteral("goal is locked once writing starts") : QString());
    }

    void writableDateNeverMovesBack()
    {
        sql("INSERT INTO app_state (id, installation_id) VALUES (1, 'x')");
        QCOMPARE(failure("UPDATE app_state SET last_writable_date = '2024-03-05'"), QString());
        QCOMPARE(failure("UPDATE app_state SET last_writable_date = '2024-03-05'"), QString());
        const QString message = QStringLiteral("writable date cannot move backward");
        QCOMPARE(failure("UPDATE app_state SET last_writable_date = '2024-03-04'"), message);
        QCOMPARE(failure("UPDATE app_state SET last_writable_date = NULL"), message);
        QCOMPARE(failure("UPDATE app_state SET last_writable_date = '2024-03-06'"), QString());
    }

    void singleRowTables()
    {
        sql("INSERT INTO app_state (id, installation_id) VALUES (1, 'x')");
        QVERIFY(failure("INSERT INTO app_state (id, installation_id) VALUES (2, 'y')").contains("CHECK constraint failed"));
        QVERIFY(failure("INSERT INTO app_state (id, installation_id) VALUES (1, 'y')").contains("UNIQUE constraint failed"));
        QVERIFY(failure("INSERT INTO sync_account VALUES (2, 'u', 'u', 'e', 's', NULL, 0, 1, '2024-03-05 10:00:00.000')")
                    .contains("CHECK constraint failed"));
        sql("INSERT INTO sync_account VALUES (1, 'u', 'u', 'e', 's', NULL, 0, 1, '2024-03-05 10:00:00.000')");
        QVERIFY(failure("INSERT INTO sync_account VALUES (1, 'v', 'v', 'e', 's', NULL, 0, 1, '2024-03-05 10:00:00.000')")
                    .contains("UNIQUE constraint failed"));
    }

    void retainedVersionsAreImmutable()
    {
        sql("INSERT INTO entry_alternates VALUES ('2024-03-05', 'abc', '{}', '2024-03-05 10:00:00.000')");
        const QString message = QStringLiteral("retained versions are immutable");
        QCOMPARE(failure("UPDATE entry_alternates SET version = version"), message);
        QCOMPARE(failure("DELETE FROM entry_alternates"), message);
    }

    void generationsCountOverAllDays()
    {
        QCOMPARE(number("SELECT COUNT(*) FROM entry_changes"), 0);
        addPage("p1", "2024-03-05");
        QCOMPARE(generation("2024-03-05"), 1);
        addPage("p2", "2024-03-06");
        QCOMPARE(generation("2024-03-06"), 2);
        sql("UPDATE entries SET markdown = 'x' WHERE id = 'p1'");
        QCOMPARE(generation("2024-03-05"), 3);
        addSession("s1", "p2", 0);
        QCOMPARE(generation("2024-03-06"), 4);
        sql("DELETE FROM writing_sessions WHERE id = 's1'");
        QCOMPARE(generation("2024-03-06"), 5);
        sql("INSERT INTO entry_display_choices VALUES ('2024-03-07', 'h', '2024-03-07 10:00:00.000')");
        QCOMPARE(generation("2024-03-07"), 6);
        sql("DELETE FROM entry_display_choices");
        QCOMPARE(generation("2024-03-07"), 7);
        // A retained version ignored as a duplicate fires nothing.
        sql("INSERT INTO entry_alternates VALUES ('2024-03-08', 'h', '{}', '2024-03-08 10:00:00.000')");
        QCOMPARE(generation("2024-03-08"), 8);
        sql("INSERT OR IGNORE INTO entry_alternates VALUES ('2024-03-08', 'h', '{}', '2024-03-08 10:00:00.000')");
        QCOMPARE(generation("2024-03-08"), 8);
    }

    void sessionNeedsItsPage()
    {
        QVERIFY(failure("INSERT INTO writing_sessions (id, entry_id, started_at, open_seconds, active_seconds, words_at_start, "
                        "words_at_end, edit_count) VALUES ('s', 'nope', '2024-03-05 10:00:00.000', 0, 0, 0, 0, 0)")
                    .contains("constraint failed")); // the change trigger finds no day before the key check runs
        addPage("p1", "2024-03-05");
        QVERIFY(failure("INSERT INTO entries VALUES ('p2', '2024-03-05', 'UTC', '', NULL, 0, NULL, NULL, 0, "
                        "'2024-03-05 10:00:00.000', '2024-03-05 10:00:00.000')")
                    .contains("UNIQUE constraint failed"));
    }

    void triggerTextsAreExact()
    {
        const QString first = store->writer().write([](Database &db) {
            return db.scalar<QString>("SELECT sql FROM sqlite_master WHERE name = 'entries_archived_immutable'").value_or(QString());
        });
        QCOMPARE(first, QStringLiteral("CREATE TRIGGER entries_archived_immutable BEFORE UPDATE ON entries\nWHEN OLD.archived_at IS "
                                       "NOT NULL\nBEGIN SELECT RAISE(ABORT, 'archived entries are immutable'); END"));
        const QString change = store->writer().write([](Database &db) {
            return db.scalar<QString>("SELECT sql FROM sqlite_master WHERE name = 'entry_changes_choice_delete'").value_or(QString());
        });
        QCOMPARE(change, QStringLiteral("CREATE TRIGGER entry_changes_choice_delete AFTER DELETE ON entry_display_choices\nBEGIN\n"
                                        "    INSERT INTO entry_changes (entry_date, generation)\n    VALUES (OLD.entry_date, (SELECT "
                                        "COALESCE(MAX(generation), 0) + 1 FROM entry_changes))\n    ON CONFLICT (entry_date) DO "
                                        "UPDATE SET generation = excluded.generation;\nEND"));
    }

    void columnsInOrder()
    {
        auto columns = [&](const char *table) {
            return store->writer().write([&](Database &db) { return db.columns(QLatin1String(table)).join(u','); });
        };
        QCOMPARE(columns("sync_entries"), QStringLiteral("entry_date,entry_key,server_revision,acked_hash,conflict_payload,"
                                                         "conflict_revision,updated_at,scanned_generation,upload_error"));
        QCOMPARE(columns("sync_outbox"), QStringLiteral("operation_id,entry_date,entry_key,base_revision,payload_hash,nonce,"
                                                        "ciphertext,attempts,next_attempt_at,last_error,created_at,format_version,generation"));
        QCOMPARE(columns("writing_sessions"), QStringLiteral("id,entry_id,started_at,ended_at,open_seconds,active_seconds,"
                                                             "words_at_start,words_at_end,edit_count,writer_device_id,revision"));
        QCOMPARE(columns("app_state"), QStringLiteral("id,installation_id,last_writable_date,last_goal_seconds,onboarded,"
                                                      "unshown_key_starts,ending_user_id,ending_deleted"));
    }

    // A file written by a build that stopped after the sync migration.
    void upgradeFromSecondMigration()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        {
            auto writer = DatabaseWriter::open(path);
            JournalSchema::migrator().first(2).migrate(*writer);
            writer->write([](Database &db) {
                db.executeScript(
                    "INSERT INTO entries VALUES ('p1', '2024-03-05', 'UTC', 'x', NULL, 1, NULL, NULL, 1, '2024-03-05 10:00:00.000', "
                    "'2024-03-05 09:00:00.000');"
                    "INSERT INTO writing_sessions VALUES ('s1', 'p1', '2024-03-05 10:00:00.000', NULL, 10, 5, 0, 1, 3);"
                    "INSERT INTO sync_entries VALUES ('2024-03-05', 'k', 3, NULL, NULL, NULL, 'hash-a', '2024-03-05 11:00:00.000');"
                    "INSERT INTO sync_entries VALUES ('2024-03-06', 'k2', 1, NULL, NULL, NULL, NULL, '2024-03-06 11:00:00.000');"
                    "INSERT INTO app_state (id, installation_id) VALUES (1, '5f0c6a8e-2b4d-4c1e-9a7b-3d2e1f0a9b8c');");
            });
            QCOMPARE(DatabaseMigrator::appliedIdentifiers(*writer), (QStringList{"v1", "v2-sync"}));
        }
        auto upgraded = JournalStore::open(path);
        QCOMPARE(DatabaseMigrator::appliedIdentifiers(upgraded->writer()).size(), 11);
        // A journal from before the mark may have a recovery key kept in the keyring: its
        // next start looks once. A new journal has none.
        QCOMPARE(upgraded->unshownKeyMark(), std::optional<qint64>(0));
        QCOMPARE(JournalStore::inMemory()->unshownKeyMark(), std::nullopt);
        upgraded->writer().write([](Database &db) {
            QCOMPARE(db.scalar<QString>("SELECT content_hash || '|' || chosen_at FROM entry_display_choices"),
                     QStringLiteral("hash-a|2024-03-05 11:00:00.000"));
            QCOMPARE(db.scalar<qint64>("SELECT COUNT(*) FROM entry_display_choices"), 1);
            QCOMPARE(db.scalar<qint64>("SELECT revision FROM writing_sessions"), 0);
            QVERIFY(!db.columns("sync_entries").contains("canonical_hash"));
            // The display choices inserted by the upgrade came before the change triggers.
            QCOMPARE(db.scalar<qint64>("SELECT generation FROM entry_changes WHERE entry_date = '2024-03-05'"), 1);
            db.executeScript("UPDATE entries SET markdown = 'y'");
            QCOMPARE(db.scalar<qint64>("SELECT generation FROM entry_changes WHERE entry_date = '2024-03-05'"), 2);
        });
        // Opening again runs nothing.
        upgraded.reset();
        auto again = JournalStore::open(path);
        QCOMPARE(DatabaseMigrator::appliedIdentifiers(again->writer()),
                 (QStringList{"v1", "v2-sync", "v3-versions", "v4-change-tracking", "v5-upload-errors",
                              "v6-unshown-key-mark", "v7-session-ends", "v8-backup-ending",
                              "v9-retained-session-ends", "v10-open-pages", "v11-entry-keys"}));
    }

    // A file from before sessions were held to end no earlier than they start: the
    // wall clock was set back while writing, on a day still open and on one since
    // archived, and the change scan blocked both days.
    void sessionsEndingBeforeTheyStartAreRepaired_data()
    {
        QTest::addColumn<bool>("repairFails");
        QTest::newRow("repaired") << false;
        QTest::newRow("repair fails") << true;
    }
    void sessionsEndingBeforeTheyStartAreRepaired()
    {
        QFETCH(bool, repairFails);
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        // Pages 'p1' to 'p3' and sessions 's1' to 's3', as the identifiers they stand for.
        const auto ids = [](QString sql) {
            for (const char *name : {"p1", "p2", "p3", "s1", "s2", "s3"}) {
                const QString tail = QString::fromLatin1(name).replace(u'p', u'a').replace(u's', u'b');
                sql.replace(QStringLiteral("'%1'").arg(QLatin1String(name)),
                            QStringLiteral("'00000000-0000-4000-8000-0000000000%1'").arg(tail));
            }
            return sql;
        };
        const auto guardText = [](Database &db) {
            return db.scalar<QString>("SELECT sql FROM sqlite_master WHERE name = 'sessions_archived_no_update'");
        };
        std::optional<QString> guardBefore;
        {
            auto writer = DatabaseWriter::open(path);
            JournalSchema::migrator().first(6).migrate(*writer);
            writer->write([&](Database &db) {
                db.executeScript(ids(
                    "INSERT INTO entries VALUES ('p1', '2024-03-05', 'UTC', 'one', 600, 1, NULL, NULL, 1, "
                    "'2024-03-05 12:00:00.000', '2024-03-05 11:00:00.000');"
                    "INSERT INTO entries VALUES ('p2', '2024-03-06', 'UTC', 'two', 600, 1, NULL, NULL, 1, "
                    "'2024-03-06 12:00:00.000', '2024-03-06 11:00:00.000');"
                    "INSERT INTO writing_sessions VALUES ('s1', 'p1', '2024-03-05 12:06:29.250', "
                    "'2024-03-05 11:57:22.000', 30, 20, 0, 1, 9, NULL, 2);"
                    "INSERT INTO writing_sessions VALUES ('s2', 'p1', '2024-03-05 13:00:00.000', "
                    "'2024-03-05 13:10:00.000', 600, 300, 1, 1, 40, NULL, 1);"
                    "INSERT INTO writing_sessions VALUES ('s3', 'p2', '2024-03-06 12:06:29.250', "
                    "'2024-03-06 11:57:22.000', 30, 20, 0, 1, 9, NULL, 2);"
                    "UPDATE entries SET archived_at = '2024-03-06 04:00:00.000' WHERE id = 'p1';"
                    "INSERT INTO sync_account VALUES (1, 'https://sync.example/', 'u1', 'a@example.org', 'all', "
                    "NULL, 0, 1, '2024-03-01 10:00:00.000');"));
                for (const char *day : {"2024-03-05", "2024-03-06"})
                    db.execute("INSERT INTO sync_entries VALUES (?, 'k', 0, NULL, NULL, NULL, '2024-03-06 12:00:00.000', "
                               "(SELECT generation FROM entry_changes WHERE entry_date = ?), "
                               "'Too large to back up (session ends before it starts).')",
                               QString::fromLatin1(day), QString::fromLatin1(day));
                db.executeScript(ids("INSERT INTO entries VALUES ('p3', '2024-03-07', 'UTC', '', NULL, 0, NULL, NULL, 0, "
                                 "'2024-03-07 12:00:00.000', '2024-03-07 11:00:00.000');"
                                 "INSERT INTO sync_entries VALUES ('2024-03-07', 'k3', 0, NULL, NULL, NULL, "
                                 "'2024-03-07 12:00:00.000', 9, 'The server refused this day (403): no');"));
                if (repairFails)
                    db.executeScript("CREATE TRIGGER test_fail BEFORE UPDATE OF ended_at ON writing_sessions "
                                     "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
                guardBefore = guardText(db);
            });
        }
        QVERIFY(guardBefore);

        try {
            store = JournalStore::open(path);
            QVERIFY(!repairFails);
        } catch (const SQLite::Exception &e) {
            QVERIFY(repairFails);
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("disk I/O error"));
        }
        if (repairFails) {
            // Nothing of the repair stays: the archive's guard is in place as it was.
            auto writer = DatabaseWriter::open(path);
            QVERIFY(!DatabaseMigrator::appliedIdentifiers(*writer).contains("v7-session-ends"));
            writer->write([&](Database &db) {
                QCOMPARE(guardText(db), guardBefore);
                QCOMPARE(db.scalar<QString>(ids("SELECT ended_at FROM writing_sessions WHERE id = 's1'")),
                         QStringLiteral("2024-03-05 11:57:22.000"));
                QCOMPARE(db.scalar<qint64>("SELECT COUNT(*) FROM sync_entries WHERE upload_error IS NOT NULL"), 3);
            });
            return;
        }

        store->writer().write([&](Database &db) {
            QCOMPARE(db.scalar<QString>("SELECT group_concat(ended_at, ' ') FROM "
                                        "(SELECT ended_at FROM writing_sessions ORDER BY started_at)"),
                     QStringLiteral("2024-03-05 12:06:29.250 2024-03-05 13:10:00.000 2024-03-06 12:06:29.250"));
            // The timing itself is kept.
            QCOMPARE(db.scalar<double>("SELECT SUM(active_seconds) FROM writing_sessions"), 340.0);
            QCOMPARE(guardText(db), guardBefore);
        });
        QCOMPARE(failure(ids("UPDATE writing_sessions SET edit_count = 1 WHERE id = 's1'")),
                 QStringLiteral("archived entries are immutable"));

        // Both days are offered again and pass the upload's checks; the refusal by the
        // server stays.
        QCOMPARE(store->uploadErrors(),
                 (std::map<LocalDate, QString>{{LocalDate{2024, 3, 7}, "The server refused this day (403): no"}}));
        QStringList offered;
        for (const ChangedDay &day : store->changedDays(*store->syncAccount())) {
            offered << day.payload.entryDate.description();
            day.payload.validate();
        }
        QCOMPARE(offered, (QStringList{"2024-03-05", "2024-03-06"}));
    }

    // A file whose change scan held a day back because its retained version keeps a session
    // ending before it starts: the day is judged again and passes; the other reasons stay.
    void dayHeldBackForARetainedSessionIsJudgedAgain()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        const Instant started = Instant::fromUtc(2025, 2, 12, 21, 6, 29);
        const EntryVersion retained(QStringLiteral("Written here"), 600, std::nullopt,
                                    {SessionPayload{QUuid::createUuid(), started, started.addingSeconds(-547), 30, 20, 0, 9,
                                                    1, std::nullopt, 2}});
        const QString tooLarge = QStringLiteral("The page of 13 February 2025 is too large to back up and is archived, "
                                                "so it can't be shortened. It is kept on this computer; to keep a copy "
                                                "elsewhere, use File > Export All Writing as Markdown.");
        const QString refused = QStringLiteral("The backup server refused the page of 14 February 2025 (error 403), so "
                                               "it is kept only on this computer. Details: one of its writing sessions "
                                               "is damaged.");
        const auto alternates = [](Database &db) {
            return db.scalar<QString>("SELECT group_concat(content_hash || version || recorded_at) FROM entry_alternates");
        };
        std::optional<QString> before;
        {
            auto writer = DatabaseWriter::open(path);
            JournalSchema::migrator().first(8).migrate(*writer);
            writer->write([&](Database &db) {
                db.executeScript("INSERT INTO sync_account VALUES (1, 'https://sync.example/', 'u1', 'a@example.org', "
                                 "'all', NULL, 0, 1, '2025-02-01 10:00:00.000')");
                const std::pair<QString, QString> days[] = {
                    {"2025-02-12", "The page of 12 February 2025 can't be backed up because one of its writing sessions "
                                   "is damaged. It is kept on this computer; to keep a copy elsewhere, use File > "
                                   "Export All Writing as Markdown."},
                    {"2025-02-13", tooLarge},
                    {"2025-02-14", refused}};
                for (const auto &[day, message] : days) {
                    db.execute("INSERT INTO entries VALUES (?, ?, 'UTC', 'Written on the other computer', NULL, 5, NULL, "
                               "'2025-02-15 04:00:00.000', 1, '2025-02-14 12:00:00.000', '2025-02-12 11:00:00.000')",
                               QUuid::createUuid(), day);
                    db.execute("INSERT INTO sync_entries VALUES (?, 'k', 0, NULL, NULL, NULL, '2025-02-15 12:00:00.000', "
                               "(SELECT generation FROM entry_changes WHERE entry_date = ?), ?)",
                               day, day, message);
                }
                JournalStore::recordAlternates({retained}, LocalDate{2025, 2, 12}, {}, started, db);
                before = alternates(db);
            });
        }
        store = JournalStore::open(path);
        QCOMPARE(store->uploadErrors(),
                 (std::map<LocalDate, QString>{{LocalDate{2025, 2, 13}, tooLarge}, {LocalDate{2025, 2, 14}, refused}}));
        const std::vector<ChangedDay> offered = store->changedDays(*store->syncAccount());
        QCOMPARE(offered.size(), size_t(1));
        QCOMPARE(offered.front().payload.entryDate, (LocalDate{2025, 2, 12}));
        offered.front().payload.validate();
        QCOMPARE(offered.front().payload.alternates.at(0).sessions.at(0).endedAt, std::optional<Instant>(started));
        store->writer().write([&](Database &db) { QCOMPARE(alternates(db), before); });
    }

    void failingMigrationLeavesFileAsItWas()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        {
            auto writer = DatabaseWriter::open(path);
            JournalSchema::migrator().first(3).migrate(*writer);
            // A session whose page is gone makes the foreign-key check fail.
            writer->withWriter([](Database &db) {
                db.executeScript("PRAGMA foreign_keys = OFF");
                db.executeScript("INSERT INTO writing_sessions VALUES ('s1', 'gone', '2024-03-05 10:00:00.000', NULL, 10, 5, 0, 1, 3, NULL, 0)");
                db.executeScript("PRAGMA foreign_keys = ON");
            });
        }
        QVERIFY_THROWS_EXCEPTION(SQLite::Exception, JournalStore::open(path));
        auto writer = DatabaseWriter::open(path);
        QCOMPARE(DatabaseMigrator::appliedIdentifiers(*writer), (QStringList{"v1", "v2-sync", "v3-versions"}));
        QVERIFY(!writer->write([](Database &db) { return db.columns("entry_changes"); }).size());
    }

    // A file the store refuses is left byte for byte as it was, in either journal mode,
    // and keeps its mode: it is checked before it is switched to write-ahead logging and
    // before it is made private.
    void refusedFileStaysUntouched_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("ours"); // made by the store, then changed
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("newer");
        for (const QString &mode : {QStringLiteral("WAL"), QStringLiteral("DELETE")}) {
            const QByteArray tag = mode == QLatin1String("WAL") ? "WAL" : "rollback journal";
            QTest::addRow("%s, no migrations table", tag.constData())
                << mode << true << "DROP TABLE vesk_migrations" << "no record of Tamsel's migrations" << false;
            QTest::addRow("%s, unknown migration", tag.constData())
                << mode << true << "INSERT INTO vesk_migrations VALUES ('v6-future')"
                << "records the migration \"v6-future\", which this version of Tamsel does not know" << true;
            QTest::addRow("%s, another program's database", tag.constData())
                << mode << false
                << "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('kept')"
                << "holds the tables notes but no record of Tamsel's migrations" << false;
        }
    }
    void refusedFileStaysUntouched()
    {
        QFETCH(QString, mode);
        QFETCH(bool, ours);
        QFETCH(QString, change);
        QFETCH(QString, error);
        QFETCH(bool, newer);
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        if (ours)
            JournalStore::open(path)->installationId();
        {
            SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            raw.exec(change.toStdString());
            raw.exec(("PRAGMA journal_mode = " + mode).toStdString());
        }
        const auto bytes = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // Open to others as an older build or another program may have left it.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                | QFileDevice::ReadOther));
        const QFileDevice::Permissions modeBefore = QFile::permissions(path);
        const QByteArray before = bytes();
        QVERIFY(before.size() > 19);
        // The header's read and write versions: 2 in WAL mode, 1 with a rollback journal.
        const char version = mode == QLatin1String("WAL") ? 2 : 1;
        QCOMPARE(before.at(18), version);
        QString text;
        std::optional<UnknownSchemaError::Origin> origin;
        try {
            JournalStore::open(path);
        } catch (const UnknownSchemaError &e) {
            text = QString::fromUtf8(e.what());
            origin = e.origin();
        }
        QCOMPARE(bytes(), before);
        QCOMPARE(QFile::permissions(path), modeBefore);
        QCOMPARE(origin, newer ? UnknownSchemaError::Origin::newerVersion : UnknownSchemaError::Origin::anotherProgram);
        QVERIFY2(text.contains(error), qPrintable(text));
        QVERIFY(!QFile::exists(path + "-wal") || QFileInfo(path + "-wal").size() == 0);
    }

    // A file whose last change is still in its companion (a write-ahead log with commits
    // not yet copied back, a rollback journal of a transaction cut short) is judged with
    // that change, without recovering it in place: a refused one keeps the file and every
    // companion byte for byte; Tamsel's own journal still opens with its committed words.
    void companionsOfAJudgedFile_data()
    {
        QTest::addColumn<QString>("owner"); // "other", "newer" or "ours"
        QTest::addColumn<bool>("walMode");
        QTest::addColumn<QString>("base"); // committed and closed before
        QTest::addColumn<QString>("pending"); // in the log, or cut short with a hot journal
        QTest::addColumn<QString>("kept"); // what "ours" reads back after opening
        const QString notes = QStringLiteral("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')");
        const QString newer = QStringLiteral("INSERT INTO vesk_migrations VALUES ('v99-future')");
        const QString typed = QStringLiteral("UPDATE entries SET markdown = 'last'");
        QTest::newRow("another program's file, last commit only in -wal")
            << "other" << true << notes << "INSERT INTO notes VALUES ('last')" << QString();
        QTest::newRow("another program's file, its tables only in -wal")
            << "other" << true << QString() << notes << QString();
        QTest::newRow("another program's file, hot rollback journal")
            << "other" << false << notes << "INSERT INTO notes VALUES ('last')" << QString();
        QTest::newRow("newer journal, last commit only in -wal") << "newer" << true << QString() << newer << QString();
        QTest::newRow("newer journal, hot rollback journal") << "newer" << false << newer << typed << QString();
        QTest::newRow("our journal, last save only in -wal") << "ours" << true << QString() << typed << "last";
        QTest::newRow("our journal, hot rollback journal") << "ours" << false << QString() << typed << "kept";
    }
    void companionsOfAJudgedFile()
    {
        QFETCH(QString, owner);
        QFETCH(bool, walMode);
        QFETCH(QString, base);
        QFETCH(QString, pending);
        QFETCH(QString, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        const Files before = stoppedFile(path, owner, walMode, base, pending);
        QVERIFY(!QTest::currentTestFailed());
        QString text;
        const auto store = openOrSay(path, text);
        if (owner == QLatin1String("ours")) {
            QVERIFY2(store, qPrintable(text));
            QCOMPARE(store->entry(*store->lastWritableDate())->markdown, kept);
            return;
        }
        QVERIFY(!store);
        QVERIFY2(text.contains(owner == QLatin1String("newer") ? "\"v99-future\"" : "no record of Tamsel's migrations"),
                 qPrintable(text));
        QCOMPARE(files(path), before);
    }

    // A file that a crash left with its write-ahead log is judged where it is, with the
    // log: no copy of it is made, so neither a missing temporary folder nor a name that
    // leaves no room for a copy's folder keeps Tamsel's own journal closed. Only a file with
    // a rollback journal to undo is judged on a copy, beside it; where that cannot be made
    // the file is refused unchanged, even Tamsel's own.
    void judgingWithoutACopy_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("walMode");
        QTest::addColumn<int>("nameLength");
        QTest::addColumn<QString>("says"); // empty: opens with "last", or "kept" after a rollback
        // A name that leaves no room for the copy's folder name, anywhere.
        const int noRoom = 245;
        QTest::newRow("our journal, last save only in -wal") << "ours" << true << noRoom << QString();
        QTest::newRow("another program's file, last commit only in -wal")
            << "other" << true << noRoom << "no record of Tamsel's migrations";
        QTest::newRow("our journal, hot rollback journal, copied beside it") << "ours" << false << 14 << QString();
        QTest::newRow("another program's file, hot rollback journal, copied beside it")
            << "other" << false << 14 << "no record of Tamsel's migrations";
        QTest::newRow("our journal, hot rollback journal, no room for the copy")
            << "ours" << false << noRoom << "Could not examine";
    }
    void judgingWithoutACopy()
    {
        QFETCH(QString, owner);
        QFETCH(bool, walMode);
        QFETCH(int, nameLength);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString path = dir.filePath(QString(nameLength - 7, u'j') + ".sqlite");
        const bool ours = owner == QLatin1String("ours");
        const Files before = stoppedFile(path, owner, walMode, ours ? "" : "CREATE TABLE notes (body TEXT)",
                                         ours ? "UPDATE entries SET markdown = 'last'" : "INSERT INTO notes VALUES ('last')");
        QVERIFY(!QTest::currentTestFailed());
        // A file stands where the temporary folder should be: nothing can be made inside.
        const QByteArray savedTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", path.toLocal8Bit());
        QString text;
        const auto store = openOrSay(path, text);
        qputenv("TMPDIR", savedTemp);
        if (says.isEmpty()) {
            QVERIFY2(store, qPrintable(text));
            QCOMPARE(store->entry(*store->lastWritableDate())->markdown, walMode ? "last" : "kept");
        } else {
            QVERIFY(!store);
            QVERIFY2(text.contains(says), qPrintable(text));
            QCOMPARE(files(path), before);
        }
        // The copy is gone again.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).filter("judged"),
                 QStringList());
    }

    // A start that was ended while it judged a file leaves its copy of the writing behind;
    // the next start removes it: beside the journal at once (one start at a time opens that
    // folder), in the temporary folder (where earlier versions made copies) once no start has
    // touched it for a while. A folder of that name that holds anything else is kept.
    void copiesLeftByAnEndedStartAreRemoved_data()
    {
        QTest::addColumn<bool>("beside");
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<QString>("contents"); // names inside, beside the copy's
        QTest::addColumn<bool>("removed");
        QTest::newRow("beside the journal, just left") << true << 0 << "journal.sqlite-wal" << true;
        QTest::newRow("in the temporary folder, left an hour ago") << false << 3600 << "journal.sqlite-shm" << true;
        QTest::newRow("in the temporary folder, touched a moment ago") << false << 5 << "" << false;
        QTest::newRow("beside the journal, holding something else") << true << 3600 << "notes.txt" << false;
    }
    void copiesLeftByAnEndedStartAreRemoved()
    {
        QFETCH(bool, beside);
        QFETCH(int, ageSeconds);
        QFETCH(QString, contents);
        QFETCH(bool, removed);
        QTemporaryDir dir, temporary;
        const QString path = dir.filePath("journal.sqlite");
        const Files before = stoppedFile(path, "ours", true, "", "UPDATE entries SET markdown = 'last'");
        QVERIFY(!QTest::currentTestFailed());
        const QString left = QDir(beside ? dir.path() : temporary.path()).filePath(".journal.sqlite-judged-aB3xYz");
        QVERIFY(QDir().mkpath(left));
        for (const QString &name : QStringList{"journal.sqlite", contents}) {
            QFile file(QDir(left).filePath(name));
            QVERIFY(name.isEmpty() || (file.open(QIODevice::WriteOnly) && file.write(before.at("journal.sqlite")) > 0));
        }
        QStringList aged{left};
        for (const QString &name : QDir(left).entryList(QDir::Files | QDir::NoDotAndDotDot))
            aged << QDir(left).filePath(name);
        const struct timeval when[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
        for (const QString &file : aged)
            QCOMPARE(::utimes(QFile::encodeName(file).constData(), when), 0);
        const QByteArray savedTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", temporary.path().toLocal8Bit());
        QString text;
        const auto store = openOrSay(path, text);
        qputenv("TMPDIR", savedTemp);
        QVERIFY2(store, qPrintable(text));
        QCOMPARE(QFileInfo::exists(left), !removed);
    }

    // A file with nothing beside it to recover is judged where it is: no copy of the
    // writing is made, so neither a missing temporary folder nor a name that leaves no room
    // for a copy's folder keeps a journal closed, and a refused file keeps every byte.
    void fileAtRestIsJudgedWhereItIs_data()
    {
        QTest::addColumn<bool>("ours");
        QTest::newRow("our journal opens") << true;
        QTest::newRow("another program's file is refused") << false;
    }
    void fileAtRestIsJudgedWhereItIs()
    {
        QFETCH(bool, ours);
        QTemporaryDir dir;
        const QString path = dir.filePath(QString(238, u'j') + ".sqlite");
        if (ours) {
            JournalStore::open(path)->installationId();
        } else {
            SQLite::Database other(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            other.exec("CREATE TABLE notes (body TEXT)");
        }
        const Files before = files(path);
        const QByteArray savedTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", path.toLocal8Bit());
        QString text;
        const auto store = openOrSay(path, text);
        qputenv("TMPDIR", savedTemp);
        if (ours) {
            QVERIFY2(store, qPrintable(text));
        } else {
            QVERIFY(!store);
            QVERIFY2(text.contains("no record of Tamsel's migrations"), qPrintable(text));
            QCOMPARE(files(path), before);
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).filter("judged"),
                 QStringList());
    }

    // Another program's sqlite3 shell on the file, left open as a person leaves one: after a
    // query its empty -wal and its -shm stay beside the file, and inside a read transaction
    // it reads one state of the file until it ends. Tamsel's journal opens beside it and is
    // written while the shell goes on reading; another program's file is refused with the
    // file, its -wal and its -shm unchanged, and its shell goes on reading too.
    void judgingBesideAReader_data()
    {
        QTest::addColumn<bool>("ours");
        QTest::addColumn<QByteArray>("shellFirst"); // what the shell runs before Tamsel opens
        QTest::addColumn<QByteArray>("seen");       // what it printed for that
        QTest::newRow("our journal, a shell idle after one query")
            << true << QByteArray("SELECT markdown FROM entries;") << QByteArray("kept\n");
        QTest::newRow("our journal, a shell inside a read transaction")
            << true << QByteArray("BEGIN; SELECT markdown FROM entries;") << QByteArray("kept\n");
        QTest::newRow("another program's file, a shell idle after one query")
            << false << QByteArray("SELECT body FROM notes;") << QByteArray("kept\n");
        QTest::newRow("another program's file, its last commit only in -wal")
            << false << QByteArray("INSERT INTO notes VALUES ('last'); SELECT body FROM notes;")
            << QByteArray("kept\nlast\n");
    }
    void judgingBesideAReader()
    {
        QFETCH(bool, ours);
        QFETCH(QByteArray, shellFirst);
        QFETCH(QByteArray, seen);
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        if (ours) {
            auto journal = JournalStore::open(path);
            const LocalDate day = journal->rollOver(Instant::now(), QTimeZone::utc(), WritingDayPolicy::standard());
            journal->saveText(journal->openEntry(day, QTimeZone::utc(), Instant::now()).id, "kept", Instant::now());
        } else {
            SQLite::Database other(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            other.exec("PRAGMA journal_mode = WAL; CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')");
        }
        QVERIFY(!QFile::exists(path + "-wal"));
        SqliteShell shell(path);
        QCOMPARE(shell.ask(shellFirst), seen);
        QVERIFY(QFile::exists(path + "-wal") && QFile::exists(path + "-shm"));
        const Files before = files(path);
        QString text;
        const auto store = openOrSay(path, text);
        if (!ours) {
            QVERIFY(!store);
            QVERIFY2(text.contains("no record of Tamsel's migrations"), qPrintable(text));
            QCOMPARE(files(path), before);
            QCOMPARE(shell.ask("SELECT count(*) FROM notes;"), QByteArray::number(seen.count('\n')) + '\n');
            return;
        }
        QVERIFY2(store, qPrintable(text));
        const LocalDate day = *store->lastWritableDate();
        store->saveText(store->entry(day)->id, "beside", Instant::now());
        const bool inTransaction = shellFirst.startsWith("BEGIN");
        QCOMPARE(shell.ask("SELECT markdown FROM entries;"), inTransaction ? QByteArray("kept\n") : QByteArray("beside\n"));
        if (inTransaction)
            QCOMPARE(shell.ask("COMMIT; SELECT markdown FROM entries;"), QByteArray("beside\n"));
    }

    // A companion is read only when it is a file: a pipe where the rollback journal belongs
    // (which reading would wait on for ever) refuses the journal at once, naming the pipe,
    // and stays.
    void pipeForACompanionIsNotWaitedOn()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        JournalStore::open(path)->installationId();
        const QByteArray pipe = QFile::encodeName(path + "-journal");
        QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
        const auto bytes = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray before = bytes();
        QString named;
        try {
            JournalStore::open(path);
        } catch (const FileError &e) {
            named = e.path();
        }
        QCOMPARE(named, path + "-journal");
        QCOMPARE(bytes(), before);
        struct stat info {};
        QVERIFY(::stat(pipe.constData(), &info) == 0 && S_ISFIFO(info.st_mode));
    }
};

QTEST_GUILESS_MAIN(SchemaTest)
#include "tst_schema.moc"
