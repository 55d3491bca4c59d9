/*
 * Plain records for the journal's rows. Each record names its table and returns a tuple of
 * field(name, member pointer) pairs through fields(), which the database layer in Database.h works
 * with. The records themselves check nothing; the rules on them are kept by the schema's
 * constraints and triggers.
 */
#pragma once

#include "Database.h"
#include "Instant.h"
#include "LocalDate.h"

#include <QString>
#include <QUuid>
#include <optional>
#include <tuple>

// One writing day's page.
struct Entry {
    QUuid id;
    // The schema allows only one entry per date.
    LocalDate entryDate;
    QString timezoneId;
    QString markdown;
    // Once the goal is set and the page's sessions hold more than zero active seconds, a schema
    // trigger refuses any change to it.
    std::optional<qint64> goalSeconds;
    qint64 wordCount = 0;
    std::optional<Instant> completedAt;
    // Once this is set, schema triggers refuse any update or deletion of the row and any change to
    // its sessions.
    std::optional<Instant> archivedAt;
    qint64 localRevision = 0;
    Instant updatedAt;
    Instant createdAt;

    bool isArchived() const { return archivedAt.has_value(); }

    static constexpr const char *tableName = "entries";
    static constexpr auto fields()
    {
        return std::tuple{field("id", &Entry::id),
                          field("entryDate", &Entry::entryDate),
                          field("timezoneId", &Entry::timezoneId),
                          field("markdown", &Entry::markdown),
                          field("goalSeconds", &Entry::goalSeconds),
                          field("wordCount", &Entry::wordCount),
                          field("completedAt", &Entry::completedAt),
                          field("archivedAt", &Entry::archivedAt),
                          field("localRevision", &Entry::localRevision),
                          field("updatedAt", &Entry::updatedAt),
                          field("createdAt", &Entry::createdAt)};
    }
    // Compares the Instants to the nanosecond; a row read back from its millisecond database text
    // can differ from the record that was written.
    friend bool operator==(const Entry &, const Entry &) = default;
};

// One stretch of timed writing on a page.
struct WritingSession {
    QUuid id;
    QUuid entryId;
    Instant startedAt;
    // Empty while the session is open.
    std::optional<Instant> endedAt;
    double openSeconds = 0;
    double activeSeconds = 0;
    qint64 wordsAtStart = 0;
    qint64 wordsAtEnd = 0;
    qint64 editCount = 0;
    // The column may be null, so this stays empty when no device is stored.
    std::optional<QUuid> writerDeviceId;
    qint64 revision = 0;

    // A new open session with a fresh identifier.
    static WritingSession make(const QUuid &entryId, Instant startedAt, qint64 words);

    static constexpr const char *tableName = "writing_sessions";
    static constexpr auto fields()
    {
        return std::tuple{field("id", &WritingSession::id),
                          field("entryId", &WritingSession::entryId),
                          field("startedAt", &WritingSession::startedAt),
                          field("endedAt", &WritingSession::endedAt),
                          field("openSeconds", &WritingSession::openSeconds),
                          field("activeSeconds", &WritingSession::activeSeconds),
                          field("wordsAtStart", &WritingSession::wordsAtStart),
                          field("wordsAtEnd", &WritingSession::wordsAtEnd),
                          field("editCount", &WritingSession::editCount),
                          field("writerDeviceId", &WritingSession::writerDeviceId),
                          field("revision", &WritingSession::revision)};
    }
    friend bool operator==(const WritingSession &, const WritingSession &) = default;
};

// The single row of application-wide state.
struct AppState {
    // The schema's CHECK (id = 1) allows only this one row.
    qint64 id = 1;
    QUuid installationId;
    // Once it is set, a schema trigger refuses to set it to null or to an earlier date.
    std::optional<LocalDate> lastWritableDate;
    std::optional<qint64> lastGoalSeconds;
    bool onboarded = false;

    static constexpr const char *tableName = "app_state";
    static constexpr auto fields()
    {
        return std::tuple{field("id", &AppState::id),
                          field("installationId", &AppState::installationId),
                          field("lastWritableDate", &AppState::lastWritableDate),
                          field("lastGoalSeconds", &AppState::lastGoalSeconds),
                          field("onboarded", &AppState::onboarded)};
    }
};
