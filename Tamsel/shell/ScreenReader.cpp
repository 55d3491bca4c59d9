/*
 * Gives chosen widgets an accessible role other than the one Qt's interfaces give, and sends
 * alerts from labels. Each make function goes through readAs, which marks the widget with a role
 * property and, on the first call, installs a factory. Qt then asks that factory for an interface
 * and gets one of the classes here for any marked widget. The announce functions send the label's
 * alert events; announceProblem keeps the last problem said in a second property, so that the same
 * one is not repeated.
 */
#include "ScreenReader.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVariant>

namespace {

// The role a widget reads as, where Qt's own interface gives another.
constexpr char roleProperty[] = "screenReaderRole";
// The problem an alert label said last.
constexpr char problemProperty[] = "screenReaderProblem";

// Reads as an alert whose name is the label's text unless an accessible name was set.
class AlertLabel final : public QAccessibleWidget {
public:
    explicit AlertLabel(QLabel *label) : QAccessibleWidget(label, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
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
        // Checked shows as selected, not as a check box's checked state; held down shows as
        // pressed.
        state.selectable = true;
        state.selected = button()->isChecked();
        state.pressed = button()->isDown();
        return state;
    }
    QStringList actionNames() const override
    {
        QStringList names;
        // Pressing is offered only while the button is enabled, and doAction checks that again
        // before clicking.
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

// Widgets without the role property get nullptr, so Qt's own factories build their interfaces.
QAccessibleInterface *overridden(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    const QVariant role = object->property(roleProperty);
    if (!role.isValid())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    // Roles other than alert and button get a plain interface carrying that role.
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
    // A function-local static, so the factory is installed on the first call only.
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
    // Removing Qt's cached interface makes the next query go through the factory.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(widget); made && made->role() != role)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

// Whether it was said.
bool say(QLabel *label)
{
    // False here leaves announceProblem's record unchanged, so the same problem is tried again on
    // a later call.
    if (!label->window()->isVisible())
        return false;
    QAccessibleEvent alert(label, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    // The same message again changes no text, and so would tell nothing by itself.
    QAccessibleEvent renamed(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
    return true;
}

} // namespace

void ScreenReader::makeAlert(QLabel *label)
{
    readAs(label, QAccessible::AlertMessage);
}

void ScreenReader::announce(QLabel *label)
{
    say(label);
}

void ScreenReader::announceProblem(QLabel *label, const QString &problem)
{
    if (problem.isEmpty()) {
        label->setProperty(problemProperty, QVariant());
        return;
    }
    // The same problem as last time, with no empty one in between, is not said again.
    if (label->property(problemProperty).toString() == problem)
        return;
    if (say(label))
        label->setProperty(problemProperty, problem);
}

void ScreenReader::makeWindow(QWidget *window)
{
    readAs(window, QAccessible::Window);
}

void ScreenReader::makeSelectableButton(QAbstractButton *button)
{
    readAs(button, QAccessible::Button);
}
