#include "KeySetupFixture.h"
#include "PassphraseSearch.h"

#include "crypto/SyncCryptoError.h"

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

Q_DECLARE_METATYPE(BackupScope)
Q_DECLARE_METATYPE(KeptKey::State)

// Key changes: one at a time, their keys kept until shown, their passphrases overwritten.
class KeyChangeTest : public QObject, private KeySetupSteps {
    Q_OBJECT

    // Creates a backup, unlocks or rotates with the passphrase.
    static QCoro::Task<void> operate(SyncEngine &engine, QString which, QString passphraseText)
    {
        if (which == QLatin1String("create")) {
            QCoro::Task<RecoveryKey> task = engine.createBackup(passphraseText, BackupScope::allHistory);
            co_await task;
        } else if (which == QLatin1String("unlock")) {
            QCoro::Task<std::optional<RecoveryKey>> task = engine.unlock(passphraseText);
            co_await task;
        } else {
            QCoro::Task<RecoveryKey> task = engine.rotateCredentials(passphraseText);
            co_await task;
        }
    }

private slots:
    void init() { fx = std::make_unique<SyncEngineFixture>(); }
    void cleanup() { fx.reset(); }

    // --- key changes: one at a time, kept until their key was shown ---

    void keyOperationsRunOneAtATime_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("create while creating") << "create" << "create";
        QTest::newRow("unlock while creating") << "create" << "unlock";
        QTest::newRow("create while unlocking") << "unlock" << "create";
        QTest::newRow("rotate while rotating") << "rotate" << "rotate";
    }

    void keyOperationsRunOneAtATime()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        auto engine = fx->makeEngine();
        if (first == QLatin1String("rotate"))
            createBackup(*engine);
        else if (first == QLatin1String("unlock"))
            fx->putKeyRecord(email);
        if (first != QLatin1String("rotate"))
            fx->signIn(*engine, email);
        const QString firstPassphrase = first == QLatin1String("unlock") ? QStringLiteral("correct horse") : passphrase;

        // The first waits for its key derivation while the second is asked for.
        QCoro::Task<void> running = operate(*engine, first, firstPassphrase);
        fx->service.clearRequests();
        const auto refused = errorOf<SyncSetupError>([&] { awaitTask(operate(*engine, second, passphrase)); });
        QCOMPARE(refused, SyncSetupError::keyOperationRunning());
        awaitTask(std::move(running));

        QCOMPARE(fx->service.keyVersion(email), first == QLatin1String("rotate") ? 2 : 1);
        QVERIFY(engine->isOn());
        QCOMPARE(engine->account()->keyVersion, *fx->service.keyVersion(email));
        // Once it ended, the next one runs.
        awaitTask(operate(*engine, QStringLiteral("rotate"), QStringLiteral("another passphrase")));
        QCOMPARE(engine->account()->keyVersion, *fx->service.keyVersion(email));
    }

    // The service took the new backup, its answer was lost, and the person cancelled and
    // signed in again: unlocking finishes that backup and gives its key to show.
    void unlockFinishesTheBackupSentFromHere()
    {
        const int lostAnswer = 0; // with the connection
        const BackupScope scope = BackupScope::fromStartDate;
        auto engine = fx->makeEngine();
        fx->signIn(*engine, email);
        // Lost every time, so the client's own second try cannot end this one well.
        fx->service.loseKeysAnswer(lostAnswer, 3);
        QVERIFY(errorOf<SyncAPIError>([&] { awaitTask(engine->createBackup(passphrase, scope)); }));
        fx->service.loseKeysAnswer(0, 0);
        QCOMPARE(fx->service.keyVersion(email), 1);

        // Cancel, sign in again: the account has a backup now, so it is unlocked.
        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::needsUnlock);
        const std::optional<RecoveryKey> shown = awaitTask(engine->unlock(passphrase));

        QVERIFY(shown);
        QVERIFY(engine->isOn());
        QCOMPARE(engine->account()->backupScope, scope);
        QCOMPARE(engine->account()->keyVersion, 1);
        const QByteArray accountKey =
            fx->secrets->read(SyncEngine::accountKeyName(engine->account()->userId)).value();
        QVERIFY(opensElsewhere(passphrase, *shown, accountKey));
        // Kept until the person confirmed keeping it.
        QVERIFY(fx->secrets->read(SyncEngine::unshownKeysName()));
        engine->recoveryKeyShown(*shown);
        QVERIFY(!fx->secrets->read(SyncEngine::unshownKeysName()));
    }

    void unlockOfAnotherRecordForgetsTheKeptKey()
    {
        auto engine = fx->makeEngine();
        fx->signIn(*engine, email);
        fx->service.loseKeysAnswer(502, 3);
        QVERIFY(errorOf<SyncAPIError>([&] { awaitTask(engine->createBackup(passphrase, BackupScope::allHistory)); }));
        fx->service.loseKeysAnswer(0, 0);
        // Another installation replaced that record meanwhile, under the same passphrase.
        {
            Installation other(*fx, QStringLiteral("other.sqlite"));
            fx->signIn(*other.engine, email);
            const RecoveryKey held = RecoveryKey::generate();
            const QString userId = *fx->service.userId(email);
            const SymmetricKey accountKey = SyncCrypto::generateAccountKey();
            HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
            const KDFParameters fast{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()};
            awaitTask(api.putKeys(SyncCrypto::wrap(accountKey, passphrase, userId, fast),
                                  SyncCrypto::wrap(accountKey, held, userId), 1, fx->service.createSession(email)));
        }

        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::needsUnlock);
        const std::optional<RecoveryKey> shown = awaitTask(engine->unlock(passphrase));

        QCOMPARE(shown, std::nullopt);
        QVERIFY(engine->isOn());
        QCOMPARE(engine->account()->keyVersion, 2);
        QCOMPARE(engine->unfinishedBackupKey(), std::nullopt);
        QVERIFY(!fx->secrets->read(SyncEngine::unshownKeysName()));
    }

    // The application ends after the service took a change and before its key was shown:
    // the next start finishes the change and gives the key to show, or forgets it.
    void keyKeptForTheNextStart_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("afterwards");
        QTest::newRow("new backup, answer lost") << "create" << "";
        QTest::newRow("rotation, row refused") << "rotate-row" << "";
        QTest::newRow("another record on the service") << "create" << "replaced";
        QTest::newRow("service out of reach") << "create" << "unreachable";
    }

    void keyKeptForTheNextStart()
    {
        QFETCH(QString, change);
        QFETCH(QString, afterwards);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        const bool rotation = change.startsWith(QLatin1String("rotate"));
        if (rotation) {
            fx->signIn(*here.engine, email);
            finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        } else {
            fx->signIn(*here.engine, email);
        }
        if (change.endsWith(QLatin1String("-row")))
            refuseAccountRow(*here.store, true);
        else
            fx->service.loseKeysAnswer(502, 3);
        const QString newPassphrase = QStringLiteral("a new passphrase");
        QVERIFY(errorOf<std::exception>([&] {
            if (rotation)
                awaitTask(here.engine->rotateCredentials(newPassphrase));
            else
                awaitTask(here.engine->createBackup(newPassphrase, BackupScope::allHistory));
        }));
        fx->service.loseKeysAnswer(0, 0);
        if (change.endsWith(QLatin1String("-row")))
            refuseAccountRow(*here.store, false);
        const qint64 version = rotation ? 2 : 1;
        QCOMPARE(fx->service.keyVersion(email), version);
        // Only what finishing needs is kept, and never the passphrase.
        const QByteArray kept = here.secrets->read(SyncEngine::unshownKeysName()).value();
        QVERIFY(!kept.contains(newPassphrase.toUtf8()));
        if (afterwards == QLatin1String("replaced")) {
            HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
            const KeyEnvelope other = SyncCrypto::wrap(SyncCrypto::generateAccountKey(), RecoveryKey::generate(),
                                                       *fx->service.userId(email));
            awaitTask(api.putKeys(other, other, version, fx->service.createSession(email)));
        }
        if (afterwards == QLatin1String("unreachable"))
            fx->service.setFault(TestSyncService::Fault::serverError, 1);

        here.start(*fx);
        const std::optional<SyncEngine::UnshownKey> unshown = awaitTask(here.engine->recoverUnshownKey());

        if (!afterwards.isEmpty()) {
            QCOMPARE(unshown.has_value(), false);
            QCOMPARE(here.engine->isOn(), rotation);
            QCOMPARE(here.secrets->read(SyncEngine::unshownKeysName()).has_value(),
                     afterwards == QLatin1String("unreachable"));
            return;
        }
        QVERIFY(unshown);
        QCOMPARE(unshown->email, email);
        QCOMPARE(unshown->newBackup, !rotation);
        QVERIFY(here.engine->isOn());
        QCOMPARE(here.engine->account()->keyVersion, version);
        QCOMPARE(here.store->syncAccount()->keyVersion, version);
        const QString userId = here.engine->account()->userId;
        const QByteArray accountKey = here.secrets->read(SyncEngine::accountKeyName(userId)).value();
        QVERIFY(opensElsewhere(newPassphrase, unshown->key, accountKey));
        // Shown again at each start until the person confirmed keeping it.
        here.start(*fx);
        QCOMPARE(awaitTask(here.engine->recoverUnshownKey())->key, unshown->key);
        here.engine->recoveryKeyShown(unshown->key);
        QVERIFY(!here.secrets->read(SyncEngine::unshownKeysName()));
        here.start(*fx);
        QCOMPARE(awaitTask(here.engine->recoverUnshownKey()), std::nullopt);
    }

    // A start asks the keyring only while the journal says that it may keep a key: a
    // person without backup never waits on a keyring. A mark whose item never came is
    // cleared by the start that finds nothing; an unreadable mark looks all the same.
    void startLooksForAKeptKeyOnlyWhenMarked_data()
    {
        QTest::addColumn<QString>("journal");
        QTest::addColumn<bool>("looks");
        QTest::addColumn<bool>("shows");
        QTest::newRow("backup never turned on") << "fresh" << false << false;
        QTest::newRow("mark written, keyring refused the key") << "refused" << true << false;
        QTest::newRow("mark unreadable") << "unreadable" << true << true;
    }

    void startLooksForAKeptKeyOnlyWhenMarked()
    {
        QFETCH(QString, journal);
        QFETCH(bool, looks);
        QFETCH(bool, shows);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        if (journal != QLatin1String("fresh")) {
            fx->signIn(*here.engine, email);
            here.keyringLocked = journal == QLatin1String("refused");
            if (!here.keyringLocked)
                fx->service.loseKeysAnswer(502, 3);
            QVERIFY(errorOf<std::exception>(
                [&] { awaitTask(here.engine->createBackup(passphrase, BackupScope::allHistory)); }));
            fx->service.loseKeysAnswer(0, 0);
            here.keyringLocked = false;
        }
        if (journal == QLatin1String("unreadable"))
            here.store->writer().write([](Database &db) {
                db.executeScript("ALTER TABLE app_state RENAME COLUMN unshown_key_starts TO test_unreadable");
            });

        here.start(*fx);
        here.keyringCalls = 0;
        const std::optional<SyncEngine::UnshownKey> unshown = awaitTask(here.engine->recoverUnshownKey());

        QCOMPARE(here.keyringCalls > 0, looks);
        QCOMPARE(unshown.has_value(), shows);
        if (shows)
            return;
        // Nothing kept, nothing marked: the next start asks nothing.
        here.start(*fx);
        here.keyringCalls = 0;
        QCOMPARE(awaitTask(here.engine->recoverUnshownKey()), std::nullopt);
        QCOMPARE(here.keyringCalls, 0);
    }

    // Backup set up, the application ended on the key screen, backup turned off while the
    // service was out of reach: a later start with the service back may show the key, as
    // it still opens the backup, but backup stays off.
    void turnedOffBackupStaysOffWhenTheKeptKeyIsShown()
    {
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        const QString userId = here.engine->account()->userId;
        here.start(*fx);
        fx->service.setFault(TestSyncService::Fault::serverError);
        QCOMPARE(awaitTask(here.engine->recoverUnshownKey()), std::nullopt);
        here.engine->turnOff();
        QVERIFY(!here.engine->isOn());
        fx->service.setFault(TestSyncService::Fault::none);

        here.start(*fx);
        fx->service.clearRequests();
        here.passes = 0;
        const std::optional<SyncEngine::UnshownKey> unshown = awaitTask(here.engine->recoverUnshownKey());
        here.scheduler->advance(60);

        QVERIFY(unshown);
        QCOMPARE(unshown->check, SyncEngine::UnshownKey::Check::backupOff);
        QVERIFY(!here.engine->isOn());
        QVERIFY(!here.store->syncAccount());
        QVERIFY(!here.secrets->read(SyncEngine::accountKeyName(userId)));
        QVERIFY(!here.secrets->read(SyncEngine::sessionTokenName(userId)));
        QVERIFY(!here.secrets->read(SyncEngine::bareSessionTokenName()));
        QVERIFY(!nlohmann::json::parse(here.secrets->read(SyncEngine::unshownKeysName()).value().toStdString())
                     .at(0)
                     .contains("token"));
        QCOMPARE(here.passes, 0);
        QVERIFY(fx->service.requests().isEmpty());
        // The key shown still opens the backup.
        HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
        const KeyEnvelopes record = awaitTask(api.fetchKeys(fx->service.createSession(email))).value();
        QCOMPARE(SyncCrypto::unwrap(record.recoveryEnvelope, unshown->key, userId).bytes().size(), 32);
        here.engine->recoveryKeyShown(unshown->key);
        QVERIFY(!here.secrets->read(SyncEngine::unshownKeysName()));
        QCOMPARE(here.store->unshownKeyMark(), std::nullopt);
    }

    // A new backup whose answer was lost and whose key was never shown: the next start
    // decides by the service's answer. No record drops the key; a refused session (an
    // ended session, or a deleted account, which the service answers alike) shows it
    // unconfirmed; a service out of reach keeps it unsaid for a few starts, then shows
    // it unconfirmed. None of them turns backup on.
    void keptKeyFollowsTheServicesAnswer_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("unsaidStarts");
        QTest::addColumn<int>("check"); // -1: dropped
        using Check = SyncEngine::UnshownKey::Check;
        QTest::newRow("no record (404)") << "404" << 0 << -1;
        QTest::newRow("session ended (401)") << "revoked" << 0 << int(Check::sessionEnded);
        QTest::newRow("account deleted") << "deleted" << 0 << int(Check::sessionEnded);
        QTest::newRow("out of reach") << "unreachable" << int(SyncEngine::unshownKeyStartsBound)
                                      << int(Check::unreachable);
    }

    void keptKeyFollowsTheServicesAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(int, unsaidStarts);
        QFETCH(int, check);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        fx->service.loseKeysAnswer(502, 3);
        QVERIFY(errorOf<std::exception>([&] { awaitTask(here.engine->createBackup(passphrase, BackupScope::allHistory)); }));
        fx->service.loseKeysAnswer(0, 0);
        const QString userId = *fx->service.userId(email);
        if (answer == QLatin1String("revoked"))
            fx->service.revokeTokens(email);
        if (answer == QLatin1String("deleted")) {
            HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
            awaitTask(api.deleteAccount(fx->service.createSession(email)));
        }
        if (answer == QLatin1String("unreachable"))
            fx->service.setFault(TestSyncService::Fault::serverError);

        for (int start = 0; start < unsaidStarts; ++start) {
            here.start(*fx);
            if (answer == QLatin1String("404"))
                fx->service.answerNext(404, R"({"message":"No key record"})");
            QCOMPARE(awaitTask(here.engine->recoverUnshownKey()), std::nullopt);
            QVERIFY(here.engine->unshownKeyWaiting());
        }
        here.start(*fx);
        if (answer == QLatin1String("404"))
            fx->service.answerNext(404, R"({"message":"No key record"})");
        const std::optional<SyncEngine::UnshownKey> unshown = awaitTask(here.engine->recoverUnshownKey());

        QVERIFY(!here.engine->isOn());
        QVERIFY(!here.secrets->read(SyncEngine::sessionTokenName(userId)));
        if (check < 0) {
            QCOMPARE(unshown, std::nullopt);
            QVERIFY(!here.secrets->read(SyncEngine::unshownKeysName()));
            QCOMPARE(here.store->unshownKeyMark(), std::nullopt);
            return;
        }
        QVERIFY(unshown);
        QCOMPARE(int(unshown->check), check);
        QCOMPARE(unshown->email, email);
        QVERIFY(!here.engine->unshownKeyWaiting());
        // Kept until the person confirmed keeping it; one shown before the service could
        // be asked stays kept after that, for the next start that reaches it to check.
        QVERIFY(here.secrets->read(SyncEngine::unshownKeysName()));
        here.engine->recoveryKeyShown(unshown->key);
        const bool unchecked = check == int(SyncEngine::UnshownKey::Check::unreachable);
        QCOMPARE(here.secrets->read(SyncEngine::unshownKeysName()).value_or(QByteArray()).contains("shownUnchecked"),
                 unchecked);
        QCOMPARE(here.store->unshownKeyMark().has_value(), unchecked);
    }

    // The key could be lost with the process unless the keyring keeps it first: a keyring
    // that refuses stops the change before anything is sent.
    void keyringThatRefusesStopsTheChangeBeforeSending_data()
    {
        QTest::addColumn<bool>("rotation");
        QTest::newRow("new backup") << false;
        QTest::newRow("rotation") << true;
    }

    void keyringThatRefusesStopsTheChangeBeforeSending()
    {
        QFETCH(bool, rotation);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        if (rotation)
            finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        const std::optional<qint64> before = fx->service.keyVersion(email);
        fx->service.clearRequests();
        here.keyringLocked = true;

        const auto error = errorOf<KeychainError>([&] {
            if (rotation)
                awaitTask(here.engine->rotateCredentials(QStringLiteral("a new passphrase")));
            else
                awaitTask(here.engine->createBackup(passphrase, BackupScope::allHistory));
        });

        QVERIFY(error);
        QCOMPARE(fx->service.keyVersion(email), before);
        QVERIFY(fx->service.requests().isEmpty());
        QCOMPARE(here.engine->unfinishedBackupKey(), std::nullopt);
        QCOMPARE(here.engine->unfinishedRotationKey(), std::nullopt);
    }

    // The journal's mark goes before the key into the keyring: a journal that refuses it
    // stops a new backup before anything is sent.
    void journalThatRefusesTheMarkStopsTheBackupBeforeSending()
    {
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        here.store->writer().write([](Database &db) {
            db.executeScript("CREATE TRIGGER test_full BEFORE UPDATE OF unshown_key_starts ON app_state "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        });
        fx->service.clearRequests();

        QVERIFY(errorOf<std::exception>(
            [&] { awaitTask(here.engine->createBackup(passphrase, BackupScope::allHistory)); }));

        QVERIFY(fx->service.requests().isEmpty());
        QVERIFY(!here.secrets->read(SyncEngine::unshownKeysName()));
        QVERIFY(!here.engine->isOn());
    }

    void refusedTurnOffKeepsTheUnfinishedRotation()
    {
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        refuseAccountRow(*here.store, true);
        const QString newPassphrase = QStringLiteral("a new passphrase");
        QVERIFY(errorOf<std::exception>([&] { awaitTask(here.engine->rotateCredentials(newPassphrase)); }));
        const std::optional<RecoveryKey> inForce = here.engine->unfinishedRotationKey();
        QVERIFY(inForce);
        here.keyringLocked = true;

        QVERIFY(errorOf<KeychainError>([&] { awaitTask(here.engine->turnOff()); }));

        QVERIFY(here.engine->isOn());
        QCOMPARE(here.engine->unfinishedRotationKey(), inForce);
        here.keyringLocked = false;
        refuseAccountRow(*here.store, false);
        const RecoveryKey key = finished(here.engine->rotateCredentials(newPassphrase));
        QCOMPARE(key, *inForce);
        QCOMPARE(fx->service.keyVersion(email), 2);
        QCOMPARE(here.engine->account()->keyVersion, 2);
    }

    // The change's passphrase stays only while a retry may need it: once the change
    // finished or was dropped, no copy is left in memory, freed memory included.
    void passphraseIsOverwrittenOnceTheChangeEnds_data()
    {
        QTest::addColumn<bool>("rotation");
        QTest::addColumn<bool>("turnOff"); // dropped by turning off, else finished
        QTest::newRow("new backup finished") << false << false;
        QTest::newRow("rotation finished") << true << false;
        QTest::newRow("rotation dropped by turning off") << true << true;
    }

    void passphraseIsOverwrittenOnceTheChangeEnds()
    {
        QFETCH(bool, rotation);
        QFETCH(bool, turnOff);
        auto engine = fx->makeEngine();
        fx->signIn(*engine, email);
        if (rotation)
            finished(engine->createBackup(passphrase, BackupScope::allHistory));
        const HiddenPassphrase hidden = HiddenPassphrase::make();
        refuseAccountRow(*fx->store, true);
        QString typed = hidden.reveal();
        QVERIFY(errorOf<std::exception>([&] {
            if (rotation)
                awaitTask(engine->rotateCredentials(typed));
            else
                awaitTask(engine->createBackup(typed, BackupScope::allHistory));
        }));
        QThreadPool::globalInstance()->waitForDone();
        // The person's field is cleared; the change still holds the passphrase for a retry.
        wipe(typed);
        QVERIFY(inMemory(hidden));

        refuseAccountRow(*fx->store, false);
        if (turnOff) {
            awaitTask(engine->turnOff());
        } else {
            QString again = hidden.reveal();
            if (rotation)
                finished(engine->rotateCredentials(again));
            else
                finished(engine->createBackup(again, BackupScope::allHistory));
            QThreadPool::globalInstance()->waitForDone();
            wipe(again);
            QCOMPARE(fx->service.keyVersion(email), rotation ? 2 : 1);
        }

        QVERIFY(!inMemory(hidden));
    }

    // The keyring refused the turn-off while a pass waited on the service: the pass
    // publishes nothing, so the status is the account's again and another pass follows.
    void refusedTurnOffDuringAPassShowsTheAccountsStatus()
    {
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        here.scheduler->advance(0); // the pass set-up asked for
        here.engine->replacePassForTesting({}); // real passes from here on
        fx->service.setFault(TestSyncService::Fault::stall, 1, QStringLiteral("/v1/sync/changes"));
        QSignalSpy handled(&fx->service, &TestSyncService::requestHandled);
        QCoro::Task<void> pass = here.engine->syncNow();
        QVERIFY(handled.wait());
        QCOMPARE(here.engine->status(), SyncStatus::syncing());
        here.keyringLocked = true;

        QVERIFY(errorOf<KeychainError>([&] { awaitTask(here.engine->turnOff()); }));

        QVERIFY(here.engine->isOn());
        QCOMPARE(here.engine->status(), SyncStatus::idle());
        // Another pass is asked for, to run once the waiting one ends.
        QVERIFY(here.scheduler->hasPendingJobs());
        here.keyringLocked = false;
        fx->service.dropStalled();
        here.scheduler->advance(0);
        awaitTask(std::move(pass));
        QCOMPARE(here.engine->status(), SyncStatus::idle());
    }

    // The service deleted the account, then this computer could not finish: a retry
    // finishes here without the service, which no longer knows the account.
    void deletionConfirmedByTheServiceFinishesHere_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("keyring refuses the removal") << "keyring";
        QTest::newRow("answer lost with the connection") << "dropped";
        QTest::newRow("answer replaced by a gateway error") << "502";
    }

    void deletionConfirmedByTheServiceFinishesHere()
    {
        QFETCH(QString, failure);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        const QString userId = here.engine->account()->userId;
        here.keyringLocked = failure == QLatin1String("keyring");
        if (failure == QLatin1String("dropped"))
            fx->service.loseAnswer("DELETE", QStringLiteral("/v1/account"), 0, 3);
        if (failure == QLatin1String("502"))
            fx->service.loseAnswer("DELETE", QStringLiteral("/v1/account"), 502, 3);

        QVERIFY(errorOf<std::exception>([&] { awaitTask(here.engine->deleteBackup()); }));
        QVERIFY(!fx->service.hasAccount(email));
        QVERIFY(here.engine->isOn());
        here.keyringLocked = false;

        awaitTask(here.engine->deleteBackup());

        QVERIFY(!here.engine->isOn());
        QCOMPARE(here.store->syncAccount(), std::nullopt);
        QCOMPARE(here.engine->status(), SyncStatus::off());
        QVERIFY(!here.secrets->read(SyncEngine::accountKeyName(userId)));
        QVERIFY(!here.secrets->read(SyncEngine::sessionTokenName(userId)));
    }

    // A rotation's answer was lost: after each pass the engine asks for the start-up
    // check again, until the service said which record it holds. One never sent (the
    // connection was refused) is dropped at once: nothing is asked.
    void passAfterALostRotationAnswerAsksForItsKey_data()
    {
        QTest::addColumn<bool>("sent");
        QTest::newRow("answer lost: its key is shown") << true;
        QTest::newRow("never sent: nothing to show") << false;
    }

    void passAfterALostRotationAnswerAsksForItsKey()
    {
        QFETCH(bool, sent);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        here.engine->recoveryKeyShown(finished(here.engine->createBackup(passphrase, BackupScope::allHistory)));
        const QString userId = here.engine->account()->userId;
        QSignalSpy asked(here.engine.get(), &SyncEngine::unshownKeyMayBeWaiting);
        if (sent)
            fx->service.loseKeysAnswer(0);
        here.unreachable = !sent;
        const QString newPassphrase = QStringLiteral("a new passphrase");
        QVERIFY(errorOf<SyncAPIError>([&] { awaitTask(here.engine->rotateCredentials(newPassphrase)); }));
        QCOMPARE(fx->service.keyVersion(email), sent ? 2 : 1);
        // Out of reach when first asked: the change stays, and the next pass asks again.
        here.unreachable = true;
        QCOMPARE(awaitTask(here.engine->recoverUnshownKey()), std::nullopt);
        awaitTask(here.engine->syncNow());
        QCOMPARE(asked.count(), sent ? 1 : 0);
        here.unreachable = false;

        const std::optional<SyncEngine::UnshownKey> unshown = awaitTask(here.engine->recoverUnshownKey());

        QCOMPARE(unshown.has_value(), sent);
        QCOMPARE(here.engine->account()->keyVersion, sent ? 2 : 1);
        awaitTask(here.engine->syncNow());
        QCOMPARE(asked.count(), sent ? 1 : 0); // settled: not asked again
        if (sent) {
            QVERIFY(!unshown->newBackup);
            const QByteArray accountKey = here.secrets->read(SyncEngine::accountKeyName(userId)).value();
            QVERIFY(opensElsewhere(newPassphrase, unshown->key, accountKey));
        }
    }

    // The session ended on the service while the account is still there: a repeated
    // deletion is done only when the earlier one may have reached the service.
    void repeatedDeletionMeetingAnEndedSession_data()
    {
        QTest::addColumn<bool>("sent");
        QTest::newRow("sent, answer lost: done") << true;
        QTest::newRow("never sent: sign in again") << false;
    }

    void repeatedDeletionMeetingAnEndedSession()
    {
        QFETCH(bool, sent);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        if (sent)
            fx->service.loseAnswer("DELETE", QStringLiteral("/v1/account"), 0, 1);
        here.unreachable = !sent;
        QVERIFY(errorOf<SyncAPIError>([&] { awaitTask(here.engine->deleteBackup()); }));
        QCOMPARE(fx->service.hasAccount(email), !sent);
        here.unreachable = false;
        fx->service.revokeTokens(email);

        const std::optional<SyncAPIError> error =
            errorOf<SyncAPIError>([&] { awaitTask(here.engine->deleteBackup()); });

        QCOMPARE(here.engine->isOn(), !sent);
        if (sent) {
            QVERIFY(!error);
            QCOMPARE(here.engine->status(), SyncStatus::off());
            return;
        }
        QVERIFY(error == SyncAPIError::unauthorized());
        QVERIFY(fx->service.hasAccount(email));
        QCOMPARE(here.engine->status(), SyncStatus::needsSignIn());
        QVERIFY(here.store->syncAccount());
    }

    // The keyring's list as earlier versions wrote it reads with the same meaning, and
    // is written back as it was.
    void keptKeysReadAsEarlierVersionsWroteThem_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<KeptKey::State>("state");
        QTest::addColumn<bool>("answerLost");
        QTest::addColumn<bool>("rewrittenAsItWas");
        const QByteArray key = "\"recoveryKey\":\"0011-2233-4455-6677-8899-AABB-CCDD-EEFF\"";
        const QByteArray rotation = "{\"baseVersion\":3,\"email\":\"writer@example.com\",\"kind\":\"rotation\","
                                    "\"scope\":\"all\",\"serverUrl\":\"https://sync.example\",\"startDate\":null,"
                                    "\"token\":\"a-session\",\"userId\":\"u1\","
            + key;
        QTest::newRow("kept before the upload") << rotation + "}" << KeptKey::State::kept << false << true;
        QTest::newRow("its answer lost") << rotation + ",\"answerLost\":true}" << KeptKey::State::answerLost << true
                                         << true;
        QTest::newRow("shown unchecked after a lost answer")
            << rotation + ",\"answerLost\":true,\"shownUnchecked\":true}" << KeptKey::State::unchecked << true << true;
        QTest::newRow("a new backup from a day, turned off here")
            << "{\"baseVersion\":0,\"email\":\"writer@example.com\",\"kind\":\"newBackup\",\"scope\":\"from\","
               "\"serverUrl\":\"https://sync.example\",\"startDate\":\"2025-03-10\",\"userId\":\"u1\","
                + key + "}"
            << KeptKey::State::kept << false << true;
        // As the oldest lists held it: the marks and the key alone count.
        QTest::newRow("without the later fields") << "{\"kind\":\"rotation\",\"userId\":\"u1\"," + key + "}"
                                                  << KeptKey::State::kept << false << false;
    }

    void keptKeysReadAsEarlierVersionsWroteThem()
    {
        QFETCH(QByteArray, entry);
        QFETCH(KeptKey::State, state);
        QFETCH(bool, answerLost);
        QFETCH(bool, rewrittenAsItWas);
        const QByteArray list = "[" + entry + ",{\"kind\":\"rotation\",\"recoveryKey\":\"not a key\"}]";

        const std::vector<KeptKey> kept = KeptKey::parseList(list);

        QCOMPARE(kept.size(), size_t(1)); // a key that does not parse opens nothing
        QCOMPARE(kept[0].key, RecoveryKey::parsing(QStringLiteral("00112233-4455-6677-8899-AABBCCDDEEFF")));
        QCOMPARE(kept[0].state, state);
        QCOMPARE(kept[0].answerLost, answerLost);
        const auto parsed = [](const QByteArray &text) { return nlohmann::json::parse(text.toStdString()); };
        if (rewrittenAsItWas)
            QVERIFY2(parsed(KeptKey::listText(kept)) == parsed("[" + entry + "]"), KeptKey::listText(kept).constData());
        QVERIFY(KeptKey::parseList(KeptKey::listText(kept)) == kept);
    }
};

QTEST_GUILESS_MAIN(KeyChangeTest)
#include "tst_syncengine_keys.moc"
