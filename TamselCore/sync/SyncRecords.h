#pragma once

#include "journal/Database.h"
#include "journal/Instant.h"
#include "journal/LocalDate.h"
#include "versions/EntryPayload.h"

#include <QString>
#include <QUuid>
#include <optional>
#include <tuple>

// Which days the account backs up; stored as its raw text.
enum class BackupScope { allHistory, fromStartDate };

QString rawValue(BackupScope scope); // "all", "from"
std::optional<BackupScope> backupScopeFromRawValue(QStringView raw);

template <>
struct DatabaseCodec<BackupScope> {
    static DatabaseValue encode(BackupScope v) { return rawValue(v); }
    // Any text other than the two raw values does not decode.
    static std::optional<BackupScope> decode(const SQLite::Column &c);
};

// The signed-in account; the table holds at most one row, with id 1.
struct SyncAccount {
    qint64 id = 1;
    QString serverUrl;
    QString userId;
    QString email;
    BackupScope backupScope = BackupScope::allHistory;
    std::optional<LocalDate> scopeStartDate;
    qint64 cursor = 0;
    qint64 keyVersion = 0;
    Instant enabledAt;

    // Whether the account backs up that day.
    bool includes(const LocalDate &day) const;

    static constexpr const char *tableName = "sync_account";
    static constexpr auto fields()
    {
        return std::tuple{field("id", &SyncAccount::id),
                          field("serverUrl", &SyncAccount::serverUrl),
                          field("userId", &SyncAccount::userId),
                          field("email", &SyncAccount::email),
                          field("backupScope", &SyncAccount::backupScope),
                          field("scopeStartDate", &SyncAccount::scopeStartDate),
                          field("cursor", &SyncAccount::cursor),
                          field("keyVersion", &SyncAccount::keyVersion),
                          field("enabledAt", &SyncAccount::enabledAt)};
    }
    friend bool operator==(const SyncAccount &, const SyncAccount &) = default;
};

// The sync bookkeeping of one day.
struct SyncEntryState {
    LocalDate entryDate;
    QString entryKey;
    qint64 serverRevision = 0;
    std::optional<QString> ackedHash;
    std::optional<QString> conflictPayload;
    std::optional<qint64> conflictRevision;
    Instant updatedAt;
    qint64 scannedGeneration = 0;
    std::optional<QString> uploadError;

    static constexpr const char *tableName = "sync_entries";
    static constexpr auto fields()
    {
        return std::tuple{field("entryDate", &SyncEntryState::entryDate),
                          field("entryKey", &SyncEntryState::entryKey),
                          field("serverRevision", &SyncEntryState::serverRevision),
                          field("ackedHash", &SyncEntryState::ackedHash),
                          field("conflictPayload", &SyncEntryState::conflictPayload),
                          field("conflictRevision", &SyncEntryState::conflictRevision),
                          field("updatedAt", &SyncEntryState::updatedAt),
                          field("scannedGeneration", &SyncEntryState::scannedGeneration),
                          field("uploadError", &SyncEntryState::uploadError)};
    }
};

// One encrypted upload waiting to be sent.
struct OutboxOperation {
    QUuid operationId;
    LocalDate entryDate;
    QString entryKey;
    qint64 baseRevision = 0;
    QString payloadHash;
    qint64 formatVersion = 0;
    qint64 generation = 0;
    QString nonce;
    QString ciphertext;
    qint64 attempts = 0;
    Instant nextAttemptAt;
    std::optional<QString> lastError;
    Instant createdAt;

    static constexpr const char *tableName = "sync_outbox";
    static constexpr auto fields()
    {
        return std::tuple{field("operationId", &OutboxOperation::operationId),
                          field("entryDate", &OutboxOperation::entryDate),
                          field("entryKey", &OutboxOperation::entryKey),
                          field("baseRevision", &OutboxOperation::baseRevision),
                          field("payloadHash", &OutboxOperation::payloadHash),
                          field("formatVersion", &OutboxOperation::formatVersion),
                          field("generation", &OutboxOperation::generation),
                          field("nonce", &OutboxOperation::nonce),
                          field("ciphertext", &OutboxOperation::ciphertext),
                          field("attempts", &OutboxOperation::attempts),
                          field("nextAttemptAt", &OutboxOperation::nextAttemptAt),
                          field("lastError", &OutboxOperation::lastError),
                          field("createdAt", &OutboxOperation::createdAt)};
    }
    friend bool operator==(const OutboxOperation &, const OutboxOperation &) = default;
};

// A day the change scan found changed and not yet shared with the service.
struct ChangedDay {
    EntryPayload payload;
    QString payloadHash;
    qint64 generation = 0;
    QByteArray json; // payload.jsonData(), written once for the hash, the size check and the upload
};

// A day holding a local and a downloaded version at once; the day is its identity.
struct SyncConflict {
    LocalDate date;
    EntryVersion local;
    EntryVersion remote;
    bool isArchived = false;

    const LocalDate &id() const { return date; }
};

// The user's choice for a day in conflict.
enum class ConflictResolution { keepLocal, keepRemote, combine };

// What applying one downloaded day did.
enum class RemoteApplyResult { unchanged, inserted, updated, conflict };
