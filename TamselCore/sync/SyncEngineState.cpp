/*
 * Builds the engine, finishes a turning-off that stopped after its journal step, and loads what
 * the engine publishes (account, conflicts, pending uploads, blocked days, status) from the
 * journal store. Each setter stores a new value and emits its change signal. All but the conflicts
 * setter skip the signal when the value is equal, so reloadState can run often without waking
 * listeners for figures that did not change.
 */
#include "sync/SyncEngine.h"

#include <exception>

SyncEngine::SyncEngine(std::shared_ptr<JournalStore> store, std::shared_ptr<SecretStore> secrets,
                       KDFParameters kdfParameters, std::function<Instant()> now,
                       std::function<LocalDate()> writableDate, APIFactory makeAPI,
                       std::shared_ptr<Scheduler> scheduler, QObject *parent)
    : QObject(parent),
      m_store(std::move(store)),
      m_secrets(std::move(secrets)),
      m_makeAPI(std::move(makeAPI)),
      m_kdfParameters(kdfParameters),
      m_now(std::move(now)),
      m_writableDate(std::move(writableDate)),
      m_scheduler(std::move(scheduler))
{
    // Turning off (or a deletion) that ended before its journal step: backup is off as
    // asked, and the keyring's part is finished later.
    try {
        // The wipe runs only while an account row is still there, so a turning-off that already
        // wiped the journal is not wiped again on every start.
        if (m_store->backupEnding() && m_store->syncAccount())
            m_store->wipeSyncState();
    } catch (const std::exception &) {
    }
    m_keyring.setLateAnswerHandler([this] { keyringAnswered(); });
    // Status is set from the row just read: idle when an account exists, off otherwise.
    reloadState(false);
}

SyncEngine::~SyncEngine() = default;

QString SyncEngine::keyringLabel(const QString &name)
{
    // The name built for an empty user id is used as a prefix, so it matches the names built for
    // every user id.
    if (name == bareSessionTokenName() || name.startsWith(sessionTokenName(QString())))
        return QStringLiteral("Tamsel backup sign-in");
    if (name.startsWith(accountKeyName(QString())))
        return QStringLiteral("Tamsel backup key");
    if (name == unshownKeysName())
        return QStringLiteral("Tamsel recovery keys not shown yet");
    // Any name not matched above is shown with the product prefix before the raw name.
    return QStringLiteral("Tamsel ") + name;
}

void SyncEngine::reloadState(bool keepStatus)
{
    // Failed reads are not reported: each figure falls back to its empty value, and an
    // account row that cannot be read counts as backup off.
    std::optional<SyncAccount> account;
    try {
        account = m_store->syncAccount();
    } catch (const std::exception &) {
    }
    setAccount(std::move(account));

    std::vector<SyncConflict> conflicts;
    try {
        conflicts = m_store->conflicts();
    } catch (const std::exception &) {
    }
    setConflicts(std::move(conflicts));

    qint64 pendingUploads = 0;
    try {
        pendingUploads = m_store->pendingUploadCount();
    } catch (const std::exception &) {
    }
    setPendingUploads(pendingUploads);

    BlockedDays blockedDays;
    try {
        blockedDays = m_store->uploadErrors();
    } catch (const std::exception &) {
    }
    setBlockedDays(std::move(blockedDays));

    // With keepStatus true, a status such as needsUnlock survives the reload; otherwise status
    // follows only whether an account row was read.
    if (!keepStatus)
        setStatus(m_account ? SyncStatus::idle() : SyncStatus::off());
}

void SyncEngine::setStatus(SyncStatus status)
{
    // Equal values return early, so listeners hear only real changes.
    if (m_status == status)
        return;
    m_status = std::move(status);
    emit statusChanged();
}

void SyncEngine::setAccount(std::optional<SyncAccount> account)
{
    if (m_account == account)
        return;
    m_account = std::move(account);
    emit accountChanged();
}

void SyncEngine::setConflicts(std::vector<SyncConflict> conflicts)
{
    // Conflicts have no equality, so every assignment notifies.
    m_conflicts = std::move(conflicts);
    emit conflictsChanged();
}

void SyncEngine::setPendingUploads(qint64 count)
{
    if (m_pendingUploads == count)
        return;
    m_pendingUploads = count;
    emit pendingUploadsChanged();
}

void SyncEngine::setLastSyncedAt(std::optional<Instant> instant)
{
    if (m_lastSyncedAt == instant)
        return;
    m_lastSyncedAt = instant;
    emit lastSyncedAtChanged();
}

void SyncEngine::setBlockedDays(BlockedDays days)
{
    if (m_blockedDays == days)
        return;
    m_blockedDays = std::move(days);
    emit blockedDaysChanged();
}
