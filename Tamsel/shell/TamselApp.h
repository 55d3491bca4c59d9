#pragma once

#include "journal/LocalDate.h"

#include <QObject>
#include <QPointer>
#include <memory>

class JournalStore;
class Launch;
class QMainWindow;
class QWidget;
class SystemEvents;
class Updater;

// The application: the start-up outcome and the updater (each made on first use), the
// main window with its menus, and the Settings window.
class TamselApp final : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 980;
    static constexpr int defaultHeight = 760;
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 520;

    explicit TamselApp(QObject *parent = nullptr);
    ~TamselApp() override;

    SystemEvents &events() { return *m_events; }
    Launch &launch();
    Updater &updater();

    QMainWindow *mainWindow();
    QWidget *settingsWindow();
    void showSettings();

    // Asks for a folder, exports every day into it and shows the result; a failure is
    // shown in an alert.
    static void exportAllWriting(std::shared_ptr<JournalStore> store, const LocalDate &writableDate, QWidget *parent);

private:
    void buildMenus(QMainWindow *window);
    void sendToFocusWidget(const char *slot);

    std::unique_ptr<SystemEvents> m_events;
    std::unique_ptr<Launch> m_launch;
    std::unique_ptr<Updater> m_updater;
    QPointer<QMainWindow> m_mainWindow;
    QPointer<QWidget> m_settingsWindow;
};
