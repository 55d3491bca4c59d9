#include "sync/SyncEngine.h"

#include "crypto/SyncCrypto.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <openssl/crypto.h>
#include <algorithm>
#include <exception>
#include <utility>

// Backup creation, unlocking, key rotation, turning off, deletion and conflict
// resolution. None of them undoes a step when a later one fails.
// The awaited futures are built in named locals and the helpers are plain functions:
// GCC 12 destroys some coroutine temporaries and by-value coroutine parameters twice.

namespace {

// A result or the error that replaced it, carried back from a worker thread with its
// own type (QtConcurrent would wrap it in QUnhandledException).
template <typename T>
struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// Runs the work on the thread pool; unpack() gives its result on the awaiting thread.
// Argon2id takes long enough to freeze the window, so it never runs on the main thread.
template <typename T, typename Work>
QFuture<WorkerOutcome<T>> offMainThread(Work work)
{
    return QtConcurrent::run([work = std::move(work)] {
        WorkerOutcome<T> result;
        try {
            result.value.emplace(work());
        } catch (...) {
            result.error = std::current_exception();
        }
        // Frees this pool thread's OpenSSL state now: a pool thread can outlive the
        // library's own clean-up at exit, which then leaves that state behind.
        OPENSSL_thread_stop();
        return result;
    });
}

template <typename T>
T unpack(const WorkerOutcome<T> &outcome)
{
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return *outcome.value;
}

QFuture<WorkerOutcome<KeyEnvelope>> wrapWithPassphrase(const SymmetricKey &accountKey, const QString &passphrase,
                                                       const QString &userId, const KDFParameters &parameters)
{
    return offMainThread<KeyEnvelope>([accountKey, passphrase, userId, parameters] {
        return SyncCrypto::wrap(accountKey, passphrase, userId, parameters);
    });
}

} // namespace

SyncEngine::PendingSignIn SyncEngine::signedInSession() const
{
    if (!m_pending || !m_pending->session)
        throw SyncSetupError::notSignedIn();
    return *m_pending;
}

std::shared_ptr<SyncEngine::KeyChange> SyncEngine::keyChangeFor(const std::shared_ptr<KeyChange> &unfinished,
                                                               const QString &userId, const QString &serverURL,
                                                               qint64 baseVersion,
                                                               const std::optional<SymmetricKey> &accountKey)
{
    if (unfinished && unfinished->userId == userId && unfinished->serverURL == serverURL
        && unfinished->baseVersion == baseVersion && (!accountKey || unfinished->accountKey == *accountKey))
        return unfinished;
    return std::make_shared<KeyChange>(userId, serverURL, accountKey ? *accountKey : SyncCrypto::generateAccountKey(),
                                       baseVersion);
}

std::optional<RecoveryKey> SyncEngine::heldRecoveryKey(const std::shared_ptr<KeyChange> &change)
{
    if (change && (change->storedVersion || change->expectedVersion != change->baseVersion))
        return change->recoveryKey;
    return std::nullopt;
}

std::optional<RecoveryKey> SyncEngine::unfinishedBackupKey() const
{
    if (!m_unfinishedBackup || !m_pending || !m_pending->session
        || m_unfinishedBackup->userId != m_pending->session->userId
        || m_unfinishedBackup->serverURL != serverURLText(m_pending->serverURL))
        return std::nullopt;
    return heldRecoveryKey(m_unfinishedBackup);
}

std::optional<RecoveryKey> SyncEngine::unfinishedRotationKey() const
{
    if (!m_unfinishedRotation || !m_account || m_unfinishedRotation->userId != m_account->userId
        || m_unfinishedRotation->serverURL != m_account->serverUrl
        || m_unfinishedRotation->baseVersion != m_account->keyVersion)
        return std::nullopt;
    return heldRecoveryKey(m_unfinishedRotation);
}

QCoro::Task<void> SyncEngine::wrapKeyChange(KeyChange &change, const QString &passphrase)
{
    if (change.wrapped && change.passphrase == passphrase)
        co_return;
    const auto wrapping = wrapWithPassphrase(change.accountKey, passphrase, change.userId, m_kdfParameters);
    const KeyEnvelope passphraseEnvelope = unpack(co_await wrapping);
    if (!change.wrapped)
        change.recoveryEnvelope = SyncCrypto::wrap(change.accountKey, change.recoveryKey, change.userId);
    change.wrapped = true;
    change.passphrase = passphrase;
    change.passphraseEnvelope = passphraseEnvelope;
    // A record of this change that the service already holds is replaced by this one.
    if (change.storedVersion)
        change.expectedVersion = *std::exchange(change.storedVersion, std::nullopt);
}

