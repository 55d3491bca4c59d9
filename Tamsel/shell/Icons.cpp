/*
 * Looks up each named icon in the desktop theme first, falling back to the bundled SVG at :/icons/
 * plus the bundled name plus .svg.
 */
#include "Icons.h"

#include "BuildConfig.h"

namespace Icons {

namespace {

QIcon themed(const char *themeName, const char *bundled)
{
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QIcon(QStringLiteral(":/icons/") + QString::fromLatin1(bundled) + QStringLiteral(".svg")));
}

} // namespace

QIcon calendar()
{
    return themed("x-office-calendar", "calendar");
}

QIcon squareAndPencil()
{
    return themed("document-edit", "square-and-pencil");
}

QIcon warningTriangle()
{
    return themed("dialog-warning", "warning-triangle");
}

QIcon application()
{
    // The application icon is looked up under the application id, so an icon installed in the
    // theme under that id wins over the bundled drawing.
    return themed(BuildConfig::appId, "tamsel");
}

QIcon chevronLeft()
{
    return themed("go-previous-symbolic", "chevron-left");
}

QIcon chevronRight()
{
    return themed("go-next-symbolic", "chevron-right");
}

} // namespace Icons
