#include "sync/SyncEngine.h"

#include "crypto/KeychainError.h"
#include "service/SyncAPIError.h"

#include <QPointer>
#include <algorithm>
#include <exception>

// Turning backup off on this computer, and deleting the cloud backup. Both keep their
// intent in the journal before the keyring or the service is asked, so that a keyring
// that answers late, a lost answer or a quit meanwhile is finished later.

QCoro::Task<void> SyncEngine::removeAccountItems(JournalStore::BackupEnding ending)
{
    // First, so that a keyring that refuses leaves everything as it was.
    QCoro::Task<void> forgetting = forgetKeptSessions(ending.deleted ? ending.userId : QString());
    co_await std::move(forgetting);
    if (!ending.userId.isEmpty()) {
        QCoro::Task<void> removingKey = m_keyring.remove(accountKeyName(ending.userId));
        co_await std::move(removingKey);
        QCoro::Task<void> removingToken = m_keyring.remove(sessionTokenName(ending.userId));
        co_await std::move(removingToken);
    }
    QCoro::Task<void> removingBare = m_keyring.remove(bareSessionTokenName());
    co_await std::move(removingBare);
}

QCoro::Task<void> SyncEngine::turnOff()
{
    moveAccountGeneration();
    QPointer<SyncEngine> self(this);
    const std::optional<SyncAccount> account = m_account;
    const QString userId = account ? account->userId : QString();
    std::exception_ptr failure;
    bool unanswered = false;
    bool recorded = false;
    try {
        // Kept before the first keyring step: a keyring that answers late, or a quit
        // meanwhile, finishes turning off from here. A deletion kept for this account stays.
        const std::optional<JournalStore::BackupEnding> kept = m_store->backupEnding();
        const bool deleted = (kept && kept->userId == userId && kept->deleted)
            || (account && m_deletion && m_deletion->stage == Deletion::Stage::done
                && m_deletion->account.first == userId);
        const std::optional<JournalStore::BackupEnding> ending = JournalStore::BackupEnding{userId, deleted};
        m_store->setBackupEnding(ending);
        recorded = true;
        try {
            QCoro::Task<void> removing = removeAccountItems(*ending);
            co_await std::move(removing);
        } catch (const KeychainError &error) {
            // The keyring may still carry the removals out; the rest waits for its answer.
            if (error.status() != KeychainError::noAnswer)
                throw;
            unanswered = true;
        }
        if (!self)
            co_return;
        m_store->wipeSyncState();
        if (!unanswered)
            m_store->setBackupEnding(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Backup stays on with what it kept, unfinished key changes included. A pass that
        // waits on the network publishes nothing now (the generation moved), so the status
        // is the account's again and a new pass says what is true.
        if (self) {
            // A deletion stays kept: that backup is gone whatever this computer still holds.
            const bool deleted = m_deletion && m_deletion->stage == Deletion::Stage::done
                && m_deletion->account.first == userId;
            if (recorded && !unanswered && !deleted) {
                try {
                    m_store->setBackupEnding(std::nullopt);
                } catch (const std::exception &) {
                    // Kept: the next start turns backup off as asked.
                }
            }
            reloadState(false);
            scheduleSync(0);
        }
        std::rethrow_exception(failure);
    }
    // Only now: a key in force that this computer has not finished stays usable until here.
    dropChange(m_unfinishedBackup, m_unfinishedBackup);
    dropChange(m_unfinishedRotation, m_unfinishedRotation);
    m_pending.reset();
    reloadState(false);
}

QCoro::Task<void> SyncEngine::finishTurningOff()
{
    std::optional<JournalStore::BackupEnding> ending;
    try {
        ending = m_store->backupEnding();
    } catch (const std::exception &) {
    }
    if (!ending || m_finishingTurnOff)
        co_return;
    m_finishingTurnOff = true;
    QPointer<SyncEngine> self(this);
    try {
        QCoro::Task<void> removing = removeAccountItems(*ending);
        co_await std::move(removing);
        // Unless backup was set up again for the account meanwhile, which keeps its own items.
        if (self && m_store->backupEnding())
            m_store->setBackupEnding(std::nullopt);
    } catch (const std::exception &) {
        // Kept for the keyring's next answer or the next start.
    }
    if (self)
        m_finishingTurnOff = false;
}

void SyncEngine::keyringAnswered()
{
    // Each runs on by itself.
    finishTurningOff();
    if (m_keptKeys && std::any_of(m_keptKeys->begin(), m_keptKeys->end(), [](const KeptKey &kept) {
            return kept.check == KeptKey::Check::inForceNotSetUp;
        }))
        finishSetUp();
    if (m_account)
        syncNow();
}

bool SyncEngine::deletionDone(const std::pair<QString, QString> &which) const
{
    return m_deletion && m_deletion->stage == Deletion::Stage::done && m_deletion->account == which;
}

bool SyncEngine::deletionMayHaveReached(const std::pair<QString, QString> &which) const
{
    if (m_deletion && m_deletion->account == which)
        return true;
    // Sent by an earlier run, whose answer was lost with it.
    try {
        return m_account && m_account->userId == which.first && m_account->serverUrl == which.second
            && m_store->deletionSent() == which.first;
    } catch (const std::exception &) {
        return false;
    }
}

void SyncEngine::noteDeletionDone(const std::pair<QString, QString> &which)
{
    m_deletion = Deletion{which, Deletion::Stage::done};
    m_cloudBackupWasDeleted = true;
    // Kept at once: whatever happens to the local steps, the backup is gone, and no
    // start asks to sign in to it again. A failed write leaves it to turning off.
    try {
        m_store->setBackupEnding(JournalStore::BackupEnding{which.first, true});
    } catch (const std::exception &) {
    }
    emit cloudBackupDeleted();
}

QCoro::Task<void> SyncEngine::finishSentDeletion(std::pair<QString, QString> which)
{
    QPointer<SyncEngine> self(this);
    noteDeletionDone(which);
    try {
        QCoro::Task<void> turningOff = turnOff();
        co_await std::move(turningOff);
    } catch (const std::exception &) {
        // Kept as deleted: Delete Cloud Backup, or the next start, turns backup off here.
        co_return;
    }
    if (self && deletionDone(which))
        m_deletion.reset();
}

QCoro::Task<void> SyncEngine::deleteBackup()
{
    if (!m_account)
        throw SyncSetupError::notSignedIn();
    const SyncAccount account = *m_account;
    const std::pair<QString, QString> which{account.userId, account.serverUrl};
    QPointer<SyncEngine> self(this);
    // Once the service confirmed the deletion, only the local steps are left.
    if (!deletionDone(which)) {
        // The account key is not needed: the service knows the account by its session.
        QCoro::Task<std::optional<QString>> readingToken = loadSessionToken(account);
        const std::optional<QString> token = co_await std::move(readingToken);
        if (!token)
            throw SyncSetupError::notSignedIn();
        const std::shared_ptr<SyncAPI> client = api(account);
        // A deletion that may have reached the service before, its answer lost, may have
        // been done: the account and its sessions are then gone, and the service says so.
        const bool mayBeDone = deletionMayHaveReached(which);
        // Kept before the request goes out, so that a start after a lost answer knows
        // what a refused session means. Unwritable, it is known to this run only.
        try {
            m_store->setDeletionSent(account.userId);
        } catch (const std::exception &) {
        }
        try {
            QCoro::Task<void> deletion = client->deleteAccount(*token);
            co_await deletion;
        } catch (const SyncAPIError &error) {
            const bool unauthorized = error.errorCase() == SyncAPIError::Case::unauthorized;
            const bool gone = unauthorized || (error.errorCase() == SyncAPIError::Case::server && error.status() == 404);
            if (!mayBeDone || !gone) {
                if (self && error.outcomeUnknown()) {
                    m_deletion = Deletion{which, Deletion::Stage::sent};
                } else if (self && !mayBeDone) {
                    // Refused, or never sent: nothing was deleted.
                    try {
                        m_store->setDeletionSent(std::nullopt);
                    } catch (const std::exception &) {
                    }
                }
                // The session ended while the account is still there: only a new sign-in
                // can delete it.
                if (self && unauthorized && m_account && m_account->userId == which.first)
                    setStatus(SyncStatus::needsSignIn());
                throw;
            }
        }
        if (!self)
            co_return;
        noteDeletionDone(which);
    }
    QCoro::Task<void> turningOff = turnOff();
    co_await std::move(turningOff);
    if (self)
        m_deletion.reset();
}

void SyncEngine::deletionNotDone(const std::pair<QString, QString> &which)
{
    if (!deletionMayHaveReached(which))
        return;
    if (m_deletion && m_deletion->account == which && m_deletion->stage == Deletion::Stage::sent)
        m_deletion.reset();
    try {
        m_store->setDeletionSent(std::nullopt);
    } catch (const std::exception &) {
    }
}
