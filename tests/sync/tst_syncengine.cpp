#include "ManualScheduler.h"
#include "journal/JournalStore.h"
#include "OfflineSyncEngine.h"
#include "sync/SyncEngine.h"

#include <QCoroSignal>
#include <QSignalSpy>
#include <QTest>

using Requests = QList<QPair<double, double>>; // (at, delay)

// Opens while a stand-in pass waits on it.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

// Pass requests and the hooks, with a counting stand-in for the pass.
class SyncEngineTest : public QObject {
    Q_OBJECT

    std::shared_ptr<JournalStore> store;
    // Shared with the engine, so advancing it here fires the engine's timed jobs.
    std::shared_ptr<ManualScheduler> scheduler;
    std::unique_ptr<SyncEngine> engine;
    QList<double> passStarts;
    Gate gate;
    // Read when a pass starts; clearing it does not release a pass already waiting on the gate.
    bool holdPasses = false;

    void makeEngine(bool backupOn)
    {
        // The row is written before the engine is made, because accountLoadedFromTheStore shows
        // the engine reading the account from the store.
        if (backupOn)
            store->writer().write([](Database &db) {
                SyncAccount account;
                account.serverUrl = "https://sync.example/";
                account.userId = "u1";
                account.email = "a@example.org";
                account.enabledAt = Instant::fromUtc(2024, 3, 5, 9, 0);
                insertRecord(db, account);
            });
        engine = makeOfflineSyncEngine(store, scheduler);
        // Replaces the real pass: it records the start time and, while holdPasses is set, waits
        // for gate.opened.
        engine->replacePassForTesting([this]() -> QCoro::Task<void> {
            passStarts << scheduler->elapsed();
            if (holdPasses)
                co_await qCoro(&gate, &Gate::opened);
        });
    }

private slots:
    void init()
    {
        store = JournalStore::inMemory();
        scheduler = std::make_shared<ManualScheduler>();
        passStarts.clear();
        holdPasses = false;
    }
    void cleanup()
    {
        // The engine is destroyed before the scheduler and store it was built with are released.
        engine.reset();
        scheduler.reset();
        store.reset();
    }

    void accountLoadedFromTheStore()
    {
        makeEngine(false);
        QVERIFY(!engine->isOn());
        QVERIFY(!engine->account());
        engine.reset();
        makeEngine(true);
        QVERIFY(engine->isOn());
        QCOMPARE(engine->account()->userId, QStringLiteral("u1"));
    }

    // Each request is (time it is made, delay passed to scheduleSync); passes lists the expected
    // start times.
    void requests_data()
    {
        QTest::addColumn<bool>("backupOn");
        QTest::addColumn<Requests>("requests");
        QTest::addColumn<QList<double>>("passes");
        QTest::newRow("backup off") << false << Requests{{0, 120}, {1, 0}} << QList<double>{};
        // Worked example: a request at 0 for 120 and one at 60 for 120 give a single pass at 120;
        // the second does not move it to 180.
        QTest::newRow("two delayed requests coalesce") << true << Requests{{0, 120}, {60, 120}} << QList<double>{120};
        QTest::newRow("zero replaces a waiting delay") << true << Requests{{0, 120}, {10, 0}} << QList<double>{10};
        QTest::newRow("zero replaces a waiting zero") << true << Requests{{0, 0}, {0, 0}} << QList<double>{0};
        // A waiting zero-delay request is not pushed back by a later delayed one.
        QTest::newRow("delay keeps a waiting zero") << true << Requests{{0, 0}, {0, 120}} << QList<double>{0};
        // The pass at 120 has begun, so the request at 130 waits its own 120 and starts a pass at
        // 250.
        QTest::newRow("new wait after the pass began")
            << true << Requests{{0, 120}, {130, 120}} << QList<double>{120, 250};
        QTest::newRow("request at the moment the pass began")
            << true << Requests{{0, 120}, {120, 120}} << QList<double>{120, 240};
        // A delay of -1 at 5 s runs at once, at 5.
        QTest::newRow("negative counts as zero") << true << Requests{{0, 120}, {5, -1}} << QList<double>{5};
    }
    void requests()
    {
        QFETCH(bool, backupOn);
        QFETCH(Requests, requests);
        QFETCH(QList<double>, passes);
        makeEngine(backupOn);
        for (const auto &[at, delay] : requests) {
            // The clock only moves forward, so rows made at the current time are not advanced.
            if (at > scheduler->elapsed())
                scheduler->advance(at - scheduler->elapsed());
            engine->scheduleSync(delay);
        }
        // 1000 s is past every delay in the table, so any pending pass runs before the checks.
        scheduler->advance(1000);
        QCOMPARE(passStarts, passes);
        QVERIFY(!scheduler->hasPendingJobs());
    }

