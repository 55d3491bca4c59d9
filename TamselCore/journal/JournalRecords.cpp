/*
 * Starts an open session with a fresh random id; its word counts at start and end are equal, so no
 * words are counted as written yet.
 */
#include "JournalRecords.h"

WritingSession WritingSession::make(const QUuid &entryId, Instant startedAt, qint64 words)
{
    WritingSession session;
    session.id = QUuid::createUuid();
    session.entryId = entryId;
    session.startedAt = startedAt;
    session.wordsAtStart = words;
    session.wordsAtEnd = words;
    return session;
}
