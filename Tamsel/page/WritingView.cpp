#include "WritingView.h"
#include "ScreenStyle.h"

#include "DateTexts.h"
#include "ScreenReader.h"
#include "TimerDisplay.h"
#include "TwoLineLabel.h"
#include "WritingEditor.h"
#include "sync/SyncEngine.h"

#include <QGraphicsOpacityEffect>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <optional>

namespace {

using ScreenStyle::scaledInt;
using ScreenStyle::sized;

int columnWidth()
{
    return scaledInt(760);
}

// A band whose content grows to the full width up to the column width and stays
// centred beyond it. Its content's sides are those of the editor's text column below, at
// every width: 40 in from the column's edges where the band is the column's width, and the
// editor's inset in a window narrower than that.
class Band final : public QWidget {
public:
    explicit Band(QWidget *content) : m_content(content)
    {
        content->setParent(this);
        content->setMaximumWidth(columnWidth());
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // A wrapped line (a failure in the footer) makes the band as high as its lines are at
    // the band's width; a width that changes that height asks for a new layout.
    QSize sizeHint() const override
    {
        QSize hint = m_content->sizeHint();
        if (m_content->hasHeightForWidth())
            hint.setHeight(m_content->heightForWidth(std::min(width(), columnWidth())));
        return hint;
    }
    QSize minimumSizeHint() const override { return m_content->minimumSizeHint(); }

protected:
    bool event(QEvent *event) override
    {
        // The content laid itself out again (a label's new text): the page around is laid
        // out again only when that changes what the band asks for.
        if (event->type() == QEvent::LayoutRequest) {
            const std::pair<QSize, QSize> hints{sizeHint(), minimumSizeHint()};
            if (hints != m_hints) {
                m_hints = hints;
                updateGeometry();
            }
        }
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent *) override
    {
        const int width = std::min(this->width(), columnWidth());
        const int left = (this->width() - width) / 2;
        if (QLayout *layout = m_content->layout()) {
            const int side = WritingEditor::horizontalInset(this->width()) - left;
            QMargins margins = layout->contentsMargins();
            if (margins.left() != side || margins.right() != side) {
                margins.setLeft(side);
                margins.setRight(side);
                layout->setContentsMargins(margins);
            }
        }
        m_content->setGeometry(left, 0, width, height());
        if (m_content->hasHeightForWidth() && sizeHint().height() != height())
            updateGeometry();
    }

private:
    QWidget *m_content;
    std::pair<QSize, QSize> m_hints; // as the page's layout last learned them
};

// The word count. Its text changes with most words typed, and the footer is laid out again
// each time, where a label measures its text three times over for its size hints. A count
// as wide as the one before (most fonts give digits one width) has the same hints: they are
// kept while the text's advance and whatever else a label sizes itself by stay the same.
class CountLabel final : public QLabel {
public:
    CountLabel() { setTextFormat(Qt::PlainText); }
    QSize sizeHint() const override { return hints().first; }
    QSize minimumSizeHint() const override { return hints().second; }

private:
    struct Measure {
        QString text;
        QFont font;
        qreal advance = -1;
        QMargins contents;
        int margin = 0;
        int indent = 0;
        int frame = 0;
        Qt::Alignment alignment;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        QSize minimum;

        // The same sizes, the text aside.
        bool sizesAs(const Measure &o) const
        {
            return advance == o.advance && font == o.font && contents == o.contents && margin == o.margin
                && indent == o.indent && frame == o.frame && alignment == o.alignment && direction == o.direction
                && minimum == o.minimum;
        }
    };

    std::pair<QSize, QSize> hints() const
    {
        ensurePolished();
        // Only a line of plain text sizes by its advance alone.
        const QString shown = text();
        if (textFormat() != Qt::PlainText || wordWrap() || buddy() || shown.contains(u'\n')) {
            m_measured.reset();
            return {QLabel::sizeHint(), QLabel::minimumSizeHint()};
        }
        Measure now{shown, font(), -1, contentsMargins(), margin(), indent(), frameWidth(), alignment(),
                    layoutDirection(), minimumSize()};
        if (m_measured && m_measured->text == now.text && m_measured->font == now.font)
            now.advance = m_measured->advance;
        else
            now.advance = QFontMetricsF(now.font).horizontalAdvance(shown);
        if (!m_measured || !m_measured->sizesAs(now))
            m_hints = {QLabel::sizeHint(), QLabel::minimumSizeHint()};
        m_measured = std::move(now);
        return m_hints;
    }

