#pragma once

#include "journal/Instant.h"
#include "writing/Scheduler.h"

#include <QObject>
#include <QTimeZone>
#include <functional>
#include <memory>

class JournalStore;
class SyncEngine;
class SystemEvents;
class WritingCoordinator;

// The root model of the main window: owns today's coordinator, ticks it four times a
// second while a tick keeps something up to date (and otherwise as rarely as the
// coordinator allows, see WritingCoordinator::idleSeconds()), turns system events into
// coordinator calls and starts the periodic sync passes. Main thread only.
class AppModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showingCalendar READ showingCalendar WRITE setShowingCalendar NOTIFY showingCalendarChanged)

public:
    static constexpr double tickInterval = 0.25;
    static constexpr double syncInterval = 300;

    // The clocks handed to the coordinator; the system's unless a test gives its own.
    struct Clocks {
        std::function<Instant()> now;
        std::function<QTimeZone()> timeZone;
        std::function<double()> uptime;
        static Clocks system();
    };

    // Throws what building the coordinator throws; then nothing was started.
    AppModel(std::shared_ptr<JournalStore> store, std::shared_ptr<SyncEngine> sync,
             std::shared_ptr<Scheduler> scheduler, SystemEvents *events, Clocks clocks = Clocks::system(),
             QObject *parent = nullptr);
    ~AppModel() override;

    WritingCoordinator &writing() const { return *m_writing; }
    JournalStore &store() const { return *m_store; }
    // For work that outlives a call on another thread (an export).
    std::shared_ptr<JournalStore> sharedStore() const { return m_store; }
    SyncEngine &sync() const { return *m_sync; }

    bool showingCalendar() const { return m_showingCalendar; }
    // Every set also tells the coordinator whether today's page is shown, even when
    // the value does not change; observers hear only of changes.
    void setShowingCalendar(bool showing);

signals:
    void showingCalendarChanged();

private:
    void installObservers(SystemEvents *events);
    void scheduleTick();
    // A resting tick comes sooner when something may have changed what it rests for.
    void wakeTick();

    std::shared_ptr<JournalStore> m_store;
    std::shared_ptr<SyncEngine> m_sync;
    std::shared_ptr<Scheduler> m_scheduler;
    std::unique_ptr<WritingCoordinator> m_writing;
    bool m_showingCalendar = false;
    ScheduledJob m_tickJob;
    bool m_tickResting = false;
};
