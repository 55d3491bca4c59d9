/*
 * Checks the two schedulers behind ScheduledJob handles. ManualScheduler's time moves only when
 * advance is called; BootClockScheduler runs due jobs from the Qt event loop. Each after call
 * returns a handle, and a due job runs once unless its handle was cancelled, destroyed or given a
 * new job. A handle stays usable after its scheduler is gone.
 */
#include "ManualScheduler.h"
#include "writing/Scheduler.h"

#include <QTest>
#include <vector>

// Delayed jobs: order, cancellation through the handle, and the production timer.
class SchedulerTest : public QObject {
    Q_OBJECT

private slots:
    void manualRunsDueJobsInOrderAtTheirTime()
    {
        ManualScheduler scheduler;
        std::vector<std::pair<int, double>> ran;
        // record makes a job that logs its id and the scheduler's elapsed time when it runs, so
        // the checks see both order and time.
        auto record = [&](int id) { return [&, id] { ran.emplace_back(id, scheduler.elapsed()); }; };
        ScheduledJob a = scheduler.after(2.0, record(1));
        ScheduledJob b = scheduler.after(1.0, record(2));
        ScheduledJob c = scheduler.after(1.0, record(3));
        ScheduledJob d = scheduler.after(5.0, record(4));
        // Advancing to 1.5 runs only jobs 2 and 3, each reporting the due time 1.0 rather than
        // 1.5; jobs due at the same time run in the order they were scheduled.
        scheduler.advance(1.5);
        QCOMPARE(ran, (std::vector<std::pair<int, double>>{{2, 1.0}, {3, 1.0}}));
        // Elapsed reaches 2.5: job 1 runs at 2.0, and job 4, due at 5.0, is still pending.
        scheduler.advance(1.0);
        QCOMPARE(ran.back(), std::make_pair(1, 2.0));
        QVERIFY(d.isPending());
        QVERIFY(!a.isPending());
        QCOMPARE(scheduler.elapsed(), 2.5);
    }

    void jobAddedByAJobRunsWhenDue()
    {
        ManualScheduler scheduler;
        std::vector<double> ran;
        ScheduledJob inner;
        ScheduledJob outer = scheduler.after(1.0, [&] {
            // Scheduled at elapsed 1.0, the inner job is due at 1.5, within the same advance, and
            // runs there.
            inner = scheduler.after(0.5, [&] { ran.push_back(scheduler.elapsed()); });
        });
        scheduler.advance(3.0);
        QCOMPARE(ran, std::vector<double>{1.5});
    }

    void cancellation_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("cancel") << 0;
        QTest::newRow("handle destroyed") << 1;
        QTest::newRow("handle replaced") << 2;
    }
    void cancellation()
    {
        QFETCH(int, how);
        ManualScheduler scheduler;
        int runs = 0;
        auto handle = std::make_unique<ScheduledJob>(scheduler.after(1.0, [&] { runs += 1; }));
        if (how == 0)
            handle->cancel();
        else if (how == 1)
            handle.reset();
        else
            *handle = scheduler.after(2.0, [&] { runs += 10; });
        // Only a reassigned handle's new job runs, adding 10; cancel and destruction both stop the
        // first job.
        scheduler.advance(5.0);
        QCOMPARE(runs, how == 2 ? 10 : 0);
    }

    void jobMayDropItsOwnHandle()
    {
        ManualScheduler scheduler;
        int runs = 0;
        ScheduledJob handle;
        handle = scheduler.after(0, [&] {
            // The job clears its own handle while running, and the run still completes exactly
            // once.
            handle = ScheduledJob();
            ++runs;
        });
        scheduler.advance(0);
        QCOMPARE(runs, 1);
        QVERIFY(!handle.isPending());
    }

    void handleOutlivingItsScheduler()
    {
        ScheduledJob handle;
        {
            ManualScheduler scheduler;
            handle = scheduler.after(1.0, [] { QFAIL("must not run"); });
        }
        QVERIFY(!handle.isPending());
        // Cancelling after the scheduler is gone does nothing, and the job never ran.
        handle.cancel();
    }

    void bootClockRunsDueJobsFromTheEventLoop()
    {
        BootClockScheduler scheduler;
        int runs = 0;
        ScheduledJob cancelled = scheduler.after(0, [&] { runs += 100; });
        ScheduledJob first = scheduler.after(0, [&] { runs += 1; });
        ScheduledJob later = scheduler.after(3600, [&] { runs += 1000; });
        cancelled.cancel();
        // A zero delay does not run the job at once; it stays pending until the event loop turns.
        QVERIFY(first.isPending());
        // Waits up to 2000 ms for the event loop. Exactly 1 shows the cancelled job never ran and
        // the one-hour job has not run yet.
        QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 2000);
        QVERIFY(!first.isPending());
        QVERIFY(later.isPending());
    }
};

QTEST_GUILESS_MAIN(SchedulerTest)
#include "tst_scheduler.moc"
