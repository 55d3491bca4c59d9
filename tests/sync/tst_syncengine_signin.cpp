/*
 * Tests the sync engine's email-code sign-in against the fixture's test service: asking for a
 * code, verifying it, and which outcome follows from what is stored on this device and on the
 * service. Each slot gets a fresh fixture from init, and cleanup drops it, so no engine, secret or
 * scheduled job carries over from one slot to the next. The checks cover the engine's status, its
 * pending sign-in, the secrets written under per-user names, the requests the service recorded,
 * and whether a sync pass is scheduled. Each data-driven slot pairs a _data function, which adds
 * the columns and rows, with a slot that fetches them.
 */
#include "SyncEngineFixture.h"

#include <QTest>
#include <SQLiteCpp/Exception.h>

namespace {

const QString email = QStringLiteral("writer@example.com");
// Request paths whose recorded bodies the tests read back: the code request here, and the code
// check on the next line.
const QString codePath = QStringLiteral("/api/auth/email-otp/send-verification-otp");
const QString signInPath = QStringLiteral("/api/auth/sign-in/email-otp");

// Token secret name for a stored account, so tests can read or seed the token the engine uses for
// it.
QString sessionName(const SyncAccount &account)
{
    return SyncEngine::sessionTokenName(account.userId);
}

} // namespace

class SignInTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncEngineFixture> fx;

