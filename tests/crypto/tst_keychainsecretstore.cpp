/*
 * Tests KeychainSecretStore against a live Secret Service on the session bus, whose address
 * initTestCase requires. Results are checked twice: through the store itself, and from outside by
 * parsing secret-tool output (itemsNamed) or by a D-Bus SearchItems call (lockedItemsNamed). The
 * tests share one keyring, and each uses its own account suffix. QTest runs the slots in
 * declaration order, which matters because the final test locks the login collection and leaves it
 * locked. That test also builds a SyncEngine over a CachingSecretStore, to check that a locked
 * item makes turning backup off fail.
 */
#include "AwaitTask.h"
#include "ManualScheduler.h"
#include "crypto/CachingSecretStore.h"
#include "crypto/KeychainSecretStore.h"
#include "crypto/SyncCrypto.h"
#include "sync/SyncEngine.h"

#include "BuildConfig.h"

#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

namespace {

// What the Secret Service holds for an account name, as another program sees it.
struct Items {
    // One item for each output line starting with "[".
    int count = 0;
    // The tool's standard error; the tests look for attribute lines in this text.
    QString attributes;
    QStringList labels;
};

Items itemsNamed(const QString &account, const QStringList &moreAttributes = {})
{
    QProcess tool;
    // Extra name/value pairs narrow the search, e.g. {"xdg:schema", appId} counts only items filed
    // under the application's schema.
    tool.start("secret-tool", QStringList{"search", "--all", "account", account} + moreAttributes);
    tool.waitForFinished();
    Items items;
    for (const QByteArray &line : tool.readAllStandardOutput().split('\n')) {
        if (line.startsWith('['))
            ++items.count;
        if (line.startsWith("label = "))
            items.labels << QString::fromUtf8(line.mid(8));
    }
    items.attributes = QString::fromUtf8(tool.readAllStandardError());
    return items;
}

// Items of the application's schema under that account name in locked collections,
// found without unlocking anything.
int lockedItemsNamed(const QString &account)
{
    // The a{ss} map type must be registered before it can be sent as a D-Bus argument.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QDBusInterface service("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service");
    const QMap<QString, QString> attributes{{"account", account}, {"xdg:schema", BuildConfig::appId}};
    const QDBusMessage reply = service.call("SearchItems", QVariant::fromValue(attributes));
    // SearchItems replies with two lists, unlocked paths and then locked paths; the second is the
    // count returned.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        qFatal("SearchItems failed: %s", qPrintable(reply.errorMessage()));
    return int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size());
}

// Locks the collection the store writes to; with no prompter it stays locked.
bool lockLogin()
{
    QDBusInterface service("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service");
    // Only the reply type is checked; whether the collection really became locked is shown by the
    // later assertions.
    const QDBusMessage locked = service.call(
        "Lock", QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")}));
    return locked.type() == QDBusMessage::ReplyMessage;
}

} // namespace

class KeychainSecretStoreTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QFAIL("run through tests/support/with-keyring.sh");
    }

    void absentAccount()
    {
        KeychainSecretStore store(BuildConfig::appId);
        // A missing account reads as nullopt, and removing it does not throw.
        QCOMPARE(store.read("account-key.nobody"), std::nullopt);
        store.remove("account-key.nobody");
        QCOMPARE(itemsNamed("account-key.nobody").count, 0);
    }

    void writeAddsThenUpdatesInPlace()
    {
        KeychainSecretStore store(BuildConfig::appId);
        // The explicit length of 14 keeps the embedded NUL and the high bytes, so binary values
        // are tested to round-trip.
        const QByteArray key("\x00\x01\xfe\xff key bytes", 14);
        store.write(key, "account-key.u1");
        QCOMPARE(store.read("account-key.u1"), key);
        const Items added = itemsNamed("account-key.u1");
        QCOMPARE(added.count, 1);
        // The service attribute must equal the application id passed to the constructor.
        QVERIFY(added.attributes.contains(QStringLiteral("attribute.service = %1").arg(BuildConfig::appId)));
        QCOMPARE(itemsNamed("account-key.u1", {"xdg:schema", BuildConfig::appId}).count, 1);

        // A second write to the same account replaces the value; the count staying at 1 shows no
        // duplicate item was added.
        store.write("replaced", "account-key.u1");
        QCOMPARE(store.read("account-key.u1"), QByteArray("replaced"));
        QCOMPARE(itemsNamed("account-key.u1").count, 1);
    }

    // A keyring manager shows the backup's items under names a person understands; an
    // item written under its account name before is still found, and takes the label
    // when written again.
    void itemsCarryTheirLabels_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("label");
        QTest::newRow("sign-in") << SyncEngine::sessionTokenName(QStringLiteral("u2")) << "Tamsel backup sign-in";
        QTest::newRow("sign-in, bare name") << SyncEngine::bareSessionTokenName() << "Tamsel backup sign-in";
        QTest::newRow("key") << SyncEngine::accountKeyName(QStringLiteral("u2")) << "Tamsel backup key";
        QTest::newRow("unshown keys") << SyncEngine::unshownKeysName() << "Tamsel recovery keys not shown yet";
    }

    void itemsCarryTheirLabels()
    {
        QFETCH(QString, account);
        QFETCH(QString, label);
        // Without a label function, the item's label is the account name itself.
        KeychainSecretStore unlabelled(BuildConfig::appId);
        unlabelled.write("before", account);
        QCOMPARE(itemsNamed(account).labels, QStringList{account});

        // Given SyncEngine::keyringLabel, the store still finds the item written before, and the
        // rewrite gives it the row's label.
        KeychainSecretStore store(BuildConfig::appId, &SyncEngine::keyringLabel);
        QCOMPARE(store.read(account), QByteArray("before"));
        store.write("after", account);
        QCOMPARE(store.read(account), QByteArray("after"));
        QCOMPARE(itemsNamed(account).labels, QStringList{label});
        // Removed so each row leaves no item behind.
        store.remove(account);
        QCOMPARE(itemsNamed(account).count, 0);
    }

    void accountsAndServicesAreSeparate()
    {
        KeychainSecretStore store(BuildConfig::appId);
        KeychainSecretStore other(QStringLiteral("org.example.other"));
        store.write("per-user token", "session-token.u2");
        store.write("bare token", "session-token");
        QCOMPARE(store.read("session-token.u2"), QByteArray("per-user token"));
        QCOMPARE(store.read("session-token"), QByteArray("bare token"));
        // Account names match case-sensitively, and a store for another service sees none of this
        // service's items.
        QCOMPARE(store.read("Session-Token"), std::nullopt);
        QCOMPARE(other.read("session-token"), std::nullopt);
    }

    void deleteRemovesOnlyThatItem()
    {
        KeychainSecretStore store(BuildConfig::appId);
        store.write("key", "account-key.u3");
        store.write("token", "session-token.u3");
        store.remove("account-key.u3");
        QCOMPARE(store.read("account-key.u3"), std::nullopt);
        QCOMPARE(itemsNamed("account-key.u3").count, 0);
        QCOMPARE(store.read("session-token.u3"), QByteArray("token"));
        // Removing an item that is already gone does not throw.
        store.remove("account-key.u3");
    }

    // Last: it leaves the collection locked. With no prompter to unlock it, a lookup
    // answers nothing and a delete does not see the item; the item is there, so both are
    // failures and not an absence, and turning backup off reports that it failed.
    void lockedItemIsAFailureNotAnAbsence()
    {
        QTemporaryDir dir;
        // Saving an account into a temporary journal is what makes the engine start out on.
        auto journal = JournalStore::open(dir.filePath("journal.sqlite"));
        SyncAccount account;
        account.serverUrl = QStringLiteral("https://sync.example.com/");
        account.userId = QStringLiteral("u4");
        account.email = QStringLiteral("writer@example.com");
        journal->saveSyncAccount(account);
        // Both secrets are written through the caching store before the lock, so its cache holds
        // them.
        auto secrets = std::make_shared<CachingSecretStore>(std::make_unique<KeychainSecretStore>(BuildConfig::appId));
        // Fixed clocks, an API factory that returns nullptr and a manual scheduler keep the engine
        // off the network and off timers.
        SyncEngine engine(
            journal, secrets, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [] { return Instant::fromUtc(2025, 3, 12, 9, 0); }, [] { return LocalDate{2025, 3, 12}; },
            [](const QUrl &, const QUuid &) -> std::shared_ptr<SyncAPI> { return nullptr; },
            std::make_shared<ManualScheduler>());
        QVERIFY(engine.isOn());
        const QString key = SyncEngine::accountKeyName("u4");
        const QString token = SyncEngine::sessionTokenName("u4");
        secrets->write(QByteArray(32, 'k'), key);
        secrets->write("token", token);
        // A separate store with no cache, so its calls reach the locked keyring.
        KeychainSecretStore store(BuildConfig::appId);
        QVERIFY(lockLogin());

        for (const auto &attempt : std::initializer_list<std::function<void()>>{[&] { store.read(key); },
                                                                                 [&] { store.remove(key); }}) {
            try {
                attempt();
                QFAIL("a locked item was read or deleted as if absent");
            } catch (const KeychainError &error) {
                // Both the read and the remove of an existing locked item must throw, with status
                // -128.
                QCOMPARE(error.status(), -128);
            }
        }
        // An account with no item is still reported as absent while the collection is locked.
        QCOMPARE(store.read("account-key.nobody"), std::nullopt);
        store.remove("account-key.nobody");

        // turnOff must fail; the engine stays on, the account stays in the journal, and both items
        // remain locked in the keyring.
        QVERIFY_THROWS_EXCEPTION(KeychainError, awaitTask(engine.turnOff()));
        QVERIFY(engine.isOn());
        QVERIFY(journal->syncAccount());
        QCOMPARE(lockedItemsNamed(key), 1);
        QCOMPARE(lockedItemsNamed(token), 1);
        // The failed removal left the cached key in place.
        QCOMPARE(secrets->read(key), QByteArray(32, 'k')); // not remembered as gone
    }
};

QTEST_GUILESS_MAIN(KeychainSecretStoreTest)
#include "tst_keychainsecretstore.moc"
