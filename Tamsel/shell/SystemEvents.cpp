#include "SystemEvents.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDateTime>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QInputEvent>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {
const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString localtimePath = QStringLiteral("/etc/localtime");

// The handler may only write to the pipe and set the flag; the event loop reads the pipe,
// and the next input event looks at the flag first, so that the bound on the queued input
// counts from when it is noticed.
constexpr std::array<int, 3> terminationSignals{SIGTERM, SIGHUP, SIGINT};
int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t signalPending = 0;
std::array<struct sigaction, terminationSignals.size()> previousActions{};
std::array<bool, terminationSignals.size()> replacedActions{};

void onTerminationSignal(int)
{
    const int savedErrno = errno;
    signalPending = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

QDBusMessage managerCall(const QString &method)
{
    return QDBusMessage::createMethodCall(login1, managerPath, managerInterface, method);
}

// Posted to ourselves when the quit began: the input posted before it comes first.
const QEvent::Type quitMarker = static_cast<QEvent::Type>(QEvent::registerEventType());

xcb_connection_t *xConnection()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}
} // namespace

SystemEvents::SystemEvents(QObject *parent, std::function<double()> uptime, std::shared_ptr<Scheduler> scheduler)
    : QObject(parent), m_uptime(uptime ? std::move(uptime) : monotonicUptime),
      m_scheduler(scheduler ? std::move(scheduler) : std::make_shared<BootClockScheduler>())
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
    if (m_ownsSignals) {
        for (std::size_t i = 0; i < terminationSignals.size(); ++i)
            if (replacedActions[i])
                ::sigaction(terminationSignals[i], &previousActions[i], nullptr);
        replacedActions = {};
        delete m_signalNotifier;
        if (QCoreApplication::instance()) {
            QCoreApplication::instance()->removeEventFilter(this);
            QCoreApplication::instance()->removeNativeEventFilter(this);
        }
        if (xcb_connection_t *connection = m_markerWindow ? xConnection() : nullptr) {
            xcb_destroy_window(connection, m_markerWindow);
            xcb_flush(connection);
        }
        signalPending = 0;
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
}

void SystemEvents::start()
{
    watchApplication();
    watchSignals();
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
    // The session manager asks for the data at logout and at every checkpoint of a session
    // that goes on, so the request only saves. The session's end quits the application
    // (aboutToQuit above). Saving never cancels a logout.
    connect(app, &QGuiApplication::commitDataRequest, this, &SystemEvents::saveRequested);
}

// One process-wide pipe: the first object that starts owns the signals.
void SystemEvents::watchSignals()
{
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    m_ownsSignals = true;
    m_signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, &SystemEvents::readSignalPipe);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    for (std::size_t i = 0; i < terminationSignals.size(); ++i) {
        struct sigaction current {};
        ::sigaction(terminationSignals[i], nullptr, &current);
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        if (current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        replacedActions[i] = ::sigaction(terminationSignals[i], &action, &previousActions[i]) == 0;
    }
    watchServerOrder();
}

// The X server sends our events in the order it made them and stamps input with its
// time: a property change of our own, asked for when the quit begins, comes back behind
// every input already sent to us, with the server's time of that moment. Input stamped
// later was made after the quit began.
void SystemEvents::watchServerOrder()
{
    xcb_connection_t *connection = xConnection();
    if (!connection)
        return;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return;
    m_markerWindow = xcb_generate_id(connection);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, m_markerWindow, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_flush(connection);
}

namespace {
bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}
} // namespace

bool SystemEvents::eventFilter(QObject *watched, QEvent *event)
{
    // The session manager's Die (and a quit asked of the application) ends the same way as
    // a termination signal: the input queued before it is applied first.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        if (!m_draining && !m_terminating)
            beginQuit();
        return true;
    }
    // Every event of the application passes here: the flags come first, as they are
    // almost always clear.
    if ((!signalPending && !m_draining && !m_terminating) || !isInput(event->type()))
        return QObject::eventFilter(watched, event);
    if (signalPending && !m_draining && !m_terminating)
        readSignalPipe();
    // Input after the end would only change the saved page.
    if (m_terminating)
        return true;
    // A flood of queued input does not hold the quit.
    if (m_uptime() > m_drainDeadline) {
        terminate();
        return true;
    }
    // Stamped by the server after the quit began (the stamps wrap after 49 days).
    const auto *input = dynamic_cast<const QInputEvent *>(event);
    return m_markerTime && input
           && static_cast<std::int32_t>(static_cast<std::uint32_t>(input->timestamp()) - *m_markerTime) > 0;
}

