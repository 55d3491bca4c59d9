/*
 * Runs whole sync passes of SyncEngine between two installations joined to one account on a
 * loopback TestSyncService, then checks statuses, stored feed cursors, outbox operations,
 * conflicts and blocked days. Before each test, init makes a fresh service, account key and two
 * Installations. Each Installation owns its own JournalStore file, in-memory secrets, manual
 * scheduler and engine. Engines reach their secrets and API through FlakySecretStore and FlakyAPI,
 * which read the installation's failKeychain and failUploads flags through pointers, so a test
 * flips those flags between passes to make reads or uploads fail. Service-side failures come from
 * setFault, answerNext and slots on requestHandled that act after a chosen request.
 */
#include "AwaitTask.h"
#include "ForwardingSyncAPI.h"
#include "JoinedAccount.h"
#include "ManualScheduler.h"
#include "TestSyncService.h"
#include "TricklingPeer.h"
#include "crypto/InMemorySecretStore.h"
#include "crypto/KeychainError.h"
#include "crypto/SyncCrypto.h"
#include "journal/Text.h"
#include "service/HTTPSyncAPI.h"
#include "sync/SyncEngine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <algorithm>

// Registered so QFETCH can carry LocalDate and TestSyncService::Fault values in data-driven rows.
Q_DECLARE_METATYPE(LocalDate)
Q_DECLARE_METATYPE(TestSyncService::Fault)

namespace {

// The one account both installations join; the service looks up its entries, codes and tokens by
// this address.
const QString email = QStringLiteral("writer@example.org");
// Every engine built in start returns this from its day provider, so which day counts as the
// engine's today never depends on the wall clock.
const LocalDate today{2025, 3, 12};
// The day before today; tests use it for the day that is not the engine's today.
const LocalDate yesterday{2025, 3, 11};
// Status text expected verbatim when reading the secret store throws; failureStatus compares
// against it.
const QString keychainMessage = QStringLiteral(
    "Can't read the backup's keys from the keyring right now. Check that the keyring is running and unlocked (it may "
    "be asking for its password), then try again with Back Up Now.");
// Reason appended to the failed status when a revision can't be opened with the account key;
// several tests share it.
const QString undecryptable =
    QStringLiteral("Part of the backup can't be decrypted with this account's key. Nothing here was changed.");
// Every day's upload URL starts with this, so counting requests by prefix catches uploads of all
// days.
const QString uploadPath = QStringLiteral("/v1/sync/entries/");

// A client that fails uploads at the transfer while `failUploads` is set.
class FlakyAPI final : public ForwardingSyncAPI {
public:
    // Keeps only a pointer to the flag, so a test can change it after construction and the next
    // upload sees the new value; the flag must outlive this API.
    FlakyAPI(std::shared_ptr<SyncAPI> base, const bool *failUploads) : ForwardingSyncAPI(std::move(base)), m_fail(failUploads) {}
    // Throws before anything reaches the service, so a failed upload leaves no recorded request;
    // only uploadEntry is overridden here.
    QCoro::Task<UploadResult> uploadEntry(EntryUpload u, QString t) override
    {
        if (*m_fail)
            throw SyncAPIError::transport(QStringLiteral("connection reset"));
        return m_base->uploadEntry(u, t);
    }

private:
    // Points into Installation::failUploads and is not owned.
    const bool *m_fail;
};

// The installation's secrets, unreadable while `failReads` is set.
class FlakySecretStore final : public SecretStore {
public:
    // Like FlakyAPI, holds the flag by pointer so later changes take effect on the next read.
    FlakySecretStore(std::shared_ptr<SecretStore> base, const bool *failReads)
        : m_base(std::move(base)), m_fail(failReads)
    {
    }
    // Only reads can fail; writes and removes always reach the wrapped store, so tests can still
    // change secrets while reads throw.
    std::optional<QByteArray> read(const QString &account) override
    {
        // Thrown with code -1; failureStatus expects keychainMessage as the resulting status.
        if (*m_fail)
            throw KeychainError(-1);
        return m_base->read(account);
    }
    void write(const QByteArray &secret, const QString &account) override { m_base->write(secret, account); }
    void remove(const QString &account) override { m_base->remove(account); }

private:
    std::shared_ptr<SecretStore> m_base;
    // Points into Installation::failKeychain and is not owned.
    const bool *m_fail;
};

// One installation: its own journal file, secrets and engine, on the shared account.
struct Installation {
    // Opened by install on its own SQLite file in the test's temporary directory.
    std::shared_ptr<JournalStore> store;
    // Holds what joinAccount stores for the installation; it outlives engine restarts in start, so
    // a new engine finds the same secrets.
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    // Manual, so follow-up and periodic passes run only when a test calls advance.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::unique_ptr<SyncEngine> engine;
    // Read by the engine through a lambda on every call and used as the timestamp of new entries;
    // tests move it forward to make backed-off uploads due.
    Instant now = Instant::fromUtc(2025, 3, 12, 9, 0);
    bool failUploads = false;
    bool failKeychain = false;
    // Each onEntriesChanged call appends its set of days, so the list length tells how many
    // notifications passes made and each element which days came together.
    QList<QSet<LocalDate>> reported;

    // Runs one pass to completion by awaiting the task from syncNow.
    void pass() { awaitTask(engine->syncNow()); }

    // Writes the page's text as the journal side would save it.
    void write(const LocalDate &day, const QString &text, bool archived = false)
    {
        // The lookup and the change run in one writer call. An existing day gets new markdown and
        // word count but keeps its timestamps and archive state, so archived matters only when the
        // row is first inserted. A new row gets a fresh id, now as both timestamps, and archivedAt
        // only when archived is set.
        store->writer().write([&](Database &db) {
            if (db.fetchFirst<Entry>(QStringLiteral("SELECT * FROM entries WHERE entry_date = ?"), day)) {
                db.execute(QStringLiteral("UPDATE entries SET markdown = ?, word_count = ? WHERE entry_date = ?"), text,
                           WordCounter::count(text), day);
                return;
            }
            Entry e;
            e.id = QUuid::createUuid();
            e.entryDate = day;
            e.timezoneId = QStringLiteral("Europe/Berlin");
            e.markdown = text;
            e.wordCount = WordCounter::count(text);
            e.updatedAt = now;
            e.createdAt = now;
            if (archived)
                e.archivedAt = now;
            insertRecord(db, e);
        });
    }
    // Uses value() on the stored entry, so call it only where the day is expected to exist.
    QString text(const LocalDate &day) { return store->entry(day).value().markdown; }
    // Asks for operations due a million seconds after now, so every queued operation is listed
    // whatever its backoff.
    std::vector<OutboxOperation> queued() { return store->dueOperations(now.addingSeconds(1e6)); }
};

} // namespace

