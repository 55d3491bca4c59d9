/*
 * Builds today's writing coordinator, telling it whether the application is active at start, then
 * turns system events into coordinator calls and keeps the coordinator ticking. Each scheduled
 * tick calls the coordinator's tick and then schedules the next one, with a delay that grows when
 * the coordinator reports idle time. Events that may move the day's end call wakeTick, so a long
 * wait is cut short. The observers and the tick connection are set up before periodic sync and the
 * first tick start.
 */
#include "AppModel.h"

#include "SystemEvents.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QGuiApplication>
#include <algorithm>

AppModel::Clocks AppModel::Clocks::system()
{
    return Clocks{
        [] { return Instant::now(); },
        [] { return currentTimeZone(); },
        monotonicUptime,
    };
}

AppModel::AppModel(std::shared_ptr<JournalStore> store, std::shared_ptr<SyncEngine> sync,
                   std::shared_ptr<Scheduler> scheduler, SystemEvents *events, Clocks clocks, QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_sync(std::move(sync)), m_scheduler(std::move(scheduler))
{
    // Before the application object exists there is nothing to be inactive against.
    const bool appIsActive =
        !qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ||
        QGuiApplication::applicationState() == Qt::ApplicationActive;
    m_writing = std::make_unique<WritingCoordinator>(m_store, m_sync, WritingDayPolicy::standard(), appIsActive,
                                                     std::move(clocks.now), std::move(clocks.timeZone),
                                                     std::move(clocks.uptime), m_scheduler);
    installObservers(events);
    connect(m_writing.get(), &WritingCoordinator::tickNeeded, this, &AppModel::wakeTick);
    m_sync->startPeriodicSync(syncInterval);
    scheduleTick();
}

AppModel::~AppModel() = default;

void AppModel::installObservers(SystemEvents *events)
{
    if (!events)
        return;
    WritingCoordinator *w = m_writing.get();
    connect(events, &SystemEvents::becameActive, this, [w] { w->appDidBecomeActive(); });
    connect(events, &SystemEvents::resignedActive, this, [w] { w->appDidResignActive(); });
    connect(events, &SystemEvents::willTerminate, this, [w] { w->appWillTerminate(); });
    connect(events, &SystemEvents::saveRequested, this, [w] { w->saveNow(); });
    connect(events, &SystemEvents::willSleep, this, [w] { w->systemWillSleep(); });
    // These may move the writing day's end, which a resting tick waits for.
    const auto thenWakeTick = [this, w](void (WritingCoordinator::*op)()) {
        return [this, w, op] {
            (w->*op)();
            wakeTick();
        };
    };
    connect(events, &SystemEvents::didWake, this, thenWakeTick(&WritingCoordinator::systemDidWake));
    connect(events, &SystemEvents::clockChanged, this, thenWakeTick(&WritingCoordinator::tick));
    connect(events, &SystemEvents::timeZoneChanged, this, thenWakeTick(&WritingCoordinator::timeZoneChanged));
    connect(events, &SystemEvents::dayChanged, this, thenWakeTick(&WritingCoordinator::tick));
}

void AppModel::scheduleTick()
{
    // Nothing but the day's end can happen by itself while the tick rests.
    const double delay = std::max(tickInterval, m_writing->idleSeconds().value_or(tickInterval));
    // Worked cases: idleSeconds of 60 gives a 60-second delay and a resting tick; 0.1 or no value
    // gives 0.25 and no rest.
    m_tickResting = delay > tickInterval;
    m_tickJob = m_scheduler->after(delay, [this] {
        m_writing->tick();
        scheduleTick();
    });
}

void AppModel::wakeTick()
{
    // A tick that is not resting comes within 0.25 seconds anyway, so it is left alone.
    if (m_tickResting)
        scheduleTick();
}

void AppModel::setShowingCalendar(bool showing)
{
    // Compared before the assignment, but the coordinator is told even when nothing changed.
    const bool changed = showing != m_showingCalendar;
    m_showingCalendar = showing;
    m_writing->setShowingToday(!showing);
    if (changed)
        emit showingCalendarChanged();
}
