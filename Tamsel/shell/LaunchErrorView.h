#pragma once

#include <QWidget>

struct LaunchFailure;

// Takes the main window's place when start-up failed: a title, a sentence on what is wrong
// and what to do, and the system's own words, selectable so that they can be copied.
class LaunchErrorView final : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *title = "Your writing could not be opened.";

    explicit LaunchErrorView(const LaunchFailure &failure, QWidget *parent = nullptr);
};
