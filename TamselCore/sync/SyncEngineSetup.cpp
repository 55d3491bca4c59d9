#include "sync/SyncEngine.h"

#include "crypto/KeychainError.h"
#include "crypto/SyncCrypto.h"
#include "service/SyncAPIError.h"

#include <QCoroFuture>
#include <QPointer>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <sodium.h>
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

// Held for the whole of a set-up, unlock, rotation or recovery of an unshown key: two
// of them at once would build two key changes, and only one can be the service's.
class SyncEngine::KeyOperation {
public:
    explicit KeyOperation(SyncEngine &engine) : m_engine(&engine)
    {
        if (engine.m_keyOperationRunning)
            throw SyncSetupError::keyOperationRunning();
        engine.m_keyOperationRunning = true;
    }
    ~KeyOperation()
    {
        if (m_engine)
            m_engine->m_keyOperationRunning = false;
    }
    KeyOperation(const KeyOperation &) = delete;
    KeyOperation &operator=(const KeyOperation &) = delete;

private:
    QPointer<SyncEngine> m_engine;
};

void SyncEngine::KeyChange::forgetPassphrase()
{
    if (!passphrase.isEmpty())
        sodium_memzero(passphrase.data(), size_t(passphrase.size()));
    passphrase = QByteArray();
}

