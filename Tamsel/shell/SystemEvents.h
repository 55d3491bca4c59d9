#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QTimer>

#include "writing/Scheduler.h"

#include <functional>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QSocketNotifier;

// The desktop's notifications that matter to today's page, as plain signals: the
// application's activation and quitting, suspend and resume (logind), the screen lock
// and screen saver (logind session, org.freedesktop.ScreenSaver), the session being
// switched away, and clock, time-zone and day changes. SIGTERM, SIGHUP and SIGINT count
// as quitting: the input delivered before the signal is applied first, for at most
// quitInputBound seconds, then they report willTerminate and end the event loop; input
// that arrives after the quit began is dropped. The session manager's Die, and any quit
// asked of the application, end the same way. The session manager's save request only
// asks for a save (saveRequested). Tests emit the signals directly.
class SystemEvents final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // uptime: seconds on a monotonic clock, and the scheduler that bounds a quit (the
    // system's when empty).
    explicit SystemEvents(QObject *parent = nullptr, std::function<double()> uptime = {},
                          std::shared_ptr<Scheduler> scheduler = nullptr);
    ~SystemEvents() override;

    static constexpr double quitInputBound = 1.0;

    // Connects to the real sources; those that are missing (no system bus, no logind)
    // are skipped quietly.
    void start();
    // Saves (willTerminate), then leaves every event loop; no window can refuse it.
    // The application's own Quit command ends the same way.
    void terminate();

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void customEvent(QEvent *event) override;

signals:
    void becameActive();
    void resignedActive();
    void willTerminate();
    void saveRequested();
    void willSleep();
    void didWake();
    void clockChanged();
    void timeZoneChanged();
    void dayChanged();

private slots:
    void prepareForSleep(bool start);
    void readSignalPipe();
    void screenSaverActiveChanged(bool active);
    void sessionLocked();
    void sessionUnlocked();
    void sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    void watchApplication();
    void watchSignals();
    void watchServerOrder();
    void beginQuit();
    void finishQuit();
    void sleepChanged(bool asleep);
    void watchLogind();
    QString ownSessionPath() const;
    void takeSleepInhibitor();
    void watchScreenSaver();
    void watchClock();
    void armClock();
    void watchTimeZone();
    void armDayTimer();

    bool m_wasActive = false;
    bool m_ownsSignals = false;
    bool m_terminating = false; // input from now on is dropped
    // Between a termination signal and the end: the input queued before it is applied.
    bool m_draining = false;
    bool m_flushing = false;
    double m_drainDeadline = 0;
    std::function<double()> m_uptime;
    std::shared_ptr<Scheduler> m_scheduler;
    ScheduledJob m_drainEnd; // ends the quit when no input comes to check the deadline
    // On X: a window of ours whose property change marks where the server's event stream
    // stood when the quit began, and that change's server time once it arrives.
    quint32 m_markerWindow = 0;
    std::optional<quint32> m_markerTime;
    QSocketNotifier *m_signalNotifier = nullptr;
    QDBusConnection m_systemBus{QString()};
    QDBusUnixFileDescriptor m_sleepInhibitor;
    int m_clockFd = -1;
    QSocketNotifier *m_clockNotifier = nullptr;
    QFileSystemWatcher *m_zoneWatcher = nullptr;
    QString m_lastZoneTarget;
    QTimer m_dayTimer;
};
