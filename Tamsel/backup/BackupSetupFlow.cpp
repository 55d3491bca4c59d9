#include "BackupSetupFlow.h"

#include "BuildConfig.h"
#include "journal/Text.h"
#include "sync/ErrorMessage.h"
#include "sync/SyncEngine.h"

#include <QPointer>
#include <limits>
#include <sodium.h>

namespace {
std::optional<QUrl> &serverURLOverride()
{
    static std::optional<QUrl> url;
    return url;
}
} // namespace

QString BackupSetupFlow::rawValue(Mode mode)
{
    switch (mode) {
    case Mode::enable:
        return QStringLiteral("enable");
    case Mode::restore:
        return QStringLiteral("restore");
    case Mode::reauthenticate:
        return QStringLiteral("reauthenticate");
    }
    return {};
}

std::optional<BackupSetupFlow::Mode> BackupSetupFlow::modeFromRawValue(const QString &raw)
{
    for (Mode mode : {Mode::enable, Mode::restore, Mode::reauthenticate})
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

BackupSetupFlow::BackupSetupFlow(SyncEngine &sync, Mode mode, bool hasHistory, std::function<void()> finish,
                                 QObject *parent)
    : QObject(parent), m_sync(sync), m_mode(mode), m_hasHistory(hasHistory), m_finish(std::move(finish))
{
    if (m_mode == Mode::reauthenticate && m_sync.account())
        m_email = m_sync.account()->email;
}

BackupSetupFlow::~BackupSetupFlow()
{
    // Nobody is told: the sheet that listens may be going too.
    overwriteSecret(m_passphrase);
    overwriteSecret(m_confirmation);
}

void BackupSetupFlow::overwrite(QString &text, int holders)
{
    // In place: a detached copy would leave the shared storage as it was. Storage that
    // some other copy shares is only let go, as that copy must keep its text; text
    // without storage of its own (a literal) holds nothing typed.
    QArrayDataPointer<char16_t> &data = text.data_ptr();
    if (!text.isEmpty() && data.isMutable() && data.d_ptr()->ref_.loadRelaxed() <= holders)
        sodium_memzero(data.data(), size_t(text.size()) * sizeof(char16_t));
    text = QString();
}

void BackupSetupFlow::overwriteSecret(QString &text)
{
    // The flow's own storage, shared only with the operations it ran (the engine's copies,
    // the key derivation's on another thread); once none runs, nobody reads it any more.
    if (m_isWorking)
        text = QString();
    else
        overwrite(text, std::numeric_limits<int>::max());
}

void BackupSetupFlow::assignSecret(QString &field, const QString &value)
{
    const bool same = Text::equal(field, value);
    // A copy of its own, so that overwriting it never changes a text of the caller's.
    QString own(value.constData(), value.size());
    overwriteSecret(field);
    field = std::move(own);
    if (!same)
        emit changed();
}

void BackupSetupFlow::forgetPassphrase()
{
    const bool had = !m_passphrase.isEmpty() || !m_confirmation.isEmpty();
    overwrite(m_passphrase, std::numeric_limits<int>::max());
    overwrite(m_confirmation, std::numeric_limits<int>::max());
    if (had)
        emit changed();
}

void BackupSetupFlow::assignText(QString &field, const QString &value)
{
    // Equal under canonical equivalence: keep the new spelling, but nobody needs telling.
    const bool same = Text::equal(field, value);
    field = value;
    if (!same)
        emit changed();
}

void BackupSetupFlow::setStep(Step step)
{
    if (m_step == step)
        return;
    m_step = std::move(step);
    // On screen, not confirmed yet: should the service not hold it, the next check says so.
    if (m_step.kind == Step::Kind::recoveryKey)
        m_sync.recoveryKeyDisplayed(m_step.key);
    emit changed();
}

void BackupSetupFlow::setEmail(const QString &value) { assignText(m_email, value); }
void BackupSetupFlow::setCode(const QString &value) { assignText(m_code, value); }
void BackupSetupFlow::setPassphrase(const QString &value) { assignSecret(m_passphrase, value); }
void BackupSetupFlow::setConfirmation(const QString &value) { assignSecret(m_confirmation, value); }
void BackupSetupFlow::setRecoveryKeyText(const QString &value) { assignText(m_recoveryKeyText, value); }

void BackupSetupFlow::setScope(BackupScope value)
{
    if (m_scope == value)
        return;
    m_scope = value;
    emit changed();
}

void BackupSetupFlow::setUseRecoveryKey(bool value)
{
    if (m_useRecoveryKey == value)
        return;
    m_useRecoveryKey = value;
    emit changed();
}

void BackupSetupFlow::setSavedRecoveryKey(bool value)
{
    if (m_savedRecoveryKey == value)
        return;
    m_savedRecoveryKey = value;
    emit changed();
}

void BackupSetupFlow::setWorking(bool value)
{
    if (m_isWorking == value)
        return;
    m_isWorking = value;
    emit changed();
}

void BackupSetupFlow::setError(std::optional<QString> value)
{
    const bool same = m_error.has_value() == value.has_value() && (!m_error || Text::equal(*m_error, *value));
    m_error = std::move(value);
    if (!same)
        emit changed();
}

void BackupSetupFlow::run(std::function<QCoro::Task<void>(BackupSetupFlow &)> operation)
{
    setError(std::nullopt);
    setWorking(true);
    m_nextOperation = std::move(operation);
    // Starts at once and takes the operation before its first suspension.
    runNext();
}

QCoro::Task<void> BackupSetupFlow::runNext()
{
    QPointer<BackupSetupFlow> self(this);
    const auto operation = std::move(m_nextOperation);
    m_nextOperation = nullptr;
    std::optional<QString> failure;
    try {
        QCoro::Task<void> task = operation(*this);
        co_await task;
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    // The sheet may have gone while the operation ran.
    if (!self)
        co_return;
    if (failure)
        setError(failure);
    setWorking(false);
}

QUrl BackupSetupFlow::serverURL()
{
    if (serverURLOverride())
        return *serverURLOverride();
    return QUrl(QString::fromUtf8(BuildConfig::defaultSyncUrl));
}

void BackupSetupFlow::setServerURLForTesting(const QUrl &url)
{
    serverURLOverride() = url;
}

QCoro::Task<void> BackupSetupFlow::sendCode()
{
    QPointer<BackupSetupFlow> self(this);
    const QString email = m_email;
    const QUrl url = serverURL();
    QCoro::Task<void> task = m_sync.requestCode(email, url);
    co_await task;
    if (!self)
        co_return;
    // From here on the address reads as the account keeps it (the code screen, the key
    // file, Settings), not as it was typed.
    if (const std::optional<SyncEngine::PendingSignIn> &pending = m_sync.pending())
        setEmail(pending->email);
    setCode(QString());
    setStep(Step{Step::Kind::code, {}});
}

QCoro::Task<void> BackupSetupFlow::verifyCode()
{
    QPointer<BackupSetupFlow> self(this);
    const QString code = m_code;
    QCoro::Task<SignInOutcome> task = m_sync.verify(code);
    const SignInOutcome outcome = co_await task;
    if (!self)
        co_return;
    if (outcome == SignInOutcome::resumed) {
        setStep(Step{Step::Kind::done, {}});
        co_return;
    }
    // The backup used here is gone; this computer keeps its writing and backs all of it
    // up to the backup set up now (or since, on another computer).
    const QString gone = QStringLiteral("The backup this computer used no longer exists: it was deleted, perhaps on "
                                        "another computer. ");
    const QString kept = QStringLiteral(" Everything on this computer is kept and then uploaded.");
    if (outcome == SignInOutcome::replacedNeedsNewBackup)
        setError(gone + QStringLiteral("Choose a passphrase to set up backup again for ") + m_email
                 + QStringLiteral(".") + kept);
    if (outcome == SignInOutcome::replacedNeedsUnlock)
        setError(gone + QStringLiteral("A new backup was set up for ") + m_email
                 + QStringLiteral(" since: unlock it to back up to it.") + kept);
    // Restoring, or signing in again, with no backup on the service says so and goes on
    // to creating one: "done" would claim a backup that is off.
    if (m_mode != Mode::enable && outcome == SignInOutcome::needsNewBackup)
        setError(QStringLiteral("There is no backup for this email yet. You can set one up instead."));
    const bool create = outcome == SignInOutcome::needsNewBackup || outcome == SignInOutcome::replacedNeedsNewBackup;
    setStep(Step{create ? Step::Kind::createPassphrase : Step::Kind::unlock, {}});
}

QCoro::Task<void> BackupSetupFlow::confirmPassphrase()
{
    QPointer<BackupSetupFlow> self(this);
    const QString passphrase = m_passphrase;
    const BackupScope scope = m_scope;
    std::optional<RecoveryKey> key;
    std::exception_ptr failure;
    try {
        QCoro::Task<RecoveryKey> task = m_sync.createBackup(passphrase, scope);
        key = co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        // The service may hold the record although a local step failed: its key must
        // reach the person now, whatever happens next.
        if (std::optional<RecoveryKey> held = m_sync.unfinishedBackupKey(); held && held != m_keyInForce) {
            m_keyInForce = std::move(held);
            m_sync.recoveryKeyDisplayed(*m_keyInForce);
            emit changed();
        }
        std::rethrow_exception(failure);
    }
    forgetPassphrase();
    setStep(Step::recoveryKeyStep(std::move(*key)));
}

QCoro::Task<void> BackupSetupFlow::unlockBackup()
{
    QPointer<BackupSetupFlow> self(this);
    if (m_useRecoveryKey) {
        // A key that does not parse fails here, before any network call.
        const RecoveryKey key = RecoveryKey::parsing(m_recoveryKeyText);
        QCoro::Task<void> task = m_sync.unlock(key);
        co_await task;
    } else {
        const QString passphrase = m_passphrase;
        QCoro::Task<std::optional<RecoveryKey>> task = m_sync.unlock(passphrase);
        std::optional<RecoveryKey> sentFromHere = co_await task;
        if (!self)
            co_return;
        forgetPassphrase();
        // The backup opened is the one this computer created, whose key nobody saw yet.
        if (sentFromHere) {
            setStep(Step::recoveryKeyStep(std::move(*sentFromHere)));
            co_return;
        }
    }
    if (!self)
        co_return;
    m_finish();
}

void BackupSetupFlow::showUnshownKey(const SyncEngine::UnshownKey &unshown)
{
    m_email = unshown.email;
    m_unshownKey = unshown;
    setStep(Step::recoveryKeyStep(unshown.key));
    emit changed();
}

void BackupSetupFlow::keyShown()
{
    if (m_step.kind == Step::Kind::recoveryKey)
        m_sync.recoveryKeyShown(m_step.key);
}

bool BackupSetupFlow::canUnlock() const
{
    return m_useRecoveryKey ? !m_recoveryKeyText.isEmpty() : !m_passphrase.isEmpty();
}

bool BackupSetupFlow::canCreate() const
{
    return Text::graphemeCount(m_passphrase) >= minimumPassphraseLength && Text::equal(m_passphrase, m_confirmation);
}

QString BackupSetupFlow::recoveryKeyFileText(const RecoveryKey &key) const
{
    return QStringLiteral("Tamsel recovery key\nAccount: ") + m_email + QStringLiteral("\n\n") + key.description()
        + QStringLiteral("\n\nKeep this somewhere safe and private.\n");
}

QString BackupSetupFlow::errorMessage(const std::exception &error)
{
    return ::errorMessage(error);
}

QString BackupSetupFlow::errorMessage(std::exception_ptr error)
{
    return ::errorMessage(error);
}
