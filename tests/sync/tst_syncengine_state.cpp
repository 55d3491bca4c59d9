/*
 * Tests what the sync engine publishes from stored state: status, account, conflicts, queued
 * uploads, last sync time and blocked days. It also checks how reloadState refreshes these values
 * and which change signals it emits, and covers SyncStatus equality and text. init hands the store
 * fixture's store to the engine fixture, so state seeded through data is what the engine reads.
 * storeSyncState seeds one conflict, one queued upload and one blocked day, and
 * expectNoAccountState checks the empty values an engine shows without an account.
 */
#include "SyncEngineFixture.h"
#include "SyncStoreFixture.h"

#include <QSignalSpy>
#include <QTest>

namespace {

const QString email = QStringLiteral("writer@example.com");

// One spy per published property, to count what a reload notifies.
struct Spies {
    // Each spy records emissions only from its construction on, so its counts cover just the calls
    // made after the Spies object exists.
    explicit Spies(SyncEngine &engine)
        : status(&engine, &SyncEngine::statusChanged),
          account(&engine, &SyncEngine::accountChanged),
          conflicts(&engine, &SyncEngine::conflictsChanged),
          pendingUploads(&engine, &SyncEngine::pendingUploadsChanged),
          lastSyncedAt(&engine, &SyncEngine::lastSyncedAtChanged),
          blockedDays(&engine, &SyncEngine::blockedDaysChanged)
    {
    }
    QSignalSpy status, account, conflicts, pendingUploads, lastSyncedAt, blockedDays;
};

} // namespace

class SyncEngineStateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncEngineFixture> fx;
    std::unique_ptr<SyncStoreFixture> data;

    // An account with a day in conflict, one queued upload and one blocked day.
    SyncAccount storeSyncState()
    {
        // The account is stored first, then sync data is seeded through the store fixture.
        const SyncAccount account = fx->storeAccount(email, SyncEngine::serverURLText(fx->serviceURL()));
        data->page(data->today, QStringLiteral("mine"));
        const auto theirs = data->remote(data->today, SyncStoreFixture::version(QStringLiteral("theirs")));
        // QCOMPARE returns from the enclosing function on failure, which a function that returns a
        // SyncAccount cannot do, so the check sits in a lambda that is called at once.
        [&] {
            QCOMPARE(data->store->applyRemoteDay(theirs, 4, data->key, data->t0, data->today, true),
                     RemoteApplyResult::conflict);
        }();
        data->store->enqueue(data->operation(data->yesterday, data->t0));
        // The reason text stored with the blocked day is what blockedDays publishes next to its
        // date.
        data->store->blockDay(LocalDate{2025, 3, 1}, data->key, 2, QStringLiteral("Too large to back up."), data->t0);
        return account;
    }

    // What an engine publishes without an account (the status aside).
    static void expectNoAccountState(const SyncEngine &engine)
    {
        QCOMPARE(engine.account(), std::nullopt);
        QVERIFY(!engine.isOn());
        QVERIFY(engine.conflicts().empty());
        QCOMPARE(engine.pendingUploads(), 0);
        QVERIFY(engine.blockedDays().empty());
        QCOMPARE(engine.lastSyncedAt(), std::nullopt);
    }

