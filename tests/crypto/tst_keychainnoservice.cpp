/*
 * Checks that, when no Secret Service answers, write, read and remove on KeychainSecretStore each
 * throw KeychainError. It also checks that the error text names neither the secret value nor the
 * account.
 */
#include "crypto/KeychainSecretStore.h"

#include "BuildConfig.h"

#include <QTest>

// With no Secret Service to answer, every call fails; nothing falls back to a file.
class KeychainNoServiceTest : public QObject {
    Q_OBJECT
private slots:
    void everyCallFails()
    {
        KeychainSecretStore store(BuildConfig::appId);
        QVERIFY_THROWS_EXCEPTION(KeychainError, store.write("secret", "account-key.u1"));
        QVERIFY_THROWS_EXCEPTION(KeychainError, store.read("account-key.u1"));
        QVERIFY_THROWS_EXCEPTION(KeychainError, store.remove("account-key.u1"));
        // If this throws, the message must contain neither "secret" (from the value) nor "u1"
        // (from the account).
        try {
            store.write("top secret", "account-key.u1");
        } catch (const KeychainError &error) {
            QVERIFY(!QByteArray(error.what()).contains("secret"));
            QVERIFY(!QByteArray(error.what()).contains("u1"));
        }
    }
};

QTEST_GUILESS_MAIN(KeychainNoServiceTest)
#include "tst_keychainnoservice.moc"
