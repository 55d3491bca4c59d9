#pragma once

#include "crypto/KeyEnvelope.h"
#include "crypto/RecoveryKey.h"
#include "crypto/SecretStore.h"
#include "crypto/SymmetricKey.h"
#include "journal/Instant.h"
#include "journal/JournalStore.h"
#include "journal/LocalDate.h"
#include "service/SyncAPI.h"
#include "sync/KeptKey.h"
#include "sync/KeyringCalls.h"
#include "sync/SyncRecords.h"
#include "sync/SyncSetupError.h"
#include "sync/SyncStatus.h"
#include "writing/Scheduler.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QUuid>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Runs the encrypted backup: the account, the sign-in, pass requests and the hooks into
// the journal side. Lives on the main thread.
class SyncEngine final : public QObject {
    Q_OBJECT
    Q_PROPERTY(SyncStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(std::optional<SyncAccount> account READ account NOTIFY accountChanged)
    Q_PROPERTY(std::vector<SyncConflict> conflicts READ conflicts NOTIFY conflictsChanged)
    Q_PROPERTY(qint64 pendingUploads READ pendingUploads NOTIFY pendingUploadsChanged)
    Q_PROPERTY(std::optional<Instant> lastSyncedAt READ lastSyncedAt NOTIFY lastSyncedAtChanged)
    Q_PROPERTY(std::map<LocalDate, QString> blockedDays READ blockedDays NOTIFY blockedDaysChanged)
    Q_PROPERTY(bool isOn READ isOn NOTIFY accountChanged)

public:
    using BlockedDays = std::map<LocalDate, QString>;
    using APIFactory = std::function<std::shared_ptr<SyncAPI>(const QUrl &baseURL, const QUuid &deviceId)>;

    // A sign-in in progress: the client, service address and normalised address of the
    // code request, and the session once the code was accepted.
    struct PendingSignIn {
        std::shared_ptr<SyncAPI> api;
        QUrl serverURL;
        QString email;
        std::optional<AuthSession> session;
    };

    // Loads the stored account; the status becomes idle with one and off without.
    // Starts nothing.
    SyncEngine(std::shared_ptr<JournalStore> store, std::shared_ptr<SecretStore> secrets, KDFParameters kdfParameters,
               std::function<Instant()> now, std::function<LocalDate()> writableDate, APIFactory makeAPI,
               std::shared_ptr<Scheduler> scheduler, QObject *parent = nullptr);
    ~SyncEngine() override;

    const SyncStatus &status() const { return m_status; }
    const std::optional<SyncAccount> &account() const { return m_account; }
    const std::vector<SyncConflict> &conflicts() const { return m_conflicts; }
    qint64 pendingUploads() const { return m_pendingUploads; }
    const std::optional<Instant> &lastSyncedAt() const { return m_lastSyncedAt; }
    const BlockedDays &blockedDays() const { return m_blockedDays; }
    bool isOn() const { return m_account.has_value(); }
    const std::optional<PendingSignIn> &pending() const { return m_pending; }

    // Reads the account, conflicts, queue length and blocked days from the store again;
    // a failed read gives the empty value. Unless keepStatus, the status follows the
    // account (idle or off). Never fails.
    void reloadState(bool keepStatus);

    // Asks for a pass once the delay has passed. A zero delay replaces a waiting pass;
    // a positive one keeps a pass that already waits. Nothing happens while backup is off.
    void scheduleSync(double seconds);
    // Runs one pass unless backup is off. While a pass runs it returns at once and one
    // more pass follows the running one. Never fails.
    QCoro::Task<void> syncNow();
    // Drops a waiting delayed pass, waits for a running pass to end (checking every
    // 0.1 s), then runs one. Nothing while backup is off; nothing once the engine is gone.
    QCoro::Task<void> waitThenSync();

    // --- sign-in ---
    // Asks the service to mail a code to the address (trimmed, lower-cased) and keeps
    // the sign-in in pending. A failure leaves pending as it was.
    QCoro::Task<void> requestCode(QString email, QUrl serverURL);
    // Exchanges the pending sign-in's code for a session and says what comes next.
    // Throws SyncSetupError notSignedIn without a pending sign-in, differentAccount when
    // the session or service is not the account stored here, and the client's and the
    // secret store's errors. The stored account's address under a new account is no other
    // account: its backup was deleted, and a "replaced" outcome leads to the new one.
    QCoro::Task<SignInOutcome> verify(QString code);
    // The account key kept in the secret store, or nothing when none is kept there.
    QCoro::Task<std::optional<SymmetricKey>> loadAccountKey(SyncAccount account);

    // Secret-store names of an account's items.
    static QString sessionTokenName(const QString &userId) { return QStringLiteral("session-token.") + userId; }
    static QString accountKeyName(const QString &userId) { return QStringLiteral("account-key.") + userId; }
    // The token's name before tokens were kept per user; still read, and removed on turning off.
    static QString bareSessionTokenName() { return QStringLiteral("session-token"); }
    // What the desktop's keyring manager shows for the item of that name.
    static QString keyringLabel(const QString &name);
    // The service address as the account stores it.
    static QString serverURLText(const QUrl &url) { return url.toString(QUrl::FullyEncoded); }

    // Tests put a stand-in in place of the pass.
    void replacePassForTesting(std::function<QCoro::Task<void>()> pass) { m_passForTesting = std::move(pass); }

    // --- set-up and maintenance ---
    // Each needs the pending sign-in's session (createBackup, unlock) or the stored
    // account (rotateCredentials, deleteBackup), else throws SyncSetupError notSignedIn.
    // A failed step undoes nothing done before it; the state is reloaded only on success.
    // Set-up and unlock: SyncEngineSetup.cpp; key replacement: SyncEngineRotation.cpp; the
    // key change both send: SyncEngineKeyChange.cpp; the kept recovery keys:
    // SyncEngineKeptKeys.cpp; turning off and deleting: SyncEngineTurnOff.cpp.

    // Starts a new backup for the signed-in account and returns its recovery key.
    // backupAlreadyExists when the service already holds a key record.
    QCoro::Task<RecoveryKey> createBackup(QString passphrase, BackupScope scope);
    // Joins the account's existing backup; noBackupFound when the service has no key record.
    // When the record is the new backup this computer sent but could not finish (its
    // answer was lost), the set-up is finished and that backup's recovery key returned:
    // nobody has seen it yet.
    QCoro::Task<std::optional<RecoveryKey>> unlock(QString passphrase);
    QCoro::Task<void> unlock(RecoveryKey recoveryKey);
    // Wraps the same account key under a new passphrase and a new recovery key, which it returns.
    QCoro::Task<RecoveryKey> rotateCredentials(QString passphrase);
    // The recovery key of the signed-in account's new backup, or of the stored account's
    // rotation, that failed here after the service took its record: the service's
    // recovery envelope opens with it only, so the person must see it although the
    // change is not finished. None while the service holds no record of such a change.
    // Never logged or stored.
    std::optional<RecoveryKey> unfinishedBackupKey() const;
    std::optional<RecoveryKey> unfinishedRotationKey() const;
    // The recovery key of the stored account's rotation whose upload's answer was lost:
    // the service may hold its record, or not. Never logged or stored.
    std::optional<RecoveryKey> unconfirmedRotationKey() const;
    // Set-up, unlocking and rotation run one at a time: each throws SyncSetupError
    // keyOperationRunning while another one (or recoverUnshownKey) has not ended.

    // A kept recovery key that a start (or the look after a pass) gives to show.
    struct UnshownKey {
        using Check = KeptKey::Check;
        RecoveryKey key;
        QString email;
        bool newBackup = false; // a new backup's key, else a rotation's
        Check check = Check::confirmed;
        // The kept key's state when it was checked: `unchecked` when the person confirmed
        // it before the service could be asked, `shown` when it was on screen unconfirmed.
        KeptKey::State state = KeptKey::State::kept;
        // The service's answer to the upload of its change was lost (else the application
        // ended before the key was confirmed).
        bool answerLost = false;
    };
    // Starts that may leave a kept key unsaid because the service cannot be asked; the
    // next start shows it unconfirmed.
    static constexpr qint64 unshownKeyStartsBound = 2;
    // The one place where the kept keys are checked against the service: at start, and
    // after a pass while rotationAnswerLost(). Only while the journal's mark says that the
    // keyring may keep a key. For each kept key it asks the service for the record. When
    // the record opens with the key, finishes its change here (a new backup while no other
    // account is kept, a rotation of the account kept here) and returns it to show; when
    // it does not, forgets the key, and says so when the person has seen it (notInForce,
    // replacedElsewhere). A refused session, or backup turned off here, shows the key
    // unconfirmed and turns nothing on. A service out of reach keeps it, up to
    // unshownKeyStartsBound starts; a key the person confirmed unchecked is said again
    // only once the service answers. An unfinished turning off is finished first. Never fails.
    QCoro::Task<std::optional<UnshownKey>> recoverUnshownKey();
    // The last start left a kept key unsaid because the service was out of reach.
    bool unshownKeyWaiting() const { return m_unshownKeyWaiting; }
    // A rotation of this run sent its record and lost the answer: the service may hold
    // its key, which nobody has seen. recoverUnshownKey asks the service and ends this.
    bool rotationAnswerLost() const;
    // The key is on screen and the person has not confirmed keeping it yet: if the service
    // turns out not to hold it, the next check says so. Returns at once; the keyring is
    // told in the background.
    void recoveryKeyDisplayed(const RecoveryKey &key);
    // The person confirmed keeping the key: nothing keeps it for showing any more, unless
    // it was shown unchecked (it stays, to be checked) or its new backup is not set up
    // here yet. A keyring that refuses leaves it to be shown once more at the next start.
    // Returns at once; the keyring is told in the background.
    void recoveryKeyShown(const RecoveryKey &key);
    // The keyring item that keeps, per account, the recovery key of each change sent
    // but not yet confirmed (KeptKey::listText).
    static QString unshownKeysName() { return QStringLiteral("unshown-recovery-keys"); }

    // Forgets the keys and the sync state on this installation; the cloud backup stays.
    // Kept recovery keys lose their sessions: they may still be shown, but never turn
    // backup on again.
    // The journal keeps the intent before the first keyring step (its failure changes
    // nothing). When the keyring refuses a removal, backup stays on with its unfinished
    // key changes, the status is the account's again and a pass is asked for. When it
    // does not answer in time, backup is off here at once, and the removals are finished
    // when the keyring answers or at the next start (finishTurningOff).
    QCoro::Task<void> turnOff();
    // Deletes the account on the service, then turns backup off here. Once the service
    // confirmed the deletion (cloudBackupDeleted), the journal keeps it, and a retry for
    // that account only turns backup off here. The journal marks the deletion as sent
    // before the request goes out. A retry answered 401 or 404 counts as confirmed only
    // when an earlier request may have reached the service unanswered (in this run or
    // an earlier one); so does a pass answered 401. Otherwise a 401 asks for a new sign-in.
    QCoro::Task<void> deleteBackup();
    // During this run the service confirmed deleting this computer's cloud backup (or a
    // refused session showed that an unanswered deletion was done), and backup has not
    // been set up again since.
    bool cloudBackupWasDeleted() const { return m_cloudBackupWasDeleted; }
    // Removes the keyring items of a turning off that the keyring left unfinished, and the
    // kept recovery keys of a deleted account. Nothing without such a turning off; never fails.
    QCoro::Task<void> finishTurningOff();
    // Settles a day in conflict, then reports the day and asks for a pass. The writable
    // day's unsaved text is stored first (saveToday); its error refuses the resolution.
    void resolveConflict(const LocalDate &date, ConflictResolution choice);
    // Raised whenever the stored account is replaced or removed; a pass that sees it move stops.
    qint64 accountGeneration() const { return m_accountGeneration; }

private:
    // --- set-up and unlock ---
    // A copy of the pending sign-in; notSignedIn unless it holds a session.
    PendingSignIn signedInSession() const;
    // Keeps an opened account key: a new row for a new user, else only the key version.
    // A new backup's recovery key kept for showing for this user is forgotten first.
    QCoro::Task<void> storeUnlockedKey(SymmetricKey accountKey, qint64 keyVersion, QUrl serverURL,
                                       AuthSession session);
    // Replaces whatever account was stored: the keys, empty sync tables and a new row.
    // Another user's items that were kept here are removed in the background.
    QCoro::Task<void> keepNewAccount(SymmetricKey accountKey, QUrl serverURL, AuthSession session, BackupScope scope,
                                     std::optional<LocalDate> startDate, qint64 keyVersion);
    // Removes the items of a stored account that a new one replaced, its kept recovery
    // keys included; its backup is gone. Never fails.
    QCoro::Task<void> forgetReplacedAccount(QString userId);

    // --- the key change that set-up and rotation send ---
    // A key record made here for the service: the envelopes, the records sent and what a
    // retry needs. Kept in memory until the change is finished here, so that the next try
    // finishes it with the same recovery key instead of losing that key to a second
    // record. What is known of its recovery key is the state of its kept key.
    struct KeyChange {
        // A new recovery key for the account key.
        KeyChange(QString userId, QString serverURL, SymmetricKey accountKey, qint64 baseVersion)
            : userId(std::move(userId)), serverURL(std::move(serverURL)), accountKey(std::move(accountKey)),
              recoveryKey(RecoveryKey::generate()), baseVersion(baseVersion), expectedVersion(baseVersion)
        {
        }
        KeyChange(const KeyChange &) = delete;
        KeyChange &operator=(const KeyChange &) = delete;
        ~KeyChange() { forgetPassphrase(); }
        // Overwrites the passphrase: the change finished or was dropped.
        void forgetPassphrase();
        // The passphrase the change is wrapped under is this one.
        bool wrappedUnder(const QString &typed) const;

        QString userId;
        QString serverURL;
        SymmetricKey accountKey;
        RecoveryKey recoveryKey;
        qint64 baseVersion = 0; // the account's key version it replaces (0: a new backup)
        qint64 expectedVersion = 0; // what the next upload names
        // UTF-8, only while a retry may need it; never copied.
        QByteArray passphrase;
        // Both, once wrapped.
        std::optional<KeyEnvelope> passphraseEnvelope;
        std::optional<KeyEnvelope> recoveryEnvelope;
        std::vector<std::pair<KeyEnvelope, KeyEnvelope>> sent; // every record uploaded for it
        std::optional<qint64> storedVersion; // once the service's answer came
        // A new backup's choice of what to back up.
        BackupScope scope = BackupScope::allHistory;
        std::optional<LocalDate> startDate;
    };
    // The unfinished change when it is for this account, key version and account key (none:
    // a new backup's), else a new change with a new recovery key (and account key).
    static std::shared_ptr<KeyChange> keyChangeFor(const std::shared_ptr<KeyChange> &unfinished, const QString &userId,
                                                   const QString &serverURL, qint64 baseVersion,
                                                   const std::optional<SymmetricKey> &accountKey);
    // Wraps the change's key under the passphrase, unless it already is, and makes it the
    // unfinished change in `slot` (dropping another one kept there). notSignedIn when
    // the engine went meanwhile.
    QCoro::Task<void> wrapKeyChange(std::shared_ptr<KeyChange> &slot, std::shared_ptr<KeyChange> change,
                                    QString passphrase);
    // Makes sure the service holds the change's record and returns its version; its kept
    // key follows the answers. A version conflict behind which the service holds one of
    // the change's own records is an answer that got lost, not another installation's change.
    QCoro::Task<qint64> storeKeyChange(std::shared_ptr<KeyChange> change, SyncAPI &api, QString token);
    // The change's recovery key once the service holds one of its records (the answer
    // came, or a later upload named a record of it as the one in place).
    static std::optional<RecoveryKey> heldRecoveryKey(const std::shared_ptr<KeyChange> &change);
    // Keeps a new backup's account here once the service holds its record, and drops the
    // change that sent it.
    QCoro::Task<void> finishNewBackup(SymmetricKey accountKey, QUrl serverURL, AuthSession session, BackupScope scope,
                                      qint64 keyVersion, std::shared_ptr<KeyChange> change);
    // Forgets the change's passphrase and, when it is the one kept in `slot`, the change.
    static void dropChange(std::shared_ptr<KeyChange> &slot, std::shared_ptr<KeyChange> change);
    // After an upload of the change failed: unless the service may hold it, its kept key
    // is forgotten (in the background) and the change dropped from `slot`.
    void dropUnsentChange(std::shared_ptr<KeyChange> &slot, const std::shared_ptr<KeyChange> &change);
    std::shared_ptr<KeyChange> m_unfinishedBackup;
    std::shared_ptr<KeyChange> m_unfinishedRotation;
    // Held for the whole of a set-up, unlock, rotation or recovery of an unshown key: two
    // of them at once would build two key changes, and only one can be the service's.
    class KeyOperation {
    public:
        explicit KeyOperation(SyncEngine &engine);
        ~KeyOperation();
        KeyOperation(const KeyOperation &) = delete;
        KeyOperation &operator=(const KeyOperation &) = delete;

    private:
        QPointer<SyncEngine> m_engine;
    };
    bool m_keyOperationRunning = false;

    // --- the kept recovery keys ---
    // This run's copy of the keyring's list, read once (the first time it is needed) and
    // from then on changed here first, each change writing the whole list: the keyring
    // answers in order, so the last write holds every change.
    std::optional<std::vector<KeptKey>> m_keptKeys;
    quint64 m_keptKeyWrites = 0;
    // Keys being kept: each needs the journal's mark, whatever list was written meanwhile.
    int m_keptKeysKeeping = 0;
    // Reads the list into m_keptKeys unless it was read; throws the keyring's error.
    QCoro::Task<void> loadKeptKeys();
    // The kept key with that recovery key in this run's copy, or none.
    KeptKey *keptKey(const RecoveryKey &key);
    const KeptKey *keptKey(const RecoveryKey &key) const;
    // Writes the list (removes the item when it is empty, which clears the journal's mark
    // unless a key was kept meanwhile). Throws the keyring's or the journal's error.
    QCoro::Task<void> writeKeptKeys(std::vector<KeptKey> list);
    using KeptKeysEdit = std::function<void(std::vector<KeptKey> &)>;
    // Changes this run's copy and writes it. On failure, what the edit changed is put
    // back and the keyring's (or journal's) error thrown: nothing depends on a change
    // that the keyring does not keep.
    QCoro::Task<void> changeKeptKeys(KeptKeysEdit edit);
    // The same, for changes that may be left for the next start: never fails.
    QCoro::Task<void> updateKeptKeys(KeptKeysEdit edit);
    // Moves the kept key to the state (the table in README.md), in the background.
    void moveKeptKey(const RecoveryKey &key, KeptKey::State to);
    // Keeps the change's recovery key before its first upload; throws the keyring's
    // error, so that nothing is sent whose key could be lost.
    QCoro::Task<void> keepKey(std::shared_ptr<KeyChange> change, QString email, QString token);
    // Forgets the kept keys that match. Never fails.
    using KeptKeyMatch = std::function<bool(const KeptKey &)>;
    QCoro::Task<void> forgetKeptKeys(KeptKeyMatch matches);
    QCoro::Task<void> forgetKeptKey(const RecoveryKey &key);
    // Turning off: the kept keys lose their sessions, so that none can turn backup on
    // again, and those of a deleted account go. Throws the keyring's error.
    QCoro::Task<void> forgetKeptSessions(QString deletedUserId);
    // The check's answer for the kept key, to be shown.
    UnshownKey offer(const KeptKey &kept, KeptKey::Check check);
    // A new backup found in force whose local steps failed: tried again when the keyring
    // answers. Its key is not shown again.
    QCoro::Task<void> finishSetUp();
    bool m_unshownKeyWaiting = false;
    bool m_unshownKeyCounted = false; // this run raised the mark's count

    // --- turning off and deleting ---
    // The keyring steps of turning off. Throws the keyring's error.
    QCoro::Task<void> removeAccountItems(JournalStore::BackupEnding ending);
    // A keyring call that ran out of time answered after all.
    void keyringAnswered();
    bool m_finishingTurnOff = false;
    // The deletion of an account's cloud backup (user id and service): sent, and perhaps
    // done with its answer lost, or done as the service confirmed (or a refused session
    // showed). Ends once backup is off here.
    struct Deletion {
        enum class Stage { sent, done };
        std::pair<QString, QString> account;
        Stage stage = Stage::sent;
    };
    std::optional<Deletion> m_deletion;
    bool m_cloudBackupWasDeleted = false;
    // The service confirmed deleting that account, in this run.
    bool deletionDone(const std::pair<QString, QString> &which) const;
    // Whether a deletion of the account may have reached the service unanswered, in this
    // run or (by the journal's mark) an earlier one.
    bool deletionMayHaveReached(const std::pair<QString, QString> &which) const;
    // The service deleted the account: kept in the journal, and said.
    void noteDeletionDone(const std::pair<QString, QString> &which);
    // The service refused the session of an account whose deletion may have reached it:
    // the deletion was done, and backup is turned off here. Never fails.
    QCoro::Task<void> finishSentDeletion(std::pair<QString, QString> which);
    // A pass went through for the account: a deletion sent for it was not done.
    void deletionNotDone(const std::pair<QString, QString> &which);
    // --- end of set-up and maintenance ---

signals:
    void statusChanged();
    void accountChanged();
    void conflictsChanged();
    void pendingUploadsChanged();
    void lastSyncedAtChanged();
    void blockedDaysChanged();
    void unshownKeyWaitingChanged();
    // The service confirmed deleting the account's cloud backup.
    void cloudBackupDeleted();
    // After a pass while rotationAnswerLost(): recoverUnshownKey may now find its key.
    void unshownKeyMayBeWaiting();

private:
    // Each stores the value and notifies only on a change; conflicts always notifies.
    void setStatus(SyncStatus status);
    void setAccount(std::optional<SyncAccount> account);
    void setConflicts(std::vector<SyncConflict> conflicts);
    void setPendingUploads(qint64 count);
    void setLastSyncedAt(std::optional<Instant> instant);
    void setBlockedDays(BlockedDays days);
    // One sync pass: download, then scan and upload.
    QCoro::Task<void> runPass();

    SyncStatus m_status = SyncStatus::off();
    std::optional<SyncAccount> m_account;
    std::vector<SyncConflict> m_conflicts;
    qint64 m_pendingUploads = 0;
    std::optional<Instant> m_lastSyncedAt;
    BlockedDays m_blockedDays;

public:
    // May a downloaded version replace the writable day's page now?
    std::function<bool()> canOverwriteToday = [] { return true; };
    // These days' pages were changed by the sync side (never called with an empty set).
    std::function<void(const QSet<LocalDate> &)> onEntriesChanged = [](const QSet<LocalDate> &) {};
    // Stores what is typed on the writable day's page but not saved yet; throws the save's
    // error. Called before that day's conflict is settled.
    std::function<void()> saveToday = [] {};

private:
    const std::shared_ptr<JournalStore> m_store;
    const std::shared_ptr<SecretStore> m_secrets;
    const APIFactory m_makeAPI;
    const KDFParameters m_kdfParameters;
    const std::function<Instant()> m_now;
    const std::function<LocalDate()> m_writableDate;
    std::optional<PendingSignIn> m_pending;
    bool m_isSyncing = false;
    // A pass was asked for while one ran; it runs right after.
    bool m_passRequested = false;
    qint64 m_accountGeneration = 0;
    // Raises the account generation and abandons the clients of the passes under way, so
    // that a request stuck on a slow service does not hold up the next account's passes.
    // Key changes and deletions keep theirs: their answers decide what is shown.
    void moveAccountGeneration();
    // The clients of the passes since the generation last moved.
    std::vector<std::weak_ptr<SyncAPI>> m_passClients;
    ScheduledJob m_scheduledUploadTask;

    std::shared_ptr<Scheduler> m_scheduler;
    std::function<QCoro::Task<void>()> m_passForTesting;
    // Every use of m_secrets goes through here: none waits on the window's thread.
    KeyringCalls m_keyring{m_secrets, m_scheduler};
    // Set while syncNow runs its passes, from the first one's key reads to the last one's
    // end: no second pass starts meanwhile.
    bool m_passRunning = false;

    // --- sync pass ---
public:
    // Runs a pass now and another one `seconds` after each pass ends, replacing a loop
    // that runs. The loop ends with the engine.
    void startPeriodicSync(double seconds);
    bool isSyncing() const { return m_isSyncing; }
    // The account's session token (else the one under the bare name), or none.
    QCoro::Task<std::optional<QString>> loadSessionToken(SyncAccount account);
    // The service client for the account's server; notSignedIn for an unusable address.
    std::shared_ptr<SyncAPI> api(const SyncAccount &account);
    // Tests move the account generation as replacing the account would.
    void changeAccountGenerationForTesting() { moveAccountGeneration(); }

private:
    // Revisions of days that this installation could not read during a pass.
    struct Unreadable {
        QSet<QString> entryKeys;
        QString firstError;
    };
    // What one pass works with, fixed when it starts.
    struct Run {
        std::shared_ptr<SyncAPI> api;
        QString token;
        SymmetricKey accountKey;
        SyncAccount account;
        qint64 generation = 0;
        std::shared_ptr<Unreadable> unreadable = std::make_shared<Unreadable>();
        // Why the pull ended before the feed's end while the pass went on; empty when it did not.
        std::shared_ptr<QString> feedProblem = std::make_shared<QString>();
        // The key day identifiers are made with, derived once for the pass when first needed.
        std::shared_ptr<std::optional<SymmetricKey>> entryIdentifierKey =
            std::make_shared<std::optional<SymmetricKey>>();
        // SyncCrypto::entryKey of the day with the run's account key.
        QString entryKey(const LocalDate &date) const;
    };
    // The account was turned off or replaced while a call was in flight.
    struct AccountChanged {};
    // Most feed pages one pass reads, whether read before or not; the rest is left to a
    // pass asked for at once.
    static constexpr int maxFeedPagesPerPass = 100;

    QCoro::Task<void> pullChanges(Run run);
    QCoro::Task<void> pushOutbox(Run run);
    QCoro::Task<void> periodicRound(double seconds, quint64 loop);
    // Decrypts, decodes and checks one revision of a day from the service.
    EntryPayload openRevision(const RemoteRevision &revision, const Run &run) const;
    // openRevision, or nothing when the revision cannot be read here; the run notes it.
    std::optional<EntryPayload> readRevision(const RemoteRevision &revision, const Run &run) const;
    // Only the writable day's page asks the journal side.
    bool mayOverwrite(const LocalDate &day, const LocalDate &writableDate) const;
    // Applies one downloaded day through `apply` (given the writable day and the overwrite
    // permission) and notes a changed day in `changed`. The writable day's page is asked
    // about, written and reported in one turn of the main thread, so nothing typed in
    // between can be replaced unseen; other days are reported with their phase.
    RemoteApplyResult applyDownloaded(const LocalDate &day,
                                      const std::function<RemoteApplyResult(const LocalDate &, bool)> &apply,
                                      QSet<LocalDate> &changed);

    ScheduledJob m_scheduleTask;
    quint64 m_periodicLoop = 0;
    // How far this process read the feed past the stored cursor (which stays before a
    // revision that could not be read), and the days it could not read there. It holds
    // for the account, key and stored cursor it was made for; an unlock drops it. Reading
    // those revisions again only pays once something could open them.
    struct FeedRead {
        qint64 generation = 0;
        qint64 keyVersion = 0;
        QByteArray keyDigest; // SHA-256 of the account key
        qint64 storedCursor = 0;
        qint64 reached = 0;
        Unreadable unreadable;
    };
    std::shared_ptr<FeedRead> m_feedRead;
    // --- end of sync pass ---
};
