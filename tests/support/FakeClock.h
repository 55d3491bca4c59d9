#pragma once

#include "ManualScheduler.h"
#include "journal/Instant.h"

#include <QTimeZone>
#include <functional>
#include <memory>

// The wall clock, the uptime and the time zone of a test, all moved by the manual
// scheduler: advancing it moves wall clock and uptime together.
class FakeClock {
public:
    FakeClock(Instant wallStart, QTimeZone zone, double uptimeStart = 1000.0);
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    Instant now() const { return m_wallStart.addingSeconds(m_scheduler->elapsed() + m_wallJump); }
    double uptime() const { return m_uptimeStart + m_scheduler->elapsed(); }
    QTimeZone timeZone() const { return m_zone; }

    void advance(double seconds) { m_scheduler->advance(seconds); }
    // The wall clock alone jumps (the user sets the clock); uptime is unaffected.
    void jumpWallClock(double seconds) { m_wallJump += seconds; }
    void setTimeZone(const QTimeZone &zone) { m_zone = zone; }

    std::function<Instant()> nowFunction() const { return [this] { return now(); }; }
    std::function<double()> uptimeFunction() const { return [this] { return uptime(); }; }
    std::function<QTimeZone()> timeZoneFunction() const { return [this] { return timeZone(); }; }

    const std::shared_ptr<ManualScheduler> &scheduler() const { return m_scheduler; }

private:
    std::shared_ptr<ManualScheduler> m_scheduler = std::make_shared<ManualScheduler>();
    Instant m_wallStart;
    double m_uptimeStart;
    double m_wallJump = 0;
    QTimeZone m_zone;
};
