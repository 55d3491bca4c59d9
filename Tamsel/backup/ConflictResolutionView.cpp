/*
 * Shows the sync engine's conflicting days one at a time. ConflictListView watches the engine's
 * conflict list and shows a ConflictResolutionView for the first day, or an "All settled." state
 * once the list is empty. The review lays out both versions side by side and hands the chosen
 * ConflictResolution to a callback that calls the engine; a throw there becomes an error line that
 * is kept across rebuilds. A list change with the same first day updates the review in place, and
 * a new first day replaces it. Replaced widgets are hidden and deleted later, because the change
 * can arrive from inside one of their own button clicks.
 */
#include "ConflictResolutionView.h"

#include "ButtonKeys.h"
#include "ScreenStyle.h"
#include "journal/Text.h"
#include "sync/ErrorMessage.h"
#include "sync/SyncEngine.h"

#include <QAction>
#include <QDate>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace {

using ScreenStyle::sized;

// The window text at 55% opacity, used for the captions, the explanation and the tint behind each
// version's text.
QColor secondaryColor(const QWidget *widget)
{
    QColor color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.55);
    return color;
}

using ScreenStyle::setTextColor;

// One version's column: a bold heading, the minutes-and-words caption, then the text, which takes
// all the extra height (stretch 1). `name` is how firstControl finds this computer's column.
QWidget *versionColumn(const QString &title, const EntryVersion &version, const QString &name)
{
    auto *column = new QWidget;
    column->setObjectName(name);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto *heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("title"));
    heading->setFont(sized(heading->font(), ScreenStyle::bodySize, QFont::Bold));
    auto *caption = new QLabel(ConflictResolutionView::captionText(version));
    caption->setObjectName(QStringLiteral("caption"));
    caption->setFont(sized(caption->font(), ScreenStyle::captionSize));
    setTextColor(caption, secondaryColor(caption));

    // Shown as it was typed: the Markdown is not styled here.
    auto *text = new QPlainTextEdit;
    text->setObjectName(QStringLiteral("text"));
    text->setReadOnly(true);
    // Selectable for copying, but read, not edited: no caret.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // An empty version shows "(empty)" instead of a blank box.
    text->setPlainText(version.markdown.isEmpty() ? ConflictResolutionView::tr("(empty)") : version.markdown);
    text->setAccessibleName(title);
    // The tint reuses the secondary colour's RGB at 7% alpha, so it follows a light or dark
    // palette; the 55% alpha is dropped here.
    const QColor shade = secondaryColor(text);
    text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(%1, %2, %3, 0.07); border: none;"
                                       " border-radius: 8px; padding: 12px; }")
                            .arg(shade.red())
                            .arg(shade.green())
                            .arg(shade.blue()));

    layout->addWidget(heading);
    layout->addWidget(caption);
    layout->addWidget(text, 1);
    return column;
}

} // namespace

ConflictResolutionView::ConflictResolutionView(SyncConflict conflict, std::function<void(ConflictResolution)> resolve,
                                               QWidget *parent)
    : QWidget(parent), m_conflict(std::move(conflict)), m_resolve(std::move(resolve))
{
    // The outer layout only ever holds m_content, which build() replaces whole each time.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    build();
}

void ConflictResolutionView::setConflict(SyncConflict conflict)
{
    // Nothing the review shows has changed, so the rebuild is skipped and the focus, selection and
    // scroll positions stay as they are.
    if (conflict.local == m_conflict.local && conflict.remote == m_conflict.remote &&
        conflict.isArchived == m_conflict.isArchived && conflict.date == m_conflict.date)
        return;
    m_conflict = std::move(conflict);
    build();
}

QString ConflictResolutionView::captionText(const EntryVersion &version)
{
    // For example, 690 active seconds are 11.5 minutes, which llround makes 12; 89 seconds (1.48
    // minutes) make 1.
    const auto minutes = std::llround(version.totalActiveSeconds() / 60.0);
    return tr("%1 min · %2 words").arg(minutes).arg(WordCounter::count(version.markdown));
}

QString ConflictResolutionView::dayTitle(const LocalDate &day, const QLocale &locale)
{
    // The stored calendar day itself, so no time zone can move it.
    return locale.toString(QDate(day.year, day.month, day.day), QLocale::LongFormat);
}

QWidget *ConflictResolutionView::firstControl() const
{
    // Relies on build() having named the local column "localColumn"; the first QPlainTextEdit
    // under it is that version's text.
    return m_content->findChild<QWidget *>(QStringLiteral("localColumn"))->findChild<QPlainTextEdit *>();
}

