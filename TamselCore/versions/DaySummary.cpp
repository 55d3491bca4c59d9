/*
 * Word count and status come from the shown version: completed first, then partial for active time
 * or words, else openedEmpty.
 */
#include "DaySummary.h"

#include "journal/Text.h"

qint64 DaySummary::wordCount() const
{
    return WordCounter::count(shown.markdown);
}

DayStatus DaySummary::status() const
{
    if (shown.completedAt)
        return DayStatus::completed;
    if (shown.totalActiveSeconds() > 0)
        return DayStatus::partial;
    if (wordCount() > 0)
        return DayStatus::partial;
    return DayStatus::openedEmpty;
}
