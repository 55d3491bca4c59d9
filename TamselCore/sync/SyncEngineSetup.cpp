#include "sync/SyncEngine.h"

#include "crypto/SyncCrypto.h"
#include "service/SyncAPIError.h"
#include "sync/OffMainThread.h"

#include <QCoroFuture>
#include <QPointer>
#include <algorithm>
#include <exception>

// Setting up a new backup and joining an existing one (unlock). The key change a new
// backup sends is SyncEngineKeyChange.cpp's; its recovery key is kept
// (SyncEngineKeptKeys.cpp) before anything goes up. None of them undoes a step when a
// later one fails.
// The awaited futures are built in named locals and the helpers are plain functions:
// GCC 12 destroys some coroutine temporaries and by-value coroutine parameters twice.

SyncEngine::PendingSignIn SyncEngine::signedInSession() const
{
    if (!m_pending || !m_pending->session)
        throw SyncSetupError::notSignedIn();
    return *m_pending;
}

std::optional<RecoveryKey> SyncEngine::unfinishedBackupKey() const
{
    if (!m_unfinishedBackup || !m_pending || !m_pending->session
        || m_unfinishedBackup->userId != m_pending->session->userId
        || m_unfinishedBackup->serverURL != serverURLText(m_pending->serverURL))
        return std::nullopt;
    return heldRecoveryKey(m_unfinishedBackup);
}

QCoro::Task<RecoveryKey> SyncEngine::createBackup(QString passphrase, BackupScope scope)
{
    const KeyOperation operation(*this);
    // Before the key record goes up: the keys it holds must be kept here too.
    QCoro::Task<void> checking = m_keyring.checkWritable();
    co_await std::move(checking);
    // The steps below work with the sign-in as it is now, whatever happens to pending meanwhile.
    const PendingSignIn signIn = signedInSession();
    const AuthSession &session = *signIn.session;

    // A backup whose record went up but that was not finished here is finished now with
    // the same keys: the service would take no second first record.
    const std::shared_ptr<KeyChange> change =
        keyChangeFor(m_unfinishedBackup, session.userId, serverURLText(signIn.serverURL), 0, std::nullopt);

    QPointer<SyncEngine> self(this);
    QCoro::Task<void> wrapping = wrapKeyChange(m_unfinishedBackup, change, passphrase);
    co_await std::move(wrapping);
    change->scope = scope;
    change->startDate = scope == BackupScope::fromStartDate ? std::optional(m_writableDate()) : std::nullopt;
    // Nothing goes up whose key could be lost with this process.
    QCoro::Task<void> keepingKey = keepKey(change, session.email, session.token);
    co_await std::move(keepingKey);

    // Any key record already there, and not this installation's own, means the account has a backup.
    bool recordExists = false;
    qint64 keyVersion = 0;
    try {
        QCoro::Task<qint64> storing = storeKeyChange(change, *signIn.api, session.token);
        keyVersion = co_await storing;
    } catch (const SyncAPIError &error) {
        if (error.errorCase() != SyncAPIError::Case::keyVersionConflict) {
            if (self)
                dropUnsentChange(m_unfinishedBackup, change);
            throw;
        }
        recordExists = true;
    }
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (recordExists) {
        QCoro::Task<void> forgetting = forgetKeptKey(change->recoveryKey);
        co_await std::move(forgetting);
        if (self)
            dropChange(m_unfinishedBackup, change);
        throw SyncSetupError::backupAlreadyExists();
    }

    // A failure here keeps the change, so the next try only repeats these local steps.
    QCoro::Task<void> finishing = finishNewBackup(change->accountKey, signIn.serverURL, session, scope, keyVersion, change);
    co_await std::move(finishing);
    co_return change->recoveryKey;
}

