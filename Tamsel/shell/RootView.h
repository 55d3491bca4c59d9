#pragma once

#include <QPointer>
#include <QWidget>

class AppModel;
class CalendarView;
class QAction;
class QDialog;
class QStackedLayout;
class QToolBar;
class QToolButton;

// The main window's content once start-up succeeded: today's page or the calendar,
// the toolbar with the calendar toggle and the conflicts button, and the first-run
// and conflict sheets.
class RootView final : public QWidget {
    Q_OBJECT
public:
    explicit RootView(AppModel &model, QWidget *parent = nullptr);
    ~RootView() override;

    AppModel &model() const { return m_model; }
    bool showingOnboarding() const { return m_showingOnboarding; }
    bool showingConflicts() const { return m_showingConflicts; }

    QToolBar *toolBar() const { return m_toolBar; }
    QAction *calendarToggle() const { return m_calendarToggle; }
    QToolButton *conflictsButton() const { return m_conflictsButton; }
    // The page or the calendar, whichever is shown.
    QWidget *content() const;

    void checkOnboarding();
    void finishOnboarding();
    void closeConflicts();
    void toggleCalendar();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showContent();
    void updateCalendarToggle();
    void updateConflictsButton();
    void setShowingOnboarding(bool showing);
    void setShowingConflicts(bool showing);
    void presentSheet(QDialog *sheet);

    AppModel &m_model;
    bool m_showingOnboarding = false;
    bool m_showingConflicts = false;
    bool m_askedForUnshownKey = false;
    QToolBar *m_toolBar = nullptr;
    QAction *m_calendarToggle = nullptr;
    QToolButton *m_calendarButton = nullptr;
    QToolButton *m_conflictsButton = nullptr;
    QAction *m_conflictsAction = nullptr;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_page = nullptr;
    CalendarView *m_calendar = nullptr;
    qreal m_calendarScale = 0; // ScreenStyle::scale() when the calendar was made
    QPointer<QDialog> m_onboardingSheet;
    QPointer<QDialog> m_conflictsSheet;
};
