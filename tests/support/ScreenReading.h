#pragma once

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QList>
#include <QTest>
#include <algorithm>

// What a screen reader learns of the widgets: through their accessibility interfaces, and
// through the events that Qt's AT-SPI bridge passes on.
namespace ScreenReading {

// What a screen reader is told of the focused control.
inline QString focusedName()
{
    QAccessibleInterface *focused = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
    return focused && focused->state().focused ? focused->text(QAccessible::Name) : QString();
}

// Whether Qt's AT-SPI bridge is on, as a running screen reader turns it on: only on X with
// an accessibility bus (tests/support/with-accessibility-bus.sh). Elsewhere the widgets'
// events go nowhere and none can be watched.
inline bool bridgeOn()
{
    return QGuiApplication::platformName() == QLatin1String("xcb")
        && QTest::qWaitFor([] { return QAccessible::isActive(); }, 10000);
}

// Records, while it lives, the events that would reach a screen reader, in place of the
// bridge. One at a time.
class Events {
public:
    struct Told {
        QAccessible::Event type;
        QAccessible::Role role; // of the source
        QString name;           // of the source, as it was then
        const QObject *object = nullptr;
        QAccessible::State changed{}; // of a StateChanged event
    };

    Events() : m_previous(QAccessible::installUpdateHandler(&record)) { current() = this; }
    ~Events()
    {
        QAccessible::installUpdateHandler(m_previous);
        current() = nullptr;
    }
    Events(const Events &) = delete;
    Events &operator=(const Events &) = delete;

    // The messages announced, each by the name of the notification that showed it.
    QStringList announced() const
    {
        QStringList names;
        for (const Told &told : m_told)
            if (told.type == QAccessible::ObjectShow && told.role == QAccessible::Notification)
                names << told.name;
        return names;
    }
    // The messages whose notifications show now, by the events, in the order they showed.
    QStringList showing() const
    {
        QList<const Told *> shown;
        for (const Told &told : m_told) {
            if (told.role != QAccessible::Notification)
                continue;
            shown.removeIf([&](const Told *earlier) { return earlier->object == told.object; });
            if (told.type == QAccessible::ObjectShow)
                shown << &told;
        }
        QStringList names;
        for (const Told *told : shown)
            names << told->name;
        return names;
    }
    // The name a screen reader last learned of the object by an event: as it was shown or
    // renamed.
    QString lastName(const QObject *object) const
    {
        for (auto told = m_told.crbegin(); told != m_told.crend(); ++told)
            if (told->object == object && (told->type == QAccessible::NameChanged || told->type == QAccessible::ObjectShow))
                return told->name;
        return {};
    }
    // Whether a screen reader was told that the object's selected state changed.
    bool toldSelection(const QObject *object) const
    {
        return std::any_of(m_told.begin(), m_told.end(), [&](const Told &told) {
            return told.object == object && told.type == QAccessible::StateChanged && told.changed.selected;
        });
    }
    void clear() { m_told.clear(); }

private:
    static Events *&current()
    {
        static Events *events = nullptr;
        return events;
    }
    static void record(QAccessibleEvent *event)
    {
        QAccessibleInterface *source = event->accessibleInterface();
        if (!current() || !source)
            return;
        Told told{event->type(), source->role(), source->text(QAccessible::Name), source->object()};
        if (event->type() == QAccessible::StateChanged)
            told.changed = static_cast<QAccessibleStateChangeEvent *>(event)->changedStates();
        current()->m_told.append(told);
    }

    QAccessible::UpdateHandler m_previous;
    QList<Told> m_told;
};

} // namespace ScreenReading