QCoro::Task<void> SyncEngine::finishNewBackup(SymmetricKey accountKey, QUrl serverURL, AuthSession session,
                                              BackupScope scope, qint64 keyVersion, std::shared_ptr<KeyChange> change)
{
    // A backup from a date starts on the writable day as it is once the service took the keys.
    std::optional<LocalDate> startDate;
    if (scope == BackupScope::fromStartDate)
        startDate = m_writableDate();
    QCoro::Task<void> keeping = keepNewAccount(accountKey, serverURL, session, scope, startDate, keyVersion);
    co_await std::move(keeping);
    dropChange(m_unfinishedBackup, std::move(change));
    m_pending.reset();
    reloadState(false);
    scheduleSync(0);
}

QCoro::Task<std::optional<RecoveryKey>> SyncEngine::unlock(QString passphrase)
{
    const KeyOperation operation(*this);
    // The steps below work with the sign-in as it is now, whatever happens to pending meanwhile.
    const PendingSignIn signIn = signedInSession();
    const AuthSession &session = *signIn.session;

    QPointer<SyncEngine> self(this);
    QCoro::Task<std::optional<KeyEnvelopes>> fetching = signIn.api->fetchKeys(session.token);
    const std::optional<KeyEnvelopes> record = co_await fetching;
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (!record)
        throw SyncSetupError::noBackupFound();

    const QFuture<WorkerOutcome<SymmetricKey>> opening = offMainThread<SymmetricKey>(
        [envelope = record->passphraseEnvelope, passphrase, userId = session.userId] {
            return SyncCrypto::unwrap(envelope, passphrase, userId);
        });
    const SymmetricKey accountKey = unpack(co_await opening);
    if (!self)
        throw SyncSetupError::notSignedIn();

    // The record may be the new backup this computer sent, whose answer was lost: its
    // recovery key opens it, and nobody has seen that key yet.
    std::optional<RecoveryKey> sentFromHere;
    const std::shared_ptr<KeyChange> change = m_unfinishedBackup;
    if (change && change->userId == session.userId && change->serverURL == serverURLText(signIn.serverURL)
        && std::any_of(change->sent.begin(), change->sent.end(), [&record](const auto &sent) {
               return sent.first == record->passphraseEnvelope && sent.second == record->recoveryEnvelope;
           }))
        sentFromHere = change->recoveryKey;
    // After a restart only the keyring knows it.
    try {
        QCoro::Task<void> loading = loadKeptKeys();
        co_await std::move(loading);
        for (const KeptKey &kept : *m_keptKeys) {
            if (sentFromHere || !kept.newBackup() || kept.userId != session.userId)
                continue;
            try {
                SyncCrypto::unwrap(record->recoveryEnvelope, kept.key, session.userId);
                sentFromHere = kept.key;
            } catch (const std::exception &) {
            }
        }
    } catch (const std::exception &) {
    }

    if (sentFromHere && (!m_account || m_account->userId != session.userId)) {
        // Finished as Create Backup would have; its key stays kept until it is shown.
        const BackupScope scope = change && change->recoveryKey == *sentFromHere ? change->scope : BackupScope::allHistory;
        QCoro::Task<void> finishing =
            finishNewBackup(accountKey, signIn.serverURL, session, scope, record->version, m_unfinishedBackup);
        co_await std::move(finishing);
        co_return sentFromHere;
    }
    QCoro::Task<void> storing = storeUnlockedKey(accountKey, record->version, signIn.serverURL, session);
    co_await std::move(storing);
    co_return std::nullopt;
}

QCoro::Task<void> SyncEngine::unlock(RecoveryKey recoveryKey)
{
    const KeyOperation operation(*this);
    // The steps below work with the sign-in as it is now, whatever happens to pending meanwhile.
    const PendingSignIn signIn = signedInSession();
    const AuthSession &session = *signIn.session;

    QPointer<SyncEngine> self(this);
    QCoro::Task<std::optional<KeyEnvelopes>> fetching = signIn.api->fetchKeys(session.token);
    const std::optional<KeyEnvelopes> record = co_await fetching;
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (!record)
        throw SyncSetupError::noBackupFound();

    // Cheap (HKDF and one AES-GCM opening), so it stays on this thread.
    const SymmetricKey accountKey = SyncCrypto::unwrap(record->recoveryEnvelope, recoveryKey, session.userId);
    QCoro::Task<void> storing = storeUnlockedKey(accountKey, record->version, signIn.serverURL, session);
    co_await std::move(storing);
}

