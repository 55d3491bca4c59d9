#pragma once

#include <QColor>
#include <QFont>

class QPalette;
class QWidget;

// How every screen draws its text.
//
// Sizes are design pixels: device-independent pixels at the desktop's default font of 10 points
// at 96 dpi (13.3 pixels), for type as for widths and margins. They grow in proportion with a
// larger application font, so that a desktop set to large text gets a larger page, and keep
// their design size below that (Qt's fallback without a desktop font is 9 points, which
// would make the captions too small to read).
//
// Text colours go through the palette's WindowText role: every screen paints its background
// with the Window role (the main window's content sets that role to the text background), so
// a colour set here is the colour the text is drawn in, and children inherit it. Each colour
// set here is made readable against the background it is drawn on (4.5:1) and made again
// whenever the palette changes, as it does when the desktop's colour scheme changes.
namespace ScreenStyle {

// Text style sizes in design pixels.
constexpr qreal captionSize = 10;
constexpr qreal calloutSize = 12;
constexpr qreal bodySize = 13;
constexpr qreal title3Size = 15;
constexpr qreal title2Size = 17;
constexpr qreal titleSize = 22;
constexpr qreal largeTitleSize = 26;

// The application font's size that the design pixels are drawn at: 10 points at 96 dpi.
constexpr qreal referenceFontPixels = 10.0 * 96 / 72;

// Device-independent pixels per design pixel for the application's font, at least 1.
qreal scale();
// A design length in device-independent pixels, and rounded to whole ones.
qreal scaled(qreal designPixels);
int scaledInt(qreal designPixels);

// The font at `designPixels` and the given weight.
QFont sized(QFont font, qreal designPixels, QFont::Weight weight = QFont::Normal);
// The same for a font whose weight is already chosen.
void setPixelSize(QFont &font, qreal designPixels);
// A font's size in device-independent pixels, however it was set.
qreal pixelSize(const QFont &font);

// Contrast asked of text against its background, and of the Markdown marks that stay
// fainter than the text.
constexpr qreal textContrast = 4.5;
constexpr qreal markContrast = 3.0;
// What the colours made here reach, a step above: antialiasing draws the strokes of a small
// letter fainter than its colour.
constexpr qreal madeTextContrast = 5.5;
constexpr qreal madeMarkContrast = 3.5;

// The contrast ratio of two colours as the eye takes it (1 to 21); a translucent
// colour counts as drawn over the other.
qreal contrast(const QColor &colour, const QColor &background);
// A translucent colour as it shows drawn over an opaque background.
QColor over(const QColor &colour, const QColor &background);
// `colour` drawn over `background`, darkened or lightened as little as needed to reach `ratio`.
QColor readable(const QColor &colour, const QColor &background, qreal ratio = madeTextContrast);
// A colour between `text` and `background`, as faint as `ratio` allows (the text itself
// where it does not reach that).
QColor faded(const QColor &text, const QColor &background, qreal ratio);

QColor failureColor();
QColor warningColor();
QColor reachedColor();
// The secondary style's colour for text drawn in `text` over `background`: the theme's
// placeholder colour where that is readable there, else a fainter shade of the text.
QColor secondaryColor(const QColor &text, const QColor &background, const QColor &themed);
// The same for a palette's WindowText over its Window, or over the given background.
QColor secondaryColor(const QPalette &palette);
QColor secondaryColor(const QPalette &palette, const QColor &background);
// The colour of the background a widget is drawn on: that of its nearest ancestor (or itself)
// that paints one.
QColor backgroundOf(const QWidget *widget);

// Draws the widget's text, and its children's, in `colour` made readable.
void setTextColor(QWidget *widget, const QColor &colour);
// Back to the colours of the widget's host.
void useHostText(QWidget *widget);
// The secondary style: the dimmer text colour of the widget's host.
void setSecondaryText(QWidget *widget);
// A text field's placeholder in the secondary style of its text over its background.
void useReadablePlaceholder(QWidget *field);
// Paints the widget's background in the text background colour, keeping WindowText the
// role its text is drawn with.
void useTextBackground(QWidget *widget);

} // namespace ScreenStyle
