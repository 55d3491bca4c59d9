#include "RootView.h"

#include "AppModel.h"
#include "BackupSetupView.h"
#include "BackupStatusText.h"
#include "ButtonKeys.h"
#include "CalendarView.h"
#include "ConflictResolutionView.h"
#include "Icons.h"
#include "OnboardingView.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include "ScreenStyle.h"
#include "WindowCommands.h"
#include "WritingEditor.h"
#include "WritingView.h"

#include <QAction>
#include <QDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QStackedLayout>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

RootView::RootView(AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    ScreenStyle::useTextBackground(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_toolBar = new QToolBar(this);
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    layout->addWidget(m_toolBar);

    m_calendarToggle = new QAction(this);
    m_calendarToggle->setObjectName(QStringLiteral("calendarToggle"));
    m_calendarToggle->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    m_calendarToggle->setShortcutContext(Qt::WindowShortcut);
    connect(m_calendarToggle, &QAction::triggered, this, &RootView::toggleCalendar);
    m_toolBar->addAction(m_calendarToggle);
    m_calendarButton = qobject_cast<QToolButton *>(m_toolBar->widgetForAction(m_calendarToggle));
    // The toolbar makes its buttons unfocusable; this one is the way between page and
    // calendar that Tab reaches.
    m_calendarButton->setFocusPolicy(Qt::TabFocus);
    ButtonKeys::pressOnReturn(m_calendarButton);

    auto *spacer = new QWidget(m_toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolBar->addWidget(spacer);

    m_conflictsButton = new QToolButton(m_toolBar);
    m_conflictsButton->setObjectName(QStringLiteral("conflictsButton"));
    m_conflictsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_conflictsButton->setIcon(Icons::warningTriangle());
    m_conflictsButton->setToolTip(tr("A day was written on two computers at once"));
    connect(m_conflictsButton, &QToolButton::clicked, this, [this] { setShowingConflicts(true); });
    ButtonKeys::pressOnReturn(m_conflictsButton);
    m_conflictsAction = m_toolBar->addWidget(m_conflictsButton);

    m_stack = new QStackedLayout;
    layout->addLayout(m_stack, 1);
    WritingCoordinator &writing = m_model.writing();
    auto *page = new WritingView(writing, m_model.sync(), this);
    page->setBackupStatusLine(new BackupStatusText(m_model.sync(), page));
    m_page = page;
    m_stack->addWidget(m_page);

    connect(&m_model, &AppModel::showingCalendarChanged, this, &RootView::showContent);
    connect(&m_model.sync(), &SyncEngine::conflictsChanged, this, &RootView::updateConflictsButton);
    // A set-up that an earlier run left unfinished may turn backup on at start, under
    // the first-run choices: the first run is over then.
    connect(&m_model.sync(), &SyncEngine::accountChanged, this, [this] {
        if (!m_showingOnboarding || !m_model.sync().isOn() || !m_onboardingSheet)
            return;
        auto *onboarding = m_onboardingSheet->findChild<OnboardingView *>();
        if (onboarding && !onboarding->setupMode())
            finishOnboarding();
    });
    // A rotation's answer was lost: after a pass, the service may show which key it holds.
    connect(&m_model.sync(), &SyncEngine::unshownKeyMayBeWaiting, this, [this] {
        BackupSetupView::showUnshownKey(m_model.sync(), window(), [this](QDialog *sheet) { presentSheet(sheet); });
    });
    showContent();
    updateConflictsButton();
}

RootView::~RootView() = default;

QWidget *RootView::content() const
{
    return m_stack->currentWidget();
}

void RootView::showContent()
{
    if (m_model.showingCalendar()) {
        // Made once; each opening starts it afresh on the current month's data. Its sizes
        // are those of the application font it was made for: another font makes a new one.
        if (m_calendar && m_stack->currentWidget() != m_calendar && m_calendarScale != ScreenStyle::scale()) {
            m_stack->removeWidget(m_calendar);
            m_calendar->hide();
            m_calendar->deleteLater();
            m_calendar = nullptr;
        }
        if (!m_calendar) {
            m_calendar = new CalendarView(m_model.store(), m_model.sync(), m_model.writing(), this);
            m_calendarScale = ScreenStyle::scale();
            connect(m_calendar, &CalendarView::backToTodayRequested, this,
                    [this] { m_model.setShowingCalendar(false); });
            m_stack->addWidget(m_calendar);
        } else if (m_stack->currentWidget() != m_calendar) {
            m_calendar->reopen();
        }
        m_stack->setCurrentWidget(m_calendar);
        m_calendar->setFocus();
    } else {
        m_stack->setCurrentWidget(m_page);
        // Back to typing: the page itself takes no keys.
        static_cast<WritingView *>(m_page)->editor()->setFocus();
    }
    updateCalendarToggle();
}

void RootView::updateCalendarToggle()
{
    const bool calendar = m_model.showingCalendar();
    const QString label = calendar ? tr("Back to today's page") : tr("Calendar");
    m_calendarToggle->setIcon(calendar ? Icons::squareAndPencil() : Icons::calendar());
    m_calendarToggle->setText(label);
    m_calendarToggle->setToolTip(label);
    if (m_calendarButton)
        m_calendarButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
}

void RootView::updateConflictsButton()
{
    const auto count = static_cast<int>(m_model.sync().conflicts().size());
    m_conflictsButton->setText(tr("%1 to review").arg(count));
    m_conflictsAction->setVisible(count > 0);
}

void RootView::changeEvent(QEvent *event)
{
    // The text background follows a new system palette (a dark theme).
    if (event->type() == QEvent::ApplicationPaletteChange)
        ScreenStyle::useTextBackground(this);
    QWidget::changeEvent(event);
}

void RootView::keyPressEvent(QKeyEvent *event)
{
    // A key that no shortcut took (the window is not the active one) and that no child
    // wanted: the window's command for it runs all the same.
    if (QAction *command = WindowCommands::forKey(this, event)) {
        command->trigger();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void RootView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    checkOnboarding();
    // Once per window: a recovery key that the last run sent but never showed.
    if (!m_askedForUnshownKey) {
        m_askedForUnshownKey = true;
        BackupSetupView::showUnshownKey(m_model.sync(), window(), [this](QDialog *sheet) { presentSheet(sheet); });
    }
}

void RootView::checkOnboarding()
{
    bool showing = false;
    try {
        showing = !m_model.store().isOnboarded();
    } catch (const std::exception &) {
        // An unreadable flag shows no sheet.
    }
    // Backup is on, so the first run chose it, although it ended before its last screen
    // (the application quit on the recovery key): the kept key is shown instead.
    if (showing && m_model.sync().isOn()) {
        finishOnboarding();
        return;
    }
    setShowingOnboarding(showing);
}

void RootView::finishOnboarding()
{
    try {
        m_model.store().markOnboarded();
    } catch (const std::exception &) {
        // The flag still reads false, so the sheet comes back next time.
    }
    setShowingOnboarding(false);
}

void RootView::setShowingOnboarding(bool showing)
{
    m_showingOnboarding = showing;
    if (!showing) {
        if (m_onboardingSheet)
            m_onboardingSheet->deleteLater();
        return;
    }
    if (m_onboardingSheet)
        return;
    m_onboardingSheet = OnboardingView::makeSheet(m_model.sync(), [this] { finishOnboarding(); }, window());
    presentSheet(m_onboardingSheet);
}

void RootView::closeConflicts()
{
    setShowingConflicts(false);
}

void RootView::setShowingConflicts(bool showing)
{
    m_showingConflicts = showing;
    if (!showing) {
        if (m_conflictsSheet)
            m_conflictsSheet->deleteLater();
        return;
    }
    if (m_conflictsSheet)
        return;
    m_conflictsSheet = ConflictListView::makeSheet(m_model.sync(), [this] { closeConflicts(); }, window());
    presentSheet(m_conflictsSheet);
}

// A sheet blocks the window, menu bar included, so the application-wide commands (Quit)
// are handed to the sheet as well.
void RootView::presentSheet(QDialog *sheet)
{
    const QList<QAction *> actions = window()->findChildren<QAction *>();
    for (QAction *action : actions)
        if (action->shortcutContext() == Qt::ApplicationShortcut)
            sheet->addAction(action);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void RootView::toggleCalendar()
{
    m_model.setShowingCalendar(!m_model.showingCalendar());
}
