#pragma once

#include <QIcon>

// The icons the screens name: the desktop theme's where it has them, else the
// application's own drawings.
namespace Icons {

QIcon calendar();
QIcon squareAndPencil();
QIcon warningTriangle();
QIcon application();
// The month buttons' chevrons.
QIcon chevronLeft();
QIcon chevronRight();

} // namespace Icons