bool SyncEngine::KeyChange::wrappedUnder(const QString &typed) const
{
    QByteArray bytes = typed.toUtf8();
    const bool same = wrapped && !passphrase.isEmpty() && bytes == passphrase;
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

namespace {

using json = nlohmann::json;

QString textOf(const json &entry, const char *name)
{
    const auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::optional<RecoveryKey> keyOf(const json &entry)
{
    try {
        return RecoveryKey::parsing(textOf(entry, "recoveryKey"));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool flagOf(const json &entry, const char *name)
{
    const auto it = entry.find(name);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

bool isNewBackup(const json &entry)
{
    return textOf(entry, "kind") == QLatin1String("newBackup");
}

} // namespace

// An item that does not parse counts as an empty list.
QCoro::Task<json> SyncEngine::readUnshownKeys()
{
    QCoro::Task<std::optional<QByteArray>> reading = m_keyring.read(unshownKeysName());
    const std::optional<QByteArray> kept = co_await std::move(reading);
    if (!kept)
        co_return json::array();
    json list = json::parse(kept->toStdString(), nullptr, false);
    co_return list.is_array() ? list : json::array();
}

QCoro::Task<void> SyncEngine::writeUnshownKeys(json list)
{
    if (!list.empty()) {
        QCoro::Task<void> writing = m_keyring.write(QByteArray::fromStdString(list.dump()), unshownKeysName());
        co_await std::move(writing);
        co_return;
    }
    QCoro::Task<void> removing = m_keyring.remove(unshownKeysName());
    co_await std::move(removing);
    // A mark left by a failure here only makes the next start look once more. A key
    // being kept meanwhile needs it.
    if (m_unshownKeepsRunning == 0)
        m_store->setUnshownKeyMark(std::nullopt);
}

QCoro::Task<void> SyncEngine::keepUnshownKey(std::shared_ptr<KeyChange> changed, QString email, QString token)
{
    KeyChange &change = *changed;
    if (change.keptInKeyring)
        co_return;
    const bool newBackup = change.baseVersion == 0;
    ++m_unshownKeepsStarted;
    ++m_unshownKeepsRunning;
    QPointer<SyncEngine> self(this);
    const auto ended = qScopeGuard([self] {
        if (self)
            --self->m_unshownKeepsRunning;
    });
    // Marked first: a start looks in the keyring only while the journal says it may keep
    // a key. A mark whose item could not be written is cleared by the next start.
    if (!m_store->unshownKeyMark())
        m_store->setUnshownKeyMark(0);
    QCoro::Task<json> reading = readUnshownKeys();
    json list = co_await std::move(reading);
    // One change per account and kind is unfinished at a time.
    json kept = json::array();
    for (const json &entry : list)
        if (textOf(entry, "userId") != change.userId || isNewBackup(entry) != newBackup)
            kept.push_back(entry);
    json entry = {
        {"kind", newBackup ? "newBackup" : "rotation"},
        {"userId", change.userId.toStdString()},
        {"serverUrl", change.serverURL.toStdString()},
        {"email", email.toStdString()},
        {"token", token.toStdString()},
        {"recoveryKey", change.recoveryKey.description().toStdString()},
        {"scope", rawValue(change.scope).toStdString()},
        {"startDate", change.startDate ? json(change.startDate->description().toStdString()) : json(nullptr)},
        {"baseVersion", change.baseVersion},
    };
    kept.push_back(std::move(entry));
    QCoro::Task<void> writing = writeUnshownKeys(kept);
    co_await std::move(writing);
    change.keptInKeyring = true;
}

QCoro::Task<void> SyncEngine::forgetUnshownKeys(UnshownKeyMatch matches, const char *mark)
{
    try {
        const quint64 keepsBefore = m_unshownKeepsStarted;
        const bool keepingBefore = m_unshownKeepsRunning > 0;
        QCoro::Task<json> reading = readUnshownKeys();
        const json list = co_await std::move(reading);
        json kept = json::array();
        bool changed = false;
        for (json entry : list) {
            const std::optional<RecoveryKey> key = keyOf(entry);
            const bool match = !key || matches(textOf(entry, "userId"), *key, isNewBackup(entry));
            if (match && key && mark) {
                entry[mark] = true;
                kept.push_back(std::move(entry));
            } else if (!match) {
                kept.push_back(std::move(entry));
            }
            changed = changed || match;
        }
        // The list read may lack a key kept since: written back, it would lose that key.
        const bool keptMeanwhile = keepingBefore || m_unshownKeepsStarted != keepsBefore;
        if (changed && !keptMeanwhile) {
            QCoro::Task<void> writing = writeUnshownKeys(kept);
            co_await std::move(writing);
        }
    } catch (...) {
        // Left for the next start, which asks the service again.
    }
}

QCoro::Task<void> SyncEngine::forgetUnshownKey(const RecoveryKey &key)
{
    // The coroutine keeps its own copy of the predicate, and with it of the key.
    return forgetUnshownKeys([key](const QString &, const RecoveryKey &kept, bool) { return kept == key; });
}

void SyncEngine::keepAnswerLost(const RecoveryKey &key)
{
    // Runs on by itself, after the keeping of the key (the keyring answers in order).
    forgetUnshownKeys([key](const QString &, const RecoveryKey &kept, bool) { return kept == key; }, "answerLost");
}

void SyncEngine::dropUnsentChange(std::shared_ptr<KeyChange> &slot, const std::shared_ptr<KeyChange> &change)
{
    if (change->mayBeHeld)
        return;
    // Runs on by itself: the failure is said at once, the keyring told when it answers.
    forgetUnshownKey(change->recoveryKey);
    dropChange(slot, change);
}

bool SyncEngine::rotationAnswerLost() const
{
    return m_unfinishedRotation && !m_unfinishedRotation->sent.empty() && !m_unfinishedRotation->storedVersion;
}

void SyncEngine::recoveryKeyShown(const RecoveryKey &key)
{
    // Kept until its set-up is finished here, which needs what the keyring keeps with it.
    if (m_setUpToFinish && m_setUpToFinish->key == key) {
        m_setUpToFinish->shown = true;
        return;
    }
    // Runs on by itself; the window does not wait for the keyring. A key shown before the
    // service could be asked stays kept, to be checked.
    if (m_shownUnchecked == key)
        forgetUnshownKeys([key](const QString &, const RecoveryKey &kept, bool) { return kept == key; },
                          "shownUnchecked");
    else
        forgetUnshownKey(key);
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
    json list;
    try {
        operation.emplace(*this);
        QCoro::Task<json> reading = readUnshownKeys();
        list = co_await std::move(reading);
        // Marked, but the item was never written (or is gone): the mark goes.
        if (list.empty()) {
            QCoro::Task<void> clearing = writeUnshownKeys(list);
            co_await std::move(clearing);
        }
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    std::optional<UnshownKey> outOfReach;
    for (const json &entry : list) {
        const std::optional<RecoveryKey> key = keyOf(entry);
        const QString userId = textOf(entry, "userId");
        const QString serverUrl = textOf(entry, "serverUrl");
        const QUrl url(serverUrl, QUrl::StrictMode);
        if (!key || userId.isEmpty() || !url.isValid())
            continue;
        const AuthSession session{textOf(entry, "token"), userId, textOf(entry, "email")};
        const bool newBackup = isNewBackup(entry);
        const bool thisRun = m_unfinishedRotation && m_unfinishedRotation->recoveryKey == *key;
        const bool shownUnchecked = flagOf(entry, "shownUnchecked");
        // Each key said carries why it is said now.
        const auto said = [answerLost = flagOf(entry, "answerLost")](UnshownKey unshown) {
            unshown.answerLost = answerLost;
            return unshown;
        };
        // The account's backup was deleted: its key opens nothing.
        if (ending && ending->deleted && ending->userId == userId)
            continue;
        // Turning off forgot the session (or still has to): nothing can be asked, and
        // nothing is turned on.
        if (session.token.isEmpty() || ending)
            co_return said({*key, session.email, newBackup, UnshownKey::Check::backupOff, thisRun});

        std::optional<KeyEnvelopes> record;
        std::optional<UnshownKey::Check> unanswered;
        try {
            const std::shared_ptr<SyncAPI> client = m_makeAPI(url, m_store->installationId());
            QCoro::Task<std::optional<KeyEnvelopes>> fetching = client->fetchKeys(session.token);
            record = co_await fetching;
        } catch (const SyncAPIError &error) {
            // The service answers a deleted account's session as an ended one, so the key
            // may still open the backup: it is shown, saying what could not be checked.
            unanswered = error.errorCase() == SyncAPIError::Case::unauthorized ? UnshownKey::Check::sessionEnded
                                                                                : UnshownKey::Check::unreachable;
        } catch (const std::exception &) {
            unanswered = UnshownKey::Check::unreachable;
        }
        if (!self)
            co_return std::nullopt;
        // The account's deletion was sent and its answer lost: the refused session says
        // it was done, and the key opens nothing (the pass finishes the deletion).
        if (unanswered == UnshownKey::Check::sessionEnded && deletionMayHaveReached({userId, serverUrl})) {
            QCoro::Task<void> forgetting = forgetUnshownKey(*key);
            co_await std::move(forgetting);
            if (!self)
                co_return std::nullopt;
            continue;
        }
        // Shown already: said again only once the service has answered.
        if (unanswered && shownUnchecked)
            continue;
        if (unanswered == UnshownKey::Check::sessionEnded)
            co_return said({*key, session.email, newBackup, *unanswered, thisRun});
        if (unanswered) {
            if (!outOfReach)
                outOfReach = said({*key, session.email, newBackup, *unanswered, thisRun});
            continue;
        }
        // The service answered for this change: a rotation of this run that waited on
        // it is settled here, its key shown from the keyring.
        if (thisRun)
            dropChange(m_unfinishedRotation, m_unfinishedRotation);
        std::optional<SymmetricKey> accountKey;
        try {
            if (record)
                accountKey = SyncCrypto::unwrap(record->recoveryEnvelope, *key, userId);
        } catch (const std::exception &) {
        }
        if (!accountKey) {
            // The service holds another record, or none (the account was deleted): this
            // key opens nothing any more.
            QCoro::Task<void> forgetting = forgetUnshownKey(*key);
            co_await std::move(forgetting);
            if (!self)
                co_return std::nullopt;
            // The person was told it may be in force: now they learn it is not, and whether
            // the record moved on since the change was made, so that another computer's
            // keys are the ones in force.
            if (shownUnchecked) {
                const auto base = entry.find("baseVersion");
                const bool movedOn = record && base != entry.end() && base->is_number_integer()
                    && record->version > base->get<qint64>();
                co_return said({*key, session.email, newBackup,
                                movedOn ? UnshownKey::Check::replacedElsewhere : UnshownKey::Check::notInForce,
                                thisRun});
            }
            continue;
        }

        // Finished here when nothing else was set up meanwhile; shown in any case, as
        // the service's record opens with it. A new backup whose local steps failed keeps
        // its key kept, shown or not, until they are done: tried again when the keyring
        // answers, or at the next start.
        bool finished = true;
        try {
            if (newBackup && !m_account) {
                const std::optional<BackupScope> scope = backupScopeFromRawValue(textOf(entry, "scope"));
                const std::optional<LocalDate> startDate = LocalDate::fromString(textOf(entry, "startDate"));
                QCoro::Task<void> keeping =
                    keepNewAccount(*accountKey, url, session, scope.value_or(BackupScope::allHistory),
                                   scope == BackupScope::fromStartDate ? startDate : std::nullopt, record->version);
                co_await std::move(keeping);
                reloadState(false);
                scheduleSync(0);
            } else if (!newBackup && m_account && m_account->userId == userId && m_account->serverUrl == serverUrl
                       && m_account->keyVersion != record->version) {
                SyncAccount account = *m_account;
                account.keyVersion = record->version;
                m_store->saveSyncAccount(account);
                setAccount(account);
            }
        } catch (const std::exception &) {
            finished = !newBackup || !self || m_account;
        }
        if (!self)
            co_return std::nullopt;
        if (!finished) {
            m_setUpToFinish = SetUpToFinish{*key, false};
        } else if (m_setUpToFinish && m_setUpToFinish->key == *key) {
            // Finished now: a key the person has seen meanwhile is not shown again.
            const bool shown = std::exchange(m_setUpToFinish, std::nullopt)->shown;
            if (shown) {
                QCoro::Task<void> forgetting = forgetUnshownKey(*key);
                co_await std::move(forgetting);
                co_return std::nullopt;
            }
        }
        co_return said({*key, session.email, newBackup, UnshownKey::Check::confirmed, thisRun, finished,
                        shownUnchecked});
    }
    if (!outOfReach)
        co_return std::nullopt;
    // Left unsaid for a few starts at most, then shown as it is; a start that cannot
    // count shows it at once. Looks after a pass in the same run count nothing more.
    if (!m_unshownKeyCounted) {
        if (!starts || *starts >= unshownKeyStartsBound) {
            m_shownUnchecked = outOfReach->key;
            co_return outOfReach;
        }
        try {
            m_store->setUnshownKeyMark(*starts + 1);
        } catch (const std::exception &) {
            m_shownUnchecked = outOfReach->key;
            co_return outOfReach;
        }
        m_unshownKeyCounted = true;
    }
    m_unshownKeyWaiting = true;
    emit unshownKeyWaitingChanged();
    co_return std::nullopt;
}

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

std::optional<RecoveryKey> SyncEngine::unconfirmedRotationKey() const
{
    if (!rotationAnswerLost() || !m_unfinishedRotation->mayBeHeld || unfinishedRotationKey())
        return std::nullopt;
    if (!m_account || m_unfinishedRotation->userId != m_account->userId
        || m_unfinishedRotation->serverURL != m_account->serverUrl
        || m_unfinishedRotation->baseVersion != m_account->keyVersion)
        return std::nullopt;
    return m_unfinishedRotation->recoveryKey;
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
    if (change.wrappedUnder(passphrase))
        co_return;
    const auto wrapping = wrapWithPassphrase(change.accountKey, passphrase, change.userId, m_kdfParameters);
    const KeyEnvelope passphraseEnvelope = unpack(co_await wrapping);
    if (!change.wrapped)
        change.recoveryEnvelope = SyncCrypto::wrap(change.accountKey, change.recoveryKey, change.userId);
    change.wrapped = true;
    change.forgetPassphrase();
    change.passphrase = passphrase.toUtf8();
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
            change.mayBeHeld = true;
            change.storedVersion = version;
            co_return version;
        } catch (const SyncAPIError &error) {
            if (error.outcomeUnknown())
                change.mayBeHeld = true;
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
    QCoro::Task<void> wrapping = wrapKeyChange(*change, passphrase);
    co_await wrapping;
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (m_unfinishedBackup != change)
        dropChange(m_unfinishedBackup, m_unfinishedBackup);
    m_unfinishedBackup = change;
    change->scope = scope;
    change->startDate = scope == BackupScope::fromStartDate ? std::optional(m_writableDate()) : std::nullopt;
    // Nothing goes up whose key could be lost with this process.
    QCoro::Task<void> keepingKey = keepUnshownKey(change, session.email, session.token);
    co_await std::move(keepingKey);

    // Any key record already there, and not this installation's own, means the account has a backup.
    bool recordExists = false;
    qint64 keyVersion = 0;
    try {
        QCoro::Task<qint64> storing = storeKeyChange(*change, *signIn.api, session.token);
        keyVersion = co_await storing;
    } catch (const SyncAPIError &error) {
        if (error.errorCase() != SyncAPIError::Case::keyVersionConflict) {
            if (self) {
                dropUnsentChange(m_unfinishedBackup, change);
                if (error.outcomeUnknown())
                    keepAnswerLost(change->recoveryKey);
            }
            throw;
        }
        recordExists = true;
    }
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (recordExists) {
        QCoro::Task<void> forgetting = forgetUnshownKey(change->recoveryKey);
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
        QCoro::Task<json> reading = readUnshownKeys();
        const json list = co_await std::move(reading);
        for (const json &entry : list) {
            const std::optional<RecoveryKey> key = keyOf(entry);
            if (sentFromHere || !key || !isNewBackup(entry) || textOf(entry, "userId") != session.userId)
                continue;
            try {
                SyncCrypto::unwrap(record->recoveryEnvelope, *key, session.userId);
                sentFromHere = key;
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
    QCoro::Task<void> forgetting = forgetUnshownKeys([userId](const QString &keptUser, const RecoveryKey &, bool newBackup) {
        return newBackup && keptUser == userId;
    });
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
    QCoro::Task<void> forgetting =
        forgetUnshownKeys([userId](const QString &keptUser, const RecoveryKey &, bool) { return keptUser == userId; });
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
    QCoro::Task<void> wrapping = wrapKeyChange(*change, passphrase);
    co_await wrapping;
    if (!self)
        throw SyncSetupError::notSignedIn();
    if (m_unfinishedRotation != change)
        dropChange(m_unfinishedRotation, m_unfinishedRotation);
    m_unfinishedRotation = change;
    // Nothing goes up whose key could be lost with this process.
    QCoro::Task<void> keepingKey = keepUnshownKey(change, account.email, *token);
    co_await std::move(keepingKey);

    qint64 keyVersion = 0;
    bool conflict = false;
    std::exception_ptr failure;
    try {
        QCoro::Task<qint64> storing = storeKeyChange(*change, *client, *token);
        keyVersion = co_await storing;
    } catch (const SyncAPIError &error) {
        // Another installation's record: this change never will be the service's.
        conflict = self && error.errorCase() == SyncAPIError::Case::keyVersionConflict
            && m_unfinishedRotation == change;
        if (!conflict) {
            if (self) {
                dropUnsentChange(m_unfinishedRotation, change);
                if (error.outcomeUnknown())
                    keepAnswerLost(change->recoveryKey);
            }
            throw;
        }
        failure = std::current_exception();
    }
    if (conflict) {
        dropChange(m_unfinishedRotation, change);
        QCoro::Task<void> forgetting = forgetUnshownKey(change->recoveryKey);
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

QCoro::Task<void> SyncEngine::forgetUnshownSessions(QString deletedUserId)
{
    try {
        if (!m_store->unshownKeyMark())
            co_return;
    } catch (const std::exception &) {
        // Unreadable: the keyring may keep sessions all the same.
    }
    QCoro::Task<json> reading = readUnshownKeys();
    const json list = co_await std::move(reading);
    json kept = json::array();
    bool changed = false;
    for (json entry : list) {
        // A deleted account's keys open nothing any more.
        if (!deletedUserId.isEmpty() && textOf(entry, "userId") == deletedUserId) {
            changed = true;
            continue;
        }
        changed = entry.erase("token") > 0 || changed;
        kept.push_back(std::move(entry));
    }
    if (changed) {
        QCoro::Task<void> writing = writeUnshownKeys(kept);
        co_await std::move(writing);
    }
}

QCoro::Task<void> SyncEngine::removeAccountItems(JournalStore::BackupEnding ending)
{
    // First, so that a keyring that refuses leaves everything as it was.
    QCoro::Task<void> forgetting = forgetUnshownSessions(ending.deleted ? ending.userId : QString());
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
            || (account && m_deletedAccount && m_deletedAccount->first == userId);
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
            if (recorded && !unanswered && !(m_deletedAccount && m_deletedAccount->first == userId)) {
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
    if (m_setUpToFinish)
        finishSetUp();
    if (m_account)
        syncNow();
}

QCoro::Task<void> SyncEngine::finishSetUp()
{
    // Its key is not shown again: the sheet that showed it first is still there, or the
    // person has seen it.
    QCoro::Task<std::optional<UnshownKey>> recovering = recoverUnshownKey();
    co_await std::move(recovering);
}

bool SyncEngine::deletionMayHaveReached(const std::pair<QString, QString> &which) const
{
    if (m_deletionSent == which)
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
    m_deletedAccount = which;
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
    if (!self || m_deletedAccount != which)
        co_return;
    m_deletedAccount.reset();
    m_deletionSent.reset();
}

QCoro::Task<void> SyncEngine::deleteBackup()
{
    if (!m_account)
        throw SyncSetupError::notSignedIn();
    const SyncAccount account = *m_account;
    const std::pair<QString, QString> which{account.userId, account.serverUrl};
    QPointer<SyncEngine> self(this);
    // Once the service confirmed the deletion, only the local steps are left.
    if (m_deletedAccount != which) {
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
                    m_deletionSent = which;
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
    if (!self)
        co_return;
    m_deletedAccount.reset();
    m_deletionSent.reset();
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
