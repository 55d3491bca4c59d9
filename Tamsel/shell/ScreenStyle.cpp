#include "ScreenStyle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <cmath>

namespace ScreenStyle {

namespace {

// Points per pixel at the screen's logical resolution, as QFont converts them.
qreal pointsPerPixel()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return 72.0 / (screen ? screen->logicalDotsPerInchY() : 96.0);
}

} // namespace

void setPixelSize(QFont &font, qreal pixels)
{
    if (pixels == std::round(pixels)) {
        font.setPixelSize(int(pixels));
        return;
    }
    // QFont takes whole pixels only; a fractional size goes through the points that the
    // screen's logical resolution turns into exactly that many pixels.
    font.setPointSizeF(pixels * pointsPerPixel());
}

qreal pixelSize(const QFont &font)
{
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() / pointsPerPixel();
}

QFont sized(QFont font, qreal pixels, QFont::Weight weight)
{
    setPixelSize(font, pixels);
    font.setWeight(weight);
    return font;
}

QColor failureColor()
{
    return QColor(Qt::red);
}

QColor warningColor()
{
    return QColor(255, 149, 0);
}

QColor reachedColor()
{
    return QColor(0x2e, 0xa0, 0x43);
}

QColor secondaryColor(const QPalette &palette)
{
    return palette.color(QPalette::PlaceholderText);
}

void setTextColor(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

void useHostText(QWidget *widget)
{
    widget->setPalette(QPalette());
}

void setSecondaryText(QWidget *widget)
{
    setTextColor(widget, secondaryColor(widget->palette()));
}

void useTextBackground(QWidget *widget)
{
    const QPalette system = QApplication::palette(widget);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, system.color(QPalette::Base));
    palette.setColor(QPalette::WindowText, system.color(QPalette::Text));
    widget->setPalette(palette);
    widget->setBackgroundRole(QPalette::Window);
    widget->setAutoFillBackground(true);
}

} // namespace ScreenStyle
