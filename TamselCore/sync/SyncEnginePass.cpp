#include "sync/SyncEngine.h"

#include "crypto/SyncCrypto.h"
#include "crypto/SyncCryptoError.h"
#include "journal/DecodingError.h"
#include "service/SyncAPIError.h"
#include "sync/ErrorMessage.h"
#include "sync/SyncSetupError.h"
#include "versions/EntryPayload.h"

#include <QPointer>
#include <exception>
#include <utility>

// The pass around its two phases, the periodic loop, the session token and the client.
// The phases: SyncEnginePull.cpp and SyncEnginePush.cpp.

namespace {

const QString keychainMessage = QStringLiteral(
    "Can't read the backup's keys from the keyring right now. Check that the keyring is running and unlocked (it may "
    "be asking for its password), then try again with Back Up Now.");

// The status a failed phase leaves.
SyncStatus statusForFailure(const std::exception_ptr &error, const QString &text)
{
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        switch (e.errorCase()) {
        case SyncAPIError::Case::transport:
        case SyncAPIError::Case::rateLimited:
            return SyncStatus::offline();
        case SyncAPIError::Case::unauthorized:
            return SyncStatus::needsSignIn();
        case SyncAPIError::Case::storageFull:
            return SyncStatus::failed(QStringLiteral("The backup is full. Writing stays on this computer."));
        default:
            break;
        }
    } catch (...) {
    }
    return SyncStatus::failed(text);
}

bool refusedSession(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        return e.errorCase() == SyncAPIError::Case::unauthorized;
    } catch (...) {
    }
    return false;
}

// Shown while some day on the service cannot be read here; the rest was backed up.
QString unreadableMessage(qsizetype days, const QString &error)
{
    const QString count = days == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(days);
    return count + QStringLiteral(" in the backup can't be read on this computer. ") + error;
}

} // namespace

