#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QTimer>

class QFileSystemWatcher;
class QSocketNotifier;

// The desktop's notifications that matter to today's page, as plain signals: the
// application's activation and quitting, suspend and resume (logind), the screen lock
// and screen saver (logind session, org.freedesktop.ScreenSaver), the session being
// switched away, and clock, time-zone and day changes. SIGTERM, SIGHUP and SIGINT count
// as quitting: they report willTerminate and end the event loop. A signal is handled
// before any input queued behind it, and input after a termination request is dropped.
// The session manager's save request only asks for a save (saveRequested). Tests emit
// the signals directly.
class SystemEvents final : public QObject {
    Q_OBJECT
public:
    explicit SystemEvents(QObject *parent = nullptr);
    ~SystemEvents() override;

    // Connects to the real sources; those that are missing (no system bus, no logind)
    // are skipped quietly.
    void start();
    // Saves (willTerminate), then leaves every event loop; no window can refuse it.
    // The application's own Quit command ends the same way.
    void terminate();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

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
    QSocketNotifier *m_signalNotifier = nullptr;
    QDBusConnection m_systemBus{QString()};
    QDBusUnixFileDescriptor m_sleepInhibitor;
    int m_clockFd = -1;
    QSocketNotifier *m_clockNotifier = nullptr;
    QFileSystemWatcher *m_zoneWatcher = nullptr;
    QString m_lastZoneTarget;
    QTimer m_dayTimer;
};
