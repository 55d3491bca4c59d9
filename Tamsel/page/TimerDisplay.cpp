/*
 * Shows the time left to a writing goal, then the overtime after it, as a clock with a status dot
 * before it and a caption under it, and a row of buttons for picking that goal. TimerDisplay keeps
 * the active seconds, the goal and the active flag; each setter returns early when its value is
 * unchanged and otherwise calls refresh() or updateDotColor(). applyScale() alone sets the clock
 * font, the dot size and the row spacing, both at rest and during the celebration swell, while
 * refresh() keeps the holder wide enough for the row at its peak. GoalPicker marks the button
 * whose minutes equal the selected seconds, and gives the buttons capsule style sheets only once
 * it has been polished while not hidden, or shown.
 */
#include "TimerDisplay.h"
#include "ScreenStyle.h"
#include "ButtonKeys.h"
#include "DesktopAnimations.h"

#include "journal/LocalDate.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Sizes before ScreenStyle::scaled; celebrationScale is the peak of the swell, and the room kept
// for the row is measured at that peak.
constexpr qreal dotDiameter = 7;
constexpr qreal rowSpacing = 8;
constexpr qreal celebrationScale = 1.08;

QFont captionFont(const QFont &base)
{
    return ScreenStyle::sized(base, ScreenStyle::captionSize);
}

using ScreenStyle::secondaryColor;
using ScreenStyle::setTextColor;

// The widest digit's advance: every digit of the clock gets a cell this wide, so the
// digits are monospaced whatever the font (Qt 6.4 cannot ask for tabular figures).
qreal digitCell(const QFontMetricsF &metrics)
{
    // A proportional font gives '1' a smaller advance than '8', so the largest advance of the ten
    // is the one that fits all of them.
    qreal widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
        widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(digit)));
    return widest;
}

// Digits count as one cell each and other characters as their own advance. For "12:05" that is
// four cells plus the colon's advance, whatever the digits are.
qreal clockWidth(const QFontMetricsF &metrics, const QString &text)
{
    const qreal cell = digitCell(metrics);
    qreal width = 0;
    for (const QChar c : text)
        width += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    return width;
}

// The clock's text with each digit centred in its cell.
class ClockLabel final : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(font());
        // The hint is the width paintEvent draws, so the layout gives the label exactly the room
        // its cells need; the minimum hint below is the same, so the label is never squeezed.
        return QSize(int(std::ceil(clockWidth(metrics, text()))), int(std::ceil(metrics.height())));
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(foregroundRole()));
        const QFontMetricsF metrics(font());
        const qreal cell = digitCell(metrics);
        // Starts where the cells of the whole text are centred in the label.
        qreal x = (width() - clockWidth(metrics, text())) / 2;
        // The line's height is centred vertically, and text is drawn from its baseline, so the
        // ascent is added back.
        const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
        for (const QChar c : text()) {
            const qreal advance = metrics.horizontalAdvance(c);
            const qreal step = c.isDigit() ? cell : advance;
            // A digit is centred in its cell: with a cell of 10 and a '1' whose advance is 6, the
            // glyph starts 2 into the cell.
            painter.drawText(QPointF(x + (step - advance) / 2, baseline), QString(c));
            x += step;
        }
    }
};

// A filled circle of the given diameter.
class Dot final : public QWidget {
public:
    using QWidget::QWidget;

    QColor color;
    void setDiameter(qreal diameter)
    {
        m_diameter = diameter;
        // The widget is rounded up to whole pixels, while the ellipse keeps the real diameter from
        // the top left corner.
        setFixedSize(int(std::ceil(diameter)), int(std::ceil(diameter)));
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(0, 0, m_diameter, m_diameter));
    }

private:
    qreal m_diameter = dotDiameter;
};

} // namespace

// --- TimerDisplay ---

TimerDisplay::TimerDisplay(qreal clockSize, QWidget *parent)
    : QWidget(parent), m_desktopAnimations(DesktopAnimations::session()), m_clockSize(clockSize)
{
    auto *dot = new Dot;
    dot->setDiameter(dotDiameter);
    m_dot = dot;
    m_clock = new ClockLabel;
    m_clock->setObjectName(QStringLiteral("timer"));
    m_caption = new QLabel;
    m_caption->setFont(captionFont(font()));

    // The row sits centred in a holder sized for the swell, so it scales about its centre
    // without moving the page around it.
    m_row = new QWidget;
    m_rowLayout = new QHBoxLayout(m_row);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rowLayout->addWidget(m_dot, 0, Qt::AlignVCenter);
    m_rowLayout->addWidget(m_clock, 0, Qt::AlignVCenter);
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("clockRow"));
    auto *holderLayout = new QGridLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(m_row, 0, 0, Qt::AlignCenter);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(ScreenStyle::scaledInt(2));
    layout->addWidget(holder, 0, Qt::AlignRight);
    layout->addWidget(m_caption, 0, Qt::AlignRight);

    // applyScale comes before refresh because refresh measures the room from the clock's font,
    // which must already have its light weight. The dot's first colour is set without an
    // animation.
    applyScale(1.0);
    refresh();
    updateDotColor(false);
}

