#pragma once

#include <optional>

// Measures active typing time of one writing session on a monotonic clock: each typed
// edit opens a window of gracePeriod seconds; active seconds are the union of those
// windows, cut wherever focus is lost. Every operation is a few arithmetic steps.
class TimerEngine {
public:
    explicit TimerEngine(double gracePeriod = 4.0) : m_gracePeriod(gracePeriod) {}

    double gracePeriod() const { return m_gracePeriod; }
    int editCount() const { return m_editCount; }
    bool isFocused() const { return m_focusedSince.has_value(); }

    void focus(double t);
    void unfocus(double t);
    bool recordEdit(double t);
    double activeSeconds(double t) const;
    double openSeconds(double t) const;
    bool isActive(double t) const;

private:
    double m_gracePeriod;
    int m_editCount = 0;
    double m_creditedSeconds = 0;
    double m_openAccrued = 0;
    std::optional<double> m_focusedSince;
    std::optional<double> m_windowStart;
    double m_windowDeadline = 0;
};
