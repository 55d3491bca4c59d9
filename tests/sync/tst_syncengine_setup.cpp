/*
 * Tests the sync engine's account setup against an in-process test service: creating a backup,
 * refusing a second one, finishing setup or rotation after the service took a record the client
 * never fully handled, unlocking on a second installation, rotating credentials, turning off,
 * deleting and resolving a conflict. Each test function and each data row gets a fresh
 * SyncEngineFixture, which holds the service, store, secret store, clock, manual scheduler and
 * pass counter. Helpers such as awaitTask, errorOf and finished drive the engine's coroutine tasks
 * to completion or capture their typed errors. An Installation is a second engine with its own
 * store file and secrets on the same service, showing what another device sees.
 */
#include "KeySetupFixture.h"

#include "crypto/SyncCryptoError.h"

#include <QTest>

// Registering BackupScope as a metatype lets QTest::addColumn and QFETCH carry it in data rows.
Q_DECLARE_METATYPE(BackupScope)

class SetupTest : public QObject, private KeySetupSteps {
    Q_OBJECT

private slots:
    // QtTest calls init before every test function and every data row, so no row sees state left
    // by another; cleanup drops the fixture afterwards.
    void init() { fx = std::make_unique<SyncEngineFixture>(); }
    void cleanup() { fx.reset(); }

    void createsBackup_data()
    {
        QTest::addColumn<BackupScope>("scope");
        QTest::newRow("all history") << BackupScope::allHistory;
        QTest::newRow("from the start date") << BackupScope::fromStartDate;
    }

    // Signs up a new email, creates the first backup and checks the whole result: the request
    // body, the keyring entries, the stored account row, the engine state and the single scheduled
    // pass.
    void createsBackup()
    {
        QFETCH(BackupScope, scope);
        // A backup from a date starts on the writable day as it is once the service took the keys.
        const LocalDate movedDay{2025, 3, 13};
        // Only the fromStartDate scope records a start date; allHistory stores nullopt.
        const std::optional<LocalDate> startDate =
            scope == BackupScope::fromStartDate ? std::optional(movedDay) : std::nullopt;
        // A blocked day is put in place before the engine exists, so the empty blockedDays and
        // uploadErrors checks below show that setup cleared it.
        blockADay(*fx->store, fx->t0);
        auto engine = fx->makeEngine();
        // With no key record on the service, sign-in asks for a new backup. The session is copied
        // here because pending is cleared once setup succeeds.
        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::needsNewBackup);
        const AuthSession session = *engine->pending()->session;
        // After each request the service handles, the fixture's today moves to movedDay. So the
        // recorded start date is the day after the keys were accepted (13 March), not the day the
        // test began. enabledAt still comes from t0, because only today moves.
        connect(&fx->service, &TestSyncService::requestHandled, this, [this, movedDay] { fx->today = movedDay; });

        const RecoveryKey recoveryKey = awaitTask(engine->createBackup(passphrase, scope));

        // The recovery key is 16 bytes.
        QCOMPARE(recoveryKey.bytes.size(), 16);
        // The first record on the service has version 1.
        QCOMPARE(fx->service.keyVersion(email), 1);
        const nlohmann::json body = fx->lastBody(keysPath);
        // expectedVersion 0 tells the service that no record should exist yet.
        QCOMPARE(body["expectedVersion"].get<qint64>(), 0);
        QCOMPARE(body["passphraseEnvelope"]["opslimit"].get<qint64>(), SyncCrypto::minOpslimit());
        QCOMPARE(body["passphraseEnvelope"]["memlimit"].get<qint64>(), SyncCrypto::minMemlimit());
        // With AbortOnBase64DecodingErrors, malformed base64 decodes to an empty array, so it
        // fails the size check below instead of passing a partial decode.
        const QByteArray salt = QByteArray::fromBase64(
            QByteArray::fromStdString(body["passphraseEnvelope"]["salt"].get<std::string>()),
            QByteArray::AbortOnBase64DecodingErrors);
        QCOMPARE(salt.size(), 16);
        // The recovery envelope carries none of the passphrase KDF fields. QVERIFY2 names the
        // field that is present if the check fails.
        for (const char *field : {"salt", "opslimit", "memlimit"})
            QVERIFY2(!body["recoveryEnvelope"].contains(field), field);

