#pragma once

class QAbstractButton;
class QKeyEvent;

// Keys of a focused button as Linux desktops have them.
namespace ButtonKeys {

// Return or keypad Enter, with no modifier but the keypad's.
bool isReturn(const QKeyEvent *event);

// The button presses on Return and keypad Enter as on Space, also where a window
// shortcut (a default action) is bound to Return.
void pressOnReturn(QAbstractButton *button);

} // namespace ButtonKeys
