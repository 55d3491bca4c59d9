#pragma once

#include "Database.h"
#include "JournalRecords.h"
#include "LocalDate.h"

#include <QTimeZone>
#include <exception>
#include <memory>
#include <optional>
#include <string>

// Failures of the store's own checks. what() gives the text form: the case name,
// with its day in parentheses for dateNotWritable.
class JournalError : public std::exception {
public:
    enum class Case { dateNotWritable, entryArchived, goalLocked, entryNotFound, sessionOwnedByAnotherDevice };

    static JournalError dateNotWritable(const LocalDate &day) { return JournalError(Case::dateNotWritable, day); }
    static JournalError entryArchived() { return JournalError(Case::entryArchived); }
    static JournalError goalLocked() { return JournalError(Case::goalLocked); }
    static JournalError entryNotFound() { return JournalError(Case::entryNotFound); }
    static JournalError sessionOwnedByAnotherDevice() { return JournalError(Case::sessionOwnedByAnotherDevice); }

    Case errorCase() const { return m_case; }
    std::optional<LocalDate> day() const { return m_day; }
    const char *what() const noexcept override { return m_text.c_str(); }

    friend bool operator==(const JournalError &a, const JournalError &b)
    {
        return a.m_case == b.m_case && a.m_day == b.m_day;
    }

private:
    explicit JournalError(Case c, std::optional<LocalDate> day = std::nullopt);
    Case m_case;
    std::optional<LocalDate> m_day;
    std::string m_text;
};

// The one way into the journal database. Every operation is one transaction on the
// single writer (or a pooled reader) and holds no state between calls.
class JournalStore final {
public:
    // Creates the containing folder when missing, opens the pool and migrates.
    static std::shared_ptr<JournalStore> open(const QString &path);
    static std::shared_ptr<JournalStore> inMemory();
    explicit JournalStore(std::shared_ptr<DatabaseWriter> writer);

    static DatabaseMigrator migrator();
    DatabaseWriter &writer() { return *m_writer; }

    // --- application state ---
    bool isOnboarded();
    void markOnboarded();
    QUuid installationId();
    std::optional<LocalDate> lastWritableDate();
    std::optional<qint64> lastGoalSeconds();

    // --- days and pages ---
    LocalDate rollOver(Instant now, const QTimeZone &timeZone, const WritingDayPolicy &policy);
    void closeDanglingSessions();
    Entry openEntry(const LocalDate &day, const QTimeZone &timeZone, Instant now);
    std::optional<Entry> entry(const LocalDate &day);
    Entry saveText(const QUuid &entryId, const QString &markdown, Instant now);
    Entry setGoal(const QUuid &entryId, qint64 goalSeconds);
    Entry saveSession(WritingSession session, const std::optional<QString> &text, Instant now);
    double activeSeconds(const QUuid &entryId);

    // --- helpers inside a transaction the caller holds ---
    static AppState loadAppState(Database &db);
    template <Record R>
    static void saveRecord(const R &record, const QString &table, Database &db)
    {
        const QStringList columns = db.columns(table);
        updateColumns(db, table, encodeRecord(record), recordKeyFieldCount<R>(), &columns);
    }
    static Entry loadWritableEntry(const QUuid &id, Database &db);
    static double activeSeconds(const QUuid &entryId, Database &db);
    static void closeDanglingSessions(const std::optional<LocalDate> &before, Database &db);

private:
    std::shared_ptr<DatabaseWriter> m_writer;
};
