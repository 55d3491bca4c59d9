#include "WindowCommands.h"

#include <QAction>
#include <QKeyEvent>
#include <QWidget>

namespace WindowCommands {

QAction *forKey(const QWidget *widget, const QKeyEvent *event)
{
    // Every command key carries a modifier; plain typing stays cheap (matching a standard key
    // builds the platform's list of its bindings).
    if (!(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) || event->key() == 0
        || event->key() == Qt::Key_unknown)
        return nullptr;
    for (const auto key : {QKeySequence::Undo, QKeySequence::Redo, QKeySequence::Cut, QKeySequence::Copy,
                           QKeySequence::Paste, QKeySequence::SelectAll})
        if (event->matches(key))
            return nullptr;
    const QKeySequence pressed(event->keyCombination());
    for (QAction *action : widget->window()->findChildren<QAction *>()) {
        if (!action->isEnabled() || action->shortcutContext() == Qt::WidgetShortcut)
            continue;
        for (const QKeySequence &shortcut : action->shortcuts())
            if (shortcut.matches(pressed) == QKeySequence::ExactMatch)
                return action;
    }
    return nullptr;
}

} // namespace WindowCommands
