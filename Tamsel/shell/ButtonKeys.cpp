#include "ButtonKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QRadioButton>

namespace {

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
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || (key->modifiers() & ~Qt::KeypadModifier))
            return false;
        auto *button = qobject_cast<QAbstractButton *>(QApplication::focusWidget());
        if (!button || qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button)
            || !m_root->isAncestorOf(button))
            return false;
        // A held key presses once; a button that cannot act takes the key all the same, so
        // that it never reaches the default button.
        if (!key->isAutoRepeat() && button->isEnabled() && button->isVisible())
            button->click();
        key->accept();
        return true;
    }

private:
    QWidget *m_root;
};

} // namespace

void ButtonKeys::install(QWidget *root)
{
    root->installEventFilter(new ReturnPressesFocusedButton(root));
}
