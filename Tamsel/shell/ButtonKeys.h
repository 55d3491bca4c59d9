#pragma once

class QAbstractButton;
class QKeyEvent;
class QWidget;

// Keys of a focused button, the way Linux desktops have them: Return and keypad Enter
// press it, as Space does. A dialog's default button is pressed by Return only from a
// field (or from itself), never while another button has the focus.
namespace ButtonKeys {

// Return or keypad Enter, with no modifier but the keypad's.
bool isReturn(const QKeyEvent *event);

// Applies to every button inside `root`, present or added later, including buttons that
// do not take Return themselves (those not auto-default, choice cards, tool buttons).
// Check boxes and radio buttons keep Qt's way: Return from them reaches the default.
void install(QWidget *root);

// The one button presses on Return and keypad Enter as on Space, also where a window
// shortcut (a default action) is bound to Return.
void pressOnReturn(QAbstractButton *button);

} // namespace ButtonKeys
