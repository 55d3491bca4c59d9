/*
 * Delayed jobs run on a Qt event loop, timed on the boot clock. `BootClockScheduler::after` turns
 * a delay into an absolute due time and adds it to a `ScheduledJobQueue`, a multimap of shared job
 * states. Every queue change calls `onChange`, which moves one timerfd only when an earlier job
 * appears. When the descriptor turns readable, `fire` runs every job due at that instant and then
 * rearms for the next one. Each `ScheduledJob` handle shares its state with the queue; cancelling
 * it calls the state's `release`, which erases the queue entry.
 */
#include "Scheduler.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>
#include <sys/timerfd.h>
#include <unistd.h>

void ScheduledJob::cancel()
{
    if (!m_state)
        return;
    // Moving the state out leaves the handle empty, so a second cancel, or the destructor after a
    // cancel, returns at once.
    const std::shared_ptr<State> state = std::move(m_state);
    if (!state->pending)
        return;
    state->pending = false;
    state->job = nullptr;
    // `release` is moved out so that it runs at most once; it erases the queue entry and reports
    // the change.
    if (auto release = std::move(state->release))
        release();
}

void ScheduledJob::run(State &state)
{
    if (!state.pending)
        return;
    state.pending = false;
    state.release = nullptr;
    // The job is moved out before it runs, so the job can reassign its own handle; that
    // assignment's cancel then finds `pending` false.
    const std::function<void()> job = std::move(state.job);
    state.job = nullptr;
    if (job)
        job();
}

// --- queue -------------------------------------------------------------------------

ScheduledJobQueue::~ScheduledJobQueue()
{
    // Handles may outlive the queue: their jobs simply never run.
    for (auto &[due, state] : m_jobs) {
        state->pending = false;
        state->job = nullptr;
        state->release = nullptr;
    }
}

ScheduledJob ScheduledJobQueue::add(double due, std::function<void()> job)
{
    auto state = std::make_shared<ScheduledJob::State>();
    state->job = std::move(job);
    const auto it = m_jobs.emplace(due, state);
    // The stored multimap iterator stays valid while other entries are added or erased. The queue
    // destructor clears `release`, so the captured `this` is not used afterwards.
    state->release = [this, it] {
        m_jobs.erase(it);
        if (onChange)
            onChange();
    };
    if (onChange)
        onChange();
    return ScheduledJob(std::move(state));
}

std::optional<double> ScheduledJobQueue::earliest() const
{
    if (m_jobs.empty())
        return std::nullopt;
    return m_jobs.begin()->first;
}

bool ScheduledJobQueue::runOneDue(double time)
{
    // The multimap is ordered by due time, so `begin()` is the earliest job; equal due times keep
    // the order in which they were added.
    if (m_jobs.empty() || m_jobs.begin()->first > time)
        return false;
    // The shared state is copied before erasing, so it stays alive while its job runs.
    const std::shared_ptr<ScheduledJob::State> state = m_jobs.begin()->second;
    m_jobs.erase(m_jobs.begin());
    // The entry is already erased, so `release` must not erase it a second time.
    state->release = nullptr;
    ScheduledJob::run(*state);
    return true;
}

// --- production scheduler ------------------------------------------------------------

BootClockScheduler::BootClockScheduler(QObject *parent) : QObject(parent)
{
    m_fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &BootClockScheduler::fire);
    m_queue.onChange = [this] { rearm(); };
}

BootClockScheduler::~BootClockScheduler()
{
    m_queue.onChange = nullptr;
    delete m_notifier;
    ::close(m_fd);
}

namespace {
double clockSeconds(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
} // namespace

double monotonicUptime()
{
    return clockSeconds(CLOCK_MONOTONIC);
}

double BootClockScheduler::clockSeconds()
{
    return ::clockSeconds(CLOCK_BOOTTIME);
}

ScheduledJob BootClockScheduler::after(double seconds, std::function<void()> job)
{
    // NaN, infinite and negative delays all become 0, so the job is due at once; for example, -3
    // or infinity gives a delay of 0.
    const double delay = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
    return m_queue.add(clockSeconds() + delay, std::move(job));
}

void BootClockScheduler::rearm()
{
    // Only an earlier job needs the timer moved; a wake-up with nothing due just rearms,
    // which keeps the per-keystroke cancel-and-replace of a delayed save free of syscalls.
    const auto due = m_queue.earliest();
    if (!due || (m_armedAt && *m_armedAt <= *due))
        return;
    itimerspec spec{};
    double whole = 0;
    const double fraction = std::modf(*due, &whole);
    // Rounded up, so that the clock has reached the due time when the timer fires.
    spec.it_value.tv_sec = static_cast<time_t>(whole);
    // For example, a due time of 12.25 gives 12 s and 250000000 ns. The ceiling can reach 1e9 when
    // the fraction is just below 1, which is why the next step carries it into the seconds.
    spec.it_value.tv_nsec = static_cast<long>(std::ceil(fraction * 1e9));
    if (spec.it_value.tv_nsec >= 1'000'000'000) {
        spec.it_value.tv_sec += 1;
        spec.it_value.tv_nsec -= 1'000'000'000;
    }
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        spec.it_value.tv_nsec = 1; // zero would disarm
    ::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    // Later calls compare against this expiry, so a job that is due later leaves the timer alone.
    m_armedAt = *due;
}

void BootClockScheduler::fire()
{
    uint64_t expirations = 0;
    // Reading drains the expiration count, so the notifier stops reporting the descriptor as
    // readable.
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &expirations, sizeof expirations);
    // The timer has expired, so `rearm` must set it again, whatever the next due time is.
    m_armedAt.reset();
    // Jobs added meanwhile, even with no delay, wait for the next round.
    m_queue.onChange = nullptr;
    // The time is read once, so jobs due after this instant wait for the next expiry.
    const double time = clockSeconds();
    while (m_queue.runOneDue(time)) {
    }
    m_queue.onChange = [this] { rearm(); };
    rearm();
}
