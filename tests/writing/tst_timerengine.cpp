/*
 * Checks TimerEngine. Active time is the union of windows, each starting at an edit and lasting
 * gracePeriod seconds, cut short when focus is lost; open time is focused time. Times are passed
 * in as plain seconds. Edits made while unfocused are refused, and queries before any window or
 * before focus return zero.
 */
#include "writing/TimerEngine.h"

#include <QTest>

// The typing timer: active time is the union of edit windows while focused.
class TimerEngineTest : public QObject {
    Q_OBJECT

private slots:
    void newEngineCountsNothing()
    {
        const TimerEngine engine;
        // Default grace is 4 s; without a call to focus nothing is counted at any time.
        QCOMPARE(engine.gracePeriod(), 4.0);
        for (double t : {0.0, 10.0, 1e6}) {
            QCOMPARE(engine.activeSeconds(t), 0.0);
            QCOMPARE(engine.openSeconds(t), 0.0);
            QVERIFY(!engine.isActive(t));
        }
    }

    void workedExample()
    {
        TimerEngine engine;
        engine.focus(0);
        QVERIFY(engine.recordEdit(10.0));
        QVERIFY(engine.recordEdit(12.0));
        QVERIFY(engine.recordEdit(20.0));
        QCOMPARE(engine.editCount(), 3);
        // Edits at 10 and 12 give one window [10, 16), and the edit at 20 opens [20, 24). At 22
        // that is 6 + 2 = 8 seconds.
        QCOMPARE(engine.activeSeconds(22.0), 8.0);
        QVERIFY(engine.isActive(22.0));
        // Window ends are exclusive: active at 22, not at 24.
        QVERIFY(!engine.isActive(24.0));
        // At 30 both windows are complete: 6 + 4 = 10.
        QCOMPARE(engine.activeSeconds(30.0), 10.0);

        // Unfocusing a copy at 22 cuts its second window there, leaving 8 active seconds; open
        // time counts focus from 0 to 22.
        TimerEngine interrupted = engine;
        interrupted.unfocus(22.0);
        QCOMPARE(interrupted.activeSeconds(100.0), 8.0);
        QCOMPARE(interrupted.openSeconds(100.0), 22.0);
        QVERIFY(!interrupted.isFocused());
    }

    void editWhileUnfocusedIsIgnored()
    {
        TimerEngine engine;
        // Without focus the edit returns false and opens no window.
        QVERIFY(!engine.recordEdit(5.0));
        QCOMPARE(engine.editCount(), 0);
        QVERIFY(!engine.isActive(5.0));
        QCOMPARE(engine.activeSeconds(9.0), 0.0);
    }

    void editAtDeadline_data()
    {
        QTest::addColumn<double>("secondEdit");
        QTest::addColumn<bool>("activeJustBefore");
        QTest::addColumn<double>("activeAt20");
        // An edit at 0 opens [0, 4). At 4.0 the window stretches to 8; at 4.5 or 10 a new window
        // starts after a gap. Each case has 5 active seconds one second after the second edit, and
        // 8 by 20.
        QTest::newRow("exactly at the deadline stretches") << 4.0 << true << 8.0;
        QTest::newRow("just after opens a new window") << 4.5 << false << 8.0;
        QTest::newRow("long after leaves the gap out") << 10.0 << false << 8.0;
    }
    void editAtDeadline()
    {
        QFETCH(double, secondEdit);
        QFETCH(bool, activeJustBefore);
        QFETCH(double, activeAt20);
        TimerEngine engine;
        engine.focus(0);
        engine.recordEdit(0.0);
        engine.recordEdit(secondEdit);
        // 0.25 s before the second edit, time is active only when the windows join; at 4.25 the
        // first window has already closed.
        QCOMPARE(engine.isActive(secondEdit - 0.25), activeJustBefore);
        QCOMPARE(engine.activeSeconds(secondEdit + 1.0), 5.0);
        QCOMPARE(engine.activeSeconds(20.0), activeAt20);
    }

    void focusTwiceKeepsFirstStart()
    {
        TimerEngine engine;
        engine.focus(1.0);
        // A second focus while focused is ignored, so open time runs from 1.0 and is 10 seconds at
        // 11.
        engine.focus(5.0);
        QCOMPARE(engine.openSeconds(11.0), 10.0);
    }

    void unfocusHalfwayCreditsThePartBefore()
    {
        TimerEngine engine;
        engine.focus(0);
        engine.recordEdit(1.0);
        // Unfocusing at 3 cuts the window [1, 5) to [1, 3), and those 2 active seconds stay fixed.
        engine.unfocus(3.0);
        QCOMPARE(engine.activeSeconds(50.0), 2.0);
        QVERIFY(!engine.isActive(3.5));
        engine.focus(10.0);
        engine.recordEdit(10.0);
        // After refocusing at 10 and editing, 2 more active seconds by 12 make 4; open time is 3 +
        // 2 = 5.
        QCOMPARE(engine.activeSeconds(12.0), 4.0);
        QCOMPARE(engine.openSeconds(12.0), 5.0);
        QCOMPARE(engine.editCount(), 2);
    }

    void timeBeforeWindowStartAddsNothing()
    {
        TimerEngine engine;
        engine.focus(0);
        engine.recordEdit(10.0);
        // Before the first window starts nothing is active, and open time asked for before focus
        // is 0, not negative.
        QCOMPARE(engine.activeSeconds(8.0), 0.0);
        QCOMPARE(engine.openSeconds(-1.0), 0.0);
    }
};

QTEST_GUILESS_MAIN(TimerEngineTest)
#include "tst_timerengine.moc"