TimerDisplay::~TimerDisplay() = default;

QString TimerDisplay::clockText(double activeSeconds, qint64 goalSeconds)
{
    const double goal = double(goalSeconds);
    const bool reached = isGoalReached(activeSeconds, goalSeconds);
    // Before the goal, the seconds left are rounded up, so the clock shows 00:00 only once the
    // goal is reached. With a goal of 600 and 10.2 active seconds, ceil(589.8) gives 590, shown as
    // "09:50"; at 615.7 active seconds the overtime of 15.7 is truncated to 15, shown as "+00:15".
    const double value = reached ? activeSeconds - goal : std::ceil(goal - activeSeconds);
    const qint64 whole = qint64(std::trunc(value));
    // %02 is only a minimum width: at 100 minutes or more the minutes take three digits, which is
    // why refresh measures the room again whenever the length of the text changes.
    return QString::asprintf("%s%02lld:%02lld", reached ? "+" : "", whole / 60, whole % 60);
}

QString TimerDisplay::captionText(double activeSeconds, qint64 goalSeconds)
{
    if (isGoalReached(activeSeconds, goalSeconds))
        return tr("goal reached · overtime");
    // Whole minutes by integer division, so any seconds over a whole minute are dropped.
    return tr("of %1 minutes").arg(goalSeconds / 60);
}

void TimerDisplay::setActiveSeconds(double seconds)
{
    if (seconds == m_activeSeconds)
        return;
    const bool wasReached = isGoalReached(m_activeSeconds, m_goalSeconds);
    m_activeSeconds = seconds;
    // Every key moves the seconds; what is shown moves once a second.
    if (isGoalReached(seconds, m_goalSeconds) == wasReached && clockText(seconds, m_goalSeconds) == m_clock->text())
        return;
    refresh();
}

void TimerDisplay::setGoalSeconds(qint64 seconds)
{
    if (seconds == m_goalSeconds)
        return;
    m_goalSeconds = seconds;
    refresh();
}

void TimerDisplay::setIsActive(bool active)
{
    if (active == m_isActive)
        return;
    m_isActive = active;
    updateDotColor(true);
}

void TimerDisplay::setCompletionPulse(qint64 pulse)
{
    if (pulse == m_completionPulse)
        return;
    m_completionPulse = pulse;
    // A pulse that arrives before the first show updates the stored value without swelling.
    if (m_hasAppeared)
        celebrate();
}

bool TimerDisplay::reduceMotion() const
{
    // An explicit choice wins; otherwise the desktop's animation setting decides.
    return m_reduceMotion.value_or(m_desktopAnimations.areOff());
}

void TimerDisplay::celebrate()
{
    if (reduceMotion())
        return;
    // The group runs with DeleteWhenStopped, so stopping it also frees it, and two celebrations
    // never set the scale at once.
    if (m_celebration)
        m_celebration->stop();
    m_celebrating = true;
    // A quick springy swell, then a slower settle that starts half a second in.
    auto *swell = new QVariantAnimation;
    swell->setStartValue(1.0);
    swell->setEndValue(celebrationScale);
    swell->setDuration(500);
    swell->setEasingCurve(QEasingCurve(QEasingCurve::OutBack));
    auto *settle = new QVariantAnimation;
    settle->setStartValue(celebrationScale);
    settle->setEndValue(1.0);
    settle->setDuration(600);
    settle->setEasingCurve(QEasingCurve(QEasingCurve::OutCubic));
    for (auto *step : {swell, settle})
        connect(step, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { applyScale(v.toReal()); });
    // The group is parented to the display and owns both steps once they are added, so its
    // deletion frees them too.
    auto *group = new QSequentialAnimationGroup(this);
    group->addAnimation(swell);
    group->addAnimation(settle);
    connect(group, &QAbstractAnimation::finished, this, [this] {
        m_celebrating = false;
        // Leaves the row at exactly its resting size, whatever value the easing last reported.
        applyScale(1.0);
    });
    m_celebration = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void TimerDisplay::showEvent(QShowEvent *event)
{
    m_hasAppeared = true;
    QWidget::showEvent(event);
}

void TimerDisplay::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        refresh();
        updateDotColor(false);
    } else if (event->type() == QEvent::FontChange) {
        // Forces the next refresh to measure the room again for the new font, even if the text
        // length is unchanged.
        m_roomMeasuredForLength = -1;
        m_caption->setFont(captionFont(font()));
        // The clock font is built from the widget's font, so it is rebuilt here to follow the
        // change.
        applyScale(1.0);
    }
}

