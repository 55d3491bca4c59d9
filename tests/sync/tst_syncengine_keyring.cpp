#include "JoinedAccount.h"
#include "SyncEngineFixture.h"
#include "crypto/KeychainError.h"
#include "sync/ErrorMessage.h"

#include <QTest>
#include <coroutine>
#include <nlohmann/json.hpp>
#include <vector>

// A keyring that stops answering never holds up the window's thread: the engine awaits
// it for a bounded time, then the operation fails with the keyring's error.

namespace {

const QString email = QStringLiteral("writer@example.org");
const QString keychainMessage = QStringLiteral(
    "Can't read the backup's keys from the keyring right now. Check that the keyring is running and unlocked (it may "
    "be asking for its password), then try again with Back Up Now.");

// Secrets in memory behind a keyring that, while `hanging`, takes calls and answers none
// of them until answerAll().
class HangingSecretStore final : public SecretStore {
public:
    explicit HangingSecretStore(std::shared_ptr<SecretStore> values) : m_values(std::move(values)) {}

    bool hanging = false;
    int asked = 0;

    std::optional<QByteArray> read(const QString &account) override { return m_values->read(account); }
    void write(const QByteArray &secret, const QString &account) override { m_values->write(secret, account); }
    void remove(const QString &account) override { m_values->remove(account); }

    QCoro::Task<std::optional<QByteArray>> readAsync(QString account) override
    {
        co_await answer();
        co_return m_values->read(account);
    }
    QCoro::Task<void> writeAsync(QByteArray secret, QString account) override
    {
        co_await answer();
        m_values->write(secret, account);
    }
    QCoro::Task<void> removeAsync(QString account) override
    {
        co_await answer();
        m_values->remove(account);
    }

    int waiting() const { return int(m_waiting.size()); }
    void answerAll()
    {
        hanging = false;
        for (std::coroutine_handle<> call : std::exchange(m_waiting, {}))
            call.resume();
    }

private:
    struct Answer {
        HangingSecretStore &store;
        bool await_ready() const noexcept { return !store.hanging; }
        void await_suspend(std::coroutine_handle<> call) { store.m_waiting.push_back(call); }
        void await_resume() const noexcept {}
    };
    Answer answer()
    {
        ++asked;
        return Answer{*this};
    }

    std::shared_ptr<SecretStore> m_values;
    std::vector<std::coroutine_handle<>> m_waiting;
};

} // namespace

class TestSyncEngineKeyring : public QObject {
    Q_OBJECT

private:
    struct Fixture : SyncEngineFixture {
        std::shared_ptr<HangingSecretStore> keyring = std::make_shared<HangingSecretStore>(secrets);
        std::unique_ptr<SyncEngine> engine = [this] {
            auto made = std::make_unique<SyncEngine>(
                store, keyring, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
                [this] { return t0; }, [this] { return today; },
                [this](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                    return std::make_shared<HTTPSyncAPI>(url, deviceId, &network);
                },
                scheduler);
            return made;
        }();

        ~Fixture()
        {
            // Late answers end the calls still waiting, so nothing is left suspended.
            keyring->answerAll();
            engine.reset();
        }

        void joinAccount()
        {
            service.createSession(email);
            ::joinAccount(*store, *secrets, service, email, SyncCrypto::generateAccountKey(), t0);
            engine->reloadState(false);
        }
    };

    static const QString noAnswer() { return errorMessage(std::make_exception_ptr(KeychainError(KeychainError::noAnswer))); }

private slots:
    // A pass whose keyring hangs gives up after the bound with the keyring's message and
    // starts no second pass meanwhile; while that call stays unanswered the next passes
    // fail at once without asking again; once it answers, a pass runs at once.
    void passGivesUpOnAKeyringThatHangs()
    {
        Fixture f;
        f.joinAccount();
        f.keyring->hanging = true;
        Running<void> pass;
        pass.start(f.engine->syncNow());
        QVERIFY(!pass.done);
        QCOMPARE(f.keyring->waiting(), 1);
        awaitTask(f.engine->syncNow()); // returns at once: one pass at a time
        QCOMPARE(f.keyring->asked, 1);
        QCOMPARE(f.engine->status(), SyncStatus::idle());

        f.scheduler->advance(KeyringCalls::waitSeconds - 1);
        QVERIFY(!pass.done);
        f.scheduler->advance(1);
        QVERIFY(pass.done);
        QCOMPARE(f.engine->status(), SyncStatus::failed(keychainMessage));
        QVERIFY(!f.engine->isSyncing());

        f.scheduler->advance(1);
        awaitTask(f.engine->syncNow());
        QCOMPARE(f.keyring->asked, 1);
        QCOMPARE(f.engine->status(), SyncStatus::failed(keychainMessage));

        f.keyring->answerAll();
        QTRY_COMPARE(f.engine->status(), SyncStatus::idle());
        QVERIFY(f.engine->lastSyncedAt());
    }