// Whole passes between two installations of one account, over the loopback service.
class SyncEnginePassTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Recreated in init and destroyed in cleanup after both installations, so no engine outlives
    // the service it talks to.
    std::unique_ptr<TestSyncService> service;
    // Shared by every HTTPSyncAPI these tests build, including those inside engines, so it must
    // outlive them.
    QNetworkAccessManager network;
    // Generated in init; both installations join with it, which is why each can open the other's
    // uploads.
    std::optional<SymmetricKey> accountKey;
    std::unique_ptr<Installation> a, b;
    // Numbers journal files journal-1, journal-2 and so on. It is never reset, so with one test
    // object the first test uses files 1 and 2, the second 3 and 4, and a reinstall in
    // failureStatus takes the next free number.
    int made = 0;

    // Opens a new journal file, joins the shared account with the installation's own clock, then
    // builds the engine. serverUrl is passed to joinAccount as given; failureStatus and
    // oldAccountsStuckRequestHoldsUpNothing pass addresses other than the service's.
    std::unique_ptr<Installation> install(const QString &serverUrl = {})
    {
        auto inst = std::make_unique<Installation>();
        inst->store = JournalStore::open(dir.filePath(QStringLiteral("journal-%1.sqlite").arg(++made)));
        joinAccount(*inst->store, *inst->secrets, *service, email, *accountKey, inst->now, serverUrl);
        start(*inst);
        return inst;
    }

    // A new engine over the installation's files and secrets, as a start of the application makes.
    void start(Installation &inst)
    {
        // The lambdas below capture this raw pointer, so the Installation must keep its address
        // while the engine lives; the unique_ptr holding it does that.
        Installation *raw = &inst;
        // The old engine is destroyed before the new one exists, so two engines never run over the
        // same store at once.
        inst.engine.reset();
        // Minimum KDF limits keep key derivation quick. The clock lambda reads now at each call,
        // so later changes to now move the engine's time; the day lambda always gives today.
        inst.engine = std::make_unique<SyncEngine>(
            inst.store, std::make_shared<FlakySecretStore>(inst.secrets, &raw->failKeychain),
            KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [raw] { return raw->now; }, [] { return today; },
            [this, raw](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                // Every API the engine makes goes through FlakyAPI, bound to this installation's
                // failUploads flag.
                return std::make_shared<FlakyAPI>(std::make_shared<HTTPSyncAPI>(url, deviceId, &network),
                                                  &raw->failUploads);
            },
            inst.scheduler);
        // Appends each notified set to reported; start is called again on restart, so the new
        // engine reports into the same list.
        inst.engine->onEntriesChanged = [raw](const QSet<LocalDate> &days) { raw->reported << days; };
    }

    // The account's key record on the service, as the installation that set up backup left it.
    void putKeyRecord(const QString &passphrase)
    {
        // Puts two wraps of the account key on the service, one under the passphrase and one under
        // a newly generated recovery key that is thrown away, so only the passphrase can unwrap it
        // later. Both wraps include the user id, and the call uses a fresh session and a random
        // device id.
        const QString userId = *service->userId(email);
        HTTPSyncAPI api(service->baseUrl(), QUuid::createUuid(), &network);
        awaitTask(api.putKeys(SyncCrypto::wrap(*accountKey, passphrase, userId,
                                               KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()}),
                              SyncCrypto::wrap(*accountKey, RecoveryKey::generate(), userId), 0,
                              service->createSession(email)));
    }

    // The positions the installation's passes asked the feed for, since the requests were cleared.
    QStringList feedCursors() const
    {
        // Returns the cursor query item of each changes request in the order recorded since the
        // last clearRequests; a request without the item gives an empty string.
        QStringList cursors;
        for (const auto &request : service->requests())
            if (request.path == QLatin1String("/v1/sync/changes"))
                cursors << QUrlQuery(request.query).queryItemValue(QStringLiteral("cursor"));
        return cursors;
    }

    // Counts recorded requests whose path starts with path; the bool from startsWith adds 0 or 1.
    int requestsTo(const QString &path) const
    {
        int count = 0;
        for (const auto &request : service->requests())
            count += request.path.startsWith(path);
        return count;
    }

    // Files a revision under the day's identifier straight on the service, as a faulty or
    // newer installation might; empty plaintext gives a ciphertext that opens with no key.
    void putRevision(const LocalDate &keyDay, qint64 declaredFormat, const QByteArray &plaintext, qint64 baseRevision = 0)
    {
        // The entry key depends only on the day and the account key, so the revision lands where
        // installations look for keyDay, whatever day the payload itself names.
        const QString entryKey = SyncCrypto::entryKey(keyDay, *accountKey);
        // Used unchanged when plaintext is empty; otherwise replaced below by real encryption
        // under the account key and entry key.
        SyncCrypto::Sealed sealed{QStringLiteral("AAAAAAAAAAAAAAAA"), QStringLiteral("bm90IGVuY3J5cHRlZCBhdCBhbGw=")};
        if (!plaintext.isEmpty())
            sealed = SyncCrypto::encryptEntry(plaintext, *accountKey, entryKey);
        // A separate API with a random device id, so the revision comes from neither installation.
        HTTPSyncAPI api(service->baseUrl(), QUuid::createUuid(), &network);
        // declaredFormat goes in the upload as given, independent of the format inside the
        // payload; baseRevision lets a test put a newer revision over an existing one.
        awaitTask(api.uploadEntry(
            EntryUpload{entryKey, QUuid::createUuid(), baseRevision, declaredFormat, sealed.nonce, sealed.ciphertext},
            service->createSession(email)));
    }