void ConflictResolutionView::build()
{
    // Newer content of the day keeps the focus in the review.
    const QWidget *focused = window()->focusWidget();
    // Asked before the old content is deleted, because afterwards the focused widget is gone; only
    // focus that was inside the old content is carried over.
    const bool hadFocus = m_content && focused && m_content->isAncestorOf(focused);
    // Deleting the old content also deletes the old m_errorLabel; the new label below takes its
    // state from m_error.
    delete m_content;
    m_content = new QWidget(this);
    layout()->addWidget(m_content);

    auto *content = new QVBoxLayout(m_content);
    content->setContentsMargins(24, 24, 24, 24);
    content->setSpacing(16);

    auto *header = new QVBoxLayout;
    header->setSpacing(4);
    auto *title = new QLabel(dayTitle(m_conflict.date, locale()));
    title->setObjectName(QStringLiteral("dayTitle"));
    title->setFont(sized(font(), ScreenStyle::title2Size, QFont::DemiBold));
    auto *explanation = new QLabel(
        m_conflict.isArchived
            ? tr("This day was written on two computers. It's archived, so both versions are kept; choose which one to show.")
            : tr("Today was edited on two computers while they were apart. Choose one, or combine both. Minutes from both count."));
    explanation->setObjectName(QStringLiteral("explanation"));
    explanation->setWordWrap(true);
    setTextColor(explanation, secondaryColor(this));
    header->addWidget(title);
    header->addWidget(explanation);
    content->addLayout(header);

    auto *versions = new QHBoxLayout;
    versions->setSpacing(16);
    versions->addWidget(versionColumn(tr("This computer"), m_conflict.local, QStringLiteral("localColumn")), 1);
    versions->addWidget(versionColumn(tr("Other computer"), m_conflict.remote, QStringLiteral("remoteColumn")), 1);
    content->addLayout(versions, 1);

    m_errorLabel = new QLabel;
    m_errorLabel->setObjectName(QStringLiteral("error"));
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    setTextColor(m_errorLabel, ScreenStyle::failureColor());
    // The error survives the rebuild: setConflict leaves m_error alone, so a failed attempt stays
    // visible on the newer content.
    m_errorLabel->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
    content->addWidget(m_errorLabel);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto addButton = [&](const QString &text, ConflictResolution choice, const char *name) {
        auto *button = new QPushButton(text);
        button->setObjectName(QLatin1String(name));
        // Not auto-default, so focusing a button does not make it Return's target; only the one
        // marked default below is.
        button->setAutoDefault(false);
        // `choice` is captured by value, so each button settles with its own resolution.
        connect(button, &QPushButton::clicked, this, [this, choice] { choose(choice); });
        buttons->addWidget(button);
        return button;
    };
    // An archived day only offers a choice of which version to show; "Combine Both" appears only
    // for a day that is not archived.
    if (m_conflict.isArchived) {
        addButton(tr("Show This Computer's"), ConflictResolution::keepLocal, "keepLocal");
        addButton(tr("Show Other Computer's"), ConflictResolution::keepRemote, "keepRemote");
    } else {
        addButton(tr("Combine Both"), ConflictResolution::combine, "combine");
        addButton(tr("Keep Other Computer's"), ConflictResolution::keepRemote, "keepRemote");
        addButton(tr("Keep This Computer's"), ConflictResolution::keepLocal, "keepLocal")->setDefault(true);
    }
    content->addLayout(buttons);
    // Focus is restored only if it was inside the old content, so a rebuild never pulls focus away
    // from elsewhere in the window.
    if (hadFocus)
        firstControl()->setFocus();
}

