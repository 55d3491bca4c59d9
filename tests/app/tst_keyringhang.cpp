#include "../sync/SyncEngineFixture.h"
#include "AppModel.h"
#include "FakeClock.h"
#include "JoinedAccount.h"
#include "SystemEvents.h"
#include "WritingEditor.h"
#include "crypto/CachingSecretStore.h"
#include "crypto/KeychainSecretStore.h"
#include "crypto/SerialWorker.h"
#include "sync/ErrorMessage.h"
#include "writing/WritingCoordinator.h"

#include "BuildConfig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <csignal>

// The desktop's keyring daemon stops answering (SIGSTOP) while set-up or a pass waits
// on it: the page still takes typing, and a termination request saves it and ends the
// loop at once. Runs against a real gnome-keyring in a private session
// (tests/support/with-keyring.sh).

namespace {

const QString email = QStringLiteral("writer@example.org");
const QString words = QStringLiteral("typed while the keyring hangs");

pid_t keyringDaemon()
{
    return pid_t(QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets")).value());
}

// The real keychain store, telling whoever asks when a call reaches the daemon.
class ObservedKeychain final : public SecretStore {
public:
    std::function<void()> onCall; // set before any call; runs on the calling thread
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    std::optional<QByteArray> read(const QString &account) override
    {
        const Call call(*this);
        return m_keychain.read(account);
    }
    void write(const QByteArray &secret, const QString &account) override
    {
        const Call call(*this);
        m_keychain.write(secret, account);
    }
    void remove(const QString &account) override
    {
        const Call call(*this);
        m_keychain.remove(account);
    }
    void checkWritable() override
    {
        const Call call(*this);
        m_keychain.checkWritable();
    }

private:
    struct Call {
        ObservedKeychain &store;
        explicit Call(ObservedKeychain &s) : store(s)
        {
            ++store.started;
            if (store.onCall)
                store.onCall();
        }
        ~Call() { ++store.ended; }
    };
    KeychainSecretStore m_keychain{BuildConfig::appId};
};

// Today's page in an editor, over an engine whose secrets are the desktop's keyring.
struct Window : SyncEngineFixture {
    FakeClock clock{t0, QTimeZone::utc()};
    SystemEvents events;
    ObservedKeychain *keychain = new ObservedKeychain;
    std::shared_ptr<SyncEngine> engine = std::make_shared<SyncEngine>(
        store, std::make_shared<CachingSecretStore>(std::unique_ptr<SecretStore>(keychain)),
        KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()}, [this] { return t0; },
        [this] { return today; },
        [this](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
            return std::make_shared<HTTPSyncAPI>(url, deviceId, &network);
        },
        clock.scheduler());
    std::unique_ptr<AppModel> model;
    std::unique_ptr<WritingEditor> editor;

    void open()
    {
        store->markOnboarded();
        model = std::make_unique<AppModel>(store, engine, clock.scheduler(), &events,
                                           AppModel::Clocks{clock.nowFunction(), clock.timeZoneFunction(),
                                                            clock.uptimeFunction()});
        editor = std::make_unique<WritingEditor>(model->writing());
        editor->show();
        editor->activateWindow();
        editor->setFocus();
    }
    QString stored() const
    {
        return store->openEntry(model->writing().writableDate(), QTimeZone::utc(), clock.now()).markdown;
    }
};

} // namespace

class TestKeyringHang : public QObject {
    Q_OBJECT

private:
    pid_t m_stopped = 0;

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QFAIL("run through tests/support/with-keyring.sh");
        // No logind here: the system bus is one that is not there.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tamsel-test-system-bus");
    }

    void cleanup()
    {
        if (m_stopped)
            ::kill(std::exchange(m_stopped, 0), SIGCONT);
    }

    void typingAndQuittingNeverWaitOnTheKeyring_data()
    {
        QTest::addColumn<bool>("setUp");
        // Stopped just after the service accepted a new backup's key record.
        QTest::newRow("during set-up") << true;
        // Stopped before a pass reads the keys of an account kept here.
        QTest::newRow("during a pass") << false;
    }

    void typingAndQuittingNeverWaitOnTheKeyring()
    {
        QFETCH(bool, setUp);
        for (int s : {SIGTERM, SIGHUP, SIGINT})
            std::signal(s, SIG_DFL);
        const pid_t daemon = keyringDaemon();
        QVERIFY(daemon > 0);
        auto window = std::make_unique<Window>();
        Window &w = *window;
        w.events.start();

        // The first keyring call once the daemon is stopped: the person types, then the
        // desktop asks the application to end.
        QElapsedTimer sinceStopped;
        std::atomic<bool> armed = false;
        w.keychain->onCall = [&] {
            if (!armed.exchange(false))
                return;
            QMetaObject::invokeMethod(qApp, [&] {
                QTest::keyClicks(w.editor.get(), words);
                std::raise(SIGTERM);
            }, Qt::QueuedConnection);
        };
        const auto stopDaemon = [&] {
            QCOMPARE(::kill(daemon, SIGSTOP), 0);
            m_stopped = daemon;
            sinceStopped.start();
            armed = true;
        };

        Running<RecoveryKey> creating;
        if (setUp) {
            w.open();
            QCOMPARE(w.signIn(*w.engine, email), SignInOutcome::needsNewBackup);
            connect(&w.service, &TestSyncService::requestHandled, this, [&] {
                if (w.service.requests().last().method == QByteArrayLiteral("PUT") && !m_stopped)
                    stopDaemon();
            });
            creating.start(w.engine->createBackup(QStringLiteral("correct horse"), BackupScope::allHistory));
        } else {
            KeychainSecretStore keychain(BuildConfig::appId);
            w.service.createSession(email);
            joinAccount(*w.store, keychain, w.service, email, SyncCrypto::generateAccountKey(), w.t0);
            w.engine->reloadState(false);
            stopDaemon();
            // Opening the window starts the first pass.
            w.open();
        }

        QTimer bound;
        bound.setSingleShot(true);
        connect(&bound, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        bound.start(20000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY2(sinceStopped.elapsed() < 10000, qPrintable(QString::number(sinceStopped.elapsed())));
        QVERIFY(!armed);
        QCOMPARE(w.stored(), words);
        QVERIFY(!creating.done);
        QCOMPARE(w.engine->status(), setUp ? SyncStatus::off() : SyncStatus::idle());
        QVERIFY(w.keychain->ended < w.keychain->started);

        // The operation gives up after its bound and says why.
        w.clock.advance(KeyringCalls::waitSeconds);
        if (setUp) {
            QVERIFY(creating.done);
            QCOMPARE(creating.message(), errorMessage(std::make_exception_ptr(KeychainError(KeychainError::noAnswer))));
            QVERIFY(!w.engine->isOn());
        } else {
            QCOMPARE(w.engine->status(),
                     SyncStatus::failed(QStringLiteral("Can't read the backup's keys from the keyring right now. Check "
                                                       "that the keyring is running and unlocked (it may be asking "
                                                       "for its password), then try again with Back Up Now.")));
        }

        // The application ends without waiting for the call that hangs.
        QElapsedTimer closing;
        closing.start();
        window.reset();
        QVERIFY(closing.elapsed() < 5000);
        QCOMPARE(SerialWorker::threadsLeftRunning(), 1);
        ::kill(std::exchange(m_stopped, 0), SIGCONT);
        QTRY_COMPARE_WITH_TIMEOUT(SerialWorker::threadsLeftRunning(), 0, 60000);
        // The late answer reaches the call that gave up, which then ends too.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(TestKeyringHang)
#include "tst_keyringhang.moc"
