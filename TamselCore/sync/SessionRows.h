#pragma once

#include "journal/JournalRecords.h"
#include "versions/EntryPayload.h"

// The row of a session that arrives inside a version, on the given page.
inline WritingSession sessionRow(const SessionPayload &s, const QUuid &entryId)
{
    WritingSession row;
    row.id = s.id;
    row.entryId = entryId;
    row.startedAt = s.startedAt;
    row.endedAt = s.endedAt;
    row.openSeconds = s.openSeconds;
    row.activeSeconds = s.activeSeconds;
    row.wordsAtStart = s.wordsAtStart;
    row.wordsAtEnd = s.wordsAtEnd;
    row.editCount = s.editCount;
    row.writerDeviceId = s.writerDeviceId;
    row.revision = s.revision;
    return row;
}
