#pragma once

#include "BackupSetupView.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QAbstractButton;
class QDialog;

// The first-run choice: keep the writing on this computer, or turn on the cloud backup
// (or restore one), whose set-up then takes the place of the choices in the same sheet.
// Writes nothing itself; `onFinish` ends onboarding.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    OnboardingView(SyncEngine &sync, std::function<void()> onFinish, QWidget *parent = nullptr);

    // The view in a window-modal dialog that Escape and the close button do not dismiss.
    static QDialog *makeSheet(SyncEngine &sync, std::function<void()> onFinish, QWidget *parent);

    std::optional<BackupSetupFlow::Mode> setupMode() const { return m_setupMode; }
    // The set-up content while a mode is chosen, else null.
    BackupSetupView *setupView() const { return m_setupView; }

    // Handed to the set-up flow: ends onboarding once backup is on, else back to the choices.
    void finishSetup();

    // One choice card, clickable anywhere on it.
    static QAbstractButton *choiceCard(const QString &title, const QString &detail, bool recommended,
                                       QWidget *parent);

private:
    void setSetupMode(std::optional<BackupSetupFlow::Mode> mode);

    SyncEngine &m_sync;
    std::function<void()> m_onFinish;
    std::optional<BackupSetupFlow::Mode> m_setupMode;
    QWidget *m_choices;
    QPointer<BackupSetupView> m_setupView;
};
