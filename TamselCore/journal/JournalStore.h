#pragma once

#include "Database.h"
#include "JournalRecords.h"
#include "LocalDate.h"
#include "Text.h"
#include "versions/DaySummary.h" // retained versions and day summaries

#include <QTimeZone>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct SyncAccount;
// sync store records (sync/SyncRecords.h)
struct SyncEntryState;
struct OutboxOperation;
struct ChangedDay;
struct SyncConflict;
enum class ConflictResolution;
enum class RemoteApplyResult;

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
    // Whether more than one day has a page; stops looking at the second.
    bool hasSeveralDays();
    // `wordCount`, where the caller keeps it, is WordCounter::count(markdown): it spares
    // counting the page again.
    Entry saveText(const QUuid &entryId, const QString &markdown, Instant now,
                   std::optional<qint64> wordCount = std::nullopt);
    Entry setGoal(const QUuid &entryId, qint64 goalSeconds);
    Entry saveSession(WritingSession session, const std::optional<QString> &text, Instant now,
                      std::optional<qint64> wordCount = std::nullopt);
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

    // --- sync side (defined in sync/JournalStoreSync.cpp) ---
    // The stored account, or none while backup is off.
    std::optional<SyncAccount> syncAccount();

    // --- retained versions and day summaries (defined in versions/JournalStoreVersions.cpp) ---
    std::vector<DaySummary> summaries(const LocalDate &from, const LocalDate &to);
    std::vector<DaySummary> allSummaries();
    std::optional<EntryVersion> shownVersion(const LocalDate &day);
    // Inside a transaction the caller holds:
    static EntryVersion currentVersion(const Entry &entry, Database &db);
    static void recordAlternates(const std::vector<EntryVersion> &versions, const LocalDate &day,
                                 const QString &excludingHash, Instant now, Database &db);
    static DaySummary daySummary(const Entry &entry, Database &db);
    static std::optional<EntryPayload> payload(const LocalDate &day, Database &db);
    // --- end of retained versions and day summaries ---

    // --- sync store: account, cursor, outbox, change scan, downloaded days, conflicts ---
    // (defined in sync/SyncStoreAccount.cpp, SyncStoreScan.cpp, SyncStoreApply.cpp and
    // SyncStoreConflicts.cpp; syncAccount() above)
    void saveSyncAccount(const SyncAccount &account);
    void setCursor(qint64 cursor);
    void wipeSyncState();
    // The mark of a recovery key that the keyring may keep unshown: none while no key is
    // kept, else how many starts could not show it. Turning off leaves it.
    std::optional<qint64> unshownKeyMark();
    void setUnshownKeyMark(std::optional<qint64> starts);
    // Backup turned off here (and, when deleted, its account deleted on the service) while
    // the keyring still keeps the account's items: kept until they are removed.
    struct BackupEnding {
        QString userId; // empty when no account was kept
        bool deleted = false;
    };
    std::optional<BackupEnding> backupEnding();
    void setBackupEnding(const std::optional<BackupEnding> &ending);
    // The user id of the stored account whose deletion was sent to the service and not
    // answered yet; kept beside the ending while there is none. Any ending replaces it.
    std::optional<QString> deletionSent();
    void setDeletionSent(const std::optional<QString> &userId);
    qint64 serverRevision(const LocalDate &day);
    void enqueue(const OutboxOperation &operation);
    std::vector<OutboxOperation> dueOperations(Instant now);
    qint64 pendingUploadCount();
    void incrementAttempts(const QUuid &operationId);
    // Counts the attempt and schedules the next one.
    void updateOperation(const OutboxOperation &operation, const QString &lastError, Instant nextAttemptAt);
    void acknowledgeUpload(const OutboxOperation &operation, qint64 revision, Instant now);
    // True when a queued upload had that identifier (the revision is this installation's own).
    bool acknowledgeEcho(const QUuid &operationId, qint64 revision, Instant now);
    void refuseUpload(const OutboxOperation &operation, const QString &message, Instant now);
    void resetSyncState(const OutboxOperation &operation);

    std::vector<ChangedDay> changedDays(const SyncAccount &account);
    void blockDay(const LocalDate &day, const QString &entryKey, qint64 generation, const QString &message, Instant now);
    std::map<LocalDate, QString> uploadErrors();
    std::optional<EntryPayload> payload(const LocalDate &day);

    // Throws EntryPayloadError for a payload that does not validate; nothing is applied.
    RemoteApplyResult applyRemoteDay(const EntryPayload &payload, qint64 revision, const QString &entryKey, Instant now,
                                     const LocalDate &writableDate, bool canOverwrite);
    RemoteApplyResult applyConflictHead(const EntryPayload &payload, const OutboxOperation &operation, qint64 revision,
                                        Instant now, const LocalDate &writableDate, bool canOverwrite);

    // Sync operations of one pass that share one write transaction, so that a page of the
    // feed or a run of uploads costs one commit. Each runs in a savepoint of its own: one
    // that fails leaves nothing of itself, and what the ones before it wrote is committed
    // when its error leaves inBatch, as if each had been a transaction of its own.
    class Batch {
    public:
        explicit Batch(Database &db) : m_db(db) {}
        bool acknowledgeEcho(const QUuid &operationId, qint64 revision, Instant now);
        // The revision held for each of these day identifiers that has one.
        std::map<QString, qint64> heldRevisions(const QStringList &entryKeys);
        RemoteApplyResult applyRemoteDay(const EntryPayload &payload, qint64 revision, const QString &entryKey,
                                         Instant now, const LocalDate &writableDate, bool canOverwrite);
        void setCursor(qint64 cursor);
        qint64 serverRevision(const LocalDate &day);
        void enqueue(const OutboxOperation &operation);
        void blockDay(const LocalDate &day, const QString &entryKey, qint64 generation, const QString &message,
                      Instant now);
        // Adds change (which may be negative) to the attempts of each queued upload, in one
        // step: all of them or none.
        void countAttempts(const std::vector<QUuid> &operationIds, int change);
        void acknowledgeUpload(const OutboxOperation &operation, qint64 revision, Instant now);

    private:
        template <class F>
        auto step(F &&body) -> std::invoke_result_t<F>;
        Database &m_db;
    };
    void inBatch(const std::function<void(Batch &)> &body);

    std::vector<SyncConflict> conflicts();
    void resolveConflict(const LocalDate &day, ConflictResolution choice, Instant now);

    // Inside a transaction the caller holds:
    static SyncEntryState syncState(const LocalDate &day, const QString &entryKey, Instant now, Database &db);
    // The day stays off the scan at this generation, with the reason it was not uploaded.
    static void markBlocked(const LocalDate &day, const QString &entryKey, qint64 generation, const QString &message,
                            Instant now, Database &db);
    // Update by primary key over the table's current columns, else insert.
    template <Record R>
    static void upsertRecord(const R &record, const QString &table, Database &db)
    {
        const QStringList columns = db.columns(table);
        std::vector<std::pair<QString, DatabaseValue>> present;
        for (auto &column : encodeRecord(record))
            if (columns.contains(column.first))
                present.push_back(std::move(column));
        // One statement: an UPDATE that finds no row costs a failed step before the INSERT.
        upsertColumns(db, table, present, recordKeyFieldCount<R>());
    }
    // The page as it was written.
    static Entry insertDownloadedDay(const EntryPayload &payload, const LocalDate &writableDate, Instant now, Database &db);
    static void recordConflict(const EntryPayload &payload, const LocalDate &day, const QString &entryKey, qint64 revision,
                               Instant now, Database &db);
    static void writeVersion(const EntryVersion &version, const Entry &page, Instant now, Database &db);
    // --- end of sync store ---

private:
    std::shared_ptr<DatabaseWriter> m_writer;
    // Used only inside write transactions, which the writer serialises; typing changes
    // one line at a time, so a save recounts that line instead of the whole page.
    WordCounter::Incremental m_wordCounter;
};

template <class F>
auto JournalStore::Batch::step(F &&body) -> std::invoke_result_t<F>
{
    m_db.execute(QStringLiteral("SAVEPOINT batch_step"));
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            body();
            m_db.execute(QStringLiteral("RELEASE batch_step"));
        } else {
            auto result = body();
            m_db.execute(QStringLiteral("RELEASE batch_step"));
            return result;
        }
    } catch (...) {
        // A failure that ended the whole transaction leaves no savepoint to go back to.
        try {
            if (m_db.inTransaction())
                m_db.executeScript(QStringLiteral("ROLLBACK TO batch_step; RELEASE batch_step"));
        } catch (...) {
        }
        throw;
    }
}
