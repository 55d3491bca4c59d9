#include "ButtonKeys.h"

#include <QAbstractButton>
#include <QKeyEvent>

namespace {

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
        event->accept();
        if (type == QEvent::KeyPress) {
            auto *button = static_cast<QAbstractButton *>(watched);
            if (button->isEnabled())
                button->click();
        }
        return true;
    }
};

} // namespace

namespace ButtonKeys {

bool isReturn(const QKeyEvent *event)
{
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

void pressOnReturn(QAbstractButton *button)
{
    button->installEventFilter(new ReturnPresses(button));
}

} // namespace ButtonKeys
