/*
 * Runs scheduled jobs against a virtual clock that moves only inside advance().
 */
#include "ManualScheduler.h"

#include <algorithm>

ScheduledJob ManualScheduler::after(double seconds, std::function<void()> job)
{
    return m_queue.add(m_time + std::max(seconds, 0.0), std::move(job));
}

void ManualScheduler::advance(double seconds)
{
    const double target = m_time + std::max(seconds, 0.0);
    // The earliest job is looked up again on each pass, so a job added by a running job still runs
    // here if it falls due by the target.
    while (const auto due = m_queue.earliest()) {
        if (*due > target)
            break;
        m_time = std::max(m_time, *due);
        m_queue.runOneDue(m_time);
    }
    m_time = target;
}
