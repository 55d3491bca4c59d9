#pragma once

#include <QDBusConnection>
#include <QObject>

class QDBusMessage;

// Whether the desktop says its animations are off (GNOME's switch, read through the settings
// portal). Qt's own effect flags are off on most Linux desktops, so they say nothing. Asked
// without waiting and without starting a portal that is not running: until an answer comes,
// and when none comes, animations count as on.
class DesktopAnimations final : public QObject {
    Q_OBJECT
public:
    // Asks the portal on `bus` at once.
    explicit DesktopAnimations(const QDBusConnection &bus, QObject *parent = nullptr);

    // The session bus's, asked on first use; every window asks the same.
    static const DesktopAnimations &session();

    // True only once the desktop has said they are off.
    bool areOff() const { return m_off; }
    // Whether the question is settled: answered, refused, or left without answer.
    bool isSettled() const { return m_settled; }

signals:
    void settled();

private:
    void ask(const QString &method);
    void take(const QDBusMessage &reply);

    QDBusConnection m_bus;
    bool m_off = false;
    bool m_settled = false;
};
