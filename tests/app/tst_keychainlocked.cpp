#include "AwaitTask.h"
#include "BackupStatusText.h"
#include "ManualScheduler.h"
#include "crypto/CachingSecretStore.h"
#include "crypto/KeychainSecretStore.h"
#include "crypto/SyncCrypto.h"
#include "sync/SyncEngine.h"

#include "BuildConfig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

// A keyring that is locked, however it came to be, is a problem with the keyring, shown
// as such: never an absent key, which would read as "Signed out".

namespace {

const QString secretsBus = QStringLiteral("org.freedesktop.secrets");

// Stops the keyring daemon and waits until its process has gone.
void stopDaemon()
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!bus->isServiceRegistered(secretsBus))
        return;
    const pid_t pid = pid_t(bus->servicePid(secretsBus).value());
    const int handle = int(syscall(SYS_pidfd_open, pid, 0));
    QVERIFY(handle >= 0);
    QCOMPARE(::kill(pid, SIGTERM), 0);
    pollfd exited{handle, POLLIN, 0};
    QCOMPARE(::poll(&exited, 1, 10'000), 1);
    ::close(handle);
}

// Starts a daemon that unlocks the "login" collection with its password, as a login does.
void startUnlocked()
{
    QProcess daemon;
    daemon.start(QStringLiteral("gnome-keyring-daemon"), {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    daemon.write("tamsel-test");
    daemon.closeWriteChannel();
    QVERIFY(daemon.waitForFinished());
    QCOMPARE(daemon.exitCode(), 0);
}

bool lockOverDBus()
{
    QDBusInterface service(secretsBus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service");
    const QDBusMessage locked = service.call(
        "Lock", QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")}));
    return locked.type() == QDBusMessage::ReplyMessage;
}

// How many items under this name another program finds, locked or not.
int itemsNamed(const QString &account)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start("secret-tool", {"search", "--all", "account", account, "service", BuildConfig::appId});
    tool.waitForFinished();
    int count = 0;
    for (const QByteArray &line : tool.readAll().split('\n'))
        count += line.startsWith('[');
    return count;
}

} // namespace

class KeychainLockedTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QFAIL("run through tests/support/with-keyring.sh");
    }

    void lockedKeyringIsAProblem_data()
    {
        QTest::addColumn<bool>("restart");
        // Locked by a call while the daemon runs.
        QTest::newRow("locked over D-Bus") << false;
        // A keyring file with a password that a daemon started afresh loads locked, as
        // after a login that did not unlock it or a daemon that was restarted.
        QTest::newRow("loaded locked by a new daemon") << true;
    }

    void lockedKeyringIsAProblem()
    {
        QFETCH(bool, restart);
        stopDaemon();
        startUnlocked();

        const QString userId = QStringLiteral("u-%1").arg(QTest::currentDataTag()).replace(' ', '-');
        const QString key = SyncEngine::accountKeyName(userId);
        const QString token = SyncEngine::sessionTokenName(userId);
        KeychainSecretStore store(BuildConfig::appId);
        store.write(QByteArray(32, 'k'), key);
        store.write("token", token);
        QCOMPARE(store.read(key), QByteArray(32, 'k'));

        if (restart)
            stopDaemon(); // the next call starts a new daemon through the bus
        else
            QVERIFY(lockOverDBus());

        const std::pair<const char *, std::function<void()>> attempts[] = {
            {"read", [&] { store.read(key); }},
            {"delete", [&] { store.remove(key); }},
            {"write", [&] { store.write("other", key); }},
        };
        for (const auto &[name, attempt] : attempts) {
            try {
                attempt();
                QFAIL(qPrintable(QStringLiteral("a locked keyring answered a %1 as if open").arg(name)));
            } catch (const KeychainError &error) {
                QVERIFY2(error.status() == KeychainError::itemLocked, name);
            }
        }
        QCOMPARE(store.read(QStringLiteral("account-key.nobody")), std::nullopt);

        // The application starting now, with its account stored in the journal.
        QTemporaryDir dir;
        auto journal = JournalStore::open(dir.filePath("journal.sqlite"));
        SyncAccount account;
        account.serverUrl = QStringLiteral("https://sync.example.com/");
        account.userId = userId;
        account.email = QStringLiteral("writer@example.com");
        journal->saveSyncAccount(account);
        auto secrets = std::make_shared<CachingSecretStore>(std::make_unique<KeychainSecretStore>(BuildConfig::appId));
        SyncEngine engine(
            journal, secrets, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [] { return Instant::fromUtc(2025, 3, 12, 9, 0); }, [] { return LocalDate{2025, 3, 12}; },
            [](const QUrl &, const QUuid &) -> std::shared_ptr<SyncAPI> { return nullptr; },
            std::make_shared<ManualScheduler>());
        BackupStatusText line(engine);
        awaitTask(engine.syncNow());
        const QString unreadable = QStringLiteral("Can't read the backup's keys from the keyring right now. Check that "
                                                  "the keyring is running and unlocked (it may be asking for its "
                                                  "password), then try again with Back Up Now.");
        QCOMPARE(engine.status(), SyncStatus::failed(unreadable));
        QCOMPARE(line.text(), "Problem: " + unreadable);

        QVERIFY_THROWS_EXCEPTION(KeychainError, awaitTask(engine.turnOff()));
        QVERIFY(engine.isOn());
        QCOMPARE(itemsNamed(key), 1);
        QCOMPARE(itemsNamed(token), 1);
    }
};

QTEST_MAIN(KeychainLockedTest)
#include "tst_keychainlocked.moc"