    // Requests made while a pass runs are remembered as one pass that follows it.
    void requestWhileAPassRunsRunsOneMoreAfterIt()
    {
        makeEngine(true);
        holdPasses = true;
        engine->scheduleSync(0);
        scheduler->advance(0);
        QCOMPARE(passStarts.size(), 1);
        engine->scheduleSync(0);
        scheduler->advance(0);
        // syncNow during a held pass is ready at once and does not start a second pass.
        QVERIFY(engine->syncNow().isReady());
        QCOMPARE(passStarts.size(), 1);
        holdPasses = false;
        emit gate.opened();
        QCoreApplication::processEvents();
        // Two requests made during the held pass gave exactly one follow-up pass.
        QCOMPARE(passStarts.size(), 2);
        QVERIFY(!engine->isSyncing());
        scheduler->advance(1000);
        // Nothing else was left queued after the follow-up.
        QCOMPARE(passStarts.size(), 2);
        engine->scheduleSync(0);
        scheduler->advance(0);
        QCOMPARE(passStarts.size(), 3);
    }

    // A waiting delayed pass is dropped; the new pass starts within 0.1 s of the running
    // one's end; with the engine gone while it waits, no pass runs.
    void waitThenSyncAfterTheRunningPass()
    {
        makeEngine(true);
        holdPasses = true;
        engine->scheduleSync(0);
        scheduler->advance(0);
        engine->scheduleSync(30);
        // The delayed request at 30 s is waiting when this is called.
        QCoro::Task<void> waiting = engine->waitThenSync();
        scheduler->advance(1.0);
        QCOMPARE(passStarts.size(), 1);
        holdPasses = false;
        emit gate.opened(); // the running pass ends at 1.0 s
        QCoreApplication::processEvents();
        scheduler->advance(0.1);
        QCOMPARE(passStarts.size(), 2);
        // The held pass ended at 1.0 s, so the next one starts at 1.1.
        QVERIFY(qAbs(passStarts[1] - 1.1) < 1e-9);
        QVERIFY(waiting.isReady());
        scheduler->advance(60); // the delayed pass was dropped
        QCOMPARE(passStarts.size(), 2);

        holdPasses = true;
        engine->syncNow();
        // Asked while the third pass, started by syncNow, is still held.
        QCoro::Task<void> orphan = engine->waitThenSync();
        engine.reset();
        scheduler->advance(1.0);
        // Destroying the engine completes the waiting task without starting another pass.
        QVERIFY(orphan.isReady());
        QCOMPARE(passStarts.size(), 3);
        emit gate.opened(); // lets the held pass end
        QCoreApplication::processEvents();
    }

    void waitThenSyncDoesNothingWhileBackupIsOff()
    {
        makeEngine(false);
        QCoro::Task<void> task = engine->waitThenSync();
        QVERIFY(task.isReady());
        QVERIFY(passStarts.isEmpty());
    }

    void syncNowReturnsAtOnceWhileBackupIsOff()
    {
        makeEngine(false);
        QCoro::Task<void> task = engine->syncNow();
        QVERIFY(task.isReady());
        QVERIFY(passStarts.isEmpty());
    }

    void defaultHooks()
    {
        makeEngine(true);
        // With no hooks set, today may be overwritten and onEntriesChanged can be called.
        QVERIFY(engine->canOverwriteToday());
        engine->onEntriesChanged({LocalDate{2024, 3, 5}});
    }

    void engineGoneBeforeTheWaitEnds()
    {
        makeEngine(true);
        engine->scheduleSync(120);
        engine.reset();
        // A delayed request made before the engine was destroyed never starts a pass.
        scheduler->advance(200);
        QVERIFY(passStarts.isEmpty());
    }
};

QTEST_GUILESS_MAIN(SyncEngineTest)
#include "tst_syncengine.moc"
