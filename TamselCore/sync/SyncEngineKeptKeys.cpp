#include "sync/SyncEngine.h"

#include "crypto/SyncCrypto.h"
#include "service/SyncAPIError.h"

#include <QPointer>
#include <QScopeGuard>
#include <algorithm>
#include <exception>

// The recovery keys that key changes made here, from their keeping before the upload to
// the check against the service and the person's confirmation. Each is one KeptKey; its
// states and the steps between them are in README.md.

using Check = KeptKey::Check;

KeptKey *SyncEngine::keptKey(const RecoveryKey &key)
{
    if (!m_keptKeys)
        return nullptr;
    const auto it = std::find_if(m_keptKeys->begin(), m_keptKeys->end(),
                                 [&key](const KeptKey &kept) { return kept.key == key; });
    return it == m_keptKeys->end() ? nullptr : &*it;
}

const KeptKey *SyncEngine::keptKey(const RecoveryKey &key) const
{
    return const_cast<SyncEngine *>(this)->keptKey(key);
}

QCoro::Task<void> SyncEngine::loadKeptKeys()
{
    if (m_keptKeys)
        co_return;
    QCoro::Task<std::optional<QByteArray>> reading = m_keyring.read(unshownKeysName());
    const std::optional<QByteArray> text = co_await std::move(reading);
    // Read twice at once: the first answer holds, as every change since went through it.
    if (!m_keptKeys)
        m_keptKeys = text ? KeptKey::parseList(*text) : std::vector<KeptKey>();
}

QCoro::Task<void> SyncEngine::writeKeptKeys(std::vector<KeptKey> list)
{
    if (!list.empty()) {
        QCoro::Task<void> writing = m_keyring.write(KeptKey::listText(list), unshownKeysName());
        co_await std::move(writing);
        co_return;
    }
    QPointer<SyncEngine> self(this);
    QCoro::Task<void> removing = m_keyring.remove(unshownKeysName());
    co_await std::move(removing);
    // A mark left by a failure here only makes the next start look once more. A key
    // kept meanwhile needs it.
    if (self && (!m_keptKeys || m_keptKeys->empty()) && m_keptKeysKeeping == 0)
        m_store->setUnshownKeyMark(std::nullopt);
}

