/*
 * Joins the AT-SPI accessibility bus, whose address it gets from the session bus, and appends
 * every Event.Object signal it hears to m_heard. The constructor registers with the registry for
 * showing and focused state changes. waitForBridge has to succeed before the other queries,
 * because it records this application's bus name in m_app and clears what was heard.
 * nextNotification, focusStayedOn and notificationShowing then scan m_heard and query objects back
 * over the bus through ask.
 */
#include "AccessibilityBus.h"

#include <QAccessible>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QTest>
#include <algorithm>

namespace {

constexpr char objectEvents[] = "org.a11y.atspi.Event.Object";
constexpr char accessible[] = "org.a11y.atspi.Accessible";
// AT-SPI's numbers of states, bits of the state set GetState gives.
constexpr int focusedState = 12;
constexpr int showingState = 25;
// In milliseconds. It bounds the waiting loops and each bus call.
constexpr int waitMs = 10000;

// Gives each helper a fresh name, because connectToBus with a name already in use returns that
// existing connection instead of opening a new one.
QString connectionName()
{
    static int made = 0;
    return QStringLiteral("accessibilityBus%1").arg(++made);
}

} // namespace

// m_bus starts unconnected, so each early return leaves m_listening false and the destructor skips
// disconnecting.
AccessibilityBus::AccessibilityBus()
    : m_bus(QStringLiteral("unconnected"))
{
    const QDBusReply<QString> address = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
        QStringLiteral("GetAddress")));
    if (!address.isValid())
        return;
    m_bus = QDBusConnection::connectToBus(address.value(), connectionName());
    if (!m_bus.isConnected())
        return;
    // Matches every sender and path on the object-event interface. m_listening stays true only if
    // this connect and both registrations succeed.
    m_listening = m_bus.connect(QString(), QString(), QLatin1String(objectEvents), QString(), this,
                                SLOT(receive(QDBusMessage)));
    for (const char *event : {"object:state-changed:showing", "object:state-changed:focused"}) {
        QDBusMessage registration = QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry"),
            QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"));
        registration.setArguments({QString::fromLatin1(event), QStringList(), QString()});
        // Each registration needs a proper reply. An error reply leaves m_listening false, and
        // waitForBridge then returns false at once.
        m_listening = m_listening && m_bus.call(registration).type() == QDBusMessage::ReplyMessage;
    }
}

AccessibilityBus::~AccessibilityBus()
{
    if (m_bus.isConnected())
        QDBusConnection::disconnectFromBus(m_bus.name());
}

QString AccessibilityBus::pathOf(QObject *object)
{
    return QStringLiteral("/org/a11y/atspi/accessible/%1")
        .arg(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(object)));
}

bool AccessibilityBus::waitForBridge(QObject *object)
{
    const QString path = pathOf(object);
    const auto shown = [&] {
        return std::find_if(m_heard.cbegin(), m_heard.cend(),
                            [&](const Event &e) { return e.path == path && e.kind == QLatin1String("showing"); });
    };
    const QDeadlineTimer deadline(waitMs);
    // Resends the show event every round of up to 100 ms until the waitMs deadline, because events
    // sent before the bridge picks up the registration never arrive here.
    while (m_listening && !deadline.hasExpired()) {
        QAccessibleEvent event(object, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&event);
        // The bridge learns of the registration when the registry's signal reaches it.
        if (QTest::qWaitFor([&] { return shown() != m_heard.cend(); }, 100)) {
            // The sender of the matching event becomes this application's name. Resetting m_heard
            // and m_checked makes later queries count only events after this point.
            m_app = shown()->sender;
            m_heard.clear();
            m_checked = 0;
            return true;
        }
    }
    return false;
}

QString AccessibilityBus::nextNotification()
{
    QString name;
    const bool shown = QTest::qWaitFor(
        [&] {
            // m_checked persists across calls, so each event is examined once. A second call
            // resumes after the notification the previous call found.
            while (m_checked < m_heard.size()) {
                const Event e = m_heard.at(m_checked++);
                if (e.sender != m_app || e.member != QLatin1String("StateChanged")
                    || e.kind != QLatin1String("showing") || e.detail1 != 1)
                    continue;
                if (ask(e.path, QLatin1String(accessible), QStringLiteral("GetRoleName")).toString()
                    != QLatin1String("notification"))
                    continue;
                name = ask(e.path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                           {QLatin1String(accessible), QStringLiteral("Name")})
                           .value<QDBusVariant>()
                           .variant()
                           .toString();
                m_notification = e.path;
                return true;
            }
            return false;
        },
        waitMs);
    return shown ? name : QString();
}

bool AccessibilityBus::focusStayedOn(QObject *object)
{
    const QString path = pathOf(object);
    for (const Event &e : std::as_const(m_heard))
        if (e.sender == m_app && e.kind == QLatin1String("focused") && e.detail1 == 1 && e.path != path)
            return false;
    // A clean event history is not enough: the object must also report the focused bit now. A
    // failed GetState reads as 0, so it counts as not focused.
    return statesOf(path) & (quint64(1) << focusedState);
}

bool AccessibilityBus::notificationShowing()
{
    return !m_notification.isEmpty() && (statesOf(m_notification) & (quint64(1) << showingState));
}

quint64 AccessibilityBus::statesOf(const QString &path)
{
    const auto words = qdbus_cast<QList<uint>>(ask(path, QLatin1String(accessible), QStringLiteral("GetState")));
    // GetState gives two 32-bit words, low word first. For example, {0x1000, 0x2} gives
    // 0x200001000. Any other count of words gives 0.
    return words.size() == 2 ? words.at(0) | quint64(words.at(1)) << 32 : 0;
}

void AccessibilityBus::receive(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    // Missing arguments read as empty text and 0 through QVariantList::value.
    m_heard.append({message.service(), message.path(), message.member(), arguments.value(0).toString(),
                    arguments.value(1).toInt()});
}

QVariant AccessibilityBus::ask(const QString &path, const QString &interface, const QString &method,
                               const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(m_app, path, interface, method);
    call.setArguments(arguments);
    // If the call times out or errors, an invalid QVariant is returned, which callers read as
    // empty text or as no states.
    const QDBusPendingCall pending = m_bus.asyncCall(call, waitMs);
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, waitMs) || pending.isError())
        return {};
    return pending.reply().arguments().value(0);
}
