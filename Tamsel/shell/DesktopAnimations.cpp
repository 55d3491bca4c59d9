#include "DesktopAnimations.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

DesktopAnimations::DesktopAnimations(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    ask(QStringLiteral("ReadOne"));
}

const DesktopAnimations &DesktopAnimations::session()
{
    // Made with the first window that asks; kept to the end of the process.
    static const DesktopAnimations *const asked = new DesktopAnimations(QDBusConnection::sessionBus());
    return *asked;
}

void DesktopAnimations::ask(const QString &method)
{
    if (!m_bus.isConnected()) {
        take(QDBusMessage());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), method);
    call << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
    // A desktop without a running portal has no answer worth starting one for.
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusMessage reply = finished->reply();
        if (method == QLatin1String("ReadOne")
            && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            ask(QStringLiteral("Read")); // older portals
            return;
        }
        take(reply);
    });
}

void DesktopAnimations::take(const QDBusMessage &reply)
{
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        // Read wraps the value in one more variant than ReadOne.
        QVariant value = reply.arguments().constFirst();
        while (value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        m_off = value.userType() == QMetaType::Bool && !value.toBool();
    }
    m_settled = true;
    emit settled();
}