private slots:
    void init()
    {
        fx = std::make_unique<SyncEngineFixture>();
        data = std::make_unique<SyncStoreFixture>();
        // The engine fixture must use the same store that data seeds, or engines would read
        // nothing from it.
        fx->store = data->store;
    }
    void cleanup()
    {
        // The engine fixture is released first, while the store fixture it shares is still alive.
        fx.reset();
        data.reset();
    }

    void newEngineWithoutAccount()
    {
        auto engine = fx->makeEngine();
        QCOMPARE(engine->status(), SyncStatus::off());
        expectNoAccountState(*engine);
        // Failures inside the helper return only from the helper, so the slot checks for them
        // itself and stops.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!engine->pending());
        QVERIFY(!fx->scheduler->hasPendingJobs());
    }

    void newEngineWithAccount()
    {
        const SyncAccount account = storeSyncState();
        auto engine = fx->makeEngine();
        // A readable stored account makes a new engine idle, with all seeded figures loaded.
        QCOMPARE(engine->status(), SyncStatus::idle());
        QCOMPARE(engine->account(), account);
        QVERIFY(engine->isOn());
        QCOMPARE(engine->conflicts().size(), size_t(1));
        QCOMPARE(engine->conflicts().at(0).date, data->today);
        QCOMPARE(engine->conflicts().at(0).remote.markdown, QStringLiteral("theirs"));
        QCOMPARE(engine->pendingUploads(), 1);
        const SyncEngine::BlockedDays blocked{{LocalDate{2025, 3, 1}, QStringLiteral("Too large to back up.")}};
        QCOMPARE(engine->blockedDays(), blocked);
        QCOMPARE(engine->lastSyncedAt(), std::nullopt);
        // Nothing starts on its own.
        QVERIFY(!fx->scheduler->hasPendingJobs());
    }

    void unreadableAccountIsBackupOff()
    {
        storeSyncState();
        // An unrecognised backup_scope value makes the stored account unreadable, and the engine
        // then treats backup as off.
        data->db([](Database &db) { db.execute("UPDATE sync_account SET backup_scope = 'some'"); });
        auto engine = fx->makeEngine();
        QCOMPARE(engine->status(), SyncStatus::off());
        QVERIFY(!engine->isOn());
        // The other figures are read all the same.
        QCOMPARE(engine->pendingUploads(), 1);
        QCOMPARE(engine->conflicts().size(), size_t(1));
    }

    void reloadNotifiesOnlyChanges()
    {
        storeSyncState();
        auto engine = fx->makeEngine();
        Spies spies(*engine);

        // A reload with nothing changed notifies none of the comparable properties.
        engine->reloadState(false);
        QCOMPARE(spies.status.count(), 0);
        QCOMPARE(spies.account.count(), 0);
        QCOMPARE(spies.pendingUploads.count(), 0);
        QCOMPARE(spies.blockedDays.count(), 0);
        QCOMPARE(spies.lastSyncedAt.count(), 0);
        // A list without equality notifies on every assignment.
        QCOMPARE(spies.conflicts.count(), 1);

        data->store->enqueue(data->operation(LocalDate{2025, 3, 2}, data->t0));
        data->store->setCursor(7);
        // A second upload and a new cursor notify pendingUploads and account once each, while
        // status and blocked days stay silent.
        engine->reloadState(true);
        QCOMPARE(spies.pendingUploads.count(), 1);
        QCOMPARE(engine->pendingUploads(), 2);
        QCOMPARE(spies.account.count(), 1);
        QCOMPARE(engine->account()->cursor, 7);
        QCOMPARE(spies.status.count(), 0);
        QCOMPARE(spies.blockedDays.count(), 0);
        // Conflicts notify again even though they are unchanged.
        QCOMPARE(spies.conflicts.count(), 2);

        data->store->wipeSyncState();
        // After the wipe, a reload with false recomputes the status as off and notifies status,
        // account and blocked days once each.
        engine->reloadState(false);
        QCOMPARE(engine->status(), SyncStatus::off());
        QCOMPARE(spies.status.count(), 1);
        QCOMPARE(spies.account.count(), 2);
        QCOMPARE(spies.blockedDays.count(), 1);
        QCOMPARE(engine->pendingUploads(), 0);
    }

    void reloadKeepingTheStatus()
    {
        // A sign-in to the account stored here without its key leaves the engine waiting
        // for an unlock.
        fx->storeAccount(email, SyncEngine::serverURLText(fx->serviceURL()));
        auto engine = fx->makeEngine();
        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::needsUnlock);
        QCOMPARE(engine->status(), SyncStatus::needsUnlock());

        data->store->wipeSyncState();
        // Passing true keeps the needsUnlock status even after the account is gone, while false
        // recomputes it as off.
        engine->reloadState(true);
        QCOMPARE(engine->account(), std::nullopt);
        QCOMPARE(engine->status(), SyncStatus::needsUnlock());

        engine->reloadState(false);
        QCOMPARE(engine->status(), SyncStatus::off());
    }

    void reloadKeepingSyncingWhileAPassRuns()
    {
        const SyncAccount account = storeSyncState();
        fx->secrets->write(SyncCrypto::generateAccountKey().bytes(), SyncEngine::accountKeyName(account.userId));
        fx->secrets->write(fx->service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
        auto engine = fx->makeEngine();
        engine->replacePassForTesting(nullptr);
        // The real pass, waiting for the feed.
        QCoro::Task<void> running = engine->syncNow();
        QCOMPARE(engine->status(), SyncStatus::syncing());
        // The spies are made after the pass has already set syncing, so only emissions caused by
        // the reload are counted.
        Spies spies(*engine);

        data->store->wipeSyncState();
        engine->reloadState(true);
        // Keeping the status holds syncing while the pass runs, even though every account figure
        // is cleared.
        QCOMPARE(engine->status(), SyncStatus::syncing());
        QCOMPARE(spies.status.count(), 0);
        expectNoAccountState(*engine);
        // The pass is awaited so that it finishes before cleanup tears down the fixtures.
        awaitTask(std::move(running));
    }

    void statusEquality_data()
    {
        QTest::addColumn<SyncStatus>("a");
        QTest::addColumn<SyncStatus>("b");
        QTest::addColumn<bool>("equal");
        // Failed statuses are equal only when their messages match. A failed status with an empty
        // message still differs from off, and a default-constructed status equals off.
        const auto failedA = SyncStatus::failed(QStringLiteral("a"));
        QTest::newRow("same message") << failedA << SyncStatus::failed(QStringLiteral("a")) << true;
        QTest::newRow("other message") << failedA << SyncStatus::failed(QStringLiteral("b")) << false;
        QTest::newRow("failed and offline") << failedA << SyncStatus::offline() << false;
        QTest::newRow("empty message and off") << SyncStatus::failed(QString()) << SyncStatus::off() << false;
        QTest::newRow("idle") << SyncStatus::idle() << SyncStatus::idle() << true;
        QTest::newRow("default is off") << SyncStatus() << SyncStatus::off() << true;
    }

    void statusEquality()
    {
        QFETCH(SyncStatus, a);
        QFETCH(SyncStatus, b);
        QFETCH(bool, equal);
        QCOMPARE(a == b, equal);
        // Both orders are checked so the comparison is shown to be symmetric.
        QCOMPARE(b == a, equal);
    }

    void statusText_data()
    {
        QTest::addColumn<SyncStatus>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("off") << SyncStatus::off() << QStringLiteral("off");
        QTest::newRow("needsSignIn") << SyncStatus::needsSignIn() << QStringLiteral("needsSignIn");
        QTest::newRow("syncing") << SyncStatus::syncing() << QStringLiteral("syncing");
        // The failed text wraps the message in quotes and escapes its inner quotes and its line
        // break, so the message cannot break the surrounding form.
        QTest::newRow("failed") << SyncStatus::failed(QStringLiteral("Disk \"full\"\nnow"))
                                << QStringLiteral("failed(\"Disk \\\"full\\\"\\nnow\")");
    }

    void statusText()
    {
        QFETCH(SyncStatus, status);
        QFETCH(QString, text);
        QCOMPARE(status.text(), text);
    }
};

// Entry point that runs this class's slots without a GUI application object.
QTEST_GUILESS_MAIN(SyncEngineStateTest)
#include "tst_syncengine_state.moc"
