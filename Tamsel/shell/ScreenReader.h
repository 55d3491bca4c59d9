#pragma once

class QAbstractButton;
class QLabel;
class QString;
class QWidget;

// What a screen reader is told beyond what Qt's widgets tell it themselves. A screen reader
// keeps what it first learned of a widget, so each of these is called on a widget before it
// shows anything (before its first text).
namespace ScreenReader {

// The label carries messages that must be heard where they appear, whatever has the focus
// (a refused paste, a failed save, a backup problem): it reads as an alert.
void makeAlert(QLabel *label);
// Tells a screen reader of the message the alert label now shows. Nothing is said while the
// label's window is closed.
void announce(QLabel *label);
// For a message that lasts and comes back (a save failing again at each try): announces
// `problem` unless it is the one this label announced last; an empty one forgets that, so
// that the same problem after a good spell is heard again.
void announceProblem(QLabel *label, const QString &problem);

// A plain widget made a window reads as a window, not as a filler.
void makeWindow(QWidget *window);

// A checkable button read as a button that is selected while checked (a day of a month):
// a check box it is not.
void makeSelectableButton(QAbstractButton *button);

} // namespace ScreenReader