void TimerDisplay::refresh()
{
    const bool reached = isGoalReached(m_activeSeconds, m_goalSeconds);
    m_clock->setText(clockText(m_activeSeconds, m_goalSeconds));
    // Read out as the time it shows.
    if (m_clock->accessibleName() != m_clock->text())
        m_clock->setAccessibleName(m_clock->text());
    m_caption->setText(captionText(m_activeSeconds, m_goalSeconds));
    setTextColor(m_clock, reached ? ScreenStyle::reachedColor() : palette().color(QPalette::WindowText));
    setTextColor(m_caption, secondaryColor(palette()));

    // Room for the row at its largest, with a "+" whether or not the goal is reached yet;
    // digits take equal cells, so the room changes only with the number of digits.
    if (m_clock->text().size() == m_roomMeasuredForLength)
        return;
    m_roomMeasuredForLength = m_clock->text().size();
    QFont largest = m_clock->font();
    // The font at the swell's peak, with the clock's family and weight kept.
    ScreenStyle::setPixelSize(largest, m_clockSize * celebrationScale);
    const QFontMetricsF metrics(largest);
    const QString widest = QStringLiteral("+") + m_clock->text();
    // The holder (the row's parent) gets the dot and the spacing at peak scale, the clock's text
    // with a "+" at peak size, and two pixels of slack. The height is that of one line at the
    // peak.
    m_row->parentWidget()->setMinimumSize(
        int(std::ceil(ScreenStyle::scaled(dotDiameter + rowSpacing) * celebrationScale + clockWidth(metrics, widest)))
            + 2,
        int(std::ceil(metrics.height())));
}

void TimerDisplay::applyScale(qreal scale)
{
    // Starts from the widget's font each time, so successive scales never compound.
    QFont clockFont = font();
    ScreenStyle::setPixelSize(clockFont, m_clockSize * scale);
    clockFont.setWeight(QFont::Light);
    m_clock->setFont(clockFont);
    static_cast<Dot *>(m_dot)->setDiameter(ScreenStyle::scaled(dotDiameter) * scale);
    // The spacing is rounded to whole pixels, so it grows in steps during the swell.
    m_rowLayout->setSpacing(ScreenStyle::scaledInt(rowSpacing * scale));
}