private slots:
    void init() { fx = std::make_unique<SyncEngineFixture>(); }
    void cleanup() { fx.reset(); }

    // With no account stored here, the outcome depends only on whether the service already holds a
    // key record for the address.
    void withoutAccountHere_data()
    {
        QTest::addColumn<bool>("keyRecordOnService");
        QTest::addColumn<SignInOutcome>("outcome");
        QTest::newRow("new address") << false << SignInOutcome::needsNewBackup;
        QTest::newRow("backup exists") << true << SignInOutcome::needsUnlock;
    }

    void withoutAccountHere()
    {
        QFETCH(bool, keyRecordOnService);
        QFETCH(SignInOutcome, outcome);
        if (keyRecordOnService)
            fx->putKeyRecord(email);
        auto engine = fx->makeEngine();

        // The fixture's signIn returns the engine's outcome. In both rows, signing in alone leaves
        // backup off and only fills the pending sign-in with the service's user and this service's
        // URL.
        QCOMPARE(fx->signIn(*engine, email), outcome);
        QCOMPARE(engine->status(), SyncStatus::off());
        QVERIFY(!engine->isOn());
        const auto &pending = engine->pending();
        QVERIFY(pending && pending->session);
        QCOMPARE(pending->session->userId, *fx->service.userId(email));
        QCOMPARE(pending->serverURL, fx->serviceURL());
        // Nothing is kept until the backup is set up or unlocked.
        QVERIFY(!fx->secrets->read(SyncEngine::sessionTokenName(pending->session->userId)));
        // No job is queued, so no sync pass can start while the sign-in is still pending.
        QVERIFY(!fx->scheduler->hasPendingJobs());
    }

    void resumesWhenAccountAndKeyAreHere()
    {
        const SyncAccount account = fx->storeAccount(email, SyncEngine::serverURLText(fx->serviceURL()));
        const QByteArray key = SyncCrypto::generateAccountKey().bytes();
        fx->secrets->write(key, SyncEngine::accountKeyName(account.userId));
        fx->secrets->write("old-token", sessionName(account));
        auto engine = fx->makeEngine();
        // Revoking the service's tokens makes the stored "old-token" useless, so the rest of the
        // test shows the engine got and stored a fresh token instead of reusing it.
        fx->service.revokeTokens(email);

        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::resumed);
        QCOMPARE(engine->status(), SyncStatus::idle());
        QVERIFY(!engine->pending());
        // Resuming leaves the stored account and its key exactly as they were and replaces only
        // the token.
        QCOMPARE(fx->store->syncAccount(), account);
        QCOMPARE(fx->secrets->read(SyncEngine::accountKeyName(account.userId)), key);
        // The new token is kept and the service accepts it.
        const QByteArray token = fx->secrets->read(sessionName(account)).value();
        QVERIFY(token != "old-token");
        HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
        QCOMPARE(awaitTask(api.fetchKeys(QString::fromUtf8(token))), std::nullopt);
        // A pass is asked for at once.
        QCOMPARE(fx->passes, 0);
        // Advancing by zero runs only jobs that are already due, so the single pass counted here
        // was scheduled by the sign-in itself.
        fx->scheduler->advance(0);
        QCOMPARE(fx->passes, 1);
    }

    // The account is stored here and the service holds a key record, but no account key is in the
    // secrets, so the engine must wait for an unlock.
    void needsUnlockWhenKeyIsMissingHere()
    {
        const SyncAccount account = fx->storeAccount(email, SyncEngine::serverURLText(fx->serviceURL()));
        fx->putKeyRecord(email);
        auto engine = fx->makeEngine();

        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::needsUnlock);
        QCOMPARE(engine->status(), SyncStatus::needsUnlock());
        QVERIFY(engine->pending() && engine->pending()->session);
        // Unlike a sign-in with no stored account, the new token is written at once under the
        // stored account's secret name.
        QCOMPARE(fx->secrets->read(sessionName(account)), engine->pending()->session->token.toUtf8());
        QCOMPARE(awaitTask(engine->loadAccountKey(account)), std::nullopt);
        fx->scheduler->advance(0);
        // No pass runs while the key is missing.
        QCOMPARE(fx->passes, 0);
    }

    // The stored account differs from the sign-in by user, by service, or only by the missing
    // trailing slash. The last row shows that the server texts must match exactly to count as the
    // same account.
    void refusesAnotherAccount_data()
    {
        QTest::addColumn<QString>("storedUser");
        QTest::addColumn<QString>("storedServer");
        QTest::newRow("another user") << QStringLiteral("someone@example.com") << QString();
        QTest::newRow("another service") << QString() << QStringLiteral("https://backup.example.org/");
        // Marker value: the slot chops the slash off the engine's own server text rather than
        // using this string as a URL.
        QTest::newRow("trailing slash") << QString() << QStringLiteral("WITHOUT_SLASH");
    }

    void refusesAnotherAccount()
    {
        QFETCH(QString, storedUser);
        QFETCH(QString, storedServer);
        QString server = SyncEngine::serverURLText(fx->serviceURL());
        // This assertion guarantees that chop(1) removes exactly the trailing slash.
        QVERIFY(server.endsWith(u'/'));
        if (storedServer == QLatin1String("WITHOUT_SLASH"))
            server.chop(1);
        else if (!storedServer.isEmpty())
            server = storedServer;
        // An empty storedUser means the account is stored for the same address that signs in.
        const SyncAccount account = fx->storeAccount(storedUser.isEmpty() ? email : storedUser, server);
        fx->secrets->write("stored-token", sessionName(account));
        fx->secrets->write("stored-key", SyncEngine::accountKeyName(account.userId));
        auto engine = fx->makeEngine();

        awaitTask(engine->requestCode(email, fx->serviceURL()));
        QVERIFY(engine->pending());
        try {
            // Verifies with the code the service last issued for the address, so only the account
            // mismatch can cause the refusal.
            awaitTask(engine->verify(*fx->service.lastCode(email)));
            QFAIL("signed in to another account");
        } catch (const SyncSetupError &error) {
            QCOMPARE(error, SyncSetupError::differentAccount());
        }
        // A refused sign-in clears the pending state and leaves the stored account, token and key
        // untouched.
        QVERIFY(!engine->pending());
        QCOMPARE(engine->status(), SyncStatus::idle());
        QCOMPARE(fx->store->syncAccount(), account);
        QCOMPARE(fx->secrets->read(sessionName(account)), QByteArray("stored-token"));
        QCOMPARE(fx->secrets->read(SyncEngine::accountKeyName(account.userId)), QByteArray("stored-key"));
        const QString signedInUser = *fx->service.userId(email);
        // Only when the signed-in user differs from the stored one (the "another user" row) is
        // there a second token name that must stay empty.
        if (signedInUser != account.userId)
            QVERIFY(!fx->secrets->read(SyncEngine::sessionTokenName(signedInUser)));
        fx->scheduler->advance(0);
        QCOMPARE(fx->passes, 0);
    }

    void normalisesTheAddress()
    {
        auto engine = fx->makeEngine();
        // The engine trims the whitespace around the address and lowercases it, so this input is
        // sent and kept as the plain address.
        awaitTask(engine->requestCode(QStringLiteral(" \tWriter@Example.COM\r\n"), fx->serviceURL()));
        QCOMPARE(fx->lastBody(codePath).at("email").get<std::string>(), email.toStdString());
        QCOMPARE(engine->pending()->email, email);
        // After a code request alone, the pending sign-in holds the address but no session, and
        // status stays off.
        QVERIFY(!engine->pending()->session);
        QCOMPARE(engine->status(), SyncStatus::off());
    }

    // Leading spaces and tabs and trailing " \t " are stripped. The row expects a leading no-break
    // space to be removed as well. A trailing line break is kept, so the service receives code +
    // "\n" and refuses it.
    void trimsOnlySpacesAndTabsFromTheCode_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("spaces and tabs") << QStringLiteral("  \t") << QStringLiteral(" \t ") << true;
        QTest::newRow("no-break space") << QStringLiteral("\u00a0") << QString() << true;
        QTest::newRow("line break kept") << QString() << QStringLiteral("\n") << false;
    }

    void trimsOnlySpacesAndTabsFromTheCode()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, accepted);
        auto engine = fx->makeEngine();
        awaitTask(engine->requestCode(email, fx->serviceURL()));
        const QString code = *fx->service.lastCode(email);
        // When the code is refused, the first sign-in request carries the code with its untrimmed
        // tail.
        const QString expectedSent = accepted ? code : code + after;
        try {
            QCOMPARE(awaitTask(engine->verify(before + code + after)), SignInOutcome::needsNewBackup);
            QVERIFY(accepted);
        } catch (const SyncAPIError &error) {
            QVERIFY(!accepted);
            QCOMPARE(error, SyncAPIError::invalidCode());
            // A refused code keeps the sign-in; the plain code then goes through.
            QVERIFY(engine->pending() && !engine->pending()->session);
            QCOMPARE(awaitTask(engine->verify(code)), SignInOutcome::needsNewBackup);
        }
        // Takes the first sign-in request in the log. In the refused row this is the rejected
        // attempt, not the later retry with the plain code.
        QString sent;
        for (const auto &request : fx->service.requests())
            if (request.path == signInPath) {
                sent = QString::fromStdString(nlohmann::json::parse(request.body.toStdString()).at("otp").get<std::string>());
                break;
            }
        QCOMPARE(sent, expectedSent);
    }

    // A code request that fails for a different address must leave the earlier pending sign-in
    // usable.
    void failedCodeRequestKeepsTheEarlierSignIn()
    {
        auto engine = fx->makeEngine();
        awaitTask(engine->requestCode(email, fx->serviceURL()));
        const QString code = *fx->service.lastCode(email);

        fx->service.setFault(TestSyncService::Fault::serverError, 1);
        QVERIFY_THROWS_EXCEPTION(SyncAPIError,
                                 awaitTask(engine->requestCode(QStringLiteral("other@example.com"), fx->serviceURL())));
        QCOMPARE(engine->pending()->email, email);
        // One API client is made per code request, the failed one included.
        QCOMPARE(fx->madeClients.size(), 2);

        // After the log is cleared, lastBody can only find the verify request, so the check below
        // sees the address that verify used.
        fx->service.clearRequests();
        QCOMPARE(awaitTask(engine->verify(code)), SignInOutcome::needsNewBackup);
        // The earlier address is sent, not the one from the failed request.
        QCOMPARE(fx->lastBody(signInPath).at("email").get<std::string>(), email.toStdString());
        QCOMPARE(engine->pending()->session->userId, *fx->service.userId(email));
    }

    // verify with no pending sign-in throws notSignedIn before it makes a client or sends
    // anything.
    void verifyingWithoutSignInSendsNothing()
    {
        auto engine = fx->makeEngine();
        try {
            awaitTask(engine->verify(QStringLiteral("123456")));
            QFAIL("verified without a code request");
        } catch (const SyncSetupError &error) {
            QCOMPARE(error, SyncSetupError::notSignedIn());
        }
        QVERIFY(fx->service.requests().isEmpty());
        QVERIFY(fx->madeClients.isEmpty());
    }

    void codeRequestFailsBeforeSendingWhenTheInstallationIdIsUnreadable()
    {
        auto engine = fx->makeEngine();
        // No identifier is stored yet, and the database refuses to store one.
        fx->store->writer().write([](Database &db) {
            db.executeScript("CREATE TRIGGER test_full BEFORE INSERT ON app_state "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        });
        QVERIFY_THROWS_EXCEPTION(SQLite::Exception, awaitTask(engine->requestCode(email, fx->serviceURL())));
        QVERIFY(fx->service.requests().isEmpty());
        QVERIFY(fx->madeClients.isEmpty());
        QVERIFY(!engine->pending());
    }

    // Only a stored key of the expected length loads: 32 bytes are returned as they are, while 16
    // bytes or no entry give no key.
    void loadsAKeyOfTheStoredLength_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("found");
        QTest::newRow("none") << QByteArray() << false;
        QTest::newRow("32 bytes") << QByteArray(32, 'k') << true;
        QTest::newRow("16 bytes") << QByteArray(16, 'k') << false;
    }

    void loadsAKeyOfTheStoredLength()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, found);
        auto engine = fx->makeEngine();
        SyncAccount account;
        account.userId = QStringLiteral("user-1");
        if (!stored.isEmpty())
            fx->secrets->write(stored, QStringLiteral("account-key.user-1"));
        const auto key = awaitTask(engine->loadAccountKey(account));
        QCOMPARE(key.has_value(), found);
        if (key)
            QCOMPARE(key->bytes(), stored);
    }
};

// Runs the slots without a GUI application object. The .moc include supplies the meta-object code
// that Q_OBJECT needs.
QTEST_GUILESS_MAIN(SignInTest)
#include "tst_syncengine_signin.moc"
