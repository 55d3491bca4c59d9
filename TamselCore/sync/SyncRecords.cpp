/*
 * Converts backup scopes to and from their stored text and decides which days an account backs up.
 * Decoding goes through the text codec, so a null column and an unknown word both give no scope.
 */
#include "SyncRecords.h"

QString rawValue(BackupScope scope)
{
    switch (scope) {
    case BackupScope::allHistory:
        return QStringLiteral("all");
    case BackupScope::fromStartDate:
        return QStringLiteral("from");
    }
    return {};
}

std::optional<BackupScope> backupScopeFromRawValue(QStringView raw)
{
    if (raw == u"all")
        return BackupScope::allHistory;
    if (raw == u"from")
        return BackupScope::fromStartDate;
    return std::nullopt;
}

std::optional<BackupScope> DatabaseCodec<BackupScope>::decode(const SQLite::Column &c)
{
    const auto text = DatabaseCodec<QString>::decode(c);
    return text ? backupScopeFromRawValue(*text) : std::nullopt;
}

bool SyncAccount::includes(const LocalDate &day) const
{
    if (backupScope == BackupScope::allHistory || !scopeStartDate)
        return true;
    // A day equal to the start date is included; only earlier days are left out.
    return !(day < *scopeStartDate);
}
