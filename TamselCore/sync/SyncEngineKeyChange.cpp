#include "sync/SyncEngine.h"

#include "crypto/SyncCrypto.h"
#include "service/SyncAPIError.h"
#include "sync/OffMainThread.h"

#include <QCoroFuture>
#include <algorithm>
#include <sodium.h>

// The key change that a new backup and a key replacement send: its envelopes, its
// uploads and what is known of them, and the rule that runs key operations one at a time.
// The awaited futures are built in named locals and the helpers are plain functions:
// GCC 12 destroys some coroutine temporaries and by-value coroutine parameters twice.

SyncEngine::KeyOperation::KeyOperation(SyncEngine &engine) : m_engine(&engine)
{
    if (engine.m_keyOperationRunning)
        throw SyncSetupError::keyOperationRunning();
    engine.m_keyOperationRunning = true;
}

SyncEngine::KeyOperation::~KeyOperation()
{
    if (m_engine)
        m_engine->m_keyOperationRunning = false;
}

void SyncEngine::KeyChange::forgetPassphrase()
{
    if (!passphrase.isEmpty())
        sodium_memzero(passphrase.data(), size_t(passphrase.size()));
    passphrase = QByteArray();
}

bool SyncEngine::KeyChange::wrappedUnder(const QString &typed) const
{
    QByteArray bytes = typed.toUtf8();
    const bool same = recoveryEnvelope && !passphrase.isEmpty() && bytes == passphrase;
    sodium_memzero(bytes.data(), size_t(bytes.size()));
    return same;
}

void SyncEngine::dropChange(std::shared_ptr<KeyChange> &slot, std::shared_ptr<KeyChange> change)
{
    if (!change)
        return;
    change->forgetPassphrase();
    if (slot == change)
        slot.reset();
}

void SyncEngine::dropUnsentChange(std::shared_ptr<KeyChange> &slot, const std::shared_ptr<KeyChange> &change)
{
    // An upload that was taken, or may have been (its answer was lost), moved the kept
    // key on: until then the service is known not to hold it.
    const KeptKey *kept = keptKey(change->recoveryKey);
    if (kept && kept->state != KeptKey::State::kept)
        return;
    // Runs on by itself: the failure is said at once, the keyring told when it answers.
    forgetKeptKey(change->recoveryKey);
    dropChange(slot, change);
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

namespace {

QFuture<WorkerOutcome<KeyEnvelope>> wrapWithPassphrase(const SymmetricKey &accountKey, const QString &passphrase,
                                                       const QString &userId, const KDFParameters &parameters)
{
    return offMainThread<KeyEnvelope>([accountKey, passphrase, userId, parameters] {
        return SyncCrypto::wrap(accountKey, passphrase, userId, parameters);
    });
}

} // namespace

QCoro::Task<void> SyncEngine::wrapKeyChange(std::shared_ptr<KeyChange> &slot, std::shared_ptr<KeyChange> changed,
                                            QString passphrase)
{
    KeyChange &change = *changed;
    QPointer<SyncEngine> self(this);
    if (!change.wrappedUnder(passphrase)) {
        const auto wrapping = wrapWithPassphrase(change.accountKey, passphrase, change.userId, m_kdfParameters);
        const KeyEnvelope passphraseEnvelope = unpack(co_await wrapping);
        if (!change.recoveryEnvelope)
            change.recoveryEnvelope = SyncCrypto::wrap(change.accountKey, change.recoveryKey, change.userId);
        change.forgetPassphrase();
        change.passphrase = passphrase.toUtf8();
        change.passphraseEnvelope = passphraseEnvelope;
        // A record of this change that the service already holds is replaced by this one.
        if (change.storedVersion)
            change.expectedVersion = *std::exchange(change.storedVersion, std::nullopt);
    }
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (slot != changed)
        dropChange(slot, slot);
    slot = changed;
}

QCoro::Task<qint64> SyncEngine::storeKeyChange(std::shared_ptr<KeyChange> changed, SyncAPI &api, QString token)
{
    KeyChange &change = *changed;
    const RecoveryKey key = change.recoveryKey;
    QPointer<SyncEngine> self(this);
    // Each round ends, or finds an earlier record of this change on the service and
    // replaces it with the current one.
    for (int round = 0;; ++round) {
        if (change.storedVersion)
            co_return *change.storedVersion;
        const KeyEnvelope passphraseEnvelope = *change.passphraseEnvelope;
        const KeyEnvelope recoveryEnvelope = *change.recoveryEnvelope;
        change.sent.emplace_back(passphraseEnvelope, recoveryEnvelope);
        std::optional<SyncAPIError> conflict;
        try {
            QCoro::Task<qint64> upload = api.putKeys(passphraseEnvelope, recoveryEnvelope, change.expectedVersion, token);
            const qint64 version = co_await upload;
            change.storedVersion = version;
            if (self)
                moveKeptKey(key, KeptKey::State::held);
            co_return version;
        } catch (const SyncAPIError &error) {
            if (error.outcomeUnknown() && self)
                moveKeptKey(key, KeptKey::State::answerLost);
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
        // One of its records is in place: the key is in force, whichever record it is.
        if (self)
            moveKeptKey(key, KeptKey::State::held);
        if (holds({passphraseEnvelope, recoveryEnvelope}))
            change.storedVersion = held->version;
        else
            change.expectedVersion = held->version;
    }
}
