/*
 * Active and open writing time are kept as running sums. `focus` and `unfocus` bracket the periods
 * counted as open time. `recordEdit` either extends the current window or credits it and opens a
 * new one. For example, with a grace of 4: an edit at 10 opens the window [10,14], an edit at 12
 * moves its end to 16, and an edit at 20 credits 6 seconds and opens [20,24].
 */
#include "TimerEngine.h"

#include <algorithm>

namespace {
double clamped(double difference)
{
    return std::max(difference, 0.0);
}
} // namespace

void TimerEngine::focus(double t)
{
    // A repeated focus keeps the earlier start.
    if (!m_focusedSince)
        m_focusedSince = t;
}

void TimerEngine::unfocus(double t)
{
    if (m_windowStart) {
        // A window is cut at unfocus: with an edit at 10 and an unfocus at 11, only 1 second is
        // credited.
        m_creditedSeconds += clamped(std::min(m_windowDeadline, t) - *m_windowStart);
        m_windowStart.reset();
    }
    if (m_focusedSince) {
        m_openAccrued += clamped(t - *m_focusedSince);
        m_focusedSince.reset();
    }
}

bool TimerEngine::recordEdit(double t)
{
    // Edits made while unfocused are neither counted nor timed.
    if (!m_focusedSince)
        return false;
    ++m_editCount;
    if (m_windowStart && *m_windowStart <= t && t <= m_windowDeadline) {
        m_windowDeadline = std::max(m_windowDeadline, t + m_gracePeriod);
        return true;
    }
    if (m_windowStart)
        m_creditedSeconds += clamped(m_windowDeadline - *m_windowStart);
    m_windowStart = t;
    m_windowDeadline = t + m_gracePeriod;
    return true;
}

double TimerEngine::activeSeconds(double t) const
{
    return m_creditedSeconds + (m_windowStart ? clamped(std::min(m_windowDeadline, t) - *m_windowStart) : 0.0);
}

double TimerEngine::openSeconds(double t) const
{
    return m_openAccrued + (m_focusedSince ? clamped(t - *m_focusedSince) : 0.0);
}

bool TimerEngine::isActive(double t) const
{
    // The deadline is excluded here, although `recordEdit` still extends a window at exactly its
    // deadline.
    return m_windowStart && *m_windowStart <= t && t < m_windowDeadline;
}