QCoro::Task<void> SyncEngine::changeKeptKeys(KeptKeysEdit edit)
{
    QPointer<SyncEngine> self(this);
    QCoro::Task<void> loading = loadKeptKeys();
    co_await std::move(loading);
    const std::vector<KeptKey> before = *m_keptKeys;
    edit(*m_keptKeys);
    const std::vector<KeptKey> edited = *m_keptKeys;
    if (KeptKey::listText(edited) == KeptKey::listText(before))
        co_return;
    const quint64 issued = ++m_keptKeyWrites;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> writing = writeKeptKeys(edited);
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (self && m_keptKeys) {
        // What the edit added goes, what it changed or removed comes back; changes made
        // meanwhile to other keys stay.
        const auto holds = [](const std::vector<KeptKey> &list, const RecoveryKey &key) {
            return std::any_of(list.begin(), list.end(), [&key](const KeptKey &kept) { return kept.key == key; });
        };
        std::erase_if(*m_keptKeys, [&](const KeptKey &kept) { return !holds(before, kept.key); });
        for (const KeptKey &kept : before) {
            const bool unchanged = std::find(edited.begin(), edited.end(), kept) != edited.end();
            if (unchanged)
                continue;
            if (KeptKey *current = keptKey(kept.key))
                *current = kept;
            else
                m_keptKeys->push_back(kept);
        }
        // A later write carried the edit: the keyring gets the list as it is now.
        if (m_keptKeyWrites != issued)
            updateKeptKeys({});
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> SyncEngine::updateKeptKeys(KeptKeysEdit edit)
{
    try {
        QCoro::Task<void> loading = loadKeptKeys();
        co_await std::move(loading);
        const QByteArray before = KeptKey::listText(*m_keptKeys);
        if (edit) {
            edit(*m_keptKeys);
            // Only what the keyring keeps is written.
            if (KeptKey::listText(*m_keptKeys) == before)
                co_return;
        }
        ++m_keptKeyWrites;
        QCoro::Task<void> writing = writeKeptKeys(*m_keptKeys);
        co_await std::move(writing);
    } catch (...) {
        // Left for the next start, which asks the service again.
    }
}

void SyncEngine::moveKeptKey(const RecoveryKey &key, KeptKey::State to)
{
    // Runs on by itself; the window does not wait for the keyring.
    updateKeptKeys([key, to](std::vector<KeptKey> &list) {
        for (KeptKey &kept : list)
            if (kept.key == key)
                kept.moveTo(to);
    });
}

QCoro::Task<void> SyncEngine::keepKey(std::shared_ptr<KeyChange> changed, QString email, QString token)
{
    const KeyChange &change = *changed;
    if (keptKey(change.recoveryKey))
        co_return;
    ++m_keptKeysKeeping;
    QPointer<SyncEngine> self(this);
    const auto ended = qScopeGuard([self] {
        if (self)
            --self->m_keptKeysKeeping;
    });
    // Marked first: a start looks in the keyring only while the journal says it may keep
    // a key. A mark whose item could not be written is cleared by the next start.
    if (!m_store->unshownKeyMark())
        m_store->setUnshownKeyMark(0);
    KeptKey kept;
    kept.kind = change.baseVersion == 0 ? KeptKey::Kind::newBackup : KeptKey::Kind::rotation;
    kept.userId = change.userId;
    kept.serverUrl = change.serverURL;
    kept.email = email;
    kept.token = token;
    kept.key = change.recoveryKey;
    kept.scope = change.scope;
    kept.startDate = change.startDate;
    kept.baseVersion = change.baseVersion;
    QCoro::Task<void> keeping = changeKeptKeys([kept](std::vector<KeptKey> &list) {
        if (std::any_of(list.begin(), list.end(), [&kept](const KeptKey &k) { return k.key == kept.key; }))
            return;
        // One change per account and kind is unfinished at a time.
        std::erase_if(list, [&kept](const KeptKey &k) { return k.userId == kept.userId && k.kind == kept.kind; });
        list.push_back(kept);
    });
    co_await std::move(keeping);
}

QCoro::Task<void> SyncEngine::forgetKeptKeys(KeptKeyMatch matches)
{
    return updateKeptKeys([matches](std::vector<KeptKey> &list) { std::erase_if(list, matches); });
}

QCoro::Task<void> SyncEngine::forgetKeptKey(const RecoveryKey &key)
{
    // The coroutine keeps its own copy of the predicate, and with it of the key.
    return forgetKeptKeys([key](const KeptKey &kept) { return kept.key == key; });
}

QCoro::Task<void> SyncEngine::forgetKeptSessions(QString deletedUserId)
{
    try {
        if (!m_store->unshownKeyMark())
            co_return;
    } catch (const std::exception &) {
        // Unreadable: the keyring may keep sessions all the same.
    }
    QCoro::Task<void> changing = changeKeptKeys([deletedUserId](std::vector<KeptKey> &list) {
        // A deleted account's keys open nothing any more.
        if (!deletedUserId.isEmpty())
            std::erase_if(list, [&deletedUserId](const KeptKey &kept) { return kept.userId == deletedUserId; });
        for (KeptKey &kept : list)
            kept.token.clear();
    });
    co_await std::move(changing);
}

void SyncEngine::recoveryKeyDisplayed(const RecoveryKey &key)
{
    // Only a kept key has a check to come.
    if (keptKey(key))
        moveKeptKey(key, KeptKey::State::shown);
}

void SyncEngine::recoveryKeyShown(const RecoveryKey &key)
{
    const KeptKey *kept = keptKey(key);
    // Kept until its new backup is set up here, which needs what the keyring keeps with it.
    if (kept && kept->check == Check::inForceNotSetUp) {
        moveKeptKey(key, KeptKey::State::confirmed);
        return;
    }
    // Shown before the service could be asked: it stays, to be checked.
    if (kept && kept->check == Check::unreachable) {
        moveKeptKey(key, KeptKey::State::unchecked);
        return;
    }
    // Runs on by itself; the window does not wait for the keyring.
    forgetKeptKey(key);
}

SyncEngine::UnshownKey SyncEngine::offer(const KeptKey &checked, KeptKey::Check check)
{
    KeptKey *current = keptKey(checked.key);
    if (current)
        current->check = check;
    const KeptKey &kept = current ? *current : checked;
    return UnshownKey{kept.key, kept.email, kept.newBackup(), check, kept.state, kept.answerLost};
}

QCoro::Task<std::optional<SyncEngine::UnshownKey>> SyncEngine::recoverUnshownKey()
{
    QPointer<SyncEngine> self(this);
    // A turning off that the keyring left unfinished is finished first.
    QCoro::Task<void> finishing = finishTurningOff();
    co_await std::move(finishing);
    if (!self)
        co_return std::nullopt;
    std::optional<JournalStore::BackupEnding> ending;
    try {
        ending = m_store->backupEnding();
    } catch (const std::exception &) {
    }
    // Without the journal's mark no key is kept: a person without backup is never made
    // to wait on, or be asked by, a keyring. An unreadable mark looks all the same, as a
    // key left unsaid may be the only one that opens the backup.
    std::optional<qint64> starts;
    try {
        starts = m_store->unshownKeyMark();
        if (!starts)
            co_return std::nullopt;
    } catch (const std::exception &) {
    }
    std::optional<KeyOperation> operation;
    std::vector<KeptKey> list;
    try {
        operation.emplace(*this);
        QCoro::Task<void> loading = loadKeptKeys();
        co_await std::move(loading);
        list = *m_keptKeys;
        // Marked, but the item was never written (or is gone): the mark goes.
        if (list.empty()) {
            QCoro::Task<void> clearing = writeKeptKeys(list);
            co_await std::move(clearing);
        }
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    std::optional<KeptKey> outOfReach;
    for (const KeptKey &kept : list) {
        const QUrl url(kept.serverUrl, QUrl::StrictMode);
        // Forgotten meanwhile (a confirmation, a change that ended) needs no check.
        if (kept.userId.isEmpty() || !url.isValid() || !keptKey(kept.key))
            continue;
        const AuthSession session{kept.token, kept.userId, kept.email};
        const bool thisRun = m_unfinishedRotation && m_unfinishedRotation->recoveryKey == kept.key;
        // The account's backup was deleted: its key opens nothing.
        if (ending && ending->deleted && ending->userId == kept.userId)
            continue;
        // Turning off forgot the session (or still has to): nothing can be asked, and
        // nothing is turned on.
        if (session.token.isEmpty() || ending)
            co_return offer(kept, Check::backupOff);

        std::optional<KeyEnvelopes> record;
        std::optional<Check> unanswered;
        try {
            const std::shared_ptr<SyncAPI> client = m_makeAPI(url, m_store->installationId());
            QCoro::Task<std::optional<KeyEnvelopes>> fetching = client->fetchKeys(session.token);
            record = co_await fetching;
        } catch (const SyncAPIError &error) {
            // The service answers a deleted account's session as an ended one, so the key
            // may still open the backup: it is shown, saying what could not be checked.
            unanswered = error.errorCase() == SyncAPIError::Case::unauthorized ? Check::sessionEnded
                                                                                : Check::unreachable;
        } catch (const std::exception &) {
            unanswered = Check::unreachable;
        }
        if (!self)
            co_return std::nullopt;
        // The account's deletion was sent and its answer lost: the refused session says
        // it was done, and the key opens nothing (the pass finishes the deletion).
        if (unanswered == Check::sessionEnded && deletionMayHaveReached({kept.userId, kept.serverUrl})) {
            QCoro::Task<void> forgetting = forgetKeptKey(kept.key);
            co_await std::move(forgetting);
            if (!self)
                co_return std::nullopt;
            continue;
        }
        // Confirmed already: said again only once the service has answered.
        if (unanswered && kept.state == KeptKey::State::unchecked)
            continue;
        if (unanswered == Check::sessionEnded)
            co_return offer(kept, *unanswered);
        if (unanswered) {
            if (!outOfReach)
                outOfReach = kept;
            continue;
        }
        // The service answered for this change: a rotation of this run that waited on
        // it is settled here, its key shown from the keyring.
        if (thisRun)
            dropChange(m_unfinishedRotation, m_unfinishedRotation);
        std::optional<SymmetricKey> accountKey;
        try {
            if (record)
                accountKey = SyncCrypto::unwrap(record->recoveryEnvelope, kept.key, kept.userId);
        } catch (const std::exception &) {
        }
        if (!accountKey) {
            // The service holds another record, or none (the account was deleted): this
            // key opens nothing any more.
            const KeptKey *current = keptKey(kept.key);
            const KeptKey was = current ? *current : kept;
            QCoro::Task<void> forgetting = forgetKeptKey(kept.key);
            co_await std::move(forgetting);
            if (!self)
                co_return std::nullopt;
            // The person has seen it, perhaps as a key that may be in force: now they
            // learn that it is not, and whether the record moved on since the change was
            // made, so that another computer's keys are the ones in force.
            if (was.seenByThePerson()) {
                const bool movedOn = record && was.baseVersion && record->version > *was.baseVersion;
                co_return offer(was, movedOn ? Check::replacedElsewhere : Check::notInForce);
            }
            continue;
        }

        // Finished here when nothing else was set up meanwhile; shown in any case, as
        // the service's record opens with it. A new backup whose local steps failed keeps
        // its key kept, shown or not, until they are done: tried again when the keyring
        // answers, or at the next start.
        bool setUp = true;
        try {
            if (kept.newBackup() && !m_account) {
                QCoro::Task<void> keeping =
                    keepNewAccount(*accountKey, url, session, kept.scope,
                                   kept.scope == BackupScope::fromStartDate ? kept.startDate : std::nullopt,
                                   record->version);
                co_await std::move(keeping);
                reloadState(false);
                scheduleSync(0);
            } else if (!kept.newBackup() && m_account && m_account->userId == kept.userId
                       && m_account->serverUrl == kept.serverUrl && m_account->keyVersion != record->version) {
                SyncAccount account = *m_account;
                account.keyVersion = record->version;
                m_store->saveSyncAccount(account);
                setAccount(account);
            }
        } catch (const std::exception &) {
            setUp = !kept.newBackup() || !self || m_account;
        }
        if (!self)
            co_return std::nullopt;
        if (!setUp)
            co_return offer(kept, Check::inForceNotSetUp);
        const KeptKey *current = keptKey(kept.key);
        if (current && current->check == Check::inForceNotSetUp && current->state == KeptKey::State::confirmed) {
            // Set up now, and the person has confirmed the key meanwhile: not shown again.
            QCoro::Task<void> forgetting = forgetKeptKey(kept.key);
            co_await std::move(forgetting);
            co_return std::nullopt;
        }
        co_return offer(kept, Check::confirmed);
    }
    if (!outOfReach)
        co_return std::nullopt;
    // Left unsaid for a few starts at most, then shown as it is; a start that cannot
    // count shows it at once. Looks after a pass in the same run count nothing more.
    if (!m_unshownKeyCounted) {
        if (!starts || *starts >= unshownKeyStartsBound)
            co_return offer(*outOfReach, Check::unreachable);
        try {
            m_store->setUnshownKeyMark(*starts + 1);
        } catch (const std::exception &) {
            co_return offer(*outOfReach, Check::unreachable);
        }
        m_unshownKeyCounted = true;
    }
    m_unshownKeyWaiting = true;
    emit unshownKeyWaitingChanged();
    co_return std::nullopt;
}

QCoro::Task<void> SyncEngine::finishSetUp()
{
    // Its key is not shown again: the sheet that showed it first is still there, or the
    // person has seen it.
    QCoro::Task<std::optional<UnshownKey>> recovering = recoverUnshownKey();
    co_await std::move(recovering);
}
