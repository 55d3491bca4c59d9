#include "../sync/SyncEngineFixture.h"
#include "AppModel.h"
#include "BackupSettingsView.h"
#include "BackupSetupView.h"
#include "FakeClock.h"
#include "JoinedAccount.h"
#include "SystemEvents.h"
#include "Updater.h"
#include "WritingEditor.h"
#include "crypto/CachingSecretStore.h"
#include "crypto/KeychainSecretStore.h"
#include "crypto/SerialWorker.h"
#include "sync/ErrorMessage.h"
#include "writing/WritingCoordinator.h"

#include "BuildConfig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <algorithm>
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
    std::function<void()> onWrite; // the same, before a write only
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    std::optional<QByteArray> read(const QString &account) override
    {
        const Call call(*this);
        return m_keychain.read(account);
    }
    void write(const QByteArray &secret, const QString &account) override
    {
        if (onWrite)
            onWrite();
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
    ObservedKeychain *keychain = nullptr;
    bool unreachable = false; // the service, as the clients made from now on see it
    std::shared_ptr<SyncEngine> engine = makeEngine();
    std::unique_ptr<AppModel> model;
    std::unique_ptr<WritingEditor> editor;

    std::shared_ptr<SyncEngine> makeEngine()
    {
        keychain = new ObservedKeychain;
        return std::make_shared<SyncEngine>(
            store, std::make_shared<CachingSecretStore>(std::unique_ptr<SecretStore>(keychain)),
            KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()}, [this] { return t0; },
            [this] { return today; },
            [this](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                // Nothing listens on port 1: connections are refused.
                return std::make_shared<HTTPSyncAPI>(unreachable ? QUrl(QStringLiteral("http://127.0.0.1:1/")) : url,
                                                     deviceId, &network);
            },
            clock.scheduler());
    }
    // The application ends (its calls left to the keyring) and starts again on the same journal.
    void restart()
    {
        editor.reset();
        model.reset();
        engine = makeEngine();
    }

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

    void stop()
    {
        const pid_t daemon = keyringDaemon();
        QVERIFY(daemon > 0);
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
        m_stopped = daemon;
    }
    void resume() { ::kill(std::exchange(m_stopped, 0), SIGCONT); }

    // What the desktop's keyring keeps under the name, read past the engine's cache.
    static std::optional<QByteArray> kept(const QString &name)
    {
        return KeychainSecretStore(BuildConfig::appId).read(name);
    }

    // An account kept here, its first pass over.
    static SyncAccount joined(Window &w, const QString &serverUrl = {})
    {
        KeychainSecretStore keychain(BuildConfig::appId);
        w.service.createSession(email);
        const SyncAccount account =
            joinAccount(*w.store, keychain, w.service, email, SyncCrypto::generateAccountKey(), w.t0, serverUrl);
        w.engine->reloadState(false);
        w.open();
        return account;
    }

    // Turning off meets a stopped keyring at its first step; a deletion once the server
    // has deleted the account, before this computer hears it.
    void stopBeforeEnding(Window &w, bool deleting)
    {
        if (!deleting) {
            stop();
            return;
        }
        connect(&w.service, &TestSyncService::requestHandled, this, [this, &w] {
            if (w.service.requests().last().method == QByteArrayLiteral("DELETE") && !m_stopped)
                stop();
        });
    }

    // The clock moves past the keyring's bound once the keyring holds a call.
    static void outwait(Window &w)
    {
        QTRY_VERIFY_WITH_TIMEOUT(w.keychain->ended < w.keychain->started, 30000);
        w.clock.advance(KeyringCalls::waitSeconds);
    }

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
        // Each case starts with no kept recovery key.
        KeychainSecretStore(BuildConfig::appId).remove(SyncEngine::unshownKeysName());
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
    // Turn Off and Delete while the keyring does not answer: once the bound has passed,
    // backup is off here (and the deletion said); the keyring's part is finished when it
    // answers, and nothing asks to unlock the backup that was turned off.
    void turningOffFinishesWhenTheKeyringAnswers_data()
    {
        QTest::addColumn<bool>("deleting");
        QTest::newRow("turn off") << false;
        QTest::newRow("delete") << true;
    }

    void turningOffFinishesWhenTheKeyringAnswers()
    {
        QFETCH(bool, deleting);
        Window w;
        const SyncAccount account = joined(w);
        QTRY_COMPARE_WITH_TIMEOUT(w.engine->status(), SyncStatus::idle(), 30000);
        Updater updater{QString(), QString()};
        BackupSettingsView pane(*w.engine, *w.store, updater);
        pane.show();

        stopBeforeEnding(w, deleting);
        if (deleting) {
            pane.findChild<QPushButton *>(QStringLiteral("deleteBackup"))->click();
            auto *box = pane.findChild<QMessageBox *>(QStringLiteral("deleteConfirmation"));
            QVERIFY(box);
            for (QAbstractButton *button : box->buttons())
                if (box->buttonRole(button) == QMessageBox::DestructiveRole)
                    button->click();
            QTRY_VERIFY_WITH_TIMEOUT(!w.service.hasAccount(email), 30000);
        } else {
            pane.findChild<QPushButton *>(QStringLiteral("turnOff"))->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_stopped, 30000);
        outwait(w);

        QTRY_VERIFY_WITH_TIMEOUT(!w.engine->isOn(), 30000);
        QCOMPARE(w.engine->status(), SyncStatus::off());
        QVERIFY(pane.findChild<QWidget *>(QStringLiteral("setupSection"))->isVisible());
        auto *deleted = pane.findChild<QLabel *>(QStringLiteral("cloudBackupDeleted"));
        QCOMPARE(deleted && deleted->isVisible(), deleting);

        // The keyring answers: the account's items go, and backup stays off.
        resume();
        QTRY_VERIFY_WITH_TIMEOUT(!kept(SyncEngine::accountKeyName(account.userId))
                                     && !kept(SyncEngine::sessionTokenName(account.userId)),
                                 60000);
        QTRY_COMPARE_WITH_TIMEOUT(w.keychain->ended.load(), w.keychain->started.load(), 30000);
        QCOMPARE(w.engine->status(), SyncStatus::off());
        QVERIFY(!pane.findChild<QWidget *>(QStringLiteral("signInAgain"))->isVisible());
    }

    // The application ends while Turn Off or Delete waits on a stopped keyring: the next
    // start has backup off at once.
    void turningOffLeftWaitingEndsAtTheNextStart_data() { turningOffFinishesWhenTheKeyringAnswers_data(); }

    void turningOffLeftWaitingEndsAtTheNextStart()
    {
        QFETCH(bool, deleting);
        Window w;
        joined(w);
        QTRY_COMPARE_WITH_TIMEOUT(w.engine->status(), SyncStatus::idle(), 30000);
        stopBeforeEnding(w, deleting);
        Running<void> ending;
        ending.start(deleting ? w.engine->deleteBackup() : w.engine->turnOff());
        QTRY_VERIFY_WITH_TIMEOUT(m_stopped && w.keychain->ended < w.keychain->started, 30000);
        QCOMPARE(w.service.hasAccount(email), !deleting);
        // A deletion ends here once its answer came back: the keyring call pending may be a
        // pass's, made while the answer was still on its way.
        if (deleting)
            QTRY_VERIFY_WITH_TIMEOUT(w.store->backupEnding() && w.store->backupEnding()->deleted, 30000);
        QVERIFY(!ending.done);

        w.restart();
        QVERIFY(!w.engine->isOn());
        QCOMPARE(w.engine->status(), SyncStatus::off());
        resume();
        // The ended engine's operation settles once the keyring answers; it must not
        // outlive this row's record of it.
        QTRY_VERIFY_WITH_TIMEOUT(ending.done, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(SerialWorker::threadsLeftRunning(), 0, 60000);
    }

    // A pass that gave up on a stopped keyring runs again as soon as the keyring answers,
    // not at the next periodic pass.
    void aPassRunsOnceTheKeyringAnswers()
    {
        Window w;
        KeychainSecretStore keychain(BuildConfig::appId);
        w.service.createSession(email);
        joinAccount(*w.store, keychain, w.service, email, SyncCrypto::generateAccountKey(), w.t0);
        w.engine->reloadState(false);
        stop();
        w.open();
        outwait(w);
        QCOMPARE(w.engine->status(),
                 SyncStatus::failed(QStringLiteral("Can't read the backup's keys from the keyring right now. Check "
                                                   "that the keyring is running and unlocked (it may be asking for its "
                                                   "password), then try again with Back Up Now.")));

        resume();
        QTRY_COMPARE_WITH_TIMEOUT(w.engine->status(), SyncStatus::idle(), 60000);
        QVERIFY(w.engine->lastSyncedAt());
    }

    // Create Backup and Replace Keys while the server refuses connections: nothing was
    // sent, so the new key is forgotten, and no later start shows it.
    void aKeyNeverSentIsNotShown_data()
    {
        QTest::addColumn<bool>("rotating");
        QTest::newRow("create backup") << false;
        QTest::newRow("replace keys") << true;
    }

    void aKeyNeverSentIsNotShown()
    {
        QFETCH(bool, rotating);
        Window w;
        // Closed before the keys go up: connections to it are refused.
        auto refusing = std::make_unique<TestSyncService>();
        const QUrl refusingUrl = refusing->baseUrl();
        Running<RecoveryKey> changing;
        if (rotating) {
            refusing.reset();
            joined(w, SyncEngine::serverURLText(refusingUrl));
            changing.start(w.engine->rotateCredentials(QStringLiteral("a new passphrase")));
        } else {
            w.open();
            awaitTask(w.engine->requestCode(email, refusingUrl));
            QCOMPARE(awaitTask(w.engine->verify(*refusing->lastCode(email))), SignInOutcome::needsNewBackup);
            refusing.reset();
            changing.start(w.engine->createBackup(QStringLiteral("correct horse"), BackupScope::allHistory));
        }
        QTRY_VERIFY_WITH_TIMEOUT(changing.done, 30000);
        QCOMPARE(changing.message(), QStringLiteral("Can't reach the backup server. Check your connection."));
        QTRY_VERIFY_WITH_TIMEOUT(!kept(SyncEngine::unshownKeysName()), 30000);

        // Three starts while the server still refuses: none shows a key.
        for (int start = 0; start < 3; ++start) {
            w.restart();
            QVERIFY(!awaitTask(w.engine->recoverUnshownKey()));
        }
    }

    // A new backup the server took before the application ended: the next start finishes
    // it, but the keyring stops while the account key is written. The sheet says backup
    // isn't on; once the keyring answers, backup is on, and the key shown is forgotten.
    void aRecoveredBackupIsTurnedOnWhenTheKeyringAnswers()
    {
        Window w;
        w.open();
        QCOMPARE(w.signIn(*w.engine, email), SignInOutcome::needsNewBackup);
        w.service.loseKeysAnswer();
        Running<RecoveryKey> creating;
        creating.start(w.engine->createBackup(QStringLiteral("correct horse"), BackupScope::allHistory));
        QTRY_VERIFY_WITH_TIMEOUT(creating.done, 30000);
        QVERIFY(creating.error);
        QVERIFY(w.service.keyVersion(email));
        QVERIFY(kept(SyncEngine::unshownKeysName()));

        w.restart();
        const pid_t daemon = keyringDaemon();
        std::atomic<bool> armed = true;
        w.keychain->onWrite = [&] {
            if (armed.exchange(false))
                ::kill(daemon, SIGSTOP);
        };
        m_stopped = daemon;
        QWidget window;
        QPointer<QDialog> sheet;
        Running<QDialog *> showing;
        showing.start(BackupSetupView::showUnshownKey(*w.engine, &window, [&](QDialog *shown) { sheet = shown; }));
        QTRY_VERIFY_WITH_TIMEOUT(!armed, 30000);
        outwait(w);
        QTRY_VERIFY_WITH_TIMEOUT(showing.done, 30000);
        QVERIFY(sheet);
        QVERIFY(!w.engine->isOn());
        // The sheet's first screen goes once the key screen replaced it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QString texts;
        for (QLabel *label : sheet->findChildren<QLabel *>())
            texts += label->text();
        QVERIFY2(texts.contains(QStringLiteral("Backup isn't on on this computer yet")), qPrintable(texts));
        sheet->findChild<QCheckBox *>(QStringLiteral("savedCheck"))->setChecked(true);
        sheet->findChild<QPushButton *>(QStringLiteral("primaryButton"))->click();

        resume();
        QTRY_VERIFY_WITH_TIMEOUT(w.engine->isOn(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!kept(SyncEngine::unshownKeysName()), 30000);
        QVERIFY(kept(SyncEngine::sessionTokenName(w.engine->account()->userId)));
    }
    // Replace Keys whose answer is lost, the server out of reach at the next starts: the
    // key is shown saying it may not be in force. The next start that reaches the server
    // says which key is.
    void aKeyShownUncheckedIsCheckedLater_data()
    {
        QTest::addColumn<bool>("arrived");
        QTest::addColumn<bool>("replacedElsewhere");
        QTest::newRow("the new keys arrived") << true << false;
        QTest::newRow("they never arrived") << false << false;
        QTest::newRow("they never arrived, another computer replaced the keys") << false << true;
    }

    void aKeyShownUncheckedIsCheckedLater()
    {
        QFETCH(bool, arrived);
        QFETCH(bool, replacedElsewhere);
        Window w;
        const SyncAccount account = joined(w);
        w.putKeyRecord(email);
        QTRY_COMPARE_WITH_TIMEOUT(w.engine->status(), SyncStatus::idle(), 30000);
        w.service.clearRequests();
        if (arrived)
            w.service.loseKeysAnswer();
        else
            w.service.setFault(TestSyncService::Fault::stall, 1, QStringLiteral("/v1/account/keys"));
        Running<RecoveryKey> rotating;
        rotating.start(w.engine->rotateCredentials(QStringLiteral("a new passphrase")));
        if (!arrived) {
            // Held there; a pass may ask for other things after it.
            const auto held = [&] {
                const auto requests = w.service.requests();
                return std::any_of(requests.begin(), requests.end(), [](const auto &request) {
                    return request.path == QStringLiteral("/v1/account/keys");
                });
            };
            QTRY_VERIFY_WITH_TIMEOUT(held(), 30000);
            w.service.dropStalled();
        }
        QTRY_VERIFY_WITH_TIMEOUT(rotating.done, 30000);
        QVERIFY(rotating.error);
        QCOMPARE(w.service.keyVersion(email), arrived ? 2 : 1);

        const auto start = [&] {
            w.restart();
            QWidget *window = new QWidget;
            QPointer<QDialog> shown;
            Running<QDialog *> showing;
            showing.start(BackupSetupView::showUnshownKey(*w.engine, window, [&](QDialog *sheet) { shown = sheet; }));
            if (!QTest::qWaitFor([&] { return showing.done; }, 30000))
                qFatal("the start's check did not end");
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return std::pair(std::unique_ptr<QWidget>(window), shown);
        };
        const auto texts = [](QWidget *sheet) {
            QString all;
            for (QLabel *label : sheet->findChildren<QLabel *>())
                all += label->text();
            return all;
        };
        w.unreachable = true;
        for (int quiet = 0; quiet < int(SyncEngine::unshownKeyStartsBound); ++quiet)
            QVERIFY(!start().second);
        auto [window, sheet] = start();
        QVERIFY(sheet);
        QVERIFY2(texts(sheet).contains(QStringLiteral("may not be in force"))
                     && texts(sheet).contains(QStringLiteral("earlier passphrase and recovery key still unlock")),
                 qPrintable(texts(sheet)));
        sheet->findChild<QCheckBox *>(QStringLiteral("savedCheck"))->setChecked(true);
        sheet->findChild<QPushButton *>(QStringLiteral("primaryButton"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(kept(SyncEngine::unshownKeysName()).value_or(QByteArray()).contains("shownUnchecked"),
                                 30000);

        // Still out of reach: nothing is said again.
        QVERIFY(!start().second);
        std::optional<RecoveryKey> otherKey;
        if (replacedElsewhere) {
            // Another computer, with its own journal and keyring, replaces the keys.
            KeychainSecretStore keychain(BuildConfig::appId);
            const SymmetricKey accountKey =
                *SymmetricKey::fromBytes(*keychain.read(SyncEngine::accountKeyName(account.userId)));
            const auto otherStore = JournalStore::open(w.dir.filePath(QStringLiteral("other.sqlite")));
            const auto otherSecrets = std::make_shared<InMemorySecretStore>();
            joinAccount(*otherStore, *otherSecrets, w.service, email, accountKey, w.t0);
            std::unique_ptr<SyncEngine> other = w.makeEngineFor(otherStore, otherSecrets);
            otherKey = awaitTask(other->rotateCredentials(QStringLiteral("set on the other computer")));
            QCOMPARE(w.service.keyVersion(email), 2);
        }
        w.unreachable = false;
        auto [later, answer] = start();
        QVERIFY(answer);
        if (arrived) {
            QVERIFY2(texts(answer).contains(QStringLiteral("Tamsel has now checked with the backup server: this key")),
                     qPrintable(texts(answer)));
            QCOMPARE(w.engine->account()->keyVersion, 2);
            answer->findChild<QCheckBox *>(QStringLiteral("savedCheck"))->setChecked(true);
            answer->findChild<QPushButton *>(QStringLiteral("primaryButton"))->click();
        } else if (replacedElsewhere) {
            // Neither this computer's earlier key nor the one it showed opens the record:
            // the other computer's does.
            QCOMPARE(answer->objectName(), QStringLiteral("keyNotInForce"));
            QVERIFY2(texts(answer).contains(QStringLiteral("Your backup's keys were replaced on another computer"))
                         && texts(answer).contains(QStringLiteral("The passphrase or recovery key set on that "
                                                                  "computer unlocks your backup; your earlier ones no "
                                                                  "longer do."))
                         && !texts(answer).contains(QStringLiteral("still")),
                     qPrintable(texts(answer)));
            HTTPSyncAPI api(w.serviceURL(), QUuid::createUuid(), &w.network);
            const KeyEnvelopes record = awaitTask(api.fetchKeys(w.service.createSession(email))).value();
            QVERIFY(SyncCrypto::unwrap(record.recoveryEnvelope, *otherKey, account.userId).bytes().size() > 0);
        } else {
            QCOMPARE(answer->objectName(), QStringLiteral("keyNotInForce"));
            QVERIFY(texts(answer).contains(QStringLiteral("earlier passphrase and recovery key are still the ones in force")));
            QCOMPARE(w.engine->account()->keyVersion, account.keyVersion);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!kept(SyncEngine::unshownKeysName()), 30000);
    }
};

QTEST_MAIN(TestKeyringHang)
#include "tst_keyringhang.moc"
