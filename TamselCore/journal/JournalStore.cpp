/*
 * Opens the journal database with private file modes and migrates it, then serves
 * application-state and page operations, each as one read or write closure on the DatabaseWriter.
 * Write closures share the static helpers, which take the caller's Database and so run inside that
 * caller's transaction. The store's own check failures are thrown as JournalError, whose text is
 * built once when it is constructed. rollOver fixes the writable day that openEntry demands, and
 * loadWritableEntry keeps archived pages from taking text, goals or sessions.
 */
#include "JournalStore.h"

#include "Folders.h"
#include "JournalSchema.h"
#include "Text.h"

#include <QFileInfo>
#include <system_error>

namespace {

// Gives the case name; dateNotWritable adds the day's description in parentheses, or empty
// parentheses when no day is held. A value outside the enum falls through to empty text.
std::string journalErrorText(JournalError::Case c, const std::optional<LocalDate> &day)
{
    switch (c) {
    case JournalError::Case::dateNotWritable:
        return "dateNotWritable(" + (day ? day->description().toStdString() : std::string()) + ")";
    case JournalError::Case::entryArchived:
        return "entryArchived";
    case JournalError::Case::goalLocked:
        return "goalLocked";
    case JournalError::Case::entryNotFound:
        return "entryNotFound";
    case JournalError::Case::sessionOwnedByAnotherDevice:
        return "sessionOwnedByAnotherDevice";
    }
    return {};
}

// Changes only the Entry in memory, so the caller writes the row. A caller-supplied count is
// passed to the counter with the text and used as is; otherwise the counter counts the page.
void applyText(Entry &entry, const QString &markdown, Instant now, WordCounter::Incremental &counter,
               std::optional<qint64> wordCount)
{
    entry.markdown = markdown;
    if (wordCount)
        counter.remember(markdown, *wordCount);
    entry.wordCount = wordCount ? *wordCount : counter.count(markdown);
    entry.localRevision += 1;
    entry.updatedAt = now;
}

} // namespace

// m_text is built from m_day rather than day, which has already been moved from; this relies on
// m_day being declared before m_text.
JournalError::JournalError(Case c, std::optional<LocalDate> day)
    : m_case(c), m_day(std::move(day)), m_text(journalErrorText(c, m_day))
{
}

std::shared_ptr<JournalStore> JournalStore::open(const QString &path)
{
    // The diary is for its writer alone. A new file is made private at once; an existing
    // one is only examined (never through a link) until the check accepts it, so that a
    // refused file keeps its mode.
    createPrivateFolder(QFileInfo(path).absolutePath());
    // The main file and the two companion files SQLite keeps beside it in WAL mode all get the
    // same treatment.
    const QStringList files{path, path + QLatin1String("-wal"), path + QLatin1String("-shm")};
    for (const QString &file : files)
        makePrivateFile(file, file == path, false);
    return std::make_shared<JournalStore>(DatabaseWriter::open(path, [&files](Database &db) {
        // If the check throws, open fails and no store is made.
        JournalSchema::migrator().check(db);
        // Accepted, and not yet read in place: SQLite gives the -wal and -shm files it makes
        // the main file's mode.
        for (const QString &file : files)
            makePrivateFile(file, false);
    }));
}

std::shared_ptr<JournalStore> JournalStore::inMemory()
{
    // An in-memory store has no files to guard, but the constructor still migrates it.
    return std::make_shared<JournalStore>(DatabaseWriter::inMemory());
}

JournalStore::JournalStore(std::shared_ptr<DatabaseWriter> writer) : m_writer(std::move(writer))
{
    // Migrating here means every store, file or memory, has the current schema before its first
    // operation.
    migrator().migrate(*m_writer);
}

DatabaseMigrator JournalStore::migrator()
{
    return JournalSchema::migrator();
}

// --- helpers -------------------------------------------------------------------

AppState JournalStore::loadAppState(Database &db)
{
    // The single app_state row is created on first need with id 1 and a fresh installation UUID.
    // Because creating it inserts, this belongs only in write transactions.
    if (auto state = db.fetchFirst<AppState>(QStringLiteral("SELECT * FROM app_state LIMIT 1")))
        return *state;
    AppState state;
    state.id = 1;
    state.installationId = QUuid::createUuid();
    insertRecord(db, state);
    return state;
}

Entry JournalStore::loadWritableEntry(const QUuid &id, Database &db)
{
    // A missing page is reported before an archived one is checked.
    const auto entry = fetchOne<Entry>(db, id);
    if (!entry)
        throw JournalError::entryNotFound();
    if (entry->isArchived())
        throw JournalError::entryArchived();
    return *entry;
}