    mutable std::optional<Measure> m_measured; // what m_hints were made for
    mutable std::pair<QSize, QSize> m_hints;
};

QWidget *centred(QWidget *content)
{
    return new Band(content);
}

// Shows or hides with a fade while the window is on screen, at once otherwise.
void fade(QWidget *widget, bool shown, int milliseconds)
{
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
    auto *running = widget->findChild<QPropertyAnimation *>(QStringLiteral("fade"), Qt::FindDirectChildrenOnly);
    if (running ? running->property("shown").toBool() == shown : shown == !widget->isHidden())
        return;
    if (running) {
        running->stop();
        running->setObjectName({});
        running->deleteLater();
    }
    if (!widget->window()->isVisible()) {
        if (effect)
            effect->setOpacity(1.0);
        widget->setVisible(shown);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    if (widget->isHidden())
        effect->setOpacity(0.0);
    widget->setVisible(true);
    auto *animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setObjectName(QStringLiteral("fade"));
    animation->setProperty("shown", shown);
    animation->setDuration(milliseconds);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setEndValue(shown ? 1.0 : 0.0);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget, animation, shown] {
        widget->setVisible(shown);
        animation->setObjectName({});
        animation->deleteLater();
    });
    animation->start();
}

} // namespace

WritingView::WritingView(WritingCoordinator &coordinator, SyncEngine &sync, QWidget *parent)
    : QWidget(parent), m_coordinator(coordinator), m_sync(sync)
{
    const QFont base = font();
    const QFont caption = sized(base, ScreenStyle::captionSize);

    // Header: the day and the title, the clock at the trailing end.
    m_dayTitle = new QLabel;
    m_dayTitle->setObjectName(QStringLiteral("dayTitle"));
    QFont dayFont = sized(base, ScreenStyle::captionSize, QFont::Medium);
    dayFont.setLetterSpacing(QFont::AbsoluteSpacing, ScreenStyle::scaled(1.2));
    m_dayTitle->setFont(dayFont);
    ScreenStyle::setSecondaryText(m_dayTitle);
    auto *title = new QLabel(tr("Today's writing"));
    title->setObjectName(QStringLiteral("title"));
    title->setFont(sized(base, ScreenStyle::title2Size, QFont::DemiBold));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(scaledInt(4));
    titles->addWidget(m_dayTitle);
    titles->addWidget(title);
    m_timer = new TimerDisplay(34);
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(scaledInt(40), scaledInt(20), scaledInt(40), scaledInt(8));
    headerLayout->addLayout(titles);
    headerLayout->setAlignment(titles, Qt::AlignBottom);
    headerLayout->addStretch();
    headerLayout->addWidget(m_timer, 0, Qt::AlignBottom);

    m_goalPicker = new GoalPicker;
    m_goalPicker->setObjectName(QStringLiteral("goalPicker"));
    m_goalPicker->setContentsMargins(0, 0, 0, scaledInt(4));
    connect(m_goalPicker, &GoalPicker::selected, &m_coordinator, [this](int minutes) { m_coordinator.setGoal(minutes); });

    m_archivedNotice = new QLabel;
    m_archivedNotice->setObjectName(QStringLiteral("archivedNotice"));
    m_archivedNotice->setAlignment(Qt::AlignCenter);
    m_archivedNotice->setContentsMargins(0, 0, 0, scaledInt(4));
    m_archivedNotice->setFont(sized(base, ScreenStyle::calloutSize));
    ScreenStyle::setSecondaryText(m_archivedNotice);

    m_editor = new WritingEditor(m_coordinator);
    m_editor->setObjectName(QStringLiteral("editor"));
    // Named as the page's title reads.
    m_editor->setAccessibleName(title->text());

    // Footer: word count, then the notice, the save state and the backup status.
    auto *footer = new QWidget;
    footer->setObjectName(QStringLiteral("footer"));
    footer->setFont(caption);
    ScreenStyle::setSecondaryText(footer);
    auto *footerLayout = new QHBoxLayout(footer);
    m_footerLayout = footerLayout;
    footerLayout->setContentsMargins(scaledInt(40), scaledInt(12), scaledInt(40), scaledInt(12));
    m_wordCount = new CountLabel;
    m_wordCount->setObjectName(QStringLiteral("wordCount"));
    m_notice = new QLabel;
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_saveState = new TwoLineLabel;
    m_saveState->setObjectName(QStringLiteral("saveState"));
    m_saveState->setTextFormat(Qt::PlainText);
    // Heard as they change, while the focus stays in the editor.
    ScreenReader::makeAlert(m_notice);
    ScreenReader::makeAlert(m_saveState);
    m_statusSeparator = new QLabel(QStringLiteral("·"));
    m_statusSeparator->setObjectName(QStringLiteral("backupStatusSeparator"));
    m_statusSlot = new QWidget;
    m_statusSlot->setObjectName(QStringLiteral("backupStatus"));
    m_statusSlotLayout = new QHBoxLayout(m_statusSlot);
    m_statusSlotLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->addWidget(m_wordCount);
    footerLayout->addStretch();
    footerLayout->addWidget(m_notice);
    footerLayout->addWidget(m_saveState);
    footerLayout->addWidget(m_statusSeparator);
    footerLayout->addWidget(m_statusSlot);

    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(centred(header));
    page->addWidget(m_goalPicker);
    page->addWidget(m_archivedNotice);
    page->addWidget(m_editor, 1);
    page->addWidget(centred(footer));

    connect(&m_coordinator, &WritingCoordinator::writableDateChanged, this, &WritingView::showDay);
    connect(&m_coordinator, &WritingCoordinator::totalActiveSecondsChanged, this, &WritingView::showProgress);
    connect(&m_coordinator, &WritingCoordinator::goalSecondsChanged, this, &WritingView::showProgress);
    connect(&m_coordinator, &WritingCoordinator::isWritingActiveChanged, this, &WritingView::showProgress);
    connect(&m_coordinator, &WritingCoordinator::completionPulseChanged, this, &WritingView::showProgress);
    connect(&m_coordinator, &WritingCoordinator::entryChanged, this, &WritingView::showEntry);
    connect(&m_coordinator, &WritingCoordinator::isPageWritableChanged, this, &WritingView::showEntry);
    connect(&m_coordinator, &WritingCoordinator::textChanged, this, &WritingView::showText);
    connect(&m_coordinator, &WritingCoordinator::noticeChanged, this, &WritingView::showNotice);
    connect(&m_coordinator, &WritingCoordinator::saveStateChanged, this, &WritingView::showSaveState);
    connect(&m_sync, &SyncEngine::accountChanged, this, &WritingView::showBackup);

    showDay();
    showProgress();
    showEntry();
    showText();
    showNotice();
    showSaveState();
    showBackup();
}

