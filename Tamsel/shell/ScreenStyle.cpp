#include "ScreenStyle.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>

namespace ScreenStyle {

namespace {

// Points per pixel at the screen's logical resolution, as QFont converts them.
qreal pointsPerPixel()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return 72.0 / (screen ? screen->logicalDotsPerInchY() : 96.0);
}

QColor opaque(QColor colour)
{
    colour.setAlpha(255);
    return colour;
}

qreal luminance(const QColor &colour)
{
    const auto linear = [](qreal v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// A colour `t` of the way from `from` to `to`, in the 8-bit steps it is drawn in.
QColor mixed(const QColor &from, const QColor &to, qreal t)
{
    const auto channel = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue()));
}

// What a widget's text colour was asked to be: a colour, the secondary style, or that of
// a field's placeholder.
const char *const toneProperty = "tamselTextTone";
constexpr int secondaryTone = 1;
constexpr int placeholderTone = 2;

QPalette hostPalette(const QWidget *widget)
{
    return widget->parentWidget() ? widget->parentWidget()->palette() : QApplication::palette(widget);
}

void applyTone(QWidget *widget, bool always)
{
    const QVariant tone = widget->property(toneProperty);
    if (!tone.isValid())
        return;
    if (tone == QVariant(placeholderTone)) {
        const QPalette own = widget->palette();
        const QColor colour = secondaryColor(own.color(QPalette::Text), own.color(QPalette::Base),
                                             hostPalette(widget).color(QPalette::PlaceholderText));
        if (always || own.color(QPalette::PlaceholderText) != colour) {
            QPalette palette = own;
            palette.setColor(QPalette::PlaceholderText, colour);
            widget->setPalette(palette);
        }
        return;
    }
    const QColor background = backgroundOf(widget);
    QColor colour;
    if (tone.userType() == QMetaType::QColor) {
        colour = readable(tone.value<QColor>(), background);
    } else {
        const QPalette host = hostPalette(widget);
        colour = secondaryColor(host.color(QPalette::WindowText), background, host.color(QPalette::PlaceholderText));
    }
    QPalette palette = widget->palette();
    if (!always && palette.color(QPalette::WindowText) == colour && palette.color(QPalette::ButtonText) == colour)
        return;
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

// Makes a widget's text colour again when its palette or its place changes: a new colour
// scheme, or a host with another background.
class ToneKeeper final : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Setting the colour changes the palette once more; the same colour then ends it.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
            applyTone(static_cast<QWidget *>(watched), false);
        return false;
    }
};

ToneKeeper &keeper()
{
    static ToneKeeper keeper;
    return keeper;
}

void keepTone(QWidget *widget, const QVariant &tone)
{
    const QVariant before = widget->property(toneProperty);
    if (before == tone)
        return;
    if (!before.isValid())
        widget->installEventFilter(&keeper());
    widget->setProperty(toneProperty, tone);
    applyTone(widget, true);
}

} // namespace

qreal scale()
{
    return std::max<qreal>(1.0, pixelSize(QGuiApplication::font()) / referenceFontPixels);
}

qreal scaled(qreal designPixels)
{
    return designPixels * scale();
}

int scaledInt(qreal designPixels)
{
    return int(std::lround(scaled(designPixels)));
}