private slots:
    // The session must exist before the installations join; a is made first and b second, taking
    // the next two journal files.
    void init()
    {
        service = std::make_unique<TestSyncService>();
        service->createSession(email);
        accountKey = SyncCrypto::generateAccountKey();
        a = install();
        b = install();
    }
    // Installations go first so their engines are destroyed while the service still exists.
    void cleanup()
    {
        a.reset();
        b.reset();
        service.reset();
    }

    // A uploads one day; B's first pass pulls it, applies it, reports it once and stores cursor 1,
    // the single change in the feed.
    void dayWrittenOnOneArrivesOnTheOther()
    {
        a->write(today, QStringLiteral("Morning pages"));
        a->pass();
        // After a successful pass the status is idle, lastSyncedAt equals the installation's now
        // and no upload is pending.
        QCOMPARE(a->engine->status(), SyncStatus::idle());
        QCOMPARE(a->engine->lastSyncedAt(), a->now);
        QCOMPARE(a->engine->pendingUploads(), 0);
        QCOMPARE(service->entries(email).size(), size_t(1));
        // The day goes up encrypted.
        QVERIFY(!service->entries(email).begin()->second.ciphertext.contains(QStringLiteral("Morning")));

        // B starts from cursor 0 and reads A's revision from the first page.
        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(b->text(today), QStringLiteral("Morning pages"));
        QCOMPARE(b->reported, QList<QSet<LocalDate>>{{today}});
        QCOMPARE(b->store->syncAccount()->cursor, 1);
        QVERIFY(!b->engine->isSyncing());

        // The day's own revision coming back to its writer changes nothing.
        service->clearRequests();
        // A reads its own upload back from the feed: nothing is reported or uploaded again, and
        // the cursor still moves to 1.
        a->pass();
        QVERIFY(a->reported.isEmpty());
        QCOMPARE(requestsTo(QStringLiteral("/v1/sync/entries/")), 0);
        QCOMPARE(a->store->syncAccount()->cursor, 1);
    }

    // Both sides write the day before either sees the other. A uploads first; B's pull then meets
    // a remote revision against an unsent local edit, so B records a conflict holding A's text,
    // keeps its own text, reports nothing and does not upload the day, leaving the service at
    // revision 1.
    void editsOnBothSidesWhileApartGiveAConflict()
    {
        a->write(today, QStringLiteral("Written on the first"));
        b->write(today, QStringLiteral("Written on the second"));
        a->pass();
        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(b->engine->conflicts().size(), size_t(1));
        QCOMPARE(b->engine->conflicts().front().remote.markdown, QStringLiteral("Written on the first"));
        QCOMPARE(b->text(today), QStringLiteral("Written on the second"));
        QVERIFY(b->reported.isEmpty());
        // A day in conflict is not uploaded.
        QCOMPARE(service->entries(email).begin()->second.revision, 1);
    }

    // B's copy of yesterday is archived and empty. A's download does not replace its text; it is
    // kept as a retained version, which shownVersion returns, and the day is still reported.
    void archivedDayKeepsTheDownloadAsARetainedVersion()
    {
        a->write(yesterday, QStringLiteral("Finished elsewhere"));
        a->pass();
        b->write(yesterday, QString(), true);
        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(b->text(yesterday), QString());
        QCOMPARE(b->store->shownVersion(yesterday)->markdown, QStringLiteral("Finished elsewhere"));
        QCOMPARE(b->reported, QList<QSet<LocalDate>>{{yesterday}});
    }

    // After each handled request the slot changes A's account generation if the request was an
    // upload, so the engine drops that answer.
    void ownUploadWhoseAnswerWasLostIsAcknowledgedByItsEcho()
    {
        a->write(today, QStringLiteral("Sent once"));
        // The account moves while the upload is answered: nothing of the answer is kept.
        auto bump = connect(service.get(), &TestSyncService::requestHandled, this, [this] {
            if (service->requests().last().path.startsWith(QStringLiteral("/v1/sync/entries/")))
                a->engine->changeAccountGenerationForTesting();
        });
        // The pass ends with status still syncing, no last sync time, one queued operation with
        // one attempt and no server revision recorded.
        a->pass();
        disconnect(bump);
        QVERIFY(!a->engine->isSyncing());
        QCOMPARE(a->engine->status(), SyncStatus::syncing());
        QVERIFY(!a->engine->lastSyncedAt());
        QCOMPARE(a->queued().size(), size_t(1));
        QCOMPARE(a->queued().front().attempts, 1);
        QCOMPARE(a->store->serverRevision(today), 0);

        // On the next pass the feed brings A's own revision back and it acknowledges the queued
        // operation: no second upload, server revision 1, nothing pending and nothing reported.
        service->clearRequests();
        a->pass();
        QCOMPARE(a->engine->status(), SyncStatus::idle());
        QCOMPARE(a->engine->pendingUploads(), 0);
        QCOMPARE(a->store->serverRevision(today), 1);
        QCOMPARE(requestsTo(QStringLiteral("/v1/sync/entries/")), 0);
        QVERIFY(a->reported.isEmpty());
    }

    // The slot changes B's account generation after every handled request, starting with the first
    // feed page, so nothing from that page is applied: no entry, cursor still 0, no report.
    void accountChangeDuringTheFeedWritesNothing()
    {
        a->write(today, QStringLiteral("Shared"));
        a->pass();
        // This connection is never removed; cleanup destroys the service, which ends it.
        connect(service.get(), &TestSyncService::requestHandled, this,
                [this] { b->engine->changeAccountGenerationForTesting(); });
        b->pass();
        QVERIFY(!b->store->entry(today));
        QCOMPARE(b->store->syncAccount()->cursor, 0);
        QVERIFY(b->reported.isEmpty());
        QVERIFY(!b->engine->isSyncing());
    }

    // Each row names a setup, the status the pass must end in and how many requests the service
    // records after the clear. Rows with 0 never reach this service: a missing key or token is
    // caught before sending, the keychain row fails on reading secrets, and the unreachable and
    // bad-address rows point the installation elsewhere.
    void failureStatus_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<SyncStatus>("status");
        QTest::addColumn<int>("requests");
        QTest::newRow("token refused") << "revoke" << SyncStatus::needsSignIn() << 1;
        QTest::newRow("rate limited") << "429" << SyncStatus::offline() << 1;
        QTest::newRow("unreachable") << "unreachable" << SyncStatus::offline() << 0;
        QTest::newRow("server error")
            << "500" << SyncStatus::failed(QStringLiteral("The backup server couldn't do that. Try again later. "
                                                "Details: error 500, Internal Server Error.")) << 1;
        QTest::newRow("feed not JSON") << "notJSON" << SyncStatus::failed(QStringLiteral(
                                          "The backup server sent an answer Tamsel can't read. Try again later.")) << 1;
        QTest::newRow("no account key") << "noKey" << SyncStatus::needsUnlock() << 0;
        QTest::newRow("no token") << "noToken" << SyncStatus::needsSignIn() << 0;
        QTest::newRow("bad address") << "badURL" << SyncStatus::failed(keychainMessage) << 0;
        QTest::newRow("keychain unreadable") << "keychain" << SyncStatus::failed(keychainMessage) << 0;
    }
    void failureStatus()
    {
        QFETCH(QString, setup);
        QFETCH(SyncStatus, status);
        QFETCH(int, requests);
        // Replaces A with a new installation whose server address is not the service; the old A is
        // destroyed on assignment.
        if (setup == "unreachable" || setup == "badURL") {
            // Nothing listens on port 1.
            a = install(setup == "badURL" ? QStringLiteral("http://exa mple.org:99999/") : QStringLiteral("http://127.0.0.1:1/"));
        }
        // The user id names the secrets removed in the noKey and noToken rows.
        const QString userId = *service->userId(email);
        if (setup == "revoke")
            service->revokeTokens(email);
        if (setup == "429")
            service->setFault(TestSyncService::Fault::rateLimited);
        if (setup == "500")
            service->setFault(TestSyncService::Fault::serverError);
        if (setup == "notJSON")
            service->setFault(TestSyncService::Fault::notJSON);
        if (setup == "noKey")
            a->secrets->remove(SyncEngine::accountKeyName(userId));
        if (setup == "noToken")
            a->secrets->remove(SyncEngine::sessionTokenName(userId));
        // Set in every row, so only the keychain row makes secret reads throw.
        a->failKeychain = setup == "keychain";
        a->write(today, QStringLiteral("Stays here"));
        // Cleared after setup so only the pass's own requests are counted.
        service->clearRequests();

        a->pass();
        QCOMPARE(a->engine->status(), status);
        QVERIFY(!a->engine->lastSyncedAt());
        QVERIFY(!a->engine->isSyncing());
        QCOMPARE(service->requests().size(), requests);
        // Whatever failed, the local text stays as written.
        QCOMPARE(a->text(today), QStringLiteral("Stays here"));
    }

    // Moves the session token from the per-user name to the bare name session-token; the pass
    // still reaches idle, so the engine also finds a token stored there.
    void tokenUnderTheBareNameIsUsed()
    {
        const QString userId = *service->userId(email);
        const QByteArray token = *a->secrets->read(SyncEngine::sessionTokenName(userId));
        a->secrets->remove(SyncEngine::sessionTokenName(userId));
        a->secrets->write(token, QStringLiteral("session-token"));
        a->pass();
        QCOMPARE(a->engine->status(), SyncStatus::idle());
    }

    // Runs the same setup with canOverwriteToday allowing and refusing the overwrite.
    void staleBaseRevisionAppliesTheConflictHead_data()
    {
        QTest::addColumn<bool>("canOverwrite");
        QTest::newRow("page saved") << true;
        QTest::newRow("typing") << false;
    }
    void staleBaseRevisionAppliesTheConflictHead()
    {
        QFETCH(bool, canOverwrite);
        a->write(today, QStringLiteral("From the other side"));
        a->pass();
        // B opened the day and typed nothing; its feed position is already past A's upload.
        b->write(today, QString());
        // B's empty page for today is unsent and its cursor is set past A's revision, so the pull
        // does not deliver it; B's upload then goes against a service already at revision 1 and
        // the head it learns of decides the outcome.
        b->store->setCursor(1);
        // When allowed, the head replaces the empty page, is reported and sets the server revision
        // to 1; when refused, the page stays empty and a conflict is recorded. In both rows
        // nothing remains queued.
        b->engine->canOverwriteToday = [canOverwrite] { return canOverwrite; };
        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(b->engine->pendingUploads(), 0);
        if (canOverwrite) {
            QCOMPARE(b->text(today), QStringLiteral("From the other side"));
            QCOMPARE(b->reported, QList<QSet<LocalDate>>{{today}});
            QCOMPARE(b->store->serverRevision(today), 1);
        } else {
            QCOMPARE(b->text(today), QString());
            QCOMPARE(b->engine->conflicts().size(), size_t(1));
            QVERIFY(b->reported.isEmpty());
        }
    }

    void onlyTheWritableDayAsksBeforeBeingReplaced_data()
    {
        QTest::addColumn<bool>("writableDay");
        QTest::newRow("yesterday") << false;
        QTest::newRow("today") << true;
    }
    // Only the engine's today asks canOverwriteToday. For yesterday the callback is never called
    // and the download replaces the empty page; for today it is called once and its refusal keeps
    // the page empty.
    void onlyTheWritableDayAsksBeforeBeingReplaced()
    {
        QFETCH(bool, writableDay);
        const LocalDate day = writableDay ? today : yesterday;
        a->write(day, QStringLiteral("From the other side"));
        a->pass();
        // B opened the day and typed nothing: the download replaces it unless refused.
        b->write(day, QString());
        int asked = 0;
        b->engine->canOverwriteToday = [&asked] {
            ++asked;
            return false;
        };
        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(asked, writableDay ? 1 : 0);
        QCOMPARE(b->text(day), writableDay ? QString() : QStringLiteral("From the other side"));
    }

    void fullBackupPostponesTheUpload()
    {
        // A quota of 0 makes the upload fail as storage full. The operation keeps one attempt,
        // stores the error and becomes due 3600 seconds after now, unlike transport failures,
        // which first wait 30 seconds.
        service->setEntryQuota(0);
        a->write(today, QStringLiteral("No room"));
        a->pass();
        QCOMPARE(a->engine->status(), SyncStatus::failed(QStringLiteral("The backup is full. Writing stays on this computer.")));
        const auto queued = a->queued();
        QCOMPARE(queued.size(), size_t(1));
        QCOMPARE(queued.front().lastError, QStringLiteral("storage full"));
        QCOMPARE(queued.front().nextAttemptAt, a->now.addingSeconds(3600));
        QCOMPARE(queued.front().attempts, 1);
        QCOMPARE(a->engine->pendingUploads(), 1);

        // Not due before the hour is over.
        service->setEntryQuota(std::nullopt);
        // Lifting the quota does not make the operation due early: the same now sends no upload,
        // and only after now moves by 3600 seconds does the day go up.
        service->clearRequests();
        a->pass();
        QCOMPARE(requestsTo(QStringLiteral("/v1/sync/entries/")), 0);
        a->now = a->now.addingSeconds(3600);
        a->pass();
        QCOMPARE(a->engine->status(), SyncStatus::idle());
        QCOMPARE(a->engine->pendingUploads(), 0);
    }

    void refusedDayIsBlockedAndTheNextStillGoesUp()
    {
        a->write(yesterday, QStringLiteral("Refused"));
        a->write(today, QStringLiteral("Accepted"));
        // 300 characters, longer than the part the message keeps.
        const QString message(300, u'x');
        // The upload after the feed page (the older day's goes first) is refused.
        connect(service.get(), &TestSyncService::requestHandled, this, [this, message] {
            // After the first handled request, the feed page, the next answer is a 404 with the
            // long text body; yesterday uploads before today, so yesterday gets it.
            if (service->requests().size() == 1)
                service->answerNext(404, message.toUtf8(), {{"Content-Type", "text/plain"}});
        });
        service->clearRequests();
        a->pass();
        QCOMPARE(a->engine->status(), SyncStatus::idle());
        // The expected text keeps the first 160 characters of the 300-character body and ends with
        // an ellipsis character.
        const QString expected = QStringLiteral("The backup server refused the page of 11 March 2025 (error 404), so it "
                                                "is kept only on this computer. To keep a copy elsewhere, use File > "
                                                "Export All Writing as Markdown. Details: ")
            + QString(160, u'x') + QChar(0x2026);
        QCOMPARE(a->engine->blockedDays(), (SyncEngine::BlockedDays{{yesterday, expected}}));
        // A blocked day leaves the outbox, so nothing is pending, and today still goes up as the
        // only entry on the service at revision 1.
        QCOMPARE(a->engine->pendingUploads(), 0);
        QCOMPARE(service->entries(email).size(), size_t(1));
        QCOMPARE(a->store->serverRevision(today), 1);
    }

    // Rows vary the text length, a retained alternate's length and the JSON size the payload is
    // padded to. A 990000-character text with a 405000-character alternate padded to 1400000 bytes
    // stays queued, one byte more is blocked, and a 1000001-character text is blocked with or
    // without the alternate. The archived row expects a message saying it can't be shortened.
    void largeOrInvalidDayIsBlocked_data()
    {
        QTest::addColumn<int>("textBytes");
        QTest::addColumn<int>("retainedBytes");
        QTest::addColumn<int>("payloadBytes"); // the JSON size the text is padded to; 0: as written
        QTest::addColumn<bool>("archived");
        QTest::addColumn<QString>("message");  // empty: queued
        const QString tooLarge = QStringLiteral("The page of 12 March 2025 is too large to back up. Shorten it and it "
                                                "will be backed up; until then it is kept only on this computer.");
        QTest::newRow("at the limit") << 990000 << 405000 << 1400000 << false << QString();
        QTest::newRow("one byte over") << 990000 << 405000 << 1400001 << false << tooLarge;
        QTest::newRow("text too long") << 1000001 << 0 << 0 << false << tooLarge;
        QTest::newRow("text too long and over") << 1000001 << 405000 << 0 << false << tooLarge;
        QTest::newRow("archived, too long")
            << 1000001 << 0 << 0 << true
            << "The page of 12 March 2025 is too large to back up and is archived, so it can't be shortened. It is "
               "kept on this computer; to keep a copy elsewhere, use File > Export All Writing as Markdown.";
    }
    void largeOrInvalidDayIsBlocked()
    {
        QFETCH(int, textBytes);
        QFETCH(int, retainedBytes);
        QFETCH(int, payloadBytes);
        QFETCH(bool, archived);
        QFETCH(QString, message);
        // The text is x characters, one byte each in JSON.
        a->write(today, QString(textBytes, u'x'), archived);
        // Records an alternate of retainedBytes y characters for today, which becomes part of the
        // day's payload.
        if (retainedBytes) {
            a->store->writer().write([&](Database &db) {
                JournalStore::recordAlternates({EntryVersion(QString(retainedBytes, u'y'), std::nullopt, std::nullopt, {})},
                                               today, {}, a->now, db);
            });
        }
        // Rewrites the text so the payload JSON is exactly payloadBytes long: the text grows by
        // the gap between the target and the size first measured. For example, a first size of
        // 1399950 with a target of 1400000 adds 50 characters.
        if (payloadBytes) {
            const qsizetype written = a->store->payload(today)->jsonData().size();
            a->write(today, QString(textBytes + payloadBytes - written, u'x'));
            QCOMPARE(a->store->payload(today)->jsonData().size(), payloadBytes);
        }
        a->failUploads = true; // a queued day stays in the outbox

        a->pass();

        // An empty message means the day must stay queued and unblocked; otherwise it is blocked
        // with exactly that message and nothing is queued.
        if (message.isEmpty()) {
            QVERIFY(a->engine->blockedDays().empty());
            QCOMPARE(a->queued().size(), size_t(1));
        } else {
            QCOMPARE(a->engine->blockedDays(), (SyncEngine::BlockedDays{{today, message}}));
            QVERIFY(a->queued().empty());
        }
    }

    // A day settled with the other computer's text keeps this computer's version, stored
    // before a session's end was held at its start. The retained row never changes; the
    // day still goes up, with that session ending when it started, and only once.
    void retainedSessionEndingBeforeItStartsGoesUp_data()
    {
        // Rows cover an open page, an archived page and an archived page whose display choice is
        // the retained version.
        QTest::addColumn<bool>("archived");
        QTest::addColumn<bool>("shownRetained"); // a display choice shows the retained version
        QTest::newRow("open page") << false << false;
        QTest::newRow("archived page") << true << false;
        QTest::newRow("archived, the retained version shown") << true << true;
    }
    void retainedSessionEndingBeforeItStartsGoesUp()
    {
        QFETCH(bool, archived);
        QFETCH(bool, shownRetained);
        const LocalDate day{2025, 2, 12};
        const Instant started = Instant::fromUtc(2025, 2, 12, 21, 6, 29);
        // The session's end is 547 seconds before its start.
        const SessionPayload session{QUuid::createUuid(), started, started.addingSeconds(-547), 30, 20, 0, 9, 1,
                                     a->store->installationId(), 2};
        // This computer's text with that session, stored below as an alternate of a day whose
        // entry holds the other text.
        const EntryVersion retained(QStringLiteral("Written here"), 600, std::nullopt, {session});
        a->write(day, QStringLiteral("Written on the other computer"), archived);
        // Reads each alternate row as its content hash joined to its version, so a later
        // comparison shows whether any retained row changed.
        const auto storedRows = [this] {
            return a->store->writer().read([](Database &db) {
                return db.scalar<QString>("SELECT group_concat(content_hash || version, '|') FROM entry_alternates");
            });
        };
        a->store->writer().write([&](Database &db) {
            JournalStore::recordAlternates({retained}, day, {}, a->now, db);
            // A display choice for the retained version's hash makes it the version shown for the
            // day.
            if (shownRetained)
                db.execute("INSERT INTO entry_display_choices VALUES (?, ?, ?)", day, retained.contentHash(), a->now);
        });
        const std::optional<QString> before = storedRows();
        // The stored row still holds the session's original end, before its start.
        QVERIFY(before && before->contains(QString::number(session.endedAt->roundedMSecsSinceEpoch())));

        a->pass();
        QCOMPARE(a->engine->status(), SyncStatus::idle());
        QVERIFY(a->engine->blockedDays().empty());
        QCOMPARE(service->entries(email).size(), size_t(1));

        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        // B receives content equal to A's payload; its canonical text is the retained one only
        // when the display choice chose it.
        const std::optional<EntryPayload> received = b->store->payload(day);
        QVERIFY(received);
        QVERIFY(received->sameContent(*a->store->payload(day)));
        QCOMPARE(received->canonical.markdown,
                 shownRetained ? QStringLiteral("Written here") : QStringLiteral("Written on the other computer"));
        // The version that went up carries the session with its end set to its start; the other
        // fields are unchanged.
        SessionPayload held = session;
        held.endedAt = started;
        const std::vector<EntryVersion> versions = received->allVersions();
        QCOMPARE(versions.size(), size_t(2));
        const auto here = std::find_if(versions.begin(), versions.end(),
                                       [](const EntryVersion &v) { return v.markdown == u"Written here"; });
        QVERIFY(here != versions.end());
        QCOMPARE(here->sessions, std::vector<SessionPayload>{held});

        // The day's own revision coming back changes nothing and sends nothing again.
        service->clearRequests();
        // Two more passes by A: its revision comes back and matches, so nothing is uploaded, the
        // service stays at revision 1, A shows what B received and the alternate rows are as
        // before.
        a->pass();
        a->pass();
        QCOMPARE(requestsTo(uploadPath), 0);
        QCOMPARE(service->entries(email).begin()->second.revision, 1);
        QCOMPARE(a->store->shownVersion(day)->markdown, received->canonical.markdown);
        QCOMPARE(storedRows(), before);
    }

    // Each row is an error answer to the single upload, with the status the pass must end in.
    void failedUploadStaysDue_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<SyncStatus>("status");
        QTest::newRow("server error")
            << "500" << SyncStatus::failed(QStringLiteral("The backup server couldn't do that. Try again later. "
                                                "Details: error 500, Internal Server Error."));
        QTest::newRow("token refused") << "401" << SyncStatus::needsSignIn();
        QTest::newRow("request timeout")
            << "408" << SyncStatus::failed(QStringLiteral("The backup server couldn't do that. Try again later. "
                                               "Details: error 408, Request Timeout."));
        QTest::newRow("too early") << "425" << SyncStatus::failed(QStringLiteral("The backup server couldn't do that. "
                                                                   "Try again later. Details: error 425, Too Early."));
    }
    void failedUploadStaysDue()
    {
        QFETCH(QString, setup);
        QFETCH(SyncStatus, status);
        a->write(today, QStringLiteral("Waits"));
        // The fault is limited to one request on the upload path, so the feed page is answered
        // normally.
        if (setup == "500") {
            service->setFault(TestSyncService::Fault::serverError, 1, uploadPath);
        } else if (setup == "408") {
            service->setFault(TestSyncService::Fault::requestTimeout, 1, uploadPath);
        } else if (setup == "425") {
            // After the first handled request, the feed page, the next answer is a 425.
            connect(service.get(), &TestSyncService::requestHandled, this, [this] {
                if (service->requests().size() == 1)
                    service->answerNext(425, "Too Early", {{"Content-Type", "text/plain"}});
            });
        } else {
            // The token is refused from the upload on, after the feed page.
            connect(service.get(), &TestSyncService::requestHandled, this, [this] { service->revokeTokens(email); });
        }
        // Cleared so only the pass's requests are counted.
        service->clearRequests();

        a->pass();

        QCOMPARE(a->engine->status(), status);
        // Exactly one upload was tried.
        QCOMPARE(requestsTo(uploadPath), 1);
        // Only the attempt count moved: the operation is due at once.
        const std::vector<OutboxOperation> due = a->store->dueOperations(a->now);
        QCOMPARE(due.size(), size_t(1));
        QCOMPARE(due.front().attempts, 1);
        // Due at now with no error stored, unlike transport failures, which back off and keep
        // their error.
        QCOMPARE(due.front().nextAttemptAt, a->now);
        QVERIFY(!due.front().lastError);
        QCOMPARE(a->engine->pendingUploads(), 1);
        QVERIFY(a->engine->blockedDays().empty());
    }

    // After first goes up at revision 1, the upload of second is answered 409 with an empty JSON
    // object.
    void dayMissingOnTheServerGoesUpAgainAsNew()
    {
        a->write(today, QStringLiteral("first"));
        a->pass();
        a->write(today, QStringLiteral("second"));
        service->clearRequests();
        // The upload after the feed page is answered as if the service held nothing of the day.
        auto missing = connect(service.get(), &TestSyncService::requestHandled, this, [this] {
            // Fires after the feed page, the first request since the clear.
            if (service->requests().size() == 1)
                service->answerNext(409, "{}", {{"Content-Type", "application/json"}});
        });
        // The engine forgets the server revision, leaving 0, and nothing stays in the outbox, yet
        // the following pass uploads the day again.
        a->pass();
        disconnect(missing);
        QCOMPARE(a->engine->status(), SyncStatus::idle());
        QCOMPARE(requestsTo(uploadPath), 1);
        QVERIFY(a->queued().empty());
        QCOMPARE(a->store->serverRevision(today), 0);

        service->clearRequests();
        a->pass();
        QCOMPARE(requestsTo(uploadPath), 1);
        const QJsonObject upload = QJsonDocument::fromJson(service->requests().last().body).object();
        // toInteger(-1) turns a missing field into -1, so reading 0 shows the field was sent as 0.
        QCOMPARE(upload.value(QStringLiteral("baseRevision")).toInteger(-1), 0);
    }

    void transportFailuresBackOff()
    {
        a->write(today, QStringLiteral("Patience"));
        a->failUploads = true;
        // With every upload failing at the transport, each pass records the delay to the next
        // attempt and moves now to it.
        QList<double> delays;
        for (int i = 0; i < 9; ++i) {
            a->pass();
            QCOMPARE(a->engine->status(), SyncStatus::offline());
            const OutboxOperation operation = a->queued().front();
            QCOMPARE(operation.lastError, QStringLiteral("connection reset"));
            // Seconds between the operation's next attempt and now, from floored milliseconds.
            delays << double(operation.nextAttemptAt.flooredMSecsSinceEpoch() - a->now.flooredMSecsSinceEpoch()) / 1000;
            // Moving now to the due time makes the next pass try the upload again.
            a->now = operation.nextAttemptAt;
        }
        // The delay doubles from 30 seconds up to 1920, then is held at 3600 on the eighth and
        // ninth failures.
        QCOMPARE(delays, (QList<double>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600}));
        a->failUploads = false;
        a->pass();
        QCOMPARE(a->engine->status(), SyncStatus::idle());
        QCOMPARE(service->entries(email).size(), size_t(1));
    }

    void feedPagesAndTheStoredCursor()
    {
        // With one change per page, B's first pass reads three pages, at cursors 0, 1 and 2.
        service->setPageSize(1);
        a->write(LocalDate{2025, 3, 10}, QStringLiteral("one"));
        a->write(yesterday, QStringLiteral("two"));
        a->write(today, QStringLiteral("three"));
        a->pass();
        service->clearRequests();
        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QStringList cursors;
        for (const auto &request : service->requests())
            if (request.path == QLatin1String("/v1/sync/changes"))
                cursors << QUrlQuery(request.query).queryItemValue(QStringLiteral("cursor"));
        // Each page's day is reported separately and cursor 3 is stored.
        QCOMPARE(cursors, (QStringList{"0", "1", "2"}));
        QCOMPARE(b->reported, (QList<QSet<LocalDate>>{{LocalDate{2025, 3, 10}}, {yesterday}, {today}}));
        QCOMPARE(b->store->syncAccount()->cursor, 3);

        // A later pass starts where this one stopped, in a new engine as well.
        b->engine.reset();
        // A new engine over B's store, secrets and scheduler, without the failure wrappers; it
        // reads the stored cursor, so its single request asks for cursor=3.
        b->engine = std::make_unique<SyncEngine>(
            b->store, b->secrets, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [] { return Instant::fromUtc(2025, 3, 12, 10, 0); }, [] { return today; },
            [this](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                return std::make_shared<HTTPSyncAPI>(url, deviceId, &network);
            },
            b->scheduler);
        service->clearRequests();
        b->pass();
        // One request: the feed page, with nothing to upload.
        QCOMPARE(service->requests().size(), 1);
        QCOMPARE(service->requests().front().query, QStringLiteral("cursor=3"));
    }

    void failedPageKeepsTheCursorOfTheLastCompletePage()
    {
        service->setPageSize(1);
        a->write(yesterday, QStringLiteral("first"));
        a->write(today, QStringLiteral("second"));
        a->pass();
        service->clearRequests();
        // After the first page the slot arms a one-request server error, so the second page fails.
        connect(service.get(), &TestSyncService::requestHandled, this, [this] {
            if (service->requests().size() == 1)
                service->setFault(TestSyncService::Fault::serverError, 1);
        });
        b->pass();
        QVERIFY(b->engine->status().statusCase() == SyncStatus::Case::failed);
        // The cursor stays at 1, after the last complete page, and only that page's day is
        // applied.
        QCOMPARE(b->store->syncAccount()->cursor, 1);
        QCOMPARE(b->text(yesterday), QStringLiteral("first"));
        QVERIFY(!b->store->entry(today));
    }

    // payloadFormat 0 stores nothing that decrypts, -1 stores bytes that aren't JSON, and a
    // positive value sets the payload's formatVersion. payloadDay may differ from the day the
    // revision is filed under.
    void unreadableRevisionIsPassedShownAndReadAgain_data()
    {
        QTest::addColumn<qint64>("declaredFormat");
        QTest::addColumn<qint64>("payloadFormat"); // 0: nothing that decrypts, -1: not JSON
        QTest::addColumn<LocalDate>("payloadDay");
        QTest::addColumn<QString>("error");
        const char *newer = "Part of the backup was made by a newer version of Tamsel. Update Tamsel to read it.";
        QTest::newRow("not decryptable") << qint64(2) << qint64(0) << today << undecryptable;
        QTest::newRow("declared format 3") << qint64(3) << qint64(0) << today << newer;
        QTest::newRow("payload format 3") << qint64(2) << qint64(3) << today << newer;
        QTest::newRow("not JSON") << qint64(2) << qint64(-1) << today
                                  << "Part of the backup is damaged and can't be read. Nothing here was changed.";
        QTest::newRow("filed under another day")
            << qint64(2) << qint64(2) << LocalDate{2025, 3, 9}
            << "Part of the backup failed its integrity check and was not used. Nothing here was changed.";
    }
    void unreadableRevisionIsPassedShownAndReadAgain()
    {
        QFETCH(qint64, declaredFormat);
        QFETCH(qint64, payloadFormat);
        QFETCH(LocalDate, payloadDay);
        QFETCH(QString, error);
        const LocalDate earlier{2025, 3, 10};
        const LocalDate later{2025, 3, 8};
        const LocalDate typedOnB{2025, 3, 7};
        // A first shared revision, so B's stored cursor is 1 before the page with the bad
        // revision.
        a->write(yesterday, QStringLiteral("previous page"));
        a->pass();
        b->pass();
        QCOMPARE(b->store->syncAccount()->cursor, 1);
        // One page: a good day, the bad revision filed under today, another good day.
        a->write(earlier, QStringLiteral("applied"));
        a->pass();
        // A copy of a good payload with its day and format changed, filed under today's key below.
        EntryPayload payload = *a->store->payload(earlier);
        payload.entryDate = payloadDay;
        payload.formatVersion = payloadFormat;
        // The bad revision sits between two good days, so B's next page holds good, bad, good.
        putRevision(today, declaredFormat,
                    payloadFormat > 0   ? EntryPayload::jsonEncoder().write(payload)
                    : payloadFormat < 0 ? QByteArray("{not json")
                                        : QByteArray());
        a->write(later, QStringLiteral("after the bad one"));
        a->pass();
        b->write(typedOnB, QStringLiteral("typed here"));
        // Clears earlier reports so only this pass's are compared.
        b->reported.clear();

        b->pass();

        // The status counts one unreadable day and appends the row's reason; the pass still sets
        // lastSyncedAt.
        QCOMPARE(b->engine->status(),
                 SyncStatus::failed(QStringLiteral("1 day in the backup can't be read on this computer. ") + error));
        QCOMPARE(b->engine->lastSyncedAt(), b->now);
        QCOMPARE(b->text(earlier), QStringLiteral("applied"));
        QCOMPARE(b->text(later), QStringLiteral("after the bad one"));
        // Both good days are applied and reported together; neither today nor the day named in the
        // payload gets an entry.
        QCOMPARE(b->reported, (QList<QSet<LocalDate>>{{earlier, later}}));
        QVERIFY(!b->store->entry(today));
        QVERIFY(!b->store->entry(payloadDay));
        // What was typed here went up all the same.
        QCOMPARE(b->engine->pendingUploads(), 0);
        QCOMPARE(b->store->serverRevision(typedOnB), 1);
        // The stored position stays before the bad revision, so a start reads it again.
        QCOMPARE(b->store->syncAccount()->cursor, 1);
        // A repeat pass keeps the same status.
        const SyncStatus shown = b->engine->status();
        b->pass();
        QCOMPARE(b->engine->status(), shown);

        // A newer revision of the day can be read: it is applied and the feed moves on.
        a->write(today, QStringLiteral("today, readable"));
        // A readable revision on base revision 1 replaces the bad one; the next pass applies it,
        // returns to idle and stores the cursor of the newest change, computed from the service's
        // entries below.
        putRevision(today, 2, a->store->payload(today)->jsonData(), 1);
        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(b->text(today), QStringLiteral("today, readable"));
        qint64 lastChange = 0;
        for (const auto &[key, revision] : service->entries(email))
            lastChange = std::max(lastChange, revision.changeId);
        QCOMPARE(b->store->syncAccount()->cursor, lastChange);
    }

    void unreadableConflictHeadLeavesTheDayQueuedAndTheRestGoesUp()
    {
        // The unopenable revision for yesterday is filed before B does anything.
        putRevision(yesterday, 2, QByteArray());
        // This side's feed position is past the bad revision already.
        b->store->setCursor(1);
        // B's cursor is already past the bad revision, so B learns of it only through its own
        // yesterday upload. That head can't be opened: yesterday stays queued 30 seconds out with
        // B's text, while today goes up at revision 1.
        b->write(yesterday, QStringLiteral("mine, older day"));
        b->write(today, QStringLiteral("mine, today"));

        b->pass();

        QCOMPARE(b->engine->status(),
                 SyncStatus::failed(QStringLiteral("1 day in the backup can't be read on this computer. ") + undecryptable));
        QCOMPARE(b->store->serverRevision(today), 1);
        const auto queued = b->queued();
        QCOMPARE(queued.size(), size_t(1));
        QCOMPARE(queued.front().entryDate, yesterday);
        QCOMPARE(queued.front().nextAttemptAt, b->now.addingSeconds(30));
        QCOMPARE(b->text(yesterday), QStringLiteral("mine, older day"));
    }

    void serviceRestoredFromAnOlderCopyIsReadFromItsStart()
    {
        const LocalDate early{2025, 3, 1};
        const LocalDate lost{2025, 3, 2};
        const LocalDate typedOnA{2025, 3, 5};
        const LocalDate typedOnB{2025, 3, 6};
        a->write(early, QStringLiteral("in the copy"));
        a->write(today, QStringLiteral("first words"));
        a->pass();
        b->pass();
        // The copy taken here holds the first exchange; A's later changes are lost when the
        // service is restored from it.
        service->keepCopy();
        a->write(today, QStringLiteral("first words, then more"));
        a->write(lost, QStringLiteral("gone with the restore"));
        a->pass();
        b->pass();
        // B has read four changes and holds today at revision 2.
        QCOMPARE(b->store->syncAccount()->cursor, 4);
        QCOMPARE(b->store->serverRevision(today), 2);

        // The service comes back from the copy: its feed ends at position 2.
        service->restoreCopy();
        // After the restore, A's new day goes up onto the restored feed.
        a->write(typedOnA, QStringLiteral("from a after the restore"));
        a->pass();
        QCOMPARE(a->engine->status(), SyncStatus::idle());
        b->write(typedOnB, QStringLiteral("typed here after the restore"));
        b->write(today, QStringLiteral("first words, then more, and typed on b"));
        service->clearRequests();

        b->pass();

        QCOMPARE(b->engine->status(), SyncStatus::idle());
        // B asks from its stored 4 and then reads again from 0, ending at cursor 3 with A's
        // post-restore day applied.
        QCOMPARE(feedCursors(), (QStringList{"4", "0"}));
        QCOMPARE(b->text(typedOnA), QStringLiteral("from a after the restore"));
        QCOMPARE(b->store->syncAccount()->cursor, 3);
        // What was typed here went up.
        QCOMPARE(b->store->serverRevision(typedOnB), 1);
        QVERIFY(service->entries(email).count(SyncCrypto::entryKey(typedOnB, *accountKey)));
        // The service holds an older revision of a day typed on here: both are kept.
        QCOMPARE(b->text(today), QStringLiteral("first words, then more, and typed on b"));
        // Today on the service is back at A's first revision, older than B's edit, so B keeps its
        // text and records one conflict with the restored text.
        QCOMPARE(b->engine->conflicts().size(), size_t(1));
        QCOMPARE(b->engine->conflicts().front().date, today);
        QCOMPARE(b->engine->conflicts().front().remote.markdown, QStringLiteral("first words"));
        // Keeping the local text resolves the conflict, so the next pass uploads it and today
        // returns to revision 2.
        b->engine->resolveConflict(today, ConflictResolution::keepLocal);
        b->pass();
        QCOMPARE(b->engine->pendingUploads(), 0);
        QCOMPARE(b->store->serverRevision(today), 2);

        // A pulls the day B typed after the restore.
        a->pass();
        QCOMPARE(a->text(typedOnB), QStringLiteral("typed here after the restore"));
    }

    // cursorStuck answers with the same cursor and more to come. cursorRewound sends the feed back
    // to the start, which the engine follows once and where it is stuck too. stuckAt is the cursor
    // stored afterwards.
    void feedThatDoesNotMoveOnEndsOnlyThePull_data()
    {
        QTest::addColumn<TestSyncService::Fault>("fault");
        QTest::addColumn<QStringList>("cursors");
        QTest::addColumn<qint64>("stuckAt");
        QTest::newRow("same cursor, more to come") << TestSyncService::Fault::cursorStuck << QStringList{"2"} << qint64(2);
        // Read from the start once; there it does not move either.
        QTest::newRow("back to the start") << TestSyncService::Fault::cursorRewound << QStringList{"2", "0"} << qint64(0);
    }
    void feedThatDoesNotMoveOnEndsOnlyThePull()
    {
        QFETCH(TestSyncService::Fault, fault);
        QFETCH(QStringList, cursors);
        QFETCH(qint64, stuckAt);
        a->write(yesterday, QStringLiteral("one"));
        a->write(today, QStringLiteral("two"));
        a->pass();
        b->pass();
        QCOMPARE(b->store->syncAccount()->cursor, 2);
        a->write(today, QStringLiteral("two, more"));
        a->pass();
        const LocalDate typedOnB{2025, 3, 1};
        b->write(typedOnB, QStringLiteral("typed on b"));
        // Moves B's clock so this pass's lastSyncedAt differs from earlier ones.
        b->now = b->now.addingSeconds(60);
        // Bounded so that a pull which never ends comes back at last.
        service->setFault(fault, 500, QStringLiteral("/v1/sync/changes"));
        // The fault is bounded at 500 requests on the changes path; the clear leaves only this
        // pass's requests.
        service->clearRequests();

        b->pass();

        // The pull ends with a status naming the cursor it is stuck at, while the push still runs
        // and lastSyncedAt is set.
        QCOMPARE(b->engine->status(),
                 SyncStatus::failed(QStringLiteral("Changes from other computers can't be read yet: the backup "
                                                   "server's change list is stuck. Tamsel keeps backing up and tries "
                                                   "again. Details: feed stuck at %1.")
                                        .arg(stuckAt)));
        QCOMPARE(feedCursors(), cursors);
        QCOMPARE(b->engine->lastSyncedAt(), b->now);
        QCOMPARE(b->store->syncAccount()->cursor, stuckAt);
        QCOMPARE(b->text(today), QStringLiteral("two"));
        // The push ran all the same, and no pass follows at once.
        QCOMPARE(b->store->serverRevision(typedOnB), 1);
        QCOMPARE(b->engine->pendingUploads(), 0);
        QVERIFY(!b->engine->isSyncing());
        // No follow-up pass is scheduled here.
        QVERIFY(!b->scheduler->hasPendingJobs());

        // With the fault cleared, the next pass reads on: A's edit arrives and the cursor reaches
        // 4.
        service->setFault(TestSyncService::Fault::none);
        b->pass();
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(b->text(today), QStringLiteral("two, more"));
        QCOMPARE(b->store->syncAccount()->cursor, 4);
    }

    void unreadableRevisionIsReadAgainOnlyWhenItCanOpen_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("unlock") << "unlock";
        QTest::newRow("key change") << "key change";
        QTest::newRow("start of the application") << "restart";
    }
    // putKeyRecord gives the unlock row a passphrase to unlock with.
    void unreadableRevisionIsReadAgainOnlyWhenItCanOpen()
    {
        QFETCH(QString, event);
        putKeyRecord(QStringLiteral("correct horse"));
        // With two changes per page, six days take pages at cursors 0, 2 and 4.
        service->setPageSize(2);
        const LocalDate first{2025, 3, 1};
        for (int i = 0; i < 6; ++i)
            a->write(first.addingDays(i), QStringLiteral("day %1").arg(i));
        a->pass();
        // The first day's revision arrives damaged once.
        service->setFault(TestSyncService::Fault::unreadableRevision, 1, QStringLiteral("/v1/sync/changes"));
        // The first day's revision arrives damaged once; B applies the rest but stores cursor 0,
        // before it.
        b->pass();
        const SyncStatus unreadable =
            SyncStatus::failed(QStringLiteral("1 day in the backup can't be read on this computer. Part of the backup "
                                              "can't be decrypted with this account's key. Nothing here was changed."));
        QCOMPARE(b->engine->status(), unreadable);
        QVERIFY(!b->store->entry(first));
        QCOMPARE(b->text(first.addingDays(5)), QStringLiteral("day 5"));
        QCOMPARE(b->store->syncAccount()->cursor, 0);

        // Nothing changed that could open it: a pass reads on from where the last one stopped.
        service->clearRequests();
        // With nothing that could open it, a pass asks the feed from 6, where the last pass
        // stopped, not from the stored 0.
        b->pass();
        QCOMPARE(feedCursors(), QStringList{"6"});
        QCOMPARE(b->engine->status(), unreadable);
        QCOMPARE(b->store->syncAccount()->cursor, 0);

        // Unlock removes the account key, signs in again to get needsUnlock, then unwraps the key
        // record with the passphrase; key change rotates credentials; restart builds a new engine.
        // After any of them the pass reads from the stored 0, the first day arrives intact and the
        // cursor reaches 6.
        if (event == QLatin1String("unlock")) {
            b->secrets->remove(SyncEngine::accountKeyName(*service->userId(email)));
            awaitTask(b->engine->requestCode(email, service->baseUrl()));
            QCOMPARE(awaitTask(b->engine->verify(*service->lastCode(email))), SignInOutcome::needsUnlock);
            awaitTask(b->engine->unlock(QStringLiteral("correct horse")));
        } else if (event == QLatin1String("key change")) {
            awaitTask(b->engine->rotateCredentials(QStringLiteral("battery staple")));
        } else {
            start(*b);
        }
        service->clearRequests();
        b->pass();
        QCOMPARE(feedCursors(), (QStringList{"0", "2", "4"}));
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(b->text(first), QStringLiteral("day 0"));
        QCOMPARE(b->store->syncAccount()->cursor, 6);
    }

    void passReadsABoundedNumberOfFeedPages_data()
    {
        QTest::addColumn<bool>("unreadableFirst");
        QTest::newRow("every revision readable") << false;
        QTest::newRow("behind an unreadable revision") << true;
    }
    void passReadsABoundedNumberOfFeedPages()
    {
        QFETCH(bool, unreadableFirst);
        // With one change per page and 102 days, a single pass reads only 100 pages.
        service->setPageSize(1);
        const LocalDate first{2024, 11, 1};
        for (int i = 0; i < 102; ++i)
            a->write(first.addingDays(i), QStringLiteral("day %1").arg(i));
        a->pass();
        service->clearRequests();
        if (unreadableFirst)
            service->setFault(TestSyncService::Fault::unreadableRevision, 1, QStringLiteral("/v1/sync/changes"));
        // Without an unreadable revision the cursor follows the pages to 100; behind one it stays
        // at 0.
        const qint64 stored = unreadableFirst ? 0 : 100;

        b->pass();

        QCOMPARE(requestsTo(QStringLiteral("/v1/sync/changes")), 100);
        QCOMPARE(b->store->syncAccount()->cursor, stored);
        QVERIFY(!b->store->entry(first.addingDays(100)));
        // The rest is asked for at once, and only the rest is read.
        b->scheduler->advance(0);
        // The first pass scheduled a follow-up on the manual scheduler; advance(0) runs it,
        // reading only the last two pages, 102 requests in all.
        QTRY_VERIFY(!b->engine->isSyncing());
        QCOMPARE(requestsTo(QStringLiteral("/v1/sync/changes")), 102);
        QCOMPARE(b->text(first.addingDays(101)), QStringLiteral("day 101"));
        QCOMPARE(b->store->syncAccount()->cursor, unreadableFirst ? 0 : 102);
        QCOMPARE(b->engine->status().statusCase(),
                 unreadableFirst ? SyncStatus::Case::failed : SyncStatus::Case::idle);
        if (!unreadableFirst)
            return;

        // After a start the feed is read again from the unreadable revision, and those pages count too.
        start(*b);
        // A new engine reads from the stored 0 again: 100 more pages, day 0 now readable and the
        // cursor at 100, then two pages after advance.
        b->pass();
        QCOMPARE(requestsTo(QStringLiteral("/v1/sync/changes")), 202);
        QCOMPARE(b->text(first), QStringLiteral("day 0"));
        QCOMPARE(b->store->syncAccount()->cursor, 100);
        b->scheduler->advance(0);
        QTRY_VERIFY(!b->engine->isSyncing());
        QCOMPARE(requestsTo(QStringLiteral("/v1/sync/changes")), 204);
        QCOMPARE(b->engine->status(), SyncStatus::idle());
        QCOMPARE(b->store->syncAccount()->cursor, 102);
    }

    // Rows choose the error, the path that gets it and whether the account is turned off or
    // replaced.
    void lateErrorAfterTheAccountWentAwayLeavesTheStatus_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("turnedOff"); // else another account replaced it
        QTest::newRow("feed 500, turned off") << "500" << "/v1/sync/changes" << true;
        QTest::newRow("feed 429, turned off") << "429" << "/v1/sync/changes" << true;
        QTest::newRow("feed 401, turned off") << "401" << "/v1/sync/changes" << true;
        QTest::newRow("upload 500, turned off") << "500" << uploadPath << true;
        QTest::newRow("feed 500, replaced") << "500" << "/v1/sync/changes" << false;
        QTest::newRow("upload 401, replaced") << "401" << uploadPath << false;
    }
    void lateErrorAfterTheAccountWentAwayLeavesTheStatus()
    {
        QFETCH(QString, answer);
        QFETCH(QString, path);
        QFETCH(bool, turnedOff);
        a->write(today, QStringLiteral("typed"));
        if (answer == "500")
            service->setFault(TestSyncService::Fault::serverError, -1, path);
        if (answer == "429")
            service->setFault(TestSyncService::Fault::rateLimited, -1, path);
        // After each handled request on the chosen path, while the engine is on, the account goes
        // away: turned off, or its generation changed. It captures locals by reference, so it is
        // disconnected before the test returns.
        const auto moveAccount = connect(service.get(), &TestSyncService::requestHandled, this, [&, this] {
            if (!service->requests().last().path.startsWith(path) || !a->engine->isOn())
                return;
            if (turnedOff)
                awaitTask(a->engine->turnOff());
            else
                a->engine->changeAccountGenerationForTesting();
        });
        const bool feed = path == QLatin1String("/v1/sync/changes");
        // Feed 401 revokes the tokens before the pass; upload 401 revokes them after each handled
        // request, so the feed page passes first.
        if (answer == "401" && feed)
            service->revokeTokens(email);
        if (answer == "401" && !feed) // refused from the upload on
            connect(service.get(), &TestSyncService::requestHandled, this, [this] { service->revokeTokens(email); });
        a->pass();
        disconnect(moveAccount);
        // The late error leaves the status off, or syncing when replaced, and no last sync time.
        QCOMPARE(a->engine->status(), turnedOff ? SyncStatus::off() : SyncStatus::syncing());
        QVERIFY(!a->engine->isSyncing());
        QVERIFY(!a->engine->lastSyncedAt());
    }

    // A service that keeps a request going (a byte now and then, never the whole answer)
    // holds up nothing once backup is turned off: the next account's first pass runs and
    // ends at once.
    void oldAccountsStuckRequestHoldsUpNothing()
    {
        // A peer that keeps a request open; the engine installed on it starts a pass that is not
        // awaited.
        TricklingPeer trickling(500);
        auto stuck = install(trickling.url().toString());
        QCoro::Task<void> oldPass = stuck->engine->syncNow();
        // Waits until the peer has written something, so the request is under way.
        QTRY_VERIFY(trickling.written() > 0);

        // Turning off, then signing in to another account on the loopback service and creating a
        // backup there.
        stuck->engine->turnOff();
        QCOMPARE(stuck->engine->status(), SyncStatus::off());
        const QString other = QStringLiteral("other@example.org");
        awaitTask(stuck->engine->requestCode(other, service->baseUrl()));
        awaitTask(stuck->engine->verify(*service->lastCode(other)));
        awaitTask(stuck->engine->createBackup(QStringLiteral("a long enough passphrase"), BackupScope::allHistory));
        service->clearRequests();
        // Runs the pass queued for the new account; the old pass must finish within two seconds
        // and the new one reaches idle after one feed request from 0.
        stuck->scheduler->advance(0);
        QTRY_VERIFY_WITH_TIMEOUT(oldPass.isReady(), 2000);
        QTRY_VERIFY_WITH_TIMEOUT(stuck->engine->lastSyncedAt().has_value(), 2000);
        QCOMPARE(stuck->engine->status(), SyncStatus::idle());
        QCOMPARE(feedCursors(), QStringList{QStringLiteral("0")});
        // The peer saw one connection, so the new account never went to it.
        QCOMPARE(trickling.connections, 1);
    }

    void secondPassWhileOneRunsReturnsAtOnce()
    {
        // While this pass runs, further calls return tasks that are already ready.
        QCoro::Task<void> running = a->engine->syncNow();
        QVERIFY(a->engine->isSyncing());
        QCOMPARE(a->engine->status(), SyncStatus::syncing());
        QCoro::Task<void> second = a->engine->syncNow();
        QVERIFY(second.isReady());
        // It is remembered: one more pass follows the running one.
        QCoro::Task<void> third = a->engine->syncNow();
        // Two extra calls still give only one more pass: two changes requests in all.
        QVERIFY(third.isReady());
        awaitTask(std::move(running));
        QCOMPARE(requestsTo(QStringLiteral("/v1/sync/changes")), 2);
        QVERIFY(!a->engine->isSyncing());
    }

    void periodicLoop()
    {
        const auto passes = [this] { return requestsTo(QStringLiteral("/v1/sync/changes")); };
        // Starting the loop runs a pass at once.
        a->engine->startPeriodicSync(300);
        QVERIFY(a->engine->isSyncing());
        QTRY_VERIFY(!a->engine->isSyncing());
        QCOMPARE(passes(), 1);
        // Replacing the loop runs a pass at once and leaves a single loop.
        a->engine->startPeriodicSync(300);
        // Starting it again runs another pass at once and leaves a single loop.
        QTRY_VERIFY(!a->engine->isSyncing());
        QCOMPARE(passes(), 2);
        // 299 seconds send nothing; the 300th starts a pass.
        a->scheduler->advance(299);
        QCOMPARE(passes(), 2);
        a->scheduler->advance(1);
        QTRY_VERIFY(!a->engine->isSyncing());
        QCOMPARE(passes(), 3);
        // The next interval counts from the end of that pass.
        a->scheduler->advance(300);
        // The interval counts from the end of the previous pass, so another 300 seconds give the
        // fourth pass.
        QTRY_VERIFY(!a->engine->isSyncing());
        QCOMPARE(passes(), 4);
        // Destroying the engine stops the loop, so advancing 1000 seconds sends nothing more.
        a->engine.reset();
        a->scheduler->advance(1000);
        QCOMPARE(passes(), 4);
    }
};

// Runs the tests with a non-GUI application object.
QTEST_GUILESS_MAIN(SyncEnginePassTest)
#include "tst_syncengine_pass.moc"
