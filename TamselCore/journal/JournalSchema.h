#pragma once

#include "Database.h"

// The journal's schema: the migrations in order, and the SQL texts they run.
namespace JournalSchema {
DatabaseMigrator migrator();

extern const char *const v1Triggers;
extern const char *const v2Triggers;
// The nine change-tracking triggers, one statement each.
QStringList changeTrackingTriggers();
} // namespace JournalSchema
