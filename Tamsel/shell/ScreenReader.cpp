#include "ScreenReader.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>
#include <QVariant>

namespace {

// The role a widget reads as, where Qt's own interface gives another.
constexpr char roleProperty[] = "screenReaderRole";
constexpr char announcerName[] = "screenReaderAnnouncer";

QString nameOf(const QLabel *label)
{
    return label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
}

// Says an alert label's messages as a notification. Qt's AT-SPI bridge passes no alert
// event on, and a screen reader speaks a renamed label only while it has the focus; it
// speaks a notification as it shows, from any window, and leaves the focus where it is.
// The notification exists for a screen reader alone: a person sees the label.
class Announcer final : public QObject {
public:
    explicit Announcer(QLabel *label) : QObject(label)
    {
        setObjectName(QLatin1String(announcerName));
        label->installEventFilter(this);
    }

    QLabel *label() const { return static_cast<QLabel *>(parent()); }

    // Shows the label's message. One shown already is hidden first: the same message again
    // shows anew, and a screen reader speaks it again.
    void show()
    {
        withdraw();
        message = nameOf(label());
        setShowing(true);
    }
    // The notification shows until its message is no longer the news: until the next one,
    // the end of the problem, or the label hiding. Hidden at once, it would tell nothing to
    // a screen reader that skips a showing already undone or asks about it late.
    void withdraw()
    {
        if (showing)
            setShowing(false);
    }

    QString message;
    bool showing = false;
    QString problem; // the one said last by announceProblem(), until it ends

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::Hide)
            withdraw();
        return false;
    }

private:
    void setShowing(bool on)
    {
        showing = on;
        QAccessibleEvent event(this, on ? QAccessible::ObjectShow : QAccessible::ObjectHide);
        QAccessible::updateAccessibility(&event);
    }
};

Announcer *announcerOf(const QLabel *label)
{
    return dynamic_cast<Announcer *>(
        label->findChild<QObject *>(QLatin1String(announcerName), Qt::FindDirectChildrenOnly));
}

class Notification final : public QAccessibleObject {
public:
    explicit Notification(Announcer *announcer) : QAccessibleObject(announcer) {}

    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(announcer()->label()); }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? announcer()->message : QString(); }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invisible = !announcer()->showing;
        return state;
    }
    // Where the message is shown.
    QRect rect() const override
    {
        QLabel *label = announcer()->label();
        return QRect(label->mapToGlobal(QPoint(0, 0)), label->size());
    }

private:
    Announcer *announcer() const { return static_cast<Announcer *>(object()); }
};

// An alert label, the parent of its notification.
class AlertLabel final : public QAccessibleWidget {
public:
    explicit AlertLabel(QLabel *label) : QAccessibleWidget(label, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return nameOf(label());
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return QAccessibleWidget::childCount() + (announcerOf(label()) ? 1 : 0); }
    QAccessibleInterface *child(int index) const override
    {
        Announcer *announcer = announcerOf(label());
        if (announcer && index == QAccessibleWidget::childCount())
            return QAccessible::queryAccessibleInterface(announcer);
        return QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (child && child->object() && child->object() == announcerOf(label()))
            return QAccessibleWidget::childCount();
        return QAccessibleWidget::indexOfChild(child);
    }

private:
    QLabel *label() const { return static_cast<QLabel *>(widget()); }
};

class SelectableButton final : public QAccessibleWidget {
public:
    explicit SelectableButton(QAbstractButton *button) : QAccessibleWidget(button, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return button()->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = button()->isChecked();
        state.pressed = button()->isDown();
        return state;
    }
    QStringList actionNames() const override
    {
        QStringList names;
        if (widget()->isEnabled())
            names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &name) override
    {
        if (name != pressAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        if (widget()->isEnabled())
            button()->click();
    }

private:
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
};

QAccessibleInterface *overridden(const QString &, QObject *object)
{
    if (auto *announcer = dynamic_cast<Announcer *>(object))
        return new Notification(announcer);
    if (!object || !object->isWidgetType())
        return nullptr;
    const QVariant role = object->property(roleProperty);
    if (!role.isValid())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    switch (const auto r = QAccessible::Role(role.toInt())) {
    case QAccessible::AlertMessage:
        return new AlertLabel(static_cast<QLabel *>(widget));
    case QAccessible::Button:
        return new SelectableButton(static_cast<QAbstractButton *>(widget));
    default:
        return new QAccessibleWidget(widget, r);
    }
}

void readAs(QWidget *widget, QAccessible::Role role)
{
    static const bool installed = [] {
        QAccessible::installFactory(overridden);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty(roleProperty, int(role));
    // An interface made before, while the widget was being built with a screen reader on,
    // is Qt's own; the next one asked for is this one.
    if (!QAccessible::isActive())
        return;
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(widget); made && made->role() != role)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

// The announcer of an alert label whose window is open: nothing is said to a closed one.
Announcer *sayer(QLabel *label)
{
    return label->window()->isVisible() ? announcerOf(label) : nullptr;
}

} // namespace

void ScreenReader::makeAlert(QLabel *label)
{
    if (!announcerOf(label))
        new Announcer(label);
    readAs(label, QAccessible::AlertMessage);
}

void ScreenReader::announce(QLabel *label)
{
    if (Announcer *announcer = sayer(label))
        announcer->show();
}

void ScreenReader::announceProblem(QLabel *label, const QString &problem)
{
    Announcer *announcer = announcerOf(label);
    if (!announcer)
        return;
    if (problem.isEmpty()) {
        announcer->problem.clear();
        announcer->withdraw();
        return;
    }
    if (announcer->problem == problem || !sayer(label))
        return;
    announcer->problem = problem;
    announcer->show();
}

void ScreenReader::makeWindow(QWidget *window)
{
    readAs(window, QAccessible::Window);
}

void ScreenReader::makeSelectableButton(QAbstractButton *button)
{
    readAs(button, QAccessible::Button);
}
