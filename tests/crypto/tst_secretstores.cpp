/*
 * Tests InMemorySecretStore and CachingSecretStore, the cache wrapping a SecretStore it takes
 * ownership of. RecordingStore is that wrapped store: it forwards to an InMemorySecretStore,
 * counts calls, throws KeychainError on request, and notes if two calls ever run at once. The
 * tests check that the cache answers repeated reads, including a known absence, without reaching
 * the base. They also check that writes and removes pass through and update the cache, that a
 * failed call leaves the cache as it was, and that calls to the base are serialised across
 * threads. Fixture keeps a raw pointer to the recording store, so tests can read counters and
 * change stored values behind the cache's back.
 */
#include "crypto/CachingSecretStore.h"
#include "crypto/InMemorySecretStore.h"
#include "crypto/KeychainError.h"

#include <QTest>
#include <atomic>
#include <thread>

namespace {

// A wrapped store that counts its calls and can be told to fail.
class RecordingStore final : public SecretStore {
public:
    // Writing here directly bypasses the counters and the cache, standing in for another program
    // changing the store.
    InMemorySecretStore values;
    int reads = 0;
    int writes = 0;
    int removes = 0;
    // When set, every call throws KeychainError with this code. The counter is bumped first, so
    // failed calls still count.
    std::optional<qint32> failWith;
    // Atomic because cachingSerialisesCallsToBase reaches the store from four threads.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    std::optional<QByteArray> read(const QString &account) override
    {
        // The guard lives for the whole call, so inside drops back even when check() throws.
        Enter enter(*this);
        ++reads;
        check();
        return values.read(account);
    }
    void write(const QByteArray &secret, const QString &account) override
    {
        Enter enter(*this);
        ++writes;
        check();
        values.write(secret, account);
    }
    void remove(const QString &account) override
    {
        Enter enter(*this);
        ++removes;
        check();
        values.remove(account);
    }

private:
    struct Enter {
        RecordingStore &store;
        explicit Enter(RecordingStore &s) : store(s)
        {
            // fetch_add returns the previous count; any nonzero value means another call was
            // already inside.
            if (store.inside.fetch_add(1) != 0)
                store.overlapped = true;
            // Yielding while inside widens the window in which a second, unserialised call could
            // enter, so an overlap is more likely to be caught.
            std::this_thread::yield();
        }
        ~Enter() { store.inside.fetch_sub(1); }
    };
    void check()
    {
        if (failWith)
            throw KeychainError(*failWith);
    }
};

struct Fixture {
    RecordingStore *base;
    CachingSecretStore caching;
    Fixture() : Fixture(std::make_unique<RecordingStore>()) {}

private:
    // base must be declared before caching: it is initialised first and reads store.get() before
    // the pointer is moved into the cache.
    explicit Fixture(std::unique_ptr<RecordingStore> store) : base(store.get()), caching(std::move(store)) {}
};

} // namespace

class SecretStoresTest : public QObject {
    Q_OBJECT
private slots:
    void inMemoryStore()
    {
        InMemorySecretStore store;
        // An item never written reads as nullopt, not as empty bytes.
        QCOMPARE(store.read("account-key.u1"), std::nullopt);
        store.write("one", "account-key.u1");
        // A second write to the same name replaces the first.
        store.write("two", "account-key.u1");
        // The explicit length keeps the NUL byte, so binary secrets must survive unchanged.
        store.write(QByteArray("\0\xff", 2), "session-token");
        QCOMPARE(store.read("account-key.u1"), QByteArray("two"));
        QCOMPARE(store.read("Account-key.u1"), std::nullopt); // names are case-sensitive
        QCOMPARE(store.read("session-token"), QByteArray("\0\xff", 2));
        store.remove("account-key.u1");
        // Removing a name that was never written is not an error.
        store.remove("never-written");
        QCOMPARE(store.read("account-key.u1"), std::nullopt);
        QCOMPARE(store.read("session-token"), QByteArray("\0\xff", 2));
    }

