#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

// Keys as a person types them into a shown, active window: through the window system to
// whichever widget has the focus, never sent to a chosen widget.
namespace KeyboardDriving {

// Brings the window forward and waits until it has the keyboard.
inline bool activate(QWidget *window)
{
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// One key to the window; keypad Enter carries the keypad modifier, as the keyboard sends it.
inline void press(QWidget *window, Qt::Key key)
{
    QTest::keyClick(window->windowHandle(), key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
}

// Presses Tab, at least once, until `target` has the focus; false when Tab never reaches it.
inline bool tabTo(QWidget *window, const QWidget *target)
{
    for (int tabs = 0; tabs < 40; ++tabs) {
        press(window, Qt::Key_Tab);
        if (target && QApplication::focusWidget() == target)
            return true;
    }
    return false;
}

// A key to the widget that has the focus, through the window's shortcuts first, once the
// screen shows what the last key did.
inline void typeInFocus(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QCoreApplication::sendPostedEvents();
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
}

} // namespace KeyboardDriving
