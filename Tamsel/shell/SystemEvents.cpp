#include "SystemEvents.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDateTime>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString localtimePath = QStringLiteral("/etc/localtime");
} // namespace

SystemEvents::SystemEvents(QObject *parent) : QObject(parent)
{
    m_dayTimer.setSingleShot(true);
    m_dayTimer.setTimerType(Qt::CoarseTimer);
    connect(&m_dayTimer, &QTimer::timeout, this, [this] {
        armDayTimer();
        emit dayChanged();
    });
}

SystemEvents::~SystemEvents()
{
    if (m_clockFd >= 0)
        ::close(m_clockFd);
}

void SystemEvents::start()
{
    watchApplication();
    watchLogind();
    watchScreenSaver();
    watchClock();
    watchTimeZone();
    armDayTimer();
}

void SystemEvents::watchApplication()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    m_wasActive = QGuiApplication::applicationState() == Qt::ApplicationActive;
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        const bool active = state == Qt::ApplicationActive;
        if (active == m_wasActive)
            return;
        m_wasActive = active;
        if (active)
            emit becameActive();
        else
            emit resignedActive();
    });
    connect(app, &QCoreApplication::aboutToQuit, this, &SystemEvents::willTerminate);
}

void SystemEvents::watchLogind()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    bus.connect(login1, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));

    // Lock and Unlock are sent on our own session's object.
    QDBusInterface manager(login1, QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), bus);
    if (!manager.isValid())
        return;
    const QDBusReply<QDBusObjectPath> session =
        manager.call(QStringLiteral("GetSessionByPID"), static_cast<quint32>(::getpid()));
    if (!session.isValid())
        return;
    const QString path = session.value().path();
    const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
    bus.connect(login1, path, sessionInterface, QStringLiteral("Lock"), this, SLOT(sessionLocked()));
    bus.connect(login1, path, sessionInterface, QStringLiteral("Unlock"), this, SLOT(sessionUnlocked()));
    bus.connect(login1, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                this, SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

void SystemEvents::watchScreenSaver()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Desktops publish the screen saver under either path; any sender will do.
    for (const QString &path : {QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("/ScreenSaver")})
        bus.connect(QString(), path, QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"),
                    this, SLOT(screenSaverActiveChanged(bool)));
}

void SystemEvents::prepareForSleep(bool start)
{
    if (start)
        emit willSleep();
    else
        emit didWake();
}

void SystemEvents::screenSaverActiveChanged(bool active)
{
    prepareForSleep(active);
}

void SystemEvents::sessionLocked()
{
    emit willSleep();
}

void SystemEvents::sessionUnlocked()
{
    emit didWake();
}

void SystemEvents::sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &)
{
    if (interface != QLatin1String("org.freedesktop.login1.Session"))
        return;
    const auto active = changed.find(QStringLiteral("Active"));
    if (active != changed.end())
        prepareForSleep(!active->toBool());
}

// A realtime timer far in the future that the kernel cancels whenever the clock is set.
void SystemEvents::watchClock()
{
    m_clockFd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_clockFd < 0)
        return;
    armClock();
    m_clockNotifier = new QSocketNotifier(m_clockFd, QSocketNotifier::Read, this);
    connect(m_clockNotifier, &QSocketNotifier::activated, this, [this] {
        std::uint64_t expirations = 0;
        const ssize_t got = ::read(m_clockFd, &expirations, sizeof expirations);
        const bool cancelled = got < 0 && errno == ECANCELED;
        armClock();
        if (cancelled) {
            armDayTimer();
            emit clockChanged();
        }
    });
}

void SystemEvents::armClock()
{
    itimerspec spec{};
    spec.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
    ::timerfd_settime(m_clockFd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

void SystemEvents::watchTimeZone()
{
    m_zoneWatcher = new QFileSystemWatcher(this);
    // /etc/localtime is usually a symbolic link that is replaced, not written: watch
    // the folder as well and add the file again after each change.
    m_zoneWatcher->addPath(QStringLiteral("/etc"));
    if (QFileInfo::exists(localtimePath))
        m_zoneWatcher->addPath(localtimePath);
    auto changed = [this] {
        if (QFileInfo::exists(localtimePath) && !m_zoneWatcher->files().contains(localtimePath))
            m_zoneWatcher->addPath(localtimePath);
        armDayTimer();
        emit timeZoneChanged();
    };
    connect(m_zoneWatcher, &QFileSystemWatcher::fileChanged, this, changed);
    connect(m_zoneWatcher, &QFileSystemWatcher::directoryChanged, this, [this, changed] {
        // Other files in /etc change too; only a new target of the link counts.
        const QString target = QFileInfo(localtimePath).symLinkTarget();
        if (target == m_lastZoneTarget)
            return;
        m_lastZoneTarget = target;
        changed();
    });
    m_lastZoneTarget = QFileInfo(localtimePath).symLinkTarget();
}

void SystemEvents::armDayTimer()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0));
    // A second past midnight, so the new day has surely begun when the signal arrives.
    const qint64 ms = std::max<qint64>(now.msecsTo(midnight) + 1000, 1000);
    m_dayTimer.start(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
}
