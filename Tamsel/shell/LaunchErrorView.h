#pragma once

#include <QWidget>

// Takes the main window's place when start-up failed: a title and the error's text,
// selectable so that it can be copied.
class LaunchErrorView final : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *title = "Your writing could not be opened.";

    explicit LaunchErrorView(const QString &errorDescription, QWidget *parent = nullptr);
};