    void cachingRemembersAbsence()
    {
        Fixture f;
        // The first read asks the base and finds nothing; the second is answered from the
        // remembered absence, so the base sees one read.
        QCOMPARE(f.caching.read("session-token"), std::nullopt);
        QCOMPARE(f.caching.read("session-token"), std::nullopt);
        QCOMPARE(f.base->reads, 1);
        // After a write, reads are served from the cache, so the count stays at one.
        f.caching.write("token", "session-token");
        QCOMPARE(f.caching.read("session-token"), QByteArray("token"));
        QCOMPARE(f.base->reads, 1);
    }

    void cachingRemembersReadsAndWrites()
    {
        Fixture f;
        f.base->values.write("stored", "account-key.u1");
        QCOMPARE(f.caching.read("account-key.u1"), QByteArray("stored"));
        // Changes made in the base after a cached read are not seen: the cache is never refreshed
        // from outside.
        f.base->values.write("changed elsewhere", "account-key.u1");
        QCOMPARE(f.caching.read("account-key.u1"), QByteArray("stored"));
        f.caching.write("mine", "account-key.u2");
        QCOMPARE(f.caching.read("account-key.u2"), QByteArray("mine"));
        // The write reached the base as well as the cache.
        QCOMPARE(f.base->values.read("account-key.u2"), QByteArray("mine"));
        // Only the first read of u1 reached the base; the read of u2 was answered from what the
        // write stored.
        QCOMPARE(f.base->reads, 1);
    }

    void cachingDeleteIsAKnownAbsence()
    {
        Fixture f;
        f.caching.write("token", "session-token.u1");
        // A remove records a known absence, just as a read that found nothing does.
        f.caching.remove("session-token.u1");
        QCOMPARE(f.base->values.read("session-token.u1"), std::nullopt);
        // Another program adds an item afterwards: still absent for us.
        f.base->values.write("foreign", "session-token.u1");
        QCOMPARE(f.caching.read("session-token.u1"), std::nullopt);
        // The read is answered from the cache; the base is never asked.
        QCOMPARE(f.base->reads, 0);
    }

    void failedReadIsNotRemembered()
    {
        Fixture f;
        f.base->values.write("stored", "account-key.u1");
        // The code passes through unchanged: the caught error equals one built from the same
        // value.
        f.base->failWith = -25308;
        try {
            f.caching.read("account-key.u1");
            QFAIL("read should fail");
        } catch (const KeychainError &error) {
            QCOMPARE(error, KeychainError(-25308));
        }
        f.base->failWith.reset();
        QCOMPARE(f.caching.read("account-key.u1"), QByteArray("stored"));
        // The failed read counted too: one failed and one successful read make 2. The second read
        // went to the base, which shows the failure was not cached.
        QCOMPARE(f.base->reads, 2);
    }

    void failedWriteOrDeleteKeepsEarlierKnowledge()
    {
        Fixture f;
        f.caching.write("old", "account-key.u1");
        // With failure switched on, neither a write nor a remove may change what the cache holds.
        f.base->failWith = 5;
        QVERIFY_THROWS_EXCEPTION(KeychainError, f.caching.write("new", "account-key.u1"));
        QVERIFY_THROWS_EXCEPTION(KeychainError, f.caching.remove("account-key.u1"));
        QCOMPARE(f.caching.read("account-key.u1"), QByteArray("old"));
        // "old" comes from the cache, since the base was never read.
        QCOMPARE(f.base->reads, 0);
    }

    void cachingSerialisesCallsToBase()
    {
        Fixture f;
        std::vector<std::thread> threads;
        // Four threads make 200 calls each over seven account names, and i % 3 picks write, remove
        // or read. Many calls are served by the cache, but every call that does reach the base
        // must run alone.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&f, t] {
                for (int i = 0; i < 200; ++i) {
                    const QString account = QStringLiteral("a%1").arg(i % 7);
                    if (i % 3 == 0)
                        f.caching.write(QByteArray::number(t), account);
                    else if (i % 3 == 1)
                        f.caching.remove(account);
                    else
                        f.caching.read(account);
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        // overlapped is set only when two base calls were inside at once, so the cache must hold
        // its lock around each base call.
        QVERIFY(!f.base->overlapped);
    }
};

QTEST_GUILESS_MAIN(SecretStoresTest)
#include "tst_secretstores.moc"
