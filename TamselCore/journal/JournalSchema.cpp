#include "JournalSchema.h"

namespace JournalSchema {

const char *const v1Triggers =
    "CREATE TRIGGER entries_archived_immutable BEFORE UPDATE ON entries\n"
    "WHEN OLD.archived_at IS NOT NULL\n"
    "BEGIN SELECT RAISE(ABORT, 'archived entries are immutable'); END;\n"
    "\n"
    "CREATE TRIGGER entries_archived_undeletable BEFORE DELETE ON entries\n"
    "WHEN OLD.archived_at IS NOT NULL\n"
    "BEGIN SELECT RAISE(ABORT, 'archived entries are immutable'); END;\n"
    "\n"
    "CREATE TRIGGER sessions_archived_no_insert BEFORE INSERT ON writing_sessions\n"
    "WHEN (SELECT archived_at FROM entries WHERE id = NEW.entry_id) IS NOT NULL\n"
    "BEGIN SELECT RAISE(ABORT, 'archived entries are immutable'); END;\n"
    "\n"
    "CREATE TRIGGER sessions_archived_no_update BEFORE UPDATE ON writing_sessions\n"
    "WHEN (SELECT archived_at FROM entries WHERE id = OLD.entry_id) IS NOT NULL\n"
    "BEGIN SELECT RAISE(ABORT, 'archived entries are immutable'); END;\n"
    "\n"
    "CREATE TRIGGER sessions_archived_no_delete BEFORE DELETE ON writing_sessions\n"
    "WHEN (SELECT archived_at FROM entries WHERE id = OLD.entry_id) IS NOT NULL\n"
    "BEGIN SELECT RAISE(ABORT, 'archived entries are immutable'); END;\n"
    "\n"
    "CREATE TRIGGER entries_goal_locked BEFORE UPDATE OF goal_seconds ON entries\n"
    "WHEN OLD.goal_seconds IS NOT NULL\n"
    " AND NEW.goal_seconds IS NOT OLD.goal_seconds\n"
    " AND (SELECT COALESCE(SUM(active_seconds), 0) FROM writing_sessions WHERE entry_id = OLD.id) > 0\n"
    "BEGIN SELECT RAISE(ABORT, 'goal is locked once writing starts'); END;\n"
    "\n"
    "CREATE TRIGGER app_state_date_monotonic BEFORE UPDATE OF last_writable_date ON app_state\n"
    "WHEN OLD.last_writable_date IS NOT NULL\n"
    " AND (NEW.last_writable_date IS NULL OR NEW.last_writable_date < OLD.last_writable_date)\n"
    "BEGIN SELECT RAISE(ABORT, 'writable date cannot move backward'); END;";

const char *const v2Triggers =
    "CREATE TRIGGER entry_alternates_immutable BEFORE UPDATE ON entry_alternates\n"
    "BEGIN SELECT RAISE(ABORT, 'retained versions are immutable'); END;\n"
    "CREATE TRIGGER entry_alternates_undeletable BEFORE DELETE ON entry_alternates\n"
    "BEGIN SELECT RAISE(ABORT, 'retained versions are immutable'); END;";

QStringList changeTrackingTriggers()
{
    struct Spec {
        const char *name, *event, *table, *day;
    };
    static const Spec specs[] = {
        {"entry_insert", "INSERT", "entries", "NEW.entry_date"},
        {"entry_update", "UPDATE", "entries", "NEW.entry_date"},
        {"session_insert", "INSERT", "writing_sessions", "(SELECT entry_date FROM entries WHERE id = NEW.entry_id)"},
        {"session_update", "UPDATE", "writing_sessions", "(SELECT entry_date FROM entries WHERE id = NEW.entry_id)"},
        {"session_delete", "DELETE", "writing_sessions", "(SELECT entry_date FROM entries WHERE id = OLD.entry_id)"},
        {"alternate_insert", "INSERT", "entry_alternates", "NEW.entry_date"},
        {"choice_insert", "INSERT", "entry_display_choices", "NEW.entry_date"},
        {"choice_update", "UPDATE", "entry_display_choices", "NEW.entry_date"},
        {"choice_delete", "DELETE", "entry_display_choices", "OLD.entry_date"},
    };
    QStringList statements;
    for (const Spec &s : specs) {
        statements << QStringLiteral("CREATE TRIGGER entry_changes_") + QLatin1String(s.name) + QStringLiteral(" AFTER ")
                          + QLatin1String(s.event) + QStringLiteral(" ON ") + QLatin1String(s.table)
                          + QStringLiteral("\nBEGIN\n    INSERT INTO entry_changes (entry_date, generation)\n    VALUES (")
                          + QLatin1String(s.day)
                          + QStringLiteral(", (SELECT COALESCE(MAX(generation), 0) + 1 FROM entry_changes))\n"
                                           "    ON CONFLICT (entry_date) DO UPDATE SET generation = excluded.generation;\nEND");
    }
    return statements;
}

DatabaseMigrator migrator()
{
    DatabaseMigrator m;

    m.registerMigration(QStringLiteral("v1"), [](Database &db) {
        db.executeScript(QStringLiteral(
            "CREATE TABLE entries (\n"
            "  id TEXT NOT NULL PRIMARY KEY,\n"
            "  entry_date TEXT NOT NULL UNIQUE,\n"
            "  timezone_id TEXT NOT NULL,\n"
            "  markdown TEXT NOT NULL,\n"
            "  goal_seconds INTEGER,\n"
            "  word_count INTEGER NOT NULL,\n"
            "  completed_at DATETIME,\n"
            "  archived_at DATETIME,\n"
            "  local_revision INTEGER NOT NULL,\n"
            "  updated_at DATETIME NOT NULL,\n"
            "  created_at DATETIME NOT NULL\n"
            ")"));
        db.executeScript(QStringLiteral(
            "CREATE TABLE writing_sessions (\n"
            "  id TEXT NOT NULL PRIMARY KEY,\n"
            "  entry_id TEXT NOT NULL REFERENCES entries(id),\n"
            "  started_at DATETIME NOT NULL,\n"
            "  ended_at DATETIME,\n"
            "  open_seconds DOUBLE NOT NULL,\n"
            "  active_seconds DOUBLE NOT NULL,\n"
            "  words_at_start INTEGER NOT NULL,\n"
            "  words_at_end INTEGER NOT NULL,\n"
            "  edit_count INTEGER NOT NULL\n"
            ")"));
        db.executeScript(QStringLiteral("CREATE INDEX writing_sessions_on_entry_id ON writing_sessions(entry_id)"));
        db.executeScript(QStringLiteral(
            "CREATE TABLE app_state (\n"
            "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
            "  installation_id TEXT NOT NULL,\n"
            "  last_writable_date TEXT,\n"
            "  last_goal_seconds INTEGER\n"
            ")"));
        db.executeScript(QString::fromLatin1(v1Triggers));
    });

    m.registerMigration(QStringLiteral("v2-sync"), [](Database &db) {
        db.executeScript(QStringLiteral("ALTER TABLE app_state ADD COLUMN onboarded BOOLEAN NOT NULL DEFAULT 0"));
        db.executeScript(QStringLiteral(
            "CREATE TABLE sync_account (\n"
            "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
            "  server_url TEXT NOT NULL,\n"
            "  user_id TEXT NOT NULL,\n"
            "  email TEXT NOT NULL,\n"
            "  backup_scope TEXT NOT NULL,\n"
            "  scope_start_date TEXT,\n"
            "  cursor INTEGER NOT NULL,\n"
            "  key_version INTEGER NOT NULL,\n"
            "  enabled_at DATETIME NOT NULL\n"
            ")"));
        db.executeScript(QStringLiteral(
            "CREATE TABLE sync_entries (\n"
            "  entry_date TEXT NOT NULL PRIMARY KEY,\n"
            "  entry_key TEXT NOT NULL,\n"
            "  server_revision INTEGER NOT NULL,\n"
            "  acked_hash TEXT,\n"
            "  conflict_payload TEXT,\n"
            "  conflict_revision INTEGER,\n"
            "  canonical_hash TEXT,\n"
            "  updated_at DATETIME NOT NULL\n"
            ")"));
        db.executeScript(QStringLiteral(
            "CREATE TABLE sync_outbox (\n"
            "  operation_id TEXT NOT NULL PRIMARY KEY,\n"
            "  entry_date TEXT NOT NULL UNIQUE,\n"
            "  entry_key TEXT NOT NULL,\n"
            "  base_revision INTEGER NOT NULL,\n"
            "  payload_hash TEXT NOT NULL,\n"
            "  nonce TEXT NOT NULL,\n"
            "  ciphertext TEXT NOT NULL,\n"
            "  attempts INTEGER NOT NULL,\n"
            "  next_attempt_at DATETIME NOT NULL,\n"
            "  last_error TEXT,\n"
            "  created_at DATETIME NOT NULL\n"
            ")"));
        db.executeScript(QStringLiteral(
            "CREATE TABLE entry_alternates (\n"
            "  entry_date TEXT NOT NULL,\n"
            "  content_hash TEXT NOT NULL,\n"
            "  version TEXT NOT NULL,\n"
            "  recorded_at DATETIME NOT NULL,\n"
            "  PRIMARY KEY (entry_date, content_hash)\n"
            ")"));
        db.executeScript(QString::fromLatin1(v2Triggers));
    });

    m.registerMigration(QStringLiteral("v3-versions"), [](Database &db) {
        db.executeScript(QStringLiteral(
            "CREATE TABLE entry_display_choices (\n"
            "  entry_date TEXT NOT NULL PRIMARY KEY,\n"
            "  content_hash TEXT NOT NULL,\n"
            "  chosen_at DATETIME NOT NULL\n"
            ")"));
        db.executeScript(QStringLiteral(
            "INSERT INTO entry_display_choices (entry_date, content_hash, chosen_at)\n"
            "SELECT entry_date, canonical_hash, updated_at FROM sync_entries WHERE canonical_hash IS NOT NULL"));
        db.executeScript(QStringLiteral("ALTER TABLE sync_entries DROP COLUMN canonical_hash"));
        db.executeScript(QStringLiteral("ALTER TABLE writing_sessions ADD COLUMN writer_device_id TEXT"));
        db.executeScript(QStringLiteral("ALTER TABLE writing_sessions ADD COLUMN revision INTEGER NOT NULL DEFAULT 0"));
        db.executeScript(QStringLiteral("ALTER TABLE sync_outbox ADD COLUMN format_version INTEGER NOT NULL DEFAULT 1"));
    });

    m.registerMigration(QStringLiteral("v4-change-tracking"), [](Database &db) {
        db.executeScript(QStringLiteral(
            "CREATE TABLE entry_changes (\n"
            "  entry_date TEXT NOT NULL PRIMARY KEY,\n"
            "  generation INTEGER NOT NULL\n"
            ")"));
        db.executeScript(QStringLiteral("CREATE INDEX entry_changes_on_generation ON entry_changes(generation)"));
        db.executeScript(QStringLiteral("INSERT INTO entry_changes (entry_date, generation) SELECT entry_date, 1 FROM entries"));
        for (const QString &trigger : changeTrackingTriggers())
            db.executeScript(trigger);
        db.executeScript(QStringLiteral("ALTER TABLE sync_entries ADD COLUMN scanned_generation INTEGER NOT NULL DEFAULT 0"));
        db.executeScript(QStringLiteral("ALTER TABLE sync_outbox ADD COLUMN generation INTEGER NOT NULL DEFAULT 0"));
    });

    m.registerMigration(QStringLiteral("v5-upload-errors"), [](Database &db) {
        db.executeScript(QStringLiteral("ALTER TABLE sync_entries ADD COLUMN upload_error TEXT"));
    });

    // Whether the keyring may keep a recovery key not shown yet, and how many starts left
    // it unsaid. A journal from before the mark may keep one: it is marked, so that its
    // next start looks once.
    m.registerMigration(QStringLiteral("v6-unshown-key-mark"), [](Database &db) {
        db.executeScript(QStringLiteral("ALTER TABLE app_state ADD COLUMN unshown_key_starts INTEGER"));
        db.executeScript(QStringLiteral("UPDATE app_state SET unshown_key_starts = 0"));
    });

    // A session ended before it started when the wall clock was set back while it ran;
    // such a day could never be backed up. Its end becomes its start (its timing was
    // measured on the monotonic clock and stays). Archived days are repaired too: their
    // guard is lifted for this one statement and put back as it was, inside the
    // migration's transaction, so a failure anywhere leaves the guard in place. Days held
    // back by this computer's own upload checks are judged again, and get today's reasons.
    m.registerMigration(QStringLiteral("v7-session-ends"), [](Database &db) {
        const std::optional<QString> guard = db.scalar<QString>(
            QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'sessions_archived_no_update'"));
        if (guard)
            db.executeScript(QStringLiteral("DROP TRIGGER sessions_archived_no_update"));
        const auto instant = [](const char *column) {
            return QStringLiteral("(CASE typeof(%1) WHEN 'text' THEN julianday(%1) ELSE julianday(%1, 'unixepoch') END)")
                .arg(QLatin1String(column));
        };
        db.executeScript(QStringLiteral("UPDATE writing_sessions SET ended_at = started_at WHERE ") + instant("ended_at")
                         + QStringLiteral(" < ") + instant("started_at"));
        if (guard)
            db.executeScript(*guard);
        db.executeScript(QStringLiteral("UPDATE sync_entries SET upload_error = NULL, scanned_generation = 0\n"
                                        "WHERE upload_error LIKE 'Too large to back up (%'"));
    });

    // A turning off of backup whose keyring items are not all removed yet: the account's
    // user id (empty without an account) and whether the service deleted that account.
    m.registerMigration(QStringLiteral("v8-backup-ending"), [](Database &db) {
        db.executeScript(QStringLiteral("ALTER TABLE app_state ADD COLUMN ending_user_id TEXT"));
        db.executeScript(QStringLiteral("ALTER TABLE app_state ADD COLUMN ending_deleted INTEGER"));
    });

    // A retained version may keep a session that ends before it starts; such a day was held
    // back for a damaged session, and now goes up with that session ending when it started.
    // The days held back for a damaged session are judged again.
    m.registerMigration(QStringLiteral("v9-retained-session-ends"), [](Database &db) {
        db.executeScript(QStringLiteral("UPDATE sync_entries SET upload_error = NULL, scanned_generation = 0\n"
                                        "WHERE upload_error LIKE 'The page of % can''t be backed up because one of its "
                                        "writing sessions is damaged.%'"));
    });

    // The pages not yet archived, a day or two among all the years: start-up finds the open
    // page and the sessions left open without reading the archive.
    m.registerMigration(QStringLiteral("v10-open-pages"), [](Database &db) {
        db.executeScript(
            QStringLiteral("CREATE INDEX entries_open ON entries(entry_date, id) WHERE archived_at IS NULL"));
    });

    // The days a feed page names are found by their entry keys: each page looked through
    // every day's bookkeeping, ten years of it for each page of a restore or an echo.
    m.registerMigration(QStringLiteral("v11-entry-keys"), [](Database &db) {
        db.executeScript(QStringLiteral("CREATE INDEX sync_entries_on_entry_key ON sync_entries(entry_key)"));
    });

    return m;
}

} // namespace JournalSchema
