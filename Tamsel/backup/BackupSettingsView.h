#pragma once

#include "BackupSetupFlow.h"
#include "crypto/RecoveryKey.h"
#include "sync/SyncRecords.h"

#include <QCoroTask>
#include <QDialog>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class JournalStore;
class QCheckBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class SyncEngine;
class Updater;

// The backup pane of the Settings window. It keeps only which sheet or dialog is open
// and the message of its last failed action; everything else follows the engine, the
// store and the updater.
class BackupSettingsView final : public QWidget {
    Q_OBJECT

public:
    BackupSettingsView(SyncEngine &sync, JournalStore &store, Updater &updater, QWidget *parent = nullptr);

    // The "Backing up" row: the scope, with the start day shown as the calendar day it
    // is stored as, whatever the local time zone.
    static QString scopeText(const SyncAccount &account, const QLocale &locale = QLocale());
    // How the writing stays private; the disk's encryption is named only where the
    // journal's folder is on an encrypted device.
    static QString privacyText(bool diskEncrypted);
    // The message of the last failed turn-off or delete; it goes once a later one succeeds,
    // or the service confirms the deletion.
    const std::optional<QString> &error() const { return m_error; }

    // The open sheets and dialog, while open.
    QDialog *setupSheet() const { return m_setupSheet; }
    std::optional<BackupSetupFlow::Mode> setupMode() const { return m_setupMode; }
    QDialog *rotationSheet() const { return m_rotationSheet; }
    QDialog *conflictsSheet() const { return m_conflictsSheet; }
    QMessageBox *deleteConfirmation() const { return m_deleteConfirmation; }

    // The pane's fixed width, and the height its sections take at that width, wrapped
    // texts included.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    void backUpNow();
    QCoro::Task<void> turnOffBackup();
    QCoro::Task<void> deleteCloudBackup();

private:
    void refresh();
    void setError(std::optional<QString> message);
    void showSetup(BackupSetupFlow::Mode mode);
    void showRotation();
    void showConflicts();
    void confirmDelete();
    // Opens a sheet window-modally and deletes it once closed.
    void present(QDialog *sheet);
    static void dismiss(QPointer<QDialog> &sheet);

    SyncEngine &m_sync;
    JournalStore &m_store;
    Updater &m_updater;

    std::optional<BackupSetupFlow::Mode> m_setupMode;
    std::optional<QString> m_error;
    QPointer<QDialog> m_setupSheet;
    QPointer<QDialog> m_rotationSheet;
    QPointer<QDialog> m_conflictsSheet;
    QPointer<QMessageBox> m_deleteConfirmation;

    QGroupBox *m_setupSection = nullptr;
    QGroupBox *m_accountSection = nullptr;
    QGroupBox *m_keysSection = nullptr;
    QGroupBox *m_removeSection = nullptr;
    QFormLayout *m_accountRows = nullptr;
    QLabel *m_email = nullptr;
    QLabel *m_scope = nullptr;
    QPushButton *m_conflicts = nullptr;
    QPushButton *m_backUpNow = nullptr;
    QPushButton *m_signInAgain = nullptr;
    QLabel *m_errorLine = nullptr;
    QLabel *m_unshownKey = nullptr;
    QLabel *m_deleted = nullptr;
};

// The sheet that replaces the passphrase and the recovery key: a new passphrase typed
// twice, then the new key shown once until the user confirms keeping it.
class RotateCredentialsView final : public QDialog {
    Q_OBJECT

public:
    RotateCredentialsView(SyncEngine &sync, std::function<void()> onFinish, QWidget *parent = nullptr);

    const std::optional<RecoveryKey> &newKey() const { return m_newKey; }
    const std::optional<QString> &error() const { return m_error; }
    bool isWorking() const { return m_isWorking; }

    QCoro::Task<void> replaceKeys();

    // Escape and the window's close work as "Cancel" before the rotation and do nothing
    // while it runs or after it.
    void reject() override;

private:
    void refresh();

    SyncEngine &m_sync;
    const std::function<void()> m_onFinish;
    std::optional<RecoveryKey> m_newKey;
    // The service took a rotation that failed here: its key is in force, so it is shown
    // with the error until a later press finishes the rotation.
    std::optional<RecoveryKey> m_keyInForce;
    // The service's answer was lost: m_keyInForce may be in force, or not.
    bool m_keyMayBeInForce = false;
    std::optional<QString> m_error;
    bool m_isWorking = false;
    // Presses whose rotation has not ended yet (the engine refuses all but one).
    int m_runs = 0;

    QWidget *m_before = nullptr;
    QWidget *m_after = nullptr;
    QLineEdit *m_passphrase = nullptr;
    QLineEdit *m_confirmation = nullptr;
    QLabel *m_errorLine = nullptr;
    QWidget *m_keyInForceBox = nullptr;
    QLabel *m_keyInForceText = nullptr;
    QLabel *m_keyInForceNote = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_replace = nullptr;
    QLabel *m_keyText = nullptr;
    QCheckBox *m_saved = nullptr;
    QPushButton *m_done = nullptr;
};