QCoro::Task<qint64> SyncEngine::storeKeyChange(KeyChange &change, SyncAPI &api, const QString &token)
{
    // Each round ends, or finds an earlier record of this change on the service and
    // replaces it with the current one.
    for (int round = 0;; ++round) {
        if (change.storedVersion)
            co_return *change.storedVersion;
        change.sent.emplace_back(change.passphraseEnvelope, change.recoveryEnvelope);
        std::optional<SyncAPIError> conflict;
        try {
            QCoro::Task<qint64> upload =
                api.putKeys(change.passphraseEnvelope, change.recoveryEnvelope, change.expectedVersion, token);
            const qint64 version = co_await upload;
            change.storedVersion = version;
            co_return version;
        } catch (const SyncAPIError &error) {
            if (error.errorCase() != SyncAPIError::Case::keyVersionConflict || round == 2)
                throw;
            conflict = error;
        }
        QCoro::Task<std::optional<KeyEnvelopes>> fetching = api.fetchKeys(token);
        const std::optional<KeyEnvelopes> held = co_await fetching;
        const auto holds = [&held](const std::pair<KeyEnvelope, KeyEnvelope> &record) {
            return record.first == held->passphraseEnvelope && record.second == held->recoveryEnvelope;
        };
        if (!held || std::none_of(change.sent.begin(), change.sent.end(), holds))
            throw *conflict;
        if (holds({change.passphraseEnvelope, change.recoveryEnvelope}))
            change.storedVersion = held->version;
        else
            change.expectedVersion = held->version;
    }
}

QCoro::Task<RecoveryKey> SyncEngine::createBackup(QString passphrase, BackupScope scope)
{
    // Before the key record goes up: the keys it holds must be kept here too.
    m_secrets->checkWritable();
    // The steps below work with the sign-in as it is now, whatever happens to pending meanwhile.
    const PendingSignIn signIn = signedInSession();
    const AuthSession &session = *signIn.session;

    // A backup whose record went up but that was not finished here is finished now with
    // the same keys: the service would take no second first record.
    const std::shared_ptr<KeyChange> change =
        keyChangeFor(m_unfinishedBackup, session.userId, serverURLText(signIn.serverURL), 0, std::nullopt);

    QPointer<SyncEngine> self(this);
    QCoro::Task<void> wrapping = wrapKeyChange(*change, passphrase);
    co_await wrapping;
    if (!self)
        throw SyncSetupError::notSignedIn();
    m_unfinishedBackup = change;

    // Any key record already there, and not this installation's own, means the account has a backup.
    bool recordExists = false;
    qint64 keyVersion = 0;
    try {
        QCoro::Task<qint64> storing = storeKeyChange(*change, *signIn.api, session.token);
        keyVersion = co_await storing;
    } catch (const SyncAPIError &error) {
        if (error.errorCase() != SyncAPIError::Case::keyVersionConflict)
            throw;
        recordExists = true;
    }
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (recordExists) {
        if (m_unfinishedBackup == change)
            m_unfinishedBackup.reset();
        throw SyncSetupError::backupAlreadyExists();
    }

    std::optional<LocalDate> startDate;
    if (scope == BackupScope::fromStartDate)
        startDate = m_writableDate();

    // A failure here keeps the change, so the next try only repeats these local steps.
    keepNewAccount(change->accountKey, signIn.serverURL, session, scope, startDate, keyVersion);
    if (m_unfinishedBackup == change)
        m_unfinishedBackup.reset();
    m_pending.reset();
    reloadState(false);
    scheduleSync(0);
    co_return change->recoveryKey;
}

QCoro::Task<void> SyncEngine::unlock(QString passphrase)
{
    // The steps below work with the sign-in as it is now, whatever happens to pending meanwhile.
    const PendingSignIn signIn = signedInSession();
    const AuthSession &session = *signIn.session;

    QPointer<SyncEngine> self(this);
    const std::optional<KeyEnvelopes> record = co_await signIn.api->fetchKeys(session.token);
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
    storeUnlockedKey(accountKey, record->version, signIn.serverURL, session);
}

QCoro::Task<void> SyncEngine::unlock(RecoveryKey recoveryKey)
{
    // The steps below work with the sign-in as it is now, whatever happens to pending meanwhile.
    const PendingSignIn signIn = signedInSession();
    const AuthSession &session = *signIn.session;

    QPointer<SyncEngine> self(this);
    const std::optional<KeyEnvelopes> record = co_await signIn.api->fetchKeys(session.token);
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (!record)
        throw SyncSetupError::noBackupFound();

    // Cheap (HKDF and one AES-GCM opening), so it stays on this thread.
    const SymmetricKey accountKey = SyncCrypto::unwrap(record->recoveryEnvelope, recoveryKey, session.userId);
    storeUnlockedKey(accountKey, record->version, signIn.serverURL, session);
}

