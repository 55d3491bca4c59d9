#pragma once

#include "EntryPayload.h"
#include "journal/Database.h"
#include "journal/JournalRecords.h"

#include <tuple>
#include <vector>

// A retained other version of a day; rows are never changed once written.
struct EntryAlternate {
    LocalDate entryDate;
    QString contentHash;
    QString version; // the version's day-payload JSON
    Instant recordedAt;

    static constexpr const char *tableName = "entry_alternates";
    static constexpr int keyFieldCount = 2;
    static constexpr auto fields()
    {
        return std::tuple{field("entryDate", &EntryAlternate::entryDate),
                          field("contentHash", &EntryAlternate::contentHash),
                          field("version", &EntryAlternate::version),
                          field("recordedAt", &EntryAlternate::recordedAt)};
    }
    friend bool operator==(const EntryAlternate &, const EntryAlternate &) = default;
};

// Which version of a day is shown, by content hash.
struct DisplayChoice {
    LocalDate entryDate;
    QString contentHash;
    Instant chosenAt;

    static constexpr const char *tableName = "entry_display_choices";
    static constexpr auto fields()
    {
        return std::tuple{field("entryDate", &DisplayChoice::entryDate),
                          field("contentHash", &DisplayChoice::contentHash),
                          field("chosenAt", &DisplayChoice::chosenAt)};
    }
    friend bool operator==(const DisplayChoice &, const DisplayChoice &) = default;
};

enum class DayStatus { completed, partial, openedEmpty };

// One day as the calendar, the reader, the export and sync see it.
struct DaySummary {
    Entry entry;
    EntryVersion shown;
    std::vector<EntryVersion> alternates; // without duplicates, ascending by content hash

    const LocalDate &id() const { return entry.entryDate; }
    const QString &markdown() const { return shown.markdown; }
    std::optional<qint64> goalSeconds() const { return shown.goalSeconds; }
    double activeSeconds() const { return shown.totalActiveSeconds(); }
    qint64 wordCount() const;
    DayStatus status() const;

    friend bool operator==(const DaySummary &, const DaySummary &) = default;
};
