/*
 * Constructor only: keeps the starting wall time, uptime and time zone.
 */
#include "FakeClock.h"

FakeClock::FakeClock(Instant wallStart, QTimeZone zone, double uptimeStart)
    : m_wallStart(wallStart), m_uptimeStart(uptimeStart), m_zone(std::move(zone))
{
}
