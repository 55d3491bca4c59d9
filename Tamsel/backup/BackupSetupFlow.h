#pragma once

#include "crypto/RecoveryKey.h"
#include "sync/SyncEngine.h"
#include "sync/SyncRecords.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <exception>
#include <functional>
#include <optional>

class SyncEngine;

// The steps behind the backup set-up sheet: what the user typed, where the journey is,
// whether an operation runs and the last failure. Has no widgets of its own; the sheet
// shows one screen per step and follows `changed`. Lives on the main thread.
class BackupSetupFlow : public QObject {
    Q_OBJECT

public:
    enum class Mode { enable, restore, reauthenticate };
    static QString rawValue(Mode mode);
    static std::optional<Mode> modeFromRawValue(const QString &raw);

    struct Step {
        enum class Kind { email, code, createPassphrase, unlock, recoveryKey, done };
        Kind kind = Kind::email;
        RecoveryKey key; // recoveryKey only

        static Step recoveryKeyStep(RecoveryKey key) { return Step{Kind::recoveryKey, std::move(key)}; }
        friend bool operator==(const Step &a, const Step &b)
        {
            return a.kind == b.kind && (a.kind != Kind::recoveryKey || a.key == b.key);
        }
    };

    static constexpr int minimumPassphraseLength = 8;

    // In mode reauthenticate the e-mail starts as the stored account's address.
    BackupSetupFlow(SyncEngine &sync, Mode mode, bool hasHistory, std::function<void()> finish,
                    QObject *parent = nullptr);
    ~BackupSetupFlow() override;

    SyncEngine &sync() const { return m_sync; }
    Mode mode() const { return m_mode; }
    bool hasHistory() const { return m_hasHistory; }
    void finish() const { m_finish(); }

    const Step &step() const { return m_step; }
    const QString &email() const { return m_email; }
    const QString &code() const { return m_code; }
    const QString &passphrase() const { return m_passphrase; }
    const QString &confirmation() const { return m_confirmation; }
    BackupScope scope() const { return m_scope; }
    bool useRecoveryKey() const { return m_useRecoveryKey; }
    const QString &recoveryKeyText() const { return m_recoveryKeyText; }
    bool savedRecoveryKey() const { return m_savedRecoveryKey; }
    bool isWorking() const { return m_isWorking; }
    const std::optional<QString> &error() const { return m_error; }
    // The recovery key of a new backup that the service holds although this computer
    // could not finish it; shown with the error until creating it again succeeds.
    const std::optional<RecoveryKey> &keyInForce() const { return m_keyInForce; }

    // Each stores the value and emits `changed` only when it differs (texts compared
    // under canonical equivalence).
    void setStep(Step step);
    void setEmail(const QString &value);
    void setCode(const QString &value);
    void setPassphrase(const QString &value);
    void setConfirmation(const QString &value);
    void setScope(BackupScope value);
    void setUseRecoveryKey(bool value);
    void setRecoveryKeyText(const QString &value);
    void setSavedRecoveryKey(bool value);
    void setError(std::optional<QString> value);

    // Clears the error, marks the flow working and runs the operation on the main
    // thread; returns at once. A failure becomes `error`. Does not refuse overlaps.
    void run(std::function<QCoro::Task<void>(BackupSetupFlow &)> operation);

    // The operations the sheet hands to run(); each changes the step only on success.
    QCoro::Task<void> sendCode();
    QCoro::Task<void> verifyCode();
    QCoro::Task<void> confirmPassphrase();
    QCoro::Task<void> unlockBackup();

    // Opens at the key screen with a recovery key that an earlier run could not show,
    // with what the start could learn of it from the service.
    void showUnshownKey(const SyncEngine::UnshownKey &unshown);
    bool keyFromEarlierRun() const { return m_unshownKey.has_value(); }
    const std::optional<SyncEngine::UnshownKey> &unshownKey() const { return m_unshownKey; }
    // The person confirmed keeping the key on screen: the engine keeps it no longer.
    void keyShown();

    // Overwrites the text's storage when no more than `holders` copies (this one
    // included) share it, then empties the text.
    static void overwrite(QString &text, int holders = 1);

    bool canUnlock() const;
    bool canCreate() const;

    // The text of the recovery-key file, with the e-mail as typed.
    QString recoveryKeyFileText(const RecoveryKey &key) const;

    // The one-line message for a failed set-up, sign-in, unlock or key operation: the
    // backup's one errorMessage().
    static QString errorMessage(const std::exception &error);
    static QString errorMessage(std::exception_ptr error);

    // The sync service the flow signs in with: the built-in address unless a test
    // points it elsewhere.
    static QUrl serverURL();
    static void setServerURLForTesting(const QUrl &url);

signals:
    void changed();

private:
    void setWorking(bool value);
    // Runs the operation that run() left in m_nextOperation.
    QCoro::Task<void> runNext();
    void assignText(QString &field, const QString &value);
    // assignText for a passphrase: kept in storage of the flow's own, the old text overwritten.
    void assignSecret(QString &field, const QString &value);
    // Overwrites a passphrase of the flow's, unless an operation that reads it still runs.
    void overwriteSecret(QString &text);
    // Overwrites the passphrase and its confirmation, then empties them: the set-up or
    // unlock they were typed for has ended, and the engine reads them no more.
    void forgetPassphrase();

    SyncEngine &m_sync;
    const Mode m_mode;
    const bool m_hasHistory;
    const std::function<void()> m_finish;

    Step m_step;
    QString m_email;
    QString m_code;
    QString m_passphrase;
    QString m_confirmation;
    BackupScope m_scope = BackupScope::allHistory;
    bool m_useRecoveryKey = false;
    QString m_recoveryKeyText;
    bool m_savedRecoveryKey = false;
    bool m_isWorking = false;
    std::optional<QString> m_error;
    std::optional<RecoveryKey> m_keyInForce;
    std::optional<SyncEngine::UnshownKey> m_unshownKey;
    std::function<QCoro::Task<void>(BackupSetupFlow &)> m_nextOperation;
};
