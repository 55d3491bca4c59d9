#include "journal/JournalSchema.h"
#include "journal/JournalStore.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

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
        QCOMPARE(DatabaseMigrator::appliedIdentifiers(upgraded->writer()).size(), 7);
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
                              "v6-unshown-key-mark", "v8-backup-ending"}));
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
        for (const QString mode : {QStringLiteral("WAL"), QStringLiteral("DELETE")}) {
            const QByteArray tag = mode == QLatin1String("WAL") ? "WAL" : "rollback journal";
            QTest::addRow("%s, no migrations table", tag.constData())
                << mode << true << "DROP TABLE vesk_migrations" << "no record of Tamsel's migrations";
            QTest::addRow("%s, unknown migration", tag.constData())
                << mode << true << "INSERT INTO vesk_migrations VALUES ('v6-future')" << "\"v6-future\"";
            QTest::addRow("%s, another program's database", tag.constData())
                << mode << false
                << "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('kept')"
                << "no record of Tamsel's migrations";
        }
    }
    void refusedFileStaysUntouched()
    {
        QFETCH(QString, mode);
        QFETCH(bool, ours);
        QFETCH(QString, change);
        QFETCH(QString, error);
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
        try {
            JournalStore::open(path);
        } catch (const std::exception &e) {
            text = QString::fromUtf8(e.what());
        }
        QCOMPARE(bytes(), before);
        QCOMPARE(QFile::permissions(path), modeBefore);
        QVERIFY2(text.contains(QStringLiteral("not made by this version of Tamsel")), qPrintable(text));
        QVERIFY2(text.contains(error), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("left unopened and unchanged")), qPrintable(text));
        QVERIFY(!QFile::exists(path + "-wal") || QFileInfo(path + "-wal").size() == 0);
    }
};

QTEST_GUILESS_MAIN(SchemaTest)
#include "tst_schema.moc"