bool SystemEvents::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (!m_draining || m_markerTime || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto *change = static_cast<const xcb_property_notify_event_t *>(message);
    if (change->window != m_markerWindow)
        return false;
    m_markerTime = change->time;
    QCoreApplication::postEvent(this, new QEvent(quitMarker));
    return true;
}

void SystemEvents::customEvent(QEvent *event)
{
    if (event->type() == quitMarker)
        finishQuit();
}

void SystemEvents::readSignalPipe()
{
    signalPending = 0;
    char bytes[64];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    // A repeated signal neither restarts the bound nor ends the quit sooner.
    if (!m_draining && !m_terminating)
        beginQuit();
}

void SystemEvents::beginQuit()
{
    m_draining = true;
    m_drainDeadline = m_uptime() + quitInputBound;
    // Also when the marker is lost.
    m_drainEnd = m_scheduler->after(quitInputBound, [this] {
        if (!m_terminating)
            terminate();
    });
    if (xcb_connection_t *connection = m_markerWindow ? xConnection() : nullptr) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, m_markerWindow, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            0, nullptr);
        xcb_flush(connection);
    } else {
        // Elsewhere the queue of posted events is the order there is to go by.
        QCoreApplication::postEvent(this, new QEvent(quitMarker));
    }
}

// On X the input read before the marker may still wait to be delivered: one more pass
// delivers it, and what came after the marker is dropped by its stamp. Elsewhere that
// pass would let input posted after the marker through.
void SystemEvents::finishQuit()
{
    if (m_terminating || m_flushing)
        return;
    if (m_markerTime) {
        m_flushing = true;
        QCoreApplication::processEvents();
        m_flushing = false;
    }
    if (!m_terminating)
        terminate();
}

// A repeated request saves again, which finds nothing left to write.
void SystemEvents::terminate()
{
    m_terminating = true;
    m_drainEnd.cancel();
    emit willTerminate();
    QCoreApplication::exit(0);
}

void SystemEvents::watchLogind()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    m_systemBus = bus;
    bus.connect(login1, managerPath, managerInterface, QStringLiteral("PrepareForSleep"), this,
                SLOT(prepareForSleep(bool)));
    takeSleepInhibitor();

    // Lock and Unlock are sent on our own session's object.
    const QString path = ownSessionPath();
    if (path.isEmpty())
        return;
    const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
    bus.connect(login1, path, sessionInterface, QStringLiteral("Lock"), this, SLOT(sessionLocked()));
    bus.connect(login1, path, sessionInterface, QStringLiteral("Unlock"), this, SLOT(sessionUnlocked()));
    bus.connect(login1, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                this, SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

// Outside a login session (a user service, some launchers) logind knows no session for
// our process: then the caller's session ("auto": ours, else the user's display
// session), then the one the environment names.
QString SystemEvents::ownSessionPath() const
{
    QList<QDBusMessage> calls{managerCall(QStringLiteral("GetSessionByPID")) << static_cast<quint32>(::getpid()),
                              managerCall(QStringLiteral("GetSession")) << QStringLiteral("auto")};
    const QString named = qEnvironmentVariable("XDG_SESSION_ID");
    if (!named.isEmpty())
        calls.append(managerCall(QStringLiteral("GetSession")) << named);
    for (const QDBusMessage &call : calls) {
        const QDBusReply<QDBusObjectPath> session = m_systemBus.call(call);
        if (session.isValid() && !session.value().path().isEmpty())
            return session.value().path();
    }
    return {};
}

// A delay lock gives the save that sleep triggers time to finish before the system stops.
void SystemEvents::takeSleepInhibitor()
{
    if (m_sleepInhibitor.isValid() || !m_systemBus.isConnected())
        return;
    const QDBusReply<QDBusUnixFileDescriptor> lock =
        m_systemBus.call(managerCall(QStringLiteral("Inhibit"))
                         << QStringLiteral("sleep") << QStringLiteral("Tamsel")
                         << QStringLiteral("Saving today's page") << QStringLiteral("delay"));
    if (lock.isValid())
        m_sleepInhibitor = lock.value();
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
    if (start) {
        // The receivers save synchronously; only then may the system sleep.
        emit willSleep();
        m_sleepInhibitor = QDBusUnixFileDescriptor();
    } else {
        takeSleepInhibitor();
        emit didWake();
    }
}

void SystemEvents::sleepChanged(bool asleep)
{
    if (asleep)
        emit willSleep();
    else
        emit didWake();
}

void SystemEvents::screenSaverActiveChanged(bool active)
{
    sleepChanged(active);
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
        sleepChanged(!active->toBool());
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
