#pragma once

#include "AwaitTask.h"
#include "ManualScheduler.h"
#include "TestSyncService.h"
#include "crypto/InMemorySecretStore.h"
#include "crypto/SyncCrypto.h"
#include "service/HTTPSyncAPI.h"
#include "sync/SyncEngine.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <nlohmann/json.hpp>

// The account row cannot be written (a full disk) until allowed again.
inline void refuseAccountRow(JournalStore &store, bool refuse)
{
    store.writer().write([refuse](Database &db) {
        db.executeScript(refuse ? "CREATE TRIGGER test_full_insert BEFORE INSERT ON sync_account "
                                  "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                                  "CREATE TRIGGER test_full_update BEFORE UPDATE ON sync_account "
                                  "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                                : "DROP TRIGGER test_full_insert; DROP TRIGGER test_full_update;");
    });
}

// A journal file in a temporary folder, the test sync service on loopback, secrets in
// memory and a manual scheduler, ready to build engines over them.
struct SyncEngineFixture {
    QTemporaryDir dir;
    std::shared_ptr<JournalStore> store = JournalStore::open(dir.filePath(QStringLiteral("journal.sqlite")));
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    TestSyncService service;
    QNetworkAccessManager network;
    const Instant t0 = Instant::fromUtc(2025, 3, 12, 9, 0);
    LocalDate today{2025, 3, 12}; // the engines' writable day; a test may move it
    // Base URLs of the clients the engine made, in order.
    QList<QUrl> madeClients;
    int passes = 0;

    std::unique_ptr<SyncEngine> makeEngine() { return makeEngineFor(store, secrets); }

    // An engine over another journal and keyring on the same service: another computer.
    std::unique_ptr<SyncEngine> makeEngineFor(std::shared_ptr<JournalStore> journal, std::shared_ptr<SecretStore> keyring)
    {
        auto engine = std::make_unique<SyncEngine>(
            std::move(journal), std::move(keyring), KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [this] { return t0; }, [this] { return today; },
            [this](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                madeClients << url;
                return std::make_shared<HTTPSyncAPI>(url, deviceId, &network);
            },
            scheduler);
        engine->replacePassForTesting([this]() -> QCoro::Task<void> {
            ++passes;
            co_return;
        });
        return engine;
    }

    QUrl serviceURL() const { return service.baseUrl(); }

    // The account this installation keeps for the address, as set-up would store it.
    SyncAccount storeAccount(const QString &email, const QString &serverUrl)
    {
        if (!service.hasAccount(email))
            service.createSession(email);
        SyncAccount account;
        account.serverUrl = serverUrl;
        account.userId = *service.userId(email);
        account.email = email;
        account.keyVersion = 1;
        account.enabledAt = t0;
        store->saveSyncAccount(account);
        return account;
    }

    // Gives the service's account a key record, as another installation's set-up would;
    // alterRecovery may change the recovery envelope before it goes up.
    void putKeyRecord(const QString &email, const std::function<void(KeyEnvelope &)> &alterRecovery = {})
    {
        const QString token = service.createSession(email);
        const QString userId = *service.userId(email);
        const SymmetricKey accountKey = SyncCrypto::generateAccountKey();
        const KDFParameters fast{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()};
        KeyEnvelope recovery = SyncCrypto::wrap(accountKey, RecoveryKey::generate(), userId);
        if (alterRecovery)
            alterRecovery(recovery);
        HTTPSyncAPI api(serviceURL(), QUuid::createUuid(), &network);
        awaitTask(api.putKeys(SyncCrypto::wrap(accountKey, QStringLiteral("correct horse"), userId, fast), recovery, 0,
                              token));
    }

    // Requests a code for the typed address and verifies what the service mailed.
    SignInOutcome signIn(SyncEngine &engine, const QString &typedEmail)
    {
        awaitTask(engine.requestCode(typedEmail, serviceURL()));
        return awaitTask(engine.verify(*service.lastCode(typedEmail.trimmed().toLower())));
    }

    // The JSON body of the last request to the path.
    nlohmann::json lastBody(const QString &path) const
    {
        const auto requests = service.requests();
        for (auto it = requests.crbegin(); it != requests.crend(); ++it)
            if (it->path == path)
                return nlohmann::json::parse(it->body.toStdString());
        return nullptr;
    }
};