QCoro::Task<void> SyncEngine::storeUnlockedKey(SymmetricKey accountKey, qint64 keyVersion, QUrl serverURL,
                                               AuthSession session)
{
    // The person holds the key in force: a new backup's key kept for showing is not needed.
    QPointer<SyncEngine> self(this);
    const QString userId = session.userId;
    QCoro::Task<void> forgetting =
        forgetKeptKeys([userId](const KeptKey &kept) { return kept.newBackup() && kept.userId == userId; });
    co_await std::move(forgetting);
    if (!self)
        throw SyncSetupError::notSignedIn();
    // The key may open what the feed held unreadable before.
    m_feedRead.reset();
    // Read only now: the account may have changed while the key was being opened.
    std::optional<SyncAccount> account = m_account;
    if (!account || account->userId != session.userId) {
        // Another installation's scope is not known here, so all history is backed up.
        QCoro::Task<void> keeping =
            keepNewAccount(accountKey, serverURL, session, BackupScope::allHistory, std::nullopt, keyVersion);
        co_await std::move(keeping);
    } else {
        QCoro::Task<void> writing = m_keyring.write(accountKey.bytes(), accountKeyName(account->userId));
        co_await std::move(writing);
        account->keyVersion = keyVersion;
        m_store->saveSyncAccount(*account);
    }

    m_pending.reset();
    dropChange(m_unfinishedBackup, m_unfinishedBackup);
    reloadState(false);
    scheduleSync(0);
}

QCoro::Task<void> SyncEngine::keepNewAccount(SymmetricKey accountKey, QUrl serverURL, AuthSession session,
                                             BackupScope scope, std::optional<LocalDate> startDate, qint64 keyVersion)
{
    // Raised first, so a pass under way stops before it writes into the tables replaced here.
    moveAccountGeneration();
    const std::optional<SyncAccount> replaced = m_account;
    // Backup is set up again: an unfinished turning off no longer removes what is kept now.
    m_store->setBackupEnding(std::nullopt);
    m_cloudBackupWasDeleted = false;
    QCoro::Task<void> writingKey = m_keyring.write(accountKey.bytes(), accountKeyName(session.userId));
    co_await std::move(writingKey);
    QCoro::Task<void> writingToken = m_keyring.write(session.token.toUtf8(), sessionTokenName(session.userId));
    co_await std::move(writingToken);
    m_store->wipeSyncState();

    SyncAccount account;
    account.id = 1;
    account.serverUrl = serverURLText(serverURL);
    account.userId = session.userId;
    account.email = session.email;
    account.backupScope = scope;
    account.scopeStartDate = startDate;
    account.cursor = 0;
    account.keyVersion = keyVersion;
    account.enabledAt = m_now();
    m_store->saveSyncAccount(account);
    if (replaced && replaced->userId != session.userId)
        forgetReplacedAccount(replaced->userId);
}

QCoro::Task<void> SyncEngine::forgetReplacedAccount(QString userId)
{
    QPointer<SyncEngine> self(this);
    QCoro::Task<void> forgetting = forgetKeptKeys([userId](const KeptKey &kept) { return kept.userId == userId; });
    co_await std::move(forgetting);
    if (!self)
        co_return;
    try {
        QCoro::Task<void> removingKey = m_keyring.remove(accountKeyName(userId));
        co_await std::move(removingKey);
        QCoro::Task<void> removingToken = m_keyring.remove(sessionTokenName(userId));
        co_await std::move(removingToken);
    } catch (const std::exception &) {
        // Left behind: they open nothing any more.
    }
}