        // value() throws if the keyring has no entry, which fails the test. The account key is 32
        // bytes.
        const QByteArray key = fx->secrets->read(SyncEngine::accountKeyName(session.userId)).value();
        QCOMPARE(key.size(), 32);
        QCOMPARE(fx->secrets->read(SyncEngine::sessionTokenName(session.userId)), session.token.toUtf8());
        // The recovery key returned is the one that opens the record.
        const KeyEnvelope recovery = body["recoveryEnvelope"].get<KeyEnvelope>();
        // Unwrapping also takes the userId. The key it yields must equal the one in the keyring.
        QCOMPARE(SyncCrypto::unwrap(recovery, recoveryKey, session.userId).bytes(), key);

        // Built field by field, so any field not set here, such as the cursor, must still hold its
        // default in the stored row.
        SyncAccount expected;
        expected.serverUrl = SyncEngine::serverURLText(fx->serviceURL());
        expected.userId = session.userId;
        expected.email = session.email;
        expected.backupScope = scope;
        expected.scopeStartDate = startDate;
        expected.keyVersion = 1;
        expected.enabledAt = fx->t0;
        QCOMPARE(fx->store->syncAccount(), expected);
        QCOMPARE(engine->account(), expected);
        QVERIFY(fx->store->uploadErrors().empty()); // sync tables wiped
        QVERIFY(engine->blockedDays().empty());
        QVERIFY(!engine->pending());
        QCOMPARE(engine->status(), SyncStatus::idle());
        // Setup moves the account generation from 0 to 1.
        QCOMPARE(engine->accountGeneration(), 1);
        // advance(0) runs only work that is due now. Exactly one sync pass was queued by setup.
        fx->scheduler->advance(0);
        QCOMPARE(fx->passes, 1);
    }

    // A record already exists on the service, so sign-in asks to unlock and createBackup must be
    // refused. Nothing is written locally, the pending session is kept for a later unlock, and the
    // service record stays at version 1.
    void createRefusedWhenBackupExists()
    {
        fx->putKeyRecord(email);
        auto engine = fx->makeEngine();
        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::needsUnlock);
        const QString userId = engine->pending()->session->userId;

        const auto error = errorOf<SyncSetupError>([&] { awaitTask(engine->createBackup(passphrase, BackupScope::allHistory)); });

        QCOMPARE(error, SyncSetupError::backupAlreadyExists());
        QVERIFY(!fx->secrets->read(SyncEngine::accountKeyName(userId)));
        QVERIFY(!fx->secrets->read(SyncEngine::sessionTokenName(userId)));
        QCOMPARE(fx->store->syncAccount(), std::nullopt);
        QVERIFY(engine->pending() && engine->pending()->session);
        QCOMPARE(engine->accountGeneration(), 0);
        QCOMPARE(fx->service.keyVersion(email), 1);
    }

    // The service took the first key record, then this installation could not finish:
    // the same recovery key must still reach the person, and the backup must come on.
    void createFinishesAfterTheServiceTookTheRecord_data()
    {
        // Failures: "keyring" locks the keyring after the request; "row" makes the store refuse
        // the account row; "dropped" loses the answer without a status; "502" replaces it with a
        // gateway error.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("samePassphrase"); // the retry names the same passphrase
        QTest::newRow("keyring write") << "keyring" << true;
        QTest::newRow("account row") << "row" << true;
        QTest::newRow("answer lost with the connection") << "dropped" << true;
        QTest::newRow("answer replaced by a gateway error") << "502" << true;
        QTest::newRow("account row, then another passphrase") << "row" << false;
        QTest::newRow("answer lost, then another passphrase") << "502" << false;
    }

    // In every row the service ends up holding version 1 after the first try. The test then
    // retries when needed and checks that the key shown to the person opens what the service
    // holds.
    void createFinishesAfterTheServiceTookTheRecord()
    {
        QFETCH(QString, failure);
        QFETCH(bool, samePassphrase);
        // A separate installation with its own sqlite file, keyring and engine, all on the shared
        // fixture service.
        Installation here(*fx, QStringLiteral("here.sqlite"));
        QCOMPARE(fx->signIn(*here.engine, email), SignInOutcome::needsNewBackup);
        const QString userId = here.engine->pending()->session->userId;
        // The keyring locks once the record went up, so the account key cannot be kept.
        if (failure == QLatin1String("keyring"))
            connect(&fx->service, &TestSyncService::requestHandled, &fx->service, [&here] { here.keyringLocked = true; });
        if (failure == QLatin1String("row"))
            refuseAccountRow(*here.store, true);
        if (failure == QLatin1String("dropped"))
            fx->service.loseKeysAnswer(0);
        if (failure == QLatin1String("502"))
            fx->service.loseKeysAnswer(502);

        // The client may send again over a new connection itself, and so end this try well.
        std::optional<RecoveryKey> recoveryKey;
        try {
            // A failed try may throw. The message must never contain the passphrase.
            recoveryKey = awaitTask(here.engine->createBackup(passphrase, BackupScope::allHistory));
        } catch (const std::exception &error) {
            QVERIFY(!QString::fromUtf8(error.what()).contains(passphrase));
        }
        QCOMPARE(fx->service.keyVersion(email), 1);
        // The engine is on exactly when the first try returned a key.
        QCOMPARE(here.engine->isOn(), recoveryKey.has_value());
        // Only the dropped-connection row may succeed on the first try.
        QVERIFY(!recoveryKey || failure == QLatin1String("dropped"));
        // Once the answer came, the key in force is known before the backup is finished.
        const std::optional<RecoveryKey> known = here.engine->unfinishedBackupKey();
        // In the keyring and row cases the answer arrived, so the engine holds the pending
        // recovery key. In the lost-answer cases it does not. In the dropped case that succeeded,
        // the backup already finished.
        QCOMPARE(known.has_value(), failure == QLatin1String("keyring") || failure == QLatin1String("row"));
        // Clear all three faults so that the retry can complete.
        fx->service.disconnect(&fx->service, &TestSyncService::requestHandled, &fx->service, nullptr);
        here.keyringLocked = false;
        if (failure == QLatin1String("row"))
            refuseAccountRow(*here.store, false);

        // The passphrase changes only in the rows with samePassphrase false, and only when the
        // first try did not already succeed.
        const QString finalPassphrase =
            samePassphrase || recoveryKey ? passphrase : QStringLiteral("another passphrase");
        if (!recoveryKey)
            recoveryKey = finished(here.engine->createBackup(finalPassphrase, BackupScope::allHistory));

        // A retry with the same passphrase finishes against the record already on the service and
        // leaves version 1. A different passphrase makes the service write version 2.
        QCOMPARE(fx->service.keyVersion(email), finalPassphrase == passphrase ? 1 : 2);
        // If a key was already known after the failed try, the person must end up with that very
        // key.
        QVERIFY(!known || known == recoveryKey);
        QCOMPARE(here.engine->unfinishedBackupKey(), std::nullopt);
        // The local row must record the version the service now holds, or the rotation below would
        // send the wrong expectedVersion.
        QCOMPARE(here.store->syncAccount()->keyVersion, *fx->service.keyVersion(email));
        QVERIFY(here.engine->isOn());
        QVERIFY(!here.engine->pending());
        const QByteArray accountKey = here.secrets->read(SyncEngine::accountKeyName(userId)).value();
        // Both the key shown and the passphrase typed last open the service's record.
        QVERIFY(opensElsewhere(finalPassphrase, *recoveryKey, accountKey));
        // The next rotation from here names the right version.
        awaitTask(here.engine->rotateCredentials(QStringLiteral("a rotated passphrase")));
        QCOMPARE(here.store->syncAccount()->keyVersion, *fx->service.keyVersion(email));
    }

    // Operation codes: 0 create, 1 unlock with passphrase, 2 unlock with recovery key, 3 rotate, 4
    // delete, 5 create after only a code request. The switch's default covers both 0 and 5.
    void needsSignIn_data()
    {
        QTest::addColumn<int>("operation");
        QTest::newRow("create backup") << 0;
        QTest::newRow("unlock with passphrase") << 1;
        QTest::newRow("unlock with recovery key") << 2;
        QTest::newRow("rotate") << 3;
        QTest::newRow("delete") << 4;
        QTest::newRow("create after only a code request") << 5;
    }

    void needsSignIn()
    {
        QFETCH(int, operation);
        auto engine = fx->makeEngine();
        if (operation == 5)
            awaitTask(engine->requestCode(email, fx->serviceURL()));
        // Clearing the recorded requests makes the empty-requests check below cover only the
        // operation under test.
        fx->service.clearRequests();

        const auto error = errorOf<SyncSetupError>([&] {
            switch (operation) {
            case 1: awaitTask(engine->unlock(passphrase)); break;
            case 2: awaitTask(engine->unlock(RecoveryKey::generate())); break;
            case 3: awaitTask(engine->rotateCredentials(passphrase)); break;
            case 4: awaitTask(engine->deleteBackup()); break;
            default: awaitTask(engine->createBackup(passphrase, BackupScope::allHistory)); break;
            }
        });

        QCOMPARE(error, SyncSetupError::notSignedIn());
        QVERIFY(fx->service.requests().isEmpty());
        QCOMPARE(fx->store->syncAccount(), std::nullopt);
        // Only the code request leaves a pending state behind.
        QCOMPARE(engine->pending().has_value(), operation == 5);
    }

    void unlocksOnAnotherInstallation_data()
    {
        QTest::addColumn<bool>("withRecoveryKey");
        QTest::addColumn<QString>("storedRow"); // whose account row the other installation keeps
        QTest::newRow("passphrase, new user") << false << "none";
        QTest::newRow("recovery key, new user") << true << "none";
        QTest::newRow("passphrase, stored user") << false << "same user";
        QTest::newRow("recovery key, stored user") << true << "same user";
        QTest::newRow("passphrase, another user's row") << false << "other user";
    }

    // A backup made on the first installation is unlocked on a second one. The test checks what
    // happens to an account row the second installation may already keep.
    void unlocksOnAnotherInstallation()
    {
        QFETCH(bool, withRecoveryKey);
        QFETCH(QString, storedRow);
        const bool userStoredThere = storedRow == QLatin1String("same user");
        auto first = fx->makeEngine();
        // The first installation uses the fromStartDate scope, so the "new user" rows can show
        // that this scope is not copied to the other installation.
        const RecoveryKey recoveryKey = createBackup(*first, BackupScope::fromStartDate);
        const QString userId = first->account()->userId;
        const QByteArray accountKey = fx->secrets->read(SyncEngine::accountKeyName(userId)).value();

        Installation other(*fx, QStringLiteral("other.sqlite"));
        // This blocked day on the other store is the upload error that survives only in the "same
        // user" rows.
        blockADay(*other.store, fx->t0);
        // A row kept there, with a scope and a cursor of its own.
        const auto keepRow = [&](const QString &rowUserId) {
            SyncAccount row;
            row.serverUrl = SyncEngine::serverURLText(fx->serviceURL());
            row.userId = rowUserId;
            row.email = email;
            row.backupScope = BackupScope::fromStartDate;
            row.scopeStartDate = LocalDate{2024, 1, 1};
            row.cursor = 7;
            row.keyVersion = 0;
            row.enabledAt = fx->t0.addingSeconds(-86400);
            other.store->saveSyncAccount(row);
            other.engine->reloadState(false);
            return row;
        };
        SyncAccount stored;
        if (userStoredThere)
            stored = keepRow(userId);
        QCOMPARE(fx->signIn(*other.engine, email), SignInOutcome::needsUnlock);
        const AuthSession session = *other.engine->pending()->session;
        if (storedRow == QLatin1String("other user"))
            keepRow(QStringLiteral("someone-else")); // set up there while this sign-in was pending

        unlock(*other.engine, passphrase, withRecoveryKey ? std::optional(recoveryKey) : std::nullopt);

        QCOMPARE(other.secrets->read(SyncEngine::accountKeyName(userId)), accountKey);
        QCOMPARE(other.secrets->read(SyncEngine::sessionTokenName(userId)), session.token.toUtf8());
        SyncAccount expected = stored;
        // For the same user, only keyVersion goes from 0 to 1. Scope, cursor and enabledAt stay,
        // the blocked day's upload error stays, and the generation stays 0.
        if (userStoredThere) {
            expected.keyVersion = 1; // nothing else of the kept row changes
            QCOMPARE(other.store->uploadErrors().size(), size_t(1));
            QCOMPARE(other.engine->accountGeneration(), 0);
        } else {
            // Another installation's scope is not taken over.
            expected = SyncAccount{};
            expected.serverUrl = SyncEngine::serverURLText(fx->serviceURL());
            expected.userId = userId;
            expected.email = email;
            expected.keyVersion = 1;
            expected.enabledAt = fx->t0;
            QVERIFY(other.store->uploadErrors().empty());
            QCOMPARE(other.engine->accountGeneration(), 1);
        }
        QCOMPARE(other.store->syncAccount(), expected);
        QCOMPARE(other.engine->account(), expected);
        QVERIFY(!other.engine->pending());
        QCOMPARE(other.engine->status(), SyncStatus::idle());
        // One sync pass is queued on the other installation's scheduler.
        other.scheduler->advance(0);
        QCOMPARE(other.passes, 1);
    }

    // "intact" is a normal record. "argon2id" and "version 2" change only the recovery envelope,
    // so those rows unlock with a recovery key.
    void unlockFailures_data()
    {
        QTest::addColumn<bool>("withRecoveryKey");
        QTest::addColumn<QString>("record"); // the key record on the service
        QTest::addColumn<QString>("failure");
        QTest::newRow("wrong passphrase") << false << "intact" << "unlockFailed";
        QTest::newRow("wrong recovery key") << true << "intact" << "unlockFailed";
        QTest::newRow("no backup, passphrase") << false << "none" << "noBackupFound";
        QTest::newRow("no backup, recovery key") << true << "none" << "noBackupFound";
        QTest::newRow("recovery envelope says argon2id") << true << "argon2id" << "unsupportedEnvelope";
        QTest::newRow("recovery envelope version 2") << true << "version 2" << "unsupportedEnvelope";
    }

    void unlockFailures()
    {
        QFETCH(bool, withRecoveryKey);
        QFETCH(QString, record);
        QFETCH(QString, failure);
        if (record != QLatin1String("none")) {
            // The mutator edits the recovery envelope before the record is stored.
            fx->putKeyRecord(email, [&record](KeyEnvelope &recovery) {
                if (record == QLatin1String("argon2id"))
                    recovery.kdf = KeyEnvelope::KDF::argon2id;
                if (record == QLatin1String("version 2"))
                    recovery.version = 2;
            });
        }
        auto engine = fx->makeEngine();
        fx->signIn(*engine, email);
        const QString userId = engine->pending()->session->userId;

        QString thrown;
        try {
            // The credentials are always wrong: a passphrase that does not match, or a freshly
            // generated recovery key.
            unlock(*engine, QStringLiteral("not the passphrase"),
                   withRecoveryKey ? std::optional(RecoveryKey::generate()) : std::nullopt);
        } catch (const std::exception &error) {
            thrown = QString::fromUtf8(error.what());
        }

        // The error is checked through its what() text. An empty string means nothing was thrown.
        QCOMPARE(thrown, failure);
        // A failed unlock leaves no keyring entries and no account row. It keeps the pending
        // session so the person can try again, and status stays off.
        QVERIFY(!fx->secrets->read(SyncEngine::accountKeyName(userId)));
        QVERIFY(!fx->secrets->read(SyncEngine::sessionTokenName(userId)));
        QCOMPARE(fx->store->syncAccount(), std::nullopt);
        QVERIFY(engine->pending() && engine->pending()->session);
        QCOMPARE(engine->accountGeneration(), 0);
        QCOMPARE(engine->status(), SyncStatus::off());
    }

    void rotatesCredentials_data()
    {
        QTest::addColumn<bool>("useRecoveryKey");
        QTest::addColumn<bool>("useNew");
        QTest::newRow("new passphrase opens") << false << true;
        QTest::newRow("new recovery key opens") << true << true;
        QTest::newRow("old passphrase does not") << false << false;
        QTest::newRow("old recovery key does not") << true << false;
    }

    // Rotates to a new passphrase and recovery key, then checks on a second installation that only
    // the new credentials open the record.
    void rotatesCredentials()
    {
        QFETCH(bool, useRecoveryKey);
        QFETCH(bool, useNew);
        auto engine = fx->makeEngine();
        const RecoveryKey oldKey = createBackup(*engine);
        const SyncAccount before = *engine->account();
        const QByteArray accountKey = fx->secrets->read(SyncEngine::accountKeyName(before.userId)).value();
        // Running the setup pass first gives a baseline, so the later comparison shows that
        // rotation queues no pass.
        fx->scheduler->advance(0);
        const int passes = fx->passes;
        const QString newPassphrase = QStringLiteral("a new passphrase");

        const RecoveryKey newKey = awaitTask(engine->rotateCredentials(newPassphrase));

        QVERIFY(newKey != oldKey);
        // The rotation expects the service to hold version 1 and moves it to 2.
        QCOMPARE(fx->lastBody(keysPath)["expectedVersion"].get<qint64>(), 1);
        QCOMPARE(fx->service.keyVersion(email), 2);
        SyncAccount expected = before;
        expected.keyVersion = 2;
        QCOMPARE(fx->store->syncAccount(), expected);
        QCOMPARE(engine->account(), expected);
        // The account key itself does not change; only the envelopes around it are replaced. The
        // generation stays 1.
        QCOMPARE(fx->secrets->read(SyncEngine::accountKeyName(before.userId)), accountKey);
        QCOMPARE(engine->accountGeneration(), 1);
        fx->scheduler->advance(0);
        QCOMPARE(fx->passes, passes);

        Installation other(*fx, QStringLiteral("other.sqlite"));
        QCOMPARE(fx->signIn(*other.engine, email), SignInOutcome::needsUnlock);
        const auto error = errorOf<SyncCryptoError>([&] {
            if (useRecoveryKey)
                unlock(*other.engine, {}, useNew ? newKey : oldKey);
            else
                unlock(*other.engine, useNew ? newPassphrase : passphrase, std::nullopt);
        });
        if (useNew) {
            QCOMPARE(error, std::nullopt);
            QCOMPARE(other.secrets->read(SyncEngine::accountKeyName(before.userId)), accountKey);
            QCOMPARE(other.store->syncAccount()->keyVersion, 2);
        } else {
            // Old credentials fail with unlockFailed and not with another error.
            QCOMPARE(error, SyncCryptoError::unlockFailed());
        }
    }

    void rotationAfterAnotherInstallationRotated()
    {
        auto engine = fx->makeEngine();
        createBackup(*engine);
        const SyncAccount before = *engine->account();
        const QByteArray accountKey = fx->secrets->read(SyncEngine::accountKeyName(before.userId)).value();
        const KeyEnvelope anyEnvelope = fx->lastBody(keysPath)["recoveryEnvelope"].get<KeyEnvelope>();
        // A second client with its own installation UUID stands in for another device and moves
        // the service from version 1 to 2.
        HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
        awaitTask(api.putKeys(anyEnvelope, anyEnvelope, 1, fx->service.createSession(email)));

        const auto error = errorOf<SyncAPIError>([&] { awaitTask(engine->rotateCredentials(QStringLiteral("new"))); });

        // This engine still expects version 1, so the service reports a conflict carrying its
        // current version, 2. Nothing local changes.
        QCOMPARE(error, SyncAPIError::keyVersionConflict(2));
        QCOMPARE(fx->store->syncAccount(), before);
        QCOMPARE(engine->account(), before);
        QCOMPARE(fx->secrets->read(SyncEngine::accountKeyName(before.userId)), accountKey);
    }

    // The service took the new record, then this installation did not learn it or could
    // not keep it: the next try finishes that rotation with its recovery key.
    void rotationFinishesAfterTheServiceTookTheRecord_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("samePassphrase");
        // "row" makes the store refuse the updated account row; "dropped" and "500" lose the
        // answer after the service stored version 2.
        QTest::newRow("account row") << "row" << true;
        QTest::newRow("answer lost with the connection") << "dropped" << true;
        QTest::newRow("answer replaced by a server error") << "500" << true;
        QTest::newRow("answer lost, then another passphrase") << "500" << false;
    }

    void rotationFinishesAfterTheServiceTookTheRecord()
    {
        QFETCH(QString, failure);
        QFETCH(bool, samePassphrase);
        auto engine = fx->makeEngine();
        const RecoveryKey oldKey = createBackup(*engine);
        const SyncAccount before = *engine->account();
        const QString newPassphrase = QStringLiteral("a new passphrase");
        if (failure == QLatin1String("row"))
            refuseAccountRow(*fx->store, true);
        else
            fx->service.loseKeysAnswer(failure == QLatin1String("dropped") ? 0 : 500);

        // The client may send again over a new connection itself, and so end this try well.
        std::optional<RecoveryKey> newKey;
        try {
            newKey = awaitTask(engine->rotateCredentials(newPassphrase));
        } catch (const std::exception &error) {
            QVERIFY(!QString::fromUtf8(error.what()).contains(newPassphrase));
            // A failed try leaves the account exactly as before, still at version 1.
            QCOMPARE(engine->account(), before);
        }
        QVERIFY(!newKey || failure == QLatin1String("dropped"));
        QCOMPARE(fx->service.keyVersion(email), 2);
        const std::optional<RecoveryKey> known = engine->unfinishedRotationKey();
        // Only in the row case did the answer arrive, so only then does the engine hold the new
        // recovery key.
        QCOMPARE(known.has_value(), failure == QLatin1String("row"));
        if (failure == QLatin1String("row"))
            refuseAccountRow(*fx->store, false);

        const QString finalPassphrase =
            samePassphrase || newKey ? newPassphrase : QStringLiteral("yet another passphrase");
        if (!newKey)
            newKey = finished(engine->rotateCredentials(finalPassphrase));

        QVERIFY(newKey != oldKey);
        QVERIFY(!known || known == newKey);
        QCOMPARE(engine->unfinishedRotationKey(), std::nullopt);
        // The same passphrase lets the retry finish the stored rotation at version 2. Another
        // passphrase makes the service store version 3.
        const qint64 version = finalPassphrase == newPassphrase ? 2 : 3;
        QCOMPARE(fx->service.keyVersion(email), version);
        QCOMPARE(fx->store->syncAccount()->keyVersion, version);
        QCOMPARE(engine->account()->keyVersion, version);
        const QByteArray accountKey = fx->secrets->read(SyncEngine::accountKeyName(before.userId)).value();
        QVERIFY(opensElsewhere(finalPassphrase, *newKey, accountKey));
        // Later rotations from here go on from the service's version.
        awaitTask(engine->rotateCredentials(QStringLiteral("a third passphrase")));
        // Version 2 becomes 3, or 3 becomes 4, showing that the local row followed the service.
        QCOMPARE(fx->service.keyVersion(email), version + 1);
        QCOMPARE(engine->account()->keyVersion, version + 1);
    }

    // A conflict with another installation's record is still a conflict.
    void rotationAfterALostAnswerStillSeesAnotherInstallation()
    {
        // The first rotation loses its answer after the service stored version 2. A second client
        // then moves the service from 2 to 3.
        auto engine = fx->makeEngine();
        createBackup(*engine);
        fx->service.loseKeysAnswer(500);
        QVERIFY(errorOf<SyncAPIError>([&] { awaitTask(engine->rotateCredentials(QStringLiteral("a new passphrase"))); }));
        const KeyEnvelope anyEnvelope = fx->lastBody(keysPath)["recoveryEnvelope"].get<KeyEnvelope>();
        HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
        awaitTask(api.putKeys(anyEnvelope, anyEnvelope, 2, fx->service.createSession(email)));

        const auto error = errorOf<SyncAPIError>([&] { awaitTask(engine->rotateCredentials(QStringLiteral("a new passphrase"))); });

        // Retrying with the same passphrase must not count version 3 as its own unfinished
        // rotation. The conflict reports 3 and the local version stays 1.
        QCOMPARE(error, SyncAPIError::keyVersionConflict(3));
        QCOMPARE(engine->account()->keyVersion, 1);
    }

    void rotationNeedsTokenAndKey_data()
    {
        QTest::addColumn<bool>("removeToken");
        QTest::newRow("no session token") << true;
        QTest::newRow("no account key") << false;
    }

    // With either keyring entry removed, rotation fails as not signed in before any request, and
    // the service stays at version 1.
    void rotationNeedsTokenAndKey()
    {
        QFETCH(bool, removeToken);
        auto engine = fx->makeEngine();
        createBackup(*engine);
        const QString userId = engine->account()->userId;
        fx->secrets->remove(removeToken ? SyncEngine::sessionTokenName(userId) : SyncEngine::accountKeyName(userId));
        fx->service.clearRequests();

        const auto error = errorOf<SyncSetupError>([&] { awaitTask(engine->rotateCredentials(QStringLiteral("new"))); });

        QCOMPARE(error, SyncSetupError::notSignedIn());
        QVERIFY(fx->service.requests().isEmpty());
        QCOMPARE(fx->service.keyVersion(email), 1);
    }

    void rotationOverlappingTurnOffLeavesBackupOff()
    {
        auto engine = fx->makeEngine();
        createBackup(*engine);
        // The rotation waits for its key derivation while backup is turned off.
        auto rotation = engine->rotateCredentials(QStringLiteral("new"));
        awaitTask(engine->turnOff());

        // The rotation then finishes without throwing and must not bring the account back.
        awaitTask(std::move(rotation));

        QCOMPARE(fx->store->syncAccount(), std::nullopt);
        QCOMPARE(engine->account(), std::nullopt);
        QCOMPARE(engine->status(), SyncStatus::off());
    }

    void turnsOff_data()
    {
        QTest::addColumn<bool>("withAccount");
        QTest::newRow("backup on") << true;
        QTest::newRow("no account") << false;
    }

    // Turning off removes the local account, tables, session tokens and blocked days, and raises
    // the generation by one each time. The backup stays on the service.
    void turnsOff()
    {
        QFETCH(bool, withAccount);
        auto engine = fx->makeEngine();
        QString userId = QStringLiteral("someone");
        if (withAccount) {
            createBackup(*engine);
            userId = engine->account()->userId;
        } else {
            // An account's items are only deleted for an account that is published.
            fx->secrets->write("key", SyncEngine::accountKeyName(userId));
        }
        // A token stored under the bare name "session-token" is also removed in both rows.
        fx->secrets->write("bare", QStringLiteral("session-token"));
        blockADay(*fx->store, fx->t0);
        const qint64 generation = engine->accountGeneration();

        awaitTask(engine->turnOff());

        // In the "no account" row, the account key written earlier survives.
        QCOMPARE(fx->secrets->read(SyncEngine::accountKeyName(userId)).has_value(), !withAccount);
        QVERIFY(!fx->secrets->read(SyncEngine::sessionTokenName(userId)));
        QVERIFY(!fx->secrets->read(QStringLiteral("session-token")));
        QCOMPARE(fx->store->syncAccount(), std::nullopt);
        QVERIFY(fx->store->uploadErrors().empty());
        QCOMPARE(engine->account(), std::nullopt);
        QVERIFY(engine->blockedDays().empty());
        QCOMPARE(engine->status(), SyncStatus::off());
        QCOMPARE(engine->accountGeneration(), generation + 1);
        QVERIFY(!engine->pending());
        // Backup stays on the service.
        QCOMPARE(fx->service.keyVersion(email).has_value(), withAccount);

        awaitTask(engine->turnOff()); // nothing left to delete is fine
        // The second turnOff has nothing to delete but still raises the generation.
        QCOMPARE(engine->accountGeneration(), generation + 2);
    }

    void deletesBackup()
    {
        auto engine = fx->makeEngine();
        createBackup(*engine);
        const QString userId = engine->account()->userId;
        fx->secrets->remove(SyncEngine::accountKeyName(userId)); // not needed for deleting

        // Deletion only needs the session token, since the account key was removed above.
        awaitTask(engine->deleteBackup());

        QVERIFY(!fx->service.hasAccount(email));
        QCOMPARE(fx->store->syncAccount(), std::nullopt);
        QVERIFY(!fx->secrets->read(SyncEngine::sessionTokenName(userId)));
        QCOMPARE(engine->status(), SyncStatus::off());
        // Setup set the generation to 1; deletion raises it to 2.
        QCOMPARE(engine->accountGeneration(), 2);
    }

    void failedDeletionChangesNothingHere()
    {
        auto engine = fx->makeEngine();
        createBackup(*engine);
        const SyncAccount account = *engine->account();
        const QByteArray key = fx->secrets->read(SyncEngine::accountKeyName(account.userId)).value();
        // Only one request fails, which is the delete call.
        fx->service.setFault(TestSyncService::Fault::serverError, 1);

        const auto error = errorOf<SyncAPIError>([&] { awaitTask(engine->deleteBackup()); });

        // The server error reaches the caller, and nothing changes locally or on the service.
        QVERIFY(error && error->errorCase() == SyncAPIError::Case::server);
        QVERIFY(fx->service.hasAccount(email));
        QCOMPARE(fx->store->syncAccount(), account);
        QCOMPARE(engine->account(), account);
        QCOMPARE(engine->status(), SyncStatus::idle());
        QCOMPARE(fx->secrets->read(SyncEngine::accountKeyName(account.userId)), key);
        QVERIFY(fx->secrets->read(SyncEngine::sessionTokenName(account.userId)));
        QCOMPARE(engine->accountGeneration(), 1);
    }

    void resolvesConflict()
    {
        // Uses a bare store fixture and builds the engine by hand. The store has a local edit
        // ("mine") over an acknowledged page and a remote version ("theirs"); applying the remote
        // version reports a conflict.
        SyncStoreFixture sf;
        sf.store->saveSyncAccount(sf.allHistoryAccount());
        sf.page(sf.today, "draft", 900);
        sf.acknowledgeAsIs(sf.today, 2);
        sf.store->saveText(sf.entry(sf.today).id, QStringLiteral("mine"), sf.t0);
        const EntryPayload remote = sf.remote(sf.today, SyncStoreFixture::version(QStringLiteral("theirs"), 600));
        QCOMPARE(sf.store->applyRemoteDay(remote, 5, sf.key, sf.t0, sf.today, true), RemoteApplyResult::conflict);

        auto scheduler = std::make_shared<ManualScheduler>();
        int passes = 0;
        // The API factory returns null, so this test never touches the network. Time and today
        // come from the store fixture.
        SyncEngine engine(
            sf.store, std::make_shared<InMemorySecretStore>(), KDFParameters::standard(), [&] { return sf.t0; },
            [&] { return sf.today; }, [](const QUrl &, const QUuid &) -> std::shared_ptr<SyncAPI> { return {}; },
            scheduler);
        // The replaced pass only counts calls, so the test can check that resolving schedules
        // exactly one.
        engine.replacePassForTesting([&]() -> QCoro::Task<void> {
            ++passes;
            co_return;
        });
        QList<QSet<LocalDate>> reported;
        engine.onEntriesChanged = [&](const QSet<LocalDate> &days) { reported << days; };
        QCOMPARE(engine.conflicts().size(), size_t(1));

        // Keeping the remote side writes "theirs" into the entry, clears the conflict and reports
        // exactly one change set, containing just today.
        engine.resolveConflict(sf.today, ConflictResolution::keepRemote);

        QCOMPARE(sf.entry(sf.today).markdown, QStringLiteral("theirs"));
        QVERIFY(engine.conflicts().empty());
        QCOMPARE(reported, QList<QSet<LocalDate>>{QSet<LocalDate>{sf.today}});
        scheduler->advance(0);
        QCOMPARE(passes, 1);
    }
};

// Runs the test object under a QCoreApplication with no GUI. The .moc include below is needed
// because a Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(SetupTest)
#include "tst_syncengine_setup.moc"
