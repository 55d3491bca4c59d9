#pragma once

#include "BackupSetupFlow.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

// The face of one BackupSetupFlow: one screen per step, fields bound to the flow, and
// the two things done with a new recovery key (copy it, save it as a file). Makes its
// own flow and keeps it for its whole life.
class BackupSetupView : public QWidget {
    Q_OBJECT

public:
    BackupSetupView(SyncEngine &sync, BackupSetupFlow::Mode mode, bool hasHistory, std::function<void()> finish,
                    QWidget *parent = nullptr);
    ~BackupSetupView() override;

    // The view in a window-modal dialog that closes only through `finish`: Escape is the
    // screen's "Cancel", where it has one.
    static QDialog *makeSheet(SyncEngine &sync, BackupSetupFlow::Mode mode, bool hasHistory,
                              std::function<void()> finish, QWidget *parent);

    // At start: when the engine finds a recovery key that an earlier run sent but never
    // showed, and the service still holds it, a sheet opens at the key screen with a
    // short explanation and is handed to `present`. Gives that sheet, or null.
    static QCoro::Task<QDialog *> showUnshownKey(SyncEngine &sync, QWidget *parent,
                                                 std::function<void(QDialog *)> present);

    BackupSetupFlow &flow() const { return *m_flow; }

    // Asks where to save the recovery-key file, offering the suggested path; an empty path
    // means cancelled. Tests put a stand-in in place of the save panel.
    std::function<QString(QWidget *parent, const QString &suggestedPath)> chooseSaveFile;

    void copyRecoveryKey(const RecoveryKey &key);
    void saveRecoveryKeyFile(const RecoveryKey &key);
    void toggleUnlockMethod();

private:
    // Screens are rebuilt when the step (or the unlock method) changes; everything
    // else is refreshed in place.
    void flowChanged();
    void rebuild();
    void refresh();
    void addHeader(const QString &title, const QString &message);
    // A field named `label` for screen readers; the placeholder is only a hint.
    QLineEdit *addField(const QString &name, const QString &label, const QString &placeholder, bool secure,
                        const QString &value, void (BackupSetupFlow::*setter)(const QString &));
    // The button row: secondary button, stretch, progress, "Cancel", primary.
    void addButtonRow(QPushButton *secondary, bool withCancel, QPushButton *primary);
    // Return in the field runs the operation without the button's test.
    void submitOnReturn(QLineEdit *field, QCoro::Task<void> (BackupSetupFlow::*operation)());
    void runOperation(QCoro::Task<void> (BackupSetupFlow::*operation)());
    // Overwrites and empties the screen's passphrase fields; storage that the field
    // shares with another text is only let go.
    void clearPassphraseFields();

    BackupSetupFlow *m_flow;
    QVBoxLayout *m_layout;
    QWidget *m_screen = nullptr;
    QLabel *m_errorLabel;
    QPointer<QPushButton> m_primary;
    QPointer<QProgressBar> m_progress;
    QPointer<QLineEdit> m_emailField;
    QPointer<QLineEdit> m_codeField;
    QPointer<QLabel> m_codeMessage;
    QPointer<QWidget> m_keyInForceBox;
    QPointer<QLabel> m_keyInForceLabel;
    // The screen's field that takes the keyboard, if any.
    QPointer<QLineEdit> m_entryField;
    bool m_wasWorking = false;
    BackupSetupFlow::Step m_shownStep;
    bool m_shownRecoveryMethod = false;
};