void setPixelSize(QFont &font, qreal designPixels)
{
    const qreal pixels = scaled(designPixels);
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

QFont sized(QFont font, qreal designPixels, QFont::Weight weight)
{
    setPixelSize(font, designPixels);
    font.setWeight(weight);
    return font;
}

qreal contrast(const QColor &colour, const QColor &background)
{
    const QColor under = opaque(background);
    const qreal a = luminance(over(colour, under));
    const qreal b = luminance(under);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor over(const QColor &colour, const QColor &background)
{
    const QColor under = opaque(background);
    return colour.alpha() == 255 ? colour : mixed(under, opaque(colour), colour.alphaF());
}

QColor readable(const QColor &colour, const QColor &background, qreal ratio)
{
    const QColor under = opaque(background);
    const QColor start = over(colour, under);
    if (contrast(start, under) >= ratio)
        return start;
    // Towards black or white, on the colour's own side of the background where that can
    // reach the ratio, else across it.
    const qreal ground = luminance(under);
    const bool lighter = luminance(start) >= ground;
    QColor end = lighter ? QColor(Qt::white) : QColor(Qt::black);
    if (contrast(end, under) < ratio)
        end = lighter ? QColor(Qt::black) : QColor(Qt::white);
    if (contrast(end, under) < ratio)
        return end;
    qreal low = 0;
    qreal high = 1; // reaches the ratio
    if ((luminance(end) >= ground) != lighter) {
        // Past the point where the colour crosses the background's lightness.
        qreal before = 0;
        for (int i = 0; i < 20; ++i) {
            const qreal t = (before + high) / 2;
            ((luminance(mixed(start, end, t)) >= ground) == lighter ? before : high) = t;
        }
        low = before;
        high = 1;
    }
    for (int i = 0; i < 20; ++i) {
        const qreal t = (low + high) / 2;
        (contrast(mixed(start, end, t), under) >= ratio ? high : low) = t;
    }
    return mixed(start, end, high);
}

QColor faded(const QColor &text, const QColor &background, qreal ratio)
{
    const QColor under = opaque(background);
    const QColor start = over(text, under);
    if (contrast(start, under) <= ratio)
        return start;
    qreal low = 0; // reaches the ratio
    qreal high = 1;
    for (int i = 0; i < 20; ++i) {
        const qreal t = (low + high) / 2;
        (contrast(mixed(start, under, t), under) >= ratio ? low : high) = t;
    }
    return mixed(start, under, low);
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

QColor secondaryColor(const QColor &text, const QColor &background, const QColor &themed)
{
    // Every day cell and styled mark asks for it while painting, with the same few colours;
    // the answer takes dozens of contrast measurements, so the last few are kept.
    struct Known {
        QColor text, background, themed, colour;
    };
    thread_local std::array<Known, 8> known;
    thread_local size_t next = 0;
    for (const Known &k : known)
        if (k.colour.isValid() && k.text == text && k.background == background && k.themed == themed)
            return k.colour;
    QColor colour;
    // Themes often leave the placeholder colour at a light scheme's value in a dark one.
    if (themed.isValid() && contrast(themed, background) >= madeTextContrast)
        colour = over(themed, background);
    else // never further from the background than the text itself, unless that is unreadable
        colour = readable(faded(text, background, madeTextContrast), background, textContrast);
    known[next] = {text, background, themed, colour};
    next = (next + 1) % known.size();
    return colour;
}

QColor secondaryColor(const QPalette &palette)
{
    return secondaryColor(palette, palette.color(QPalette::Window));
}

QColor secondaryColor(const QPalette &palette, const QColor &background)
{
    return secondaryColor(palette.color(QPalette::WindowText), background, palette.color(QPalette::PlaceholderText));
}

QColor backgroundOf(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if ((w->autoFillBackground() || w->isWindow()) && w->backgroundRole() != QPalette::NoRole)
            return w->palette().color(w->backgroundRole());
    }
    return QApplication::palette().color(QPalette::Window);
}

void setTextColor(QWidget *widget, const QColor &colour)
{
    keepTone(widget, colour);
}

void useHostText(QWidget *widget)
{
    if (widget->property(toneProperty).isValid()) {
        widget->removeEventFilter(&keeper());
        widget->setProperty(toneProperty, QVariant());
    }
    widget->setPalette(QPalette());
}

void setSecondaryText(QWidget *widget)
{
    keepTone(widget, secondaryTone);
}

void useReadablePlaceholder(QWidget *field)
{
    keepTone(field, placeholderTone);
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
