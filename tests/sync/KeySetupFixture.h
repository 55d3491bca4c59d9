#pragma once

// What the set-up and key-change tests share: a second installation on the same
// service, a keyring that can refuse, and the steps most tests begin with.

#include "SyncEngineFixture.h"
#include "SyncStoreFixture.h"

#include "crypto/KeychainError.h"

#include <QTcpServer>
#include <QTest>

namespace {

const QString email = QStringLiteral("writer@example.com");
const QString passphrase = QStringLiteral("correct horse battery");
const QString keysPath = QStringLiteral("/v1/account/keys");
const LocalDate blockedDay{2025, 3, 1};

// The error the call throws, or nothing when it does not throw that type.
template <typename Error, typename Call>
std::optional<Error> errorOf(Call &&call)
{
    try {
        call();
    } catch (const Error &error) {
        return error;
    }
    return std::nullopt;
}

// Secrets that refuse to be written or removed while `failWrites` is set, as a locked
// keyring does; every call, refused or not, is counted in `calls` when given.
class LockableSecretStore final : public SecretStore {
public:
    LockableSecretStore(std::shared_ptr<SecretStore> base, const bool *failWrites, int *calls = nullptr)
        : m_base(std::move(base)), m_fail(failWrites), m_calls(calls)
    {
    }
    std::optional<QByteArray> read(const QString &account) override
    {
        count();
        return m_base->read(account);
    }
    void write(const QByteArray &secret, const QString &account) override
    {
        count();
        if (*m_fail)
            throw KeychainError(-1);
        m_base->write(secret, account);
    }
    void remove(const QString &account) override
    {
        count();
        if (*m_fail)
            throw KeychainError(-1);
        m_base->remove(account);
    }
    void checkWritable() override { count(); }

private:
    void count()
    {
        if (m_calls)
            ++*m_calls;
    }
    std::shared_ptr<SecretStore> m_base;
    const bool *m_fail;
    int *m_calls;
};

// A loopback address where nothing listens.
QUrl closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        qFatal("cannot find a free loopback port");
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));
}

// A second installation on the same service: its own journal file, secrets and scheduler.
struct Installation {
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    int passes = 0;
    bool keyringLocked = false;
    int keyringCalls = 0;
    // Every request meets a closed port, so none leaves this computer.
    bool unreachable = false;
    std::unique_ptr<SyncEngine> engine;

    Installation(SyncEngineFixture &fx, const QString &fileName)
        : store(JournalStore::open(fx.dir.filePath(fileName)))
    {
        start(fx);
    }

    // A new engine over the same journal and keyring, as the next start of the application makes.
    void start(SyncEngineFixture &fx)
    {
        engine.reset();
        engine = std::make_unique<SyncEngine>(
            store, std::make_shared<LockableSecretStore>(secrets, &keyringLocked, &keyringCalls),
            KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [&fx] { return fx.t0; }, [&fx] { return fx.today; },
            [this, &fx](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                return std::make_shared<HTTPSyncAPI>(unreachable ? closedPort() : url, deviceId, &fx.network);
            },
            scheduler);
        engine->replacePassForTesting([this]() -> QCoro::Task<void> {
            ++passes;
            co_return;
        });
    }
};

// The key the operation returns; a failure is reported as the test's failure.
RecoveryKey finished(QCoro::Task<RecoveryKey> task)
{
    try {
        return awaitTask(std::move(task));
    } catch (const std::exception &error) {
        QTest::qFail(error.what(), __FILE__, __LINE__);
    }
    return {};
}


// The fixture and the steps that set-up and key-change tests begin with.
struct KeySetupSteps {
    std::unique_ptr<SyncEngineFixture> fx;

    // Signs the fixture's engine in as a new user and creates the backup.
    RecoveryKey createBackup(SyncEngine &engine, BackupScope scope = BackupScope::allHistory)
    {
        if (fx->signIn(engine, email) != SignInOutcome::needsNewBackup)
            qFatal("the address already has a backup");
        return awaitTask(engine.createBackup(passphrase, scope));
    }

    // A day with an upload error, to see whether the sync tables were wiped.
    static void blockADay(JournalStore &store, Instant now)
    {
        store.blockDay(blockedDay, QStringLiteral("0123456789abcdef"), 1, QStringLiteral("refused"), now);
    }

    // Unlocks with the recovery key when one is given, else with the passphrase.
    static void unlock(SyncEngine &engine, const QString &passphraseText, const std::optional<RecoveryKey> &key)
    {
        if (key)
            awaitTask(engine.unlock(*key));
        else
            awaitTask(engine.unlock(passphraseText));
    }

    // Both the passphrase and the recovery key open the service's record, with this
    // account key, on new installations.
    bool opensElsewhere(const QString &passphraseText, const RecoveryKey &key, const QByteArray &accountKey)
    {
        for (bool withRecoveryKey : {true, false}) {
            Installation other(*fx, QStringLiteral("other%1.sqlite").arg(withRecoveryKey));
            if (fx->signIn(*other.engine, email) != SignInOutcome::needsUnlock)
                return false;
            unlock(*other.engine, passphraseText, withRecoveryKey ? std::optional(key) : std::nullopt);
            if (other.secrets->read(SyncEngine::accountKeyName(*fx->service.userId(email))) != accountKey)
                return false;
        }
        return true;
    }
};

} // namespace
