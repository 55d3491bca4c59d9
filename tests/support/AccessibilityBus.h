#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

class QDBusMessage;

// Listens where a screen reader listens: on the session's accessibility bus, to the object
// events of the applications there, registered for them with the bus's registry as a screen
// reader registers (Qt's AT-SPI bridge sends only what someone has registered for). It asks
// about an event's object over the bus too, as a screen reader asks.
class AccessibilityBus final : public QObject {
    Q_OBJECT

public:
    // Registers for what a screen reader needs to present a notification, and the focus.
    AccessibilityBus();
    ~AccessibilityBus() override;
    AccessibilityBus(const AccessibilityBus &) = delete;
    AccessibilityBus &operator=(const AccessibilityBus &) = delete;

    // Whether this application's bridge sends the events here: sends one about `object` (a
    // shown widget) until the bridge, once it has learned of the registration, passes one
    // on; then forgets what was heard. False where the bus or its registry is missing.
    bool waitForBridge(QObject *object);

    // Waits for an object that reads as a notification to show, and returns its name as the
    // bus gives it (nothing after ten seconds without one). Those shown since the bridge
    // was heard count, each once.
    QString nextNotification();
    // Whether the notification nextNotification() found reads as showing now, as a screen
    // reader that gets to the event late finds it.
    bool notificationShowing();
    // Whether `object` kept the focus, as a screen reader learns of it: no other object took
    // it since the bridge was heard, and it reads as focused now.
    bool focusStayedOn(QObject *object);

private slots:
    void receive(const QDBusMessage &message);

private:
    // One org.a11y.atspi.Event.Object signal.
    struct Event {
        QString sender; // the application's name on the bus
        QString path;   // of the object it is about
        QString member; // StateChanged, PropertyChange, ...
        QString kind;   // its first argument: "showing", "focused", ...
        int detail1 = 0;
    };

    // The object path the bridge gives an accessible object.
    static QString pathOf(QObject *object);
    // The AT-SPI states of the object at `path`, the bits of the state set GetState gives.
    quint64 statesOf(const QString &path);
    // A method of the object at `path` of this application, asked without blocking this
    // thread, which is the one that answers.
    QVariant ask(const QString &path, const QString &interface, const QString &method,
                 const QVariantList &arguments = {});

    QDBusConnection m_bus;
    bool m_listening = false;
    QString m_app; // this application's name on the bus, once its bridge was heard
    QList<Event> m_heard;
    qsizetype m_checked = 0; // events nextNotification() has looked at
    QString m_notification;  // the path of the one it found last
};
