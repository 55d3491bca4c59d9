#include "crypto/KeychainSecretStore.h"

#include "BuildConfig.h"

#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTest>

namespace {

// What the Secret Service holds for an account name, as another program sees it.
struct Items {
    int count = 0;
    QString attributes;
};

Items itemsNamed(const QString &account, const QStringList &moreAttributes = {})
{
    QProcess tool;
    tool.start("secret-tool", QStringList{"search", "--all", "account", account} + moreAttributes);
    tool.waitForFinished();
    Items items;
    for (const QByteArray &line : tool.readAllStandardOutput().split('\n')) {
        if (line.startsWith('['))
            ++items.count;
    }
    items.attributes = QString::fromUtf8(tool.readAllStandardError());
    return items;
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
        QCOMPARE(store.read("account-key.nobody"), std::nullopt);
        store.remove("account-key.nobody");
        QCOMPARE(itemsNamed("account-key.nobody").count, 0);
    }

    void writeAddsThenUpdatesInPlace()
    {
        KeychainSecretStore store(BuildConfig::appId);
        const QByteArray key("\x00\x01\xfe\xff key bytes", 14);
        store.write(key, "account-key.u1");
        QCOMPARE(store.read("account-key.u1"), key);
        const Items added = itemsNamed("account-key.u1");
        QCOMPARE(added.count, 1);
        QVERIFY(added.attributes.contains(QStringLiteral("attribute.service = %1").arg(BuildConfig::appId)));
        QCOMPARE(itemsNamed("account-key.u1", {"xdg:schema", BuildConfig::appId}).count, 1);

        store.write("replaced", "account-key.u1");
        QCOMPARE(store.read("account-key.u1"), QByteArray("replaced"));
        QCOMPARE(itemsNamed("account-key.u1").count, 1);
    }

    void accountsAndServicesAreSeparate()
    {
        KeychainSecretStore store(BuildConfig::appId);
        KeychainSecretStore other(QStringLiteral("org.example.other"));
        store.write("per-user token", "session-token.u2");
        store.write("bare token", "session-token");
        QCOMPARE(store.read("session-token.u2"), QByteArray("per-user token"));
        QCOMPARE(store.read("session-token"), QByteArray("bare token"));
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
        store.remove("account-key.u3");
    }

    // Last: it leaves the collection locked. With no prompter to unlock it, a lookup
    // answers nothing; the item is there, so that is a failure and not an absence.
    void lockedItemIsAFailureNotAnAbsence()
    {
        KeychainSecretStore store(BuildConfig::appId);
        store.write("key", "account-key.u4");
        QDBusInterface service("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service");
        const QDBusMessage locked = service.call(
            "Lock", QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")}));
        QCOMPARE(locked.type(), QDBusMessage::ReplyMessage);
        try {
            store.read("account-key.u4");
            QFAIL("a locked item read as a value or an absence");
        } catch (const KeychainError &error) {
            QCOMPARE(error.status(), -128);
        }
        QCOMPARE(store.read("account-key.nobody"), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(KeychainSecretStoreTest)
#include "tst_keychainsecretstore.moc"
