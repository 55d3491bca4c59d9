#pragma once

#include "writing/Scheduler.h"

// A scheduler whose clock moves only when the test advances it.
class ManualScheduler final : public Scheduler {
public:
    ScheduledJob after(double seconds, std::function<void()> job) override;

    // Seconds advanced so far.
    double elapsed() const { return m_time; }
    // Moves the clock forward, running each job that falls due in order of due time,
    // with the clock standing at that job's due time while it runs. advance(0) runs
    // the jobs that are due now.
    void advance(double seconds);
    bool hasPendingJobs() const { return !m_queue.isEmpty(); }

private:
    double m_time = 0;
    ScheduledJobQueue m_queue;
};