void ConflictResolutionView::choose(ConflictResolution choice)
{
    // A success removes the day from the engine's list, and the list view replaces this
    // review (later, never under our feet).
    QString failure;
    try {
        // m_resolve reports failure by throwing; any exception type is caught and turned into text
        // by errorMessage.
        m_resolve(choice);
        // Settled: an earlier attempt's error no longer holds.
        m_error.reset();
        m_errorLabel->hide();
        return;
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    // The message is stored in m_error as well as shown, so a later build() for newer content of
    // the same day shows it again.
    m_error = failure;
    m_errorLabel->setText(failure);
    m_errorLabel->show();
}

ConflictListView::ConflictListView(SyncEngine &sync, std::function<void()> finish, QWidget *parent)
    : QWidget(parent), m_sync(sync), m_finish(std::move(finish))
{
    ButtonKeys::install(this);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    // Every change in the engine's conflicts reruns showConflicts; the call below fills the view
    // at once.
    connect(&m_sync, &SyncEngine::conflictsChanged, this, &ConflictListView::showConflicts);
    showConflicts();
}

void ConflictListView::showConflicts()
{
    const std::vector<SyncConflict> &conflicts = m_sync.conflicts();
    // The focus goes from the review or the settled state that leaves to what replaces it,
    // and is given at first; elsewhere ("Close") it stays.
    const QWidget *focused = window()->focusWidget();
    // Having no focus at all counts as the first showing, so a freshly opened sheet focuses its
    // first control.
    const bool takeFocus = !focused || (m_review && m_review->isAncestorOf(focused))
        || (m_settled && m_settled->isAncestorOf(focused));
    // The widget is hidden at once so it leaves the screen and the layout now. Deletion is
    // deferred because the change may come from inside that widget's own click (choose, then
    // resolveConflict). m_review and m_settled are QPointers, so they turn null once the deletion
    // runs.
    auto retire = [](QWidget *widget) {
        if (!widget)
            return;
        widget->hide();
        widget->deleteLater();
    };

    if (conflicts.empty()) {
        retire(m_review);
        m_review = nullptr;
        // The settled state is already showing, so there is nothing to rebuild and the focus stays
        // where it is.
        if (m_settled)
            return;
        m_settled = new QWidget(this);
        m_settled->setObjectName(QStringLiteral("settled"));
        auto *stack = new QVBoxLayout(m_settled);
        stack->setContentsMargins(40, 40, 40, 40);
        stack->setSpacing(12);
        stack->addStretch();
        auto *label = new QLabel(tr("All settled."));
        label->setObjectName(QStringLiteral("settledLabel"));
        label->setFont(sized(font(), ScreenStyle::title3Size));
        auto *done = new QPushButton(tr("Done"));
        done->setObjectName(QStringLiteral("done"));
        done->setDefault(true);
        // "Done" only calls `finish`; the list never closes itself.
        connect(done, &QPushButton::clicked, this, [this] { m_finish(); });
        stack->addWidget(label, 0, Qt::AlignHCenter);
        stack->addWidget(done, 0, Qt::AlignHCenter);
        stack->addStretch();
        m_layout->addWidget(m_settled);
        if (takeFocus)
            done->setFocus();
        return;
    }

    retire(m_settled);
    m_settled = nullptr;
    const SyncConflict &head = conflicts.front();
    // The same first day, possibly with newer content, is updated in place. This keeps the
    // review's error line, and setConflict itself skips a conflict that has not changed.
    if (m_review && m_review->conflict().date == head.date) {
        m_review->setConflict(head);
        return;
    }
    retire(m_review);
    const LocalDate date = head.date;
    // The date is captured by value, so the review always settles the day it was built for, even
    // after the list has moved on.
    m_review = new ConflictResolutionView(
        head, [this, date](ConflictResolution choice) { m_sync.resolveConflict(date, choice); }, this);
    m_layout->addWidget(m_review);
    if (takeFocus)
        m_review->firstControl()->setFocus();
}

QDialog *ConflictListView::makeSheet(SyncEngine &sync, std::function<void()> finish, QWidget *parent)
{
    // The minimum size is 820 by 520, scaled. The toolbar holds only "Close", pushed to the right
    // by an expanding spacer.
    auto *sheet = new QDialog(parent);
    sheet->setObjectName(QStringLiteral("conflictsSheet"));
    sheet->setAccessibleName(tr("Conflicts"));
    sheet->setMinimumSize(ScreenStyle::scaledInt(820), ScreenStyle::scaledInt(520));
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *toolBar = new QToolBar(sheet);
    auto *spacer = new QWidget(toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolBar->addWidget(spacer);
    // The action's text is translated in QDialog's context.
    QAction *close = toolBar->addAction(QDialog::tr("Close"));
    close->setObjectName(QStringLiteral("close"));
    // `finish` is copied into this lambda, the Escape lambda and the list view, so all three call
    // the same closer.
    QObject::connect(close, &QAction::triggered, sheet, [finish] { finish(); });
    // A toolbar's buttons take no focus of their own; this one is in the Tab order.
    auto *closeButton = static_cast<QToolButton *>(toolBar->widgetForAction(close));
    closeButton->setFocusPolicy(Qt::TabFocus);
    ButtonKeys::pressOnReturn(closeButton);
    layout->addWidget(toolBar);
    layout->addWidget(new ConflictListView(sync, finish, sheet), 1);
    // Escape dismisses the sheet like "Close" does.
    QObject::connect(sheet, &QDialog::rejected, sheet, [finish] { finish(); });
    return sheet;
}
