#include "sync/SyncEngine.h"

#include "service/SyncAPIError.h"

#include <QPointer>
#include <exception>

// Replacing the passphrase and the recovery key of the stored account. The change is
// sent as SyncEngineKeyChange.cpp says; its recovery key is kept (SyncEngineKeptKeys.cpp)
// before anything goes up.

QCoro::Task<RecoveryKey> SyncEngine::rotateCredentials(QString passphrase)
{
    const KeyOperation operation(*this);
    if (!m_account)
        throw SyncSetupError::notSignedIn();
    SyncAccount account = *m_account;
    const qint64 generation = m_accountGeneration;

    QCoro::Task<std::optional<QString>> readingToken = loadSessionToken(account);
    const std::optional<QString> token = co_await std::move(readingToken);
    if (!token)
        throw SyncSetupError::notSignedIn();
    QCoro::Task<std::optional<SymmetricKey>> readingKey = loadAccountKey(account);
    const std::optional<SymmetricKey> accountKey = co_await std::move(readingKey);
    if (!accountKey)
        throw SyncSetupError::notSignedIn();
    const std::shared_ptr<SyncAPI> client = api(account);

    // A rotation that went up but was not finished here is finished now, with its recovery key.
    const std::shared_ptr<KeyChange> change =
        keyChangeFor(m_unfinishedRotation, account.userId, account.serverUrl, account.keyVersion, accountKey);
    QPointer<SyncEngine> self(this);
    QCoro::Task<void> wrapping = wrapKeyChange(m_unfinishedRotation, change, passphrase);
    co_await std::move(wrapping);
    // Nothing goes up whose key could be lost with this process.
    QCoro::Task<void> keepingKey = keepKey(change, account.email, *token);
    co_await std::move(keepingKey);

    qint64 keyVersion = 0;
    bool conflict = false;
    std::exception_ptr failure;
    try {
        QCoro::Task<qint64> storing = storeKeyChange(change, *client, *token);
        keyVersion = co_await storing;
    } catch (const SyncAPIError &error) {
        // Another installation's record: this change never will be the service's.
        conflict = self && error.errorCase() == SyncAPIError::Case::keyVersionConflict
            && m_unfinishedRotation == change;
        if (!conflict) {
            if (self)
                dropUnsentChange(m_unfinishedRotation, change);
            throw;
        }
        failure = std::current_exception();
    }
    if (conflict) {
        dropChange(m_unfinishedRotation, change);
        QCoro::Task<void> forgetting = forgetKeptKey(change->recoveryKey);
        co_await std::move(forgetting);
        std::rethrow_exception(failure);
    }
    if (!self)
        throw SyncSetupError::notSignedIn();

    // Backup was turned off or another account set up meanwhile: saving the row now would
    // bring back an account whose keys are gone. The service already holds the new
    // record, so the new recovery key is still the one to keep.
    if (m_accountGeneration != generation) {
        dropChange(m_unfinishedRotation, change);
        co_return change->recoveryKey;
    }

    // A failure here keeps the change, so the next try only saves the row.
    account.keyVersion = keyVersion;
    m_store->saveSyncAccount(account);
    dropChange(m_unfinishedRotation, change);
    setAccount(account);
    co_return change->recoveryKey;
}

bool SyncEngine::rotationAnswerLost() const
{
    return m_unfinishedRotation && !m_unfinishedRotation->sent.empty() && !m_unfinishedRotation->storedVersion;
}

std::optional<RecoveryKey> SyncEngine::unfinishedRotationKey() const
{
    if (!m_unfinishedRotation || !m_account || m_unfinishedRotation->userId != m_account->userId
        || m_unfinishedRotation->serverURL != m_account->serverUrl
        || m_unfinishedRotation->baseVersion != m_account->keyVersion)
        return std::nullopt;
    return heldRecoveryKey(m_unfinishedRotation);
}

std::optional<RecoveryKey> SyncEngine::unconfirmedRotationKey() const
{
    if (!rotationAnswerLost() || unfinishedRotationKey())
        return std::nullopt;
    // Only an upload that may have been taken makes the key one that may be in force.
    const KeptKey *kept = keptKey(m_unfinishedRotation->recoveryKey);
    if (!kept || kept->state == KeptKey::State::kept)
        return std::nullopt;
    if (!m_account || m_unfinishedRotation->userId != m_account->userId
        || m_unfinishedRotation->serverURL != m_account->serverUrl
        || m_unfinishedRotation->baseVersion != m_account->keyVersion)
        return std::nullopt;
    return m_unfinishedRotation->recoveryKey;
}