void SyncEngine::storeUnlockedKey(const SymmetricKey &accountKey, qint64 keyVersion, const QUrl &serverURL,
                                  const AuthSession &session)
{
    // The key may open what the feed held unreadable before.
    m_feedRead.reset();
    // Read only now: the account may have changed while the key was being opened.
    std::optional<SyncAccount> account = m_account;
    if (!account || account->userId != session.userId) {
        // Another installation's scope is not known here, so all history is backed up.
        keepNewAccount(accountKey, serverURL, session, BackupScope::allHistory, std::nullopt, keyVersion);
    } else {
        m_secrets->write(accountKey.bytes(), accountKeyName(account->userId));
        account->keyVersion = keyVersion;
        m_store->saveSyncAccount(*account);
    }

    m_pending.reset();
    m_unfinishedBackup.reset();
    reloadState(false);
    scheduleSync(0);
}

void SyncEngine::keepNewAccount(const SymmetricKey &accountKey, const QUrl &serverURL, const AuthSession &session,
                                BackupScope scope, std::optional<LocalDate> startDate, qint64 keyVersion)
{
    // Raised first, so a pass under way stops before it writes into the tables replaced here.
    ++m_accountGeneration;
    m_secrets->write(accountKey.bytes(), accountKeyName(session.userId));
    m_secrets->write(session.token.toUtf8(), sessionTokenName(session.userId));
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
}

QCoro::Task<RecoveryKey> SyncEngine::rotateCredentials(QString passphrase)
{
    if (!m_account)
        throw SyncSetupError::notSignedIn();
    SyncAccount account = *m_account;
    const qint64 generation = m_accountGeneration;

    const std::optional<QString> token = loadSessionToken(account);
    if (!token)
        throw SyncSetupError::notSignedIn();
    const std::optional<SymmetricKey> accountKey = loadAccountKey(account);
    if (!accountKey)
        throw SyncSetupError::notSignedIn();
    const std::shared_ptr<SyncAPI> client = api(account);

    // A rotation that went up but was not finished here is finished now, with its recovery key.
    const std::shared_ptr<KeyChange> change =
        keyChangeFor(m_unfinishedRotation, account.userId, account.serverUrl, account.keyVersion, accountKey);
    QPointer<SyncEngine> self(this);
    QCoro::Task<void> wrapping = wrapKeyChange(*change, passphrase);
    co_await wrapping;
    if (!self)
        throw SyncSetupError::notSignedIn();
    m_unfinishedRotation = change;

    qint64 keyVersion = 0;
    try {
        QCoro::Task<qint64> storing = storeKeyChange(*change, *client, *token);
        keyVersion = co_await storing;
    } catch (const SyncAPIError &error) {
        // Another installation's record: this change never will be the service's.
        if (self && error.errorCase() == SyncAPIError::Case::keyVersionConflict && m_unfinishedRotation == change)
            m_unfinishedRotation.reset();
        throw;
    }
    if (!self)
        throw SyncSetupError::notSignedIn();

    // Backup was turned off or another account set up meanwhile: saving the row now would
    // bring back an account whose keys are gone. The service already holds the new
    // record, so the new recovery key is still the one to keep.
    if (m_accountGeneration != generation)
        co_return change->recoveryKey;

    // A failure here keeps the change, so the next try only saves the row.
    account.keyVersion = keyVersion;
    m_store->saveSyncAccount(account);
    if (m_unfinishedRotation == change)
        m_unfinishedRotation.reset();
    setAccount(account);
    co_return change->recoveryKey;
}

void SyncEngine::turnOff()
{
    ++m_accountGeneration;
    m_unfinishedBackup.reset();
    m_unfinishedRotation.reset();
    if (m_account) {
        m_secrets->remove(accountKeyName(m_account->userId));
        m_secrets->remove(sessionTokenName(m_account->userId));
    }
    m_secrets->remove(bareSessionTokenName());
    m_store->wipeSyncState();
    m_pending.reset();
    reloadState(false);
}

QCoro::Task<void> SyncEngine::deleteBackup()
{
    if (!m_account)
        throw SyncSetupError::notSignedIn();
    const SyncAccount account = *m_account;
    // The account key is not needed: the service knows the account by its session.
    const std::optional<QString> token = loadSessionToken(account);
    if (!token)
        throw SyncSetupError::notSignedIn();
    const std::shared_ptr<SyncAPI> client = api(account);

    QPointer<SyncEngine> self(this);
    co_await client->deleteAccount(*token);
    if (!self)
        co_return;
    turnOff();
}

void SyncEngine::resolveConflict(const LocalDate &date, ConflictResolution choice)
{
    // The local side of today's conflict is the page as the person sees it, unsaved words
    // included; when they cannot be stored, nothing is settled.
    if (date == m_writableDate())
        saveToday();
    m_store->resolveConflict(date, choice, m_now());
    reloadState(true);
    onEntriesChanged(QSet<LocalDate>{date});
    scheduleSync(0);
}
