#pragma once

class QAction;
class QKeyEvent;
class QWidget;

// The window's menu and toolbar commands by key. They win over a text field's own key
// bindings, except the text commands that a field answers itself (undo, redo, the
// clipboard, select all). A window that is not the active one (as without a window
// manager) gets no shortcuts from Qt, so its content runs the command it is sent.
namespace WindowCommands {

// The enabled command of the widget's window bound to the key, if any.
QAction *forKey(const QWidget *widget, const QKeyEvent *event);

} // namespace WindowCommands
