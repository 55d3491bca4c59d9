#pragma once

#include "journal/LocalDate.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class JournalStore;
class Launch;
struct LaunchFailure;
class QMainWindow;
class QUrl;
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
    // Start-up that must not open the journal: the main window shows this failure.
    void refuseLaunch(const LaunchFailure &failure);
    Updater &updater();

    QMainWindow *mainWindow();
    QWidget *settingsWindow();
    void showSettings();

    // Shows a folder in the file manager; false when it could not.
    using FolderOpener = std::function<bool(const QUrl &folder)>;
    // Asks for a folder, exports every day into it and shows the result (the export folder,
    // or where the files went when it cannot be shown); a failure is shown in an alert.
    // Without an opener the desktop's file manager shows the folder.
    static void exportAllWriting(std::shared_ptr<JournalStore> store, const LocalDate &writableDate, QWidget *parent,
                                 FolderOpener openFolder = {});

private:
    void buildMenus(QMainWindow *window);
    void sendToFocusWidget(const char *slot);
    static void showAbout(QWidget *parent);

    std::unique_ptr<SystemEvents> m_events;
    std::unique_ptr<Launch> m_launch;
    std::unique_ptr<Updater> m_updater;
    QPointer<QMainWindow> m_mainWindow;
    QPointer<QWidget> m_settingsWindow;
};