    // The keyring stops answering just after the service took a new backup's key record:
    // the set-up fails with the keyring's sentence after the bound, and a retry once the
    // keyring answers again finishes that same backup.
    void setUpGivesUpOnAKeyringThatHangs()
    {
        Fixture f;
        QCOMPARE(f.signIn(*f.engine, email), SignInOutcome::needsNewBackup);
        connect(&f.service, &TestSyncService::requestHandled, this, [&f] {
            if (f.service.requests().last().method == QByteArrayLiteral("PUT"))
                f.keyring->hanging = true;
        });
        Running<RecoveryKey> setUp;
        setUp.start(f.engine->createBackup(QStringLiteral("correct horse"), BackupScope::allHistory));
        QTRY_VERIFY(f.keyring->waiting() > 0);
        QVERIFY(f.service.keyVersion(email));
        QVERIFY(!setUp.done);
        f.scheduler->advance(KeyringCalls::waitSeconds);
        QVERIFY(setUp.done);
        QCOMPARE(setUp.message(), noAnswer());
        QVERIFY(!f.engine->isOn());

        f.keyring->answerAll();
        const RecoveryKey key = awaitTask(f.engine->createBackup(QStringLiteral("correct horse"), BackupScope::allHistory));
        QVERIFY(f.engine->isOn());
        QCOMPARE(f.service.keyVersion(email), 1);
        Q_UNUSED(key);
    }

    // A shown key is forgotten while a set-up keeps its own, the keyring answering both
    // late: the new key stays kept, and so does the journal's mark that makes a start look.
    void keyShownWhileAnotherIsKeptKeepsBoth()
    {
        Fixture f;
        QCOMPARE(f.signIn(*f.engine, email), SignInOutcome::needsNewBackup);
        const RecoveryKey shown = RecoveryKey::generate();
        const nlohmann::json kept = nlohmann::json::array({{{"kind", "rotation"},
                                                           {"userId", "another-user"},
                                                           {"serverUrl", "http://127.0.0.1:1"},
                                                           {"recoveryKey", shown.description().toStdString()}}});
        f.secrets->write(QByteArray::fromStdString(kept.dump()), SyncEngine::unshownKeysName());
        f.store->setUnshownKeyMark(0);

        f.keyring->hanging = true;
        f.engine->recoveryKeyShown(shown);
        Running<RecoveryKey> setUp;
        setUp.start(f.engine->createBackup(QStringLiteral("correct horse"), BackupScope::allHistory));
        QTRY_COMPARE(f.keyring->waiting(), 2);
        f.keyring->answerAll();
        QTRY_VERIFY(setUp.done);
        QCOMPARE(setUp.message(), QString());

        const std::optional<QByteArray> item = f.secrets->read(SyncEngine::unshownKeysName());
        QVERIFY(item);
        QVERIFY(item->contains("newBackup"));
        QVERIFY(f.store->unshownKeyMark());
    }

    // Turning off with a keyring that hangs: backup is off after the bound, and the keys
    // go once the keyring answers. A journal that cannot keep the intent changes nothing.
    void turnOffWithAKeyringThatHangsEndsWhenItAnswers()
    {
        Fixture f;
        f.joinAccount();
        const QString userId = f.engine->account()->userId;
        f.keyring->hanging = true;
        Running<void> turnOff;
        turnOff.start(f.engine->turnOff());
        QVERIFY(!turnOff.done);
        f.scheduler->advance(KeyringCalls::waitSeconds);
        QVERIFY(turnOff.done);
        QCOMPARE(turnOff.message(), QString());
        QVERIFY(!f.engine->isOn());
        QCOMPARE(f.store->syncAccount(), std::nullopt);
        QVERIFY(f.store->backupEnding());
        QVERIFY(f.secrets->read(SyncEngine::accountKeyName(userId)));

        f.keyring->answerAll();
        QTRY_VERIFY(!f.store->backupEnding());
        QVERIFY(!f.secrets->read(SyncEngine::accountKeyName(userId)));
        QVERIFY(!f.secrets->read(SyncEngine::sessionTokenName(userId)));
        QCOMPARE(f.engine->status(), SyncStatus::off());
    }

    void turnOffWhoseIntentCannotBeKeptChangesNothing()
    {
        Fixture f;
        f.joinAccount();
        const QString userId = f.engine->account()->userId;
        f.store->writer().write([](Database &db) {
            db.executeScript("CREATE TRIGGER test_full BEFORE UPDATE OF ending_deleted ON app_state "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        });
        f.keyring->hanging = true;
        Running<void> turnOff;
        turnOff.start(f.engine->turnOff());
        QVERIFY(turnOff.done);
        QVERIFY(turnOff.error);
        QCOMPARE(f.keyring->asked, 0);
        QVERIFY(f.engine->isOn());
        QVERIFY(f.store->syncAccount());
        f.keyring->answerAll();
        QVERIFY(f.secrets->read(SyncEngine::accountKeyName(userId)));
    }
};

QTEST_GUILESS_MAIN(TestSyncEngineKeyring)
#include "tst_syncengine_keyring.moc"