QCoro::Task<void> SyncEngine::runPass()
{
    const SyncAccount account = *m_account;
    const qint64 generation = m_accountGeneration;
    QPointer<SyncEngine> self(this);
    std::optional<QString> token;
    std::optional<SymmetricKey> accountKey;
    std::shared_ptr<SyncAPI> client;
    try {
        QCoro::Task<std::optional<QString>> readingToken = loadSessionToken(account);
        token = co_await std::move(readingToken);
        QCoro::Task<std::optional<SymmetricKey>> readingKey = loadAccountKey(account);
        accountKey = co_await std::move(readingKey);
        client = api(account);
    } catch (...) {
        if (self && m_accountGeneration == generation)
            setStatus(SyncStatus::failed(keychainMessage));
        co_return;
    }
    // Turned off or replaced while the keyring answered (the keyring answers in the order
    // asked, so those changes are done by now): what they published stays.
    if (!self || m_accountGeneration != generation || !m_account || m_account->userId != account.userId
        || m_account->serverUrl != account.serverUrl)
        co_return;
    if (!token) {
        setStatus(SyncStatus::needsSignIn());
        co_return;
    }
    if (!accountKey) {
        setStatus(SyncStatus::needsUnlock());
        co_return;
    }

    std::erase_if(m_passClients, [](const std::weak_ptr<SyncAPI> &kept) { return kept.expired(); });
    m_passClients.push_back(client);
    m_isSyncing = true;
    setStatus(SyncStatus::syncing());
    const Run run{std::move(client), *token, *accountKey, account, generation};

    std::exception_ptr failure;
    bool accountChanged = false;
    try {
        co_await pullChanges(run);
        co_await pushOutbox(run);
    } catch (const AccountChanged &) {
        accountChanged = true;
    } catch (const RequestAbandoned &) {
        // Only the account's end abandons its clients.
        accountChanged = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    if (accountChanged || m_accountGeneration != run.generation) {
        // Turning off or the new set-up published the status that stays; a late error of
        // the old account's calls is not this account's.
    } else if (failure && refusedSession(failure) && deletionMayHaveReached({account.userId, account.serverUrl})) {
        // The deletion sent earlier was done; only its answer was lost.
        finishSentDeletion({account.userId, account.serverUrl});
    } else if (failure) {
        setStatus(statusForFailure(failure, errorMessage(failure)));
    } else {
        // The service took the account's session: a deletion whose answer was lost was
        // not done, and a later refused session means only that the session ended.
        deletionNotDone({account.userId, account.serverUrl});
        setLastSyncedAt(m_now());
        const Unreadable &unreadable = *run.unreadable;
        if (!run.feedProblem->isEmpty())
            setStatus(SyncStatus::failed(*run.feedProblem));
        else if (!unreadable.entryKeys.isEmpty())
            setStatus(SyncStatus::failed(unreadableMessage(unreadable.entryKeys.size(), unreadable.firstError)));
        else
            setStatus(SyncStatus::idle());
    }
    m_isSyncing = false;
    reloadState(true);
}

void SyncEngine::startPeriodicSync(double seconds)
{
    m_scheduleTask.cancel();
    // A round of an earlier loop that is still inside its pass sees the new number and stops.
    const quint64 loop = ++m_periodicLoop;
    periodicRound(seconds, loop);
}

QCoro::Task<void> SyncEngine::periodicRound(double seconds, quint64 loop)
{
    QPointer<SyncEngine> self(this);
    co_await syncNow();
    if (!self || m_periodicLoop != loop)
        co_return;
    // Measured from the end of the pass; the job dies with the engine.
    m_scheduleTask = m_scheduler->after(seconds, [self, seconds, loop] {
        if (self && self->m_periodicLoop == loop)
            self->periodicRound(seconds, loop);
    });
}

QCoro::Task<std::optional<QString>> SyncEngine::loadSessionToken(SyncAccount account)
{
    QCoro::Task<std::optional<QByteArray>> reading = m_keyring.read(sessionTokenName(account.userId));
    std::optional<QByteArray> stored = co_await std::move(reading);
    if (!stored) {
        QCoro::Task<std::optional<QByteArray>> readingBare = m_keyring.read(bareSessionTokenName());
        stored = co_await std::move(readingBare);
    }
    if (!stored)
        co_return std::nullopt;
    co_return QString::fromUtf8(*stored);
}

std::shared_ptr<SyncAPI> SyncEngine::api(const SyncAccount &account)
{
    const QUrl url(account.serverUrl, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        throw SyncSetupError::notSignedIn();
    return m_makeAPI(url, m_store->installationId());
}

void SyncEngine::moveAccountGeneration()
{
    ++m_accountGeneration;
    for (const std::weak_ptr<SyncAPI> &kept : std::exchange(m_passClients, {})) {
        if (const std::shared_ptr<SyncAPI> client = kept.lock())
            client->abandon();
    }
}

QString SyncEngine::Run::entryKey(const LocalDate &date) const
{
    if (!*entryIdentifierKey)
        *entryIdentifierKey = SyncCrypto::entryIdentifierKey(accountKey);
    return SyncCrypto::entryKeyWith(date, **entryIdentifierKey);
}

EntryPayload SyncEngine::openRevision(const RemoteRevision &revision, const Run &run) const
{
    if (revision.formatVersion > EntryPayload::maximumFormatVersion)
        throw SyncSetupError::unsupportedFormat();
    const QByteArray plaintext =
        SyncCrypto::decryptEntry(revision.nonce, revision.ciphertext, run.accountKey, revision.entryKey);
    std::optional<EntryPayload> decoded;
    try {
        decoded = EntryPayload::decodePayload(plaintext);
    } catch (const DecodingError &error) {
        // Decrypted, so the account's own, but not a day: damaged, not the reader's business.
        throw EntryPayloadError::invalid(QString::fromUtf8(error.what()));
    }
    EntryPayload payload = std::move(*decoded);
    // A revision filed under one day's identifier never writes another day.
    if (run.entryKey(payload.entryDate) != revision.entryKey)
        throw SyncSetupError::integrityCheckFailed();
    return payload;
}

std::optional<EntryPayload> SyncEngine::readRevision(const RemoteRevision &revision, const Run &run) const
{
    try {
        return openRevision(revision, run);
    } catch (...) {
        // Not fatal to the pass: the other days go on; the pass shows it and the feed
        // keeps the revision to be read again.
        Unreadable &unreadable = *run.unreadable;
        if (unreadable.entryKeys.isEmpty())
            unreadable.firstError = errorMessage(std::current_exception());
        unreadable.entryKeys.insert(revision.entryKey);
        return std::nullopt;
    }
}

bool SyncEngine::mayOverwrite(const LocalDate &day, const LocalDate &writableDate) const
{
    return day == writableDate ? canOverwriteToday() : true;
}
