#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// A handle to one delayed job. Cancelling it, assigning another job to it or
// destroying it makes sure the job never runs; a job that already ran is unaffected.
class ScheduledJob {
public:
    struct State {
        std::function<void()> job;
        std::function<void()> release; // lets the scheduler forget the job early
        bool pending = true;
    };

    ScheduledJob() = default;
    explicit ScheduledJob(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    ScheduledJob(ScheduledJob &&other) noexcept = default;
    ScheduledJob &operator=(ScheduledJob &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ScheduledJob(const ScheduledJob &) = delete;
    ScheduledJob &operator=(const ScheduledJob &) = delete;
    ~ScheduledJob() { cancel(); }

    void cancel();
    // Waiting: neither run nor cancelled yet.
    bool isPending() const { return m_state && m_state->pending; }

    // Runs the job once unless it was cancelled. The job is moved out first, so it
    // may drop or replace its own handle while it runs.
    static void run(State &state);

private:
    std::shared_ptr<State> m_state;
};

// Runs jobs on the owner's thread after a number of seconds.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    [[nodiscard]] virtual ScheduledJob after(double seconds, std::function<void()> job) = 0;
};

// Jobs ordered by due time (ties in the order they were added), on some clock.
class ScheduledJobQueue {
public:
    ~ScheduledJobQueue();
    ScheduledJob add(double due, std::function<void()> job);
    // Due time of the earliest waiting job, if any.
    std::optional<double> earliest() const;
    // Runs the earliest job if it is due at `time`; false when none is due.
    bool runOneDue(double time);
    bool isEmpty() const { return m_jobs.empty(); }

    // Called whenever the earliest due time may have changed.
    std::function<void()> onChange;

private:
    std::multimap<double, std::shared_ptr<ScheduledJob::State>> m_jobs;
};

// Seconds of the system's uptime (CLOCK_MONOTONIC), which stops while it is suspended.
double monotonicUptime();

// The production scheduler: one timerfd on CLOCK_BOOTTIME, which keeps counting while
// the machine is suspended, watched by the Qt event loop of the thread it lives on.
class BootClockScheduler final : public QObject, public Scheduler {
    Q_OBJECT
public:
    explicit BootClockScheduler(QObject *parent = nullptr);
    ~BootClockScheduler() override;

    ScheduledJob after(double seconds, std::function<void()> job) override;

private:
    static double clockSeconds();
    void rearm();
    void fire();

    int m_fd = -1;
    class QSocketNotifier *m_notifier = nullptr;
    std::optional<double> m_armedAt; // the timer's expiry while armed
    ScheduledJobQueue m_queue;
};
