#pragma once

#include <QColor>
#include <QFont>

class QPalette;
class QWidget;

// How every screen draws its text. Sizes are device-independent pixels, for type as for
// widths and margins, so they keep their proportions at any pixel ratio. Text colours go
// through the palette's WindowText role: every screen paints its background with the
// Window role (the main window's content sets that role to the text background), so a
// colour set here is the colour the text is drawn in, and children inherit it.
namespace ScreenStyle {

// Text style sizes in pixels.
constexpr qreal captionSize = 10;
constexpr qreal calloutSize = 12;
constexpr qreal bodySize = 13;
constexpr qreal title3Size = 15;
constexpr qreal title2Size = 17;
constexpr qreal titleSize = 22;
constexpr qreal largeTitleSize = 26;

// The font at `pixels` device-independent pixels and the given weight.
QFont sized(QFont font, qreal pixels, QFont::Weight weight = QFont::Normal);
// The same for a font whose weight is already chosen.
void setPixelSize(QFont &font, qreal pixels);
// A font's size in those pixels, however it was set.
qreal pixelSize(const QFont &font);

QColor failureColor();
QColor warningColor();
QColor reachedColor();
QColor secondaryColor(const QPalette &palette);

// Draws the widget's text, and its children's, in `colour`.
void setTextColor(QWidget *widget, const QColor &colour);
// Back to the colours of the widget's host.
void useHostText(QWidget *widget);
// The secondary style: the dimmer text colour of the widget's palette.
void setSecondaryText(QWidget *widget);
// Paints the widget's background in the text background colour, keeping WindowText the
// role its text is drawn with.
void useTextBackground(QWidget *widget);

} // namespace ScreenStyle