void WritingView::setBackupStatusLine(QWidget *line)
{
    delete m_statusLine;
    m_statusLine = line;
    if (line)
        m_statusSlotLayout->addWidget(line);
}

QString WritingView::dayTitle(const LocalDate &day, const QLocale &locale)
{
    return locale.toUpper(DateTexts::weekdayMonthDay(day, locale));
}

QString WritingView::wordCountText(qint64 count)
{
    return count == 1 ? tr("%1 word").arg(count) : tr("%1 words").arg(count);
}

QString WritingView::saveStateText(const WritingCoordinator::SaveState &state)
{
    using Kind = WritingCoordinator::SaveState::Kind;
    switch (state.kind) {
    case Kind::saved:
        return tr("Saved locally");
    case Kind::pending:
        return tr("Saving…");
    case Kind::failed:
        return tr("Not saved: ") + state.message;
    }
    return {};
}

void WritingView::showDay()
{
    m_dayTitle->setText(dayTitle(m_coordinator.writableDate()));
}

void WritingView::showProgress()
{
    m_timer->setGoalSeconds(m_coordinator.goalSeconds());
    m_timer->setActiveSeconds(m_coordinator.totalActiveSeconds());
    m_timer->setIsActive(m_coordinator.isWritingActive());
    m_timer->setCompletionPulse(m_coordinator.completionPulse());
    m_goalPicker->setSelectedSeconds(m_coordinator.goalSeconds());
    const bool started = m_coordinator.hasStartedWriting();
    m_goalPicker->setEnabled(!started);
    fade(m_goalPicker, !started, 300);
}

void WritingView::showEntry()
{
    const bool archived = m_coordinator.isReadOnly();
    const bool waiting = !archived && !m_coordinator.isPageWritable();
    // The editor follows the coordinator's writable state itself.
    m_archivedNotice->setText(waiting ? WritingCoordinator::todayOpensShortlyNotice
                                      : tr("This page has been archived and can no longer be edited."));
    m_archivedNotice->setVisible(archived || waiting);
}

void WritingView::showText()
{
    m_wordCount->setText(wordCountText(m_coordinator.wordCount()));
}

void WritingView::showNotice()
{
    const auto &notice = m_coordinator.notice();
    if (notice)
        m_notice->setText(*notice);
    fade(m_notice, notice.has_value(), 350);
    if (notice)
        ScreenReader::announce(m_notice);
}

void WritingView::showSaveState()
{
    const auto &state = m_coordinator.saveState();
    m_saveState->setText(saveStateText(state));
    const bool failed = state.kind == WritingCoordinator::SaveState::Kind::failed;
    // A failure's sentence takes the footer's free width, on two lines at most where the
    // window is too narrow for one; the tooltip holds it whole.
    m_saveState->setWordWrap(failed);
    m_saveState->setToolTip(failed ? m_saveState->text() : QString());
    m_saveState->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_saveState->setSizePolicy(failed ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_footerLayout->setStretchFactor(m_saveState, failed ? 1 : 0);
    if (failed)
        ScreenStyle::setTextColor(m_saveState, ScreenStyle::failureColor());
    else
        ScreenStyle::useHostText(m_saveState);
    // Each try fails again while the disk stays full: said once, until a save works.
    if (failed)
        ScreenReader::announceProblem(m_saveState, m_saveState->text());
    else if (state.kind == WritingCoordinator::SaveState::Kind::saved)
        ScreenReader::announceProblem(m_saveState, QString());
}

void WritingView::showBackup()
{
    const bool on = m_sync.isOn();
    m_statusSeparator->setVisible(on);
    m_statusSlot->setVisible(on);
}