double JournalStore::activeSeconds(const QUuid &entryId, Database &db)
{
    // COALESCE gives 0 when the page has no sessions; value_or covers a missing result as well.
    return db.scalar<double>(QStringLiteral("SELECT COALESCE(SUM(active_seconds), 0) FROM writing_sessions WHERE entry_id = ?"),
                             entryId)
        .value_or(0.0);
}

// Targets open sessions owned by this installation or by no device, on unarchived pages,
// optionally only pages dated before a day.
void JournalStore::closeDanglingSessions(const std::optional<LocalDate> &before, Database &db)
{
    const AppState state = loadAppState(db);
    const QString subquery = before ? QStringLiteral("SELECT id FROM entries WHERE entry_date < :date AND archived_at IS NULL")
                                    : QStringLiteral("SELECT id FROM entries WHERE archived_at IS NULL");
    const QString condition =
        QStringLiteral("ended_at IS NULL AND (writer_device_id IS NULL OR writer_device_id = :device) AND entry_id IN (")
        + subquery + u')';
    // The device parameter is always bound; the date is bound only when the subquery names it.
    NamedArguments args{{QStringLiteral("device"), databaseValue(state.installationId)}};
    if (before)
        args.emplace_back(QStringLiteral("date"), databaseValue(*before));

    // Sessions under one second are deleted first, so the update below closes only the rest. For
    // example, started_at 10:00:00 with open_seconds 90 closes at 10:01:30.000.
    db.executeNamed(QStringLiteral("DELETE FROM writing_sessions WHERE active_seconds < 1 AND ") + condition, args);
    db.executeNamed(QStringLiteral("UPDATE writing_sessions\n"
                                   "SET ended_at = strftime('%Y-%m-%d %H:%M:%f', started_at, '+' || open_seconds || ' seconds'),\n"
                                   "    revision = revision + 1\n"
                                   "WHERE ")
                        + condition,
                    args);
}

// --- application state -------------------------------------------------------------

bool JournalStore::isOnboarded()
{
    // This read never creates the row, so a missing row counts as not onboarded.
    return m_writer->read([](Database &db) {
        const auto state = db.fetchFirst<AppState>(QStringLiteral("SELECT * FROM app_state LIMIT 1"));
        return state && state->onboarded;
    });
}

void JournalStore::markOnboarded()
{
    m_writer->write([](Database &db) {
        AppState state = loadAppState(db);
        state.onboarded = true;
        saveRecord(state, QStringLiteral("app_state"), db);
    });
}

QUuid JournalStore::installationId()
{
    // A write rather than a read, because loadAppState may have to insert the row.
    return m_writer->write([](Database &db) { return loadAppState(db).installationId; });
}

std::optional<LocalDate> JournalStore::lastWritableDate()
{
    return m_writer->read([](Database &db) -> std::optional<LocalDate> {
        const auto state = db.fetchFirst<AppState>(QStringLiteral("SELECT * FROM app_state LIMIT 1"));
        return state ? state->lastWritableDate : std::nullopt;
    });
}

std::optional<qint64> JournalStore::lastGoalSeconds()
{
    return m_writer->read([](Database &db) -> std::optional<qint64> {
        const auto state = db.fetchFirst<AppState>(QStringLiteral("SELECT * FROM app_state LIMIT 1"));
        return state ? state->lastGoalSeconds : std::nullopt;
    });
}

// --- days and pages ----------------------------------------------------------------

LocalDate JournalStore::rollOver(Instant now, const QTimeZone &timeZone, const WritingDayPolicy &policy)
{
    // The state row is saved only when the writable day changes. Every unarchived page dated
    // before that day is then archived with now as its time.
    return m_writer->write([&](Database &db) {
        AppState state = loadAppState(db);
        const LocalDate writable = policy.writableDate(state.lastWritableDate, now, timeZone);
        if (!state.lastWritableDate || *state.lastWritableDate != writable) {
            state.lastWritableDate = writable;
            saveRecord(state, QStringLiteral("app_state"), db);
        }
        // Sessions first: once a page is archived its sessions can no longer change.
        closeDanglingSessions(writable, db);
        db.execute(QStringLiteral("UPDATE entries SET archived_at = ? WHERE entry_date < ? AND archived_at IS NULL"), now,
                   writable);
        return writable;
    });
}

void JournalStore::closeDanglingSessions()
{
    // With no day given, open sessions on every unarchived page are closed.
    m_writer->write([](Database &db) { closeDanglingSessions(std::nullopt, db); });
}