void TimerDisplay::updateDotColor(bool animated)
{
    auto *dot = static_cast<Dot *>(m_dot);
    QColor target = palette().color(QPalette::Highlight);
    // Inactive, the dot is the secondary colour at 30% opacity; active, it takes the highlight
    // colour.
    if (!m_isActive) {
        target = secondaryColor(palette());
        target.setAlphaF(0.3f);
    }
    m_dot->setToolTip(m_isActive ? tr("Counting while you write") : tr("Paused until you type"));
    // The running fade is stopped, which deletes it, so a new fade starts from whatever colour the
    // dot has reached.
    if (m_dotAnimation)
        m_dotAnimation->stop();
    // While hidden there is nothing to see fade, so the colour is set at once.
    if (!animated || !isVisible()) {
        dot->color = target;
        dot->update();
        return;
    }
    auto *animation = new QVariantAnimation(this);
    animation->setStartValue(dot->color);
    animation->setEndValue(target);
    animation->setDuration(400);
    animation->setEasingCurve(QEasingCurve(QEasingCurve::InOutQuad));
    // The dot is the context, so the connection ends if the dot is destroyed.
    connect(animation, &QVariantAnimation::valueChanged, dot, [dot](const QVariant &v) {
        dot->color = v.value<QColor>();
        dot->update();
    });
    m_dotAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- GoalPicker ---

GoalPicker::GoalPicker(QWidget *parent) : QWidget(parent)
{
    setToolTip(tr("Choose today's goal. It's fixed once you start writing."));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(ScreenStyle::scaledInt(6));
    layout->addStretch();
    m_label = new QLabel(tr("Goal"));
    layout->addWidget(m_label, 0, Qt::AlignVCenter);
    // The "minutes" property is what button() and restyle() look a button up by.
    for (const int minutes : Goal::minuteChoices) {
        auto *button = new QPushButton(tr("%1 min").arg(minutes));
        button->setObjectName(QStringLiteral("goal-%1").arg(minutes));
        button->setProperty("minutes", minutes);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        // Checked while it is the goal, for a screen reader; Return and Enter choose as Space does.
        button->setCheckable(true);
        ButtonKeys::pressOnReturn(button);
        connect(button, &QPushButton::clicked, this, [this, minutes] {
            emit selected(minutes);
            restyle(); // a click toggled the button, whatever the goal now is
        });
        layout->addWidget(button, 0, Qt::AlignVCenter);
        m_buttons.append(button);
    }
    layout->addStretch();
    restyle();
}

QPushButton *GoalPicker::button(int minutes) const
{
    for (auto *button : m_buttons)
        if (button->property("minutes").toInt() == minutes)
            return button;
    return nullptr;
}

bool GoalPicker::isSelected(const QPushButton *button)
{
    // Reads the "selected" property that restyle() sets, and returns false for a null button.
    return button && button->property("selected").toBool();
}

void GoalPicker::setSelectedSeconds(qint64 seconds)
{
    if (seconds == m_selectedSeconds)
        return;
    m_selectedSeconds = seconds;
    restyle();
}

// The options' capsules are made before the picker is first laid out to be seen: the window
// polishes it before its first layout, and one hidden then (today's writing has started)
// waits until it is shown, if ever.
bool GoalPicker::event(QEvent *event)
{
    if (event->type() == QEvent::Polish && !isHidden())
        makeCapsules();
    return QWidget::event(event);
}

void GoalPicker::setVisible(bool visible)
{
    if (visible)
        makeCapsules();
    QWidget::setVisible(visible);
}

void GoalPicker::makeCapsules()
{
    // The capsules are made once: std::exchange returns the old flag and sets it in one step.
    if (std::exchange(m_capsules, true))
        return;
    restyle();
}

void GoalPicker::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        restyle();
}

void GoalPicker::restyle()
{
    const QFont caption = captionFont(font());
    m_label->setFont(caption);
    setTextColor(m_label, secondaryColor(palette()));
    for (auto *button : m_buttons) {
        // Minutes are compared as seconds: a 15 minute button is selected when the selected
        // seconds are 900.
        const bool selected = qint64(button->property("minutes").toInt()) * 60 == m_selectedSeconds;
        button->setProperty("selected", selected);
        button->setChecked(selected);
        QFont font = caption;
        font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
        button->setFont(font);
    }
    // Until the capsules are made, only the fonts, colours and checked states are kept current.
    if (!m_capsules)
        return;

    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = secondaryColor(palette());
    QColor faint = accent;
    faint.setAlphaF(0.15f);
    // The chosen option's text reads against its shade of accent.
    const QColor accentText = ScreenStyle::readable(accent, ScreenStyle::over(faint, palette().color(QPalette::Window)));
    // The vertical padding is 3 on each side, so this radius is half the capsule's height and its
    // ends are round.
    const int radius = (QFontMetrics(caption).height() + ScreenStyle::scaledInt(6)) / 2;
    for (auto *button : m_buttons) {
        const bool selected = GoalPicker::isSelected(button);
        // The focus mark is the calendar's: a solid ring in the accent colour, here just
        // around the capsule, in room kept for it so that the options do not move.
        const int ring = ScreenStyle::scaledInt(2);
        // %1 is the radius, %2 and %3 the background and text colour, %4 the ring width, %5 and %6
        // the padding, and %7 the focused radius. When unfocused, a margin as wide as the ring
        // takes the ring's place. The radius grows by the ring's width so the ring follows the
        // capsule's curve.
        button->setStyleSheet(QStringLiteral("QPushButton { margin: %4px; border: none; border-radius: %1px; "
                                             "padding: %5px %6px; background: %2; color: %3; outline: none; } "
                                             "QPushButton:focus { margin: 0px; border: %4px solid palette(highlight); "
                                             "border-radius: %7px; }")
                                  .arg(radius)
                                  .arg(selected ? faint.name(QColor::HexArgb) : QStringLiteral("transparent"),
                                       (selected ? accentText : secondary).name(QColor::HexArgb))
                                  .arg(ring)
                                  .arg(ScreenStyle::scaledInt(3))
                                  .arg(ScreenStyle::scaledInt(8))
                                  .arg(radius + ring));
    }
}
