#include "ButtonKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QRadioButton>

namespace {

// A held key presses once; a button that cannot act takes the key all the same, so that
// it never reaches the default button.
void press(QAbstractButton *button, QKeyEvent *key)
{
    if (!key->isAutoRepeat() && button->isEnabled() && button->isVisible())
        button->click();
    key->accept();
}

// Sees the keys that the focused widget let through to the root, before the dialog
// would hand them to its default button.
class ReturnPressesFocusedButton final : public QObject {
public:
    explicit ReturnPressesFocusedButton(QWidget *root) : QObject(root), m_root(root) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_root || event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (!ButtonKeys::isReturn(key))
            return false;
        auto *button = qobject_cast<QAbstractButton *>(QApplication::focusWidget());
        if (!button || qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button)
            || !m_root->isAncestorOf(button))
            return false;
        press(button, key);
        return true;
    }

private:
    QWidget *m_root;
};

class ReturnPresses final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const auto type = event->type();
        if ((type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
            || !ButtonKeys::isReturn(static_cast<QKeyEvent *>(event)))
            return false;
        // Claimed before the window's shortcuts see it: the focused button answers.
        auto *key = static_cast<QKeyEvent *>(event);
        if (type == QEvent::KeyPress)
            press(static_cast<QAbstractButton *>(watched), key);
        else
            key->accept();
        return true;
    }
};

} // namespace

bool ButtonKeys::isReturn(const QKeyEvent *event)
{
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

void ButtonKeys::install(QWidget *root)
{
    root->installEventFilter(new ReturnPressesFocusedButton(root));
}

void ButtonKeys::pressOnReturn(QAbstractButton *button)
{
    button->installEventFilter(new ReturnPresses(button));
}