Entry JournalStore::openEntry(const LocalDate &day, const QTimeZone &timeZone, Instant now)
{
    // Only the stored writable day is accepted, so rollOver must have set it first. An existing
    // page is returned as it stands, with its original time zone.
    return m_writer->write([&](Database &db) {
        const AppState state = loadAppState(db);
        if (!state.lastWritableDate || *state.lastWritableDate != day)
            throw JournalError::dateNotWritable(day);
        if (auto existing = db.fetchFirst<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date = ?"), day))
            return *existing;
        Entry entry;
        entry.id = QUuid::createUuid();
        entry.entryDate = day;
        entry.timezoneId = QString::fromUtf8(timeZone.id());
        entry.updatedAt = now;
        entry.createdAt = now;
        insertRecord(db, entry);
        return entry;
    });
}

std::optional<Entry> JournalStore::entry(const LocalDate &day)
{
    return m_writer->read(
        [&](Database &db) { return db.fetchFirst<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date = ?"), day); });
}

bool JournalStore::hasSeveralDays()
{
    return m_writer->read([](Database &db) {
        // The inner LIMIT 2 caps the count, so 2 means at least two pages.
        return db.scalar<qint64>(QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM entries LIMIT 2)")).value_or(0) == 2;
    });
}

Entry JournalStore::saveText(const QUuid &entryId, const QString &markdown, Instant now,
                             std::optional<qint64> wordCount)
{
    // Text that Text::equal finds unchanged returns the page with no write and no revision bump.
    return m_writer->write([&](Database &db) {
        Entry entry = loadWritableEntry(entryId, db);
        if (Text::equal(entry.markdown, markdown))
            return entry;
        applyText(entry, markdown, now, m_wordCounter, wordCount);
        // Only what a text save changes is written; the row's other columns stay as read.
        db.execute(QStringLiteral("UPDATE entries SET markdown = ?, word_count = ?, local_revision = ?, updated_at = ? "
                                  "WHERE id = ?"),
                   entry.markdown, entry.wordCount, entry.localRevision, entry.updatedAt, entry.id);
        return entry;
    });
}

Entry JournalStore::setGoal(const QUuid &entryId, qint64 goalSeconds)
{
    // The last goal is recorded before the page's own goal is compared or checked. Resubmitting
    // the same goal never reaches the lock check; a different goal is refused once any active time
    // is recorded.
    return m_writer->write([&](Database &db) {
        Entry entry = loadWritableEntry(entryId, db);
        AppState state = loadAppState(db);
        state.lastGoalSeconds = goalSeconds;
        saveRecord(state, QStringLiteral("app_state"), db);
        if (entry.goalSeconds == goalSeconds)
            return entry;
        if (activeSeconds(entryId, db) != 0)
            throw JournalError::goalLocked();
        entry.goalSeconds = goalSeconds;
        saveRecord(entry, QStringLiteral("entries"), db);
        return entry;
    });
}

Entry JournalStore::saveSession(WritingSession session, const std::optional<QString> &text, Instant now,
                                std::optional<qint64> wordCount)
{
    // Text is applied before the session, so a session save may also carry the page's latest text.
    return m_writer->write([&](Database &db) {
        Entry entry = loadWritableEntry(session.entryId, db);
        if (text && !Text::equal(entry.markdown, *text)) {
            applyText(entry, *text, now, m_wordCounter, wordCount);
            saveRecord(entry, QStringLiteral("entries"), db);
        }
        const QUuid device = loadAppState(db).installationId;
        const auto stored = fetchOne<WritingSession>(db, session.id);
        // Another device's session is refused; an unowned or new session is claimed by this
        // installation. Revisions start at 1 and rise by one per save.
        if (stored && stored->writerDeviceId && *stored->writerDeviceId != device)
            throw JournalError::sessionOwnedByAnotherDevice();
        session.writerDeviceId = device;
        session.revision = stored ? stored->revision + 1 : 1;
        if (stored)
            saveRecord(session, QStringLiteral("writing_sessions"), db);
        else
            insertRecord(db, session);

        // The total now includes the session just saved, and completion is set only once. For
        // example, goal 600 against sessions summing 612 marks the page complete.
        if (entry.goalSeconds && !entry.completedAt
            && activeSeconds(entry.id, db) >= static_cast<double>(*entry.goalSeconds)) {
            entry.completedAt = now;
            saveRecord(entry, QStringLiteral("entries"), db);
        }
        return entry;
    });
}

double JournalStore::activeSeconds(const QUuid &entryId)
{
    // The same sum as the helper, but in a read that writes nothing.
    return m_writer->read([&](Database &db) { return activeSeconds(entryId, db); });
}
