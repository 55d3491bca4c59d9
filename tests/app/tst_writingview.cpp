/*
 * Tests for the writing page and its parts: the timer display, goal picker, word count, save
 * state, notices, day title and layout. Each test gets a fresh journal database in a temporary
 * directory, a fake clock, an offline sync engine and a coordinator wired to the clock's time,
 * zone, uptime and scheduler, so time passes only when a test advances it. init builds these in
 * dependency order with the view last, and cleanup tears them down in reverse. Helpers type timed
 * edits, make the database refuse saves through a trigger, and show the page with a failed save.
 * The accessibility tests skip when Qt's AT-SPI bridge is off.
 */
#include "AccessibilityBus.h"
#include "AwaitTask.h"
#include "FakeClock.h"
#include "OfflineSyncEngine.h"
#include "ScreenReading.h"
#include "ScreenStyle.h"
#include "TamselApp.h"
#include "TimerDisplay.h"
#include "WritingEditor.h"
#include "WritingView.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A fixed offset of 3600 seconds ahead of UTC with no daylight rules, so local dates and times in
// the tests never shift.
const QTimeZone zone(3600);
// 10:00 local on Tuesday 5 March 2024.
const Instant morning = Instant::fromUtc(2024, 3, 5, 9, 0);

} // namespace

// Today's page over a real coordinator on a database file, with manual time.
class WritingViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Supplies now, the time zone, uptime and the scheduler to both the sync engine and the
    // coordinator, so advancing it fires their scheduled saves and notices.
    std::unique_ptr<FakeClock> clock;
    // Shared with the sync engine and the coordinator; tests also write to it directly to plant
    // triggers, archive rows or add a sync account.
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<SyncEngine> sync;
    std::unique_ptr<WritingCoordinator> coordinator;
    // Built on references to the coordinator and the sync engine, so it must be destroyed before
    // either of them.
    std::unique_ptr<WritingView> view;

    // Finds a label by object name; the name must exist, since callers use the pointer at once.
    QLabel *label(const char *name) const { return view->findChild<QLabel *>(name); }
    GoalPicker *picker() const { return view->findChild<GoalPicker *>("goalPicker"); }
    TimerDisplay *timer() const { return view->findChild<TimerDisplay *>(); }
    QString clockShown() const { return label("timer")->text(); }
    // Uses the widget's own hidden flag rather than isVisible, so it answers even when the view
    // itself was never shown, as in most tests here.
    bool shown(const char *name) const { return !view->findChild<QWidget *>(name)->isHidden(); }

    // One typed edit, then time for it to count.
    void type(const QString &more, double seconds = 1.0)
    {
        // Marking the edit first makes the following change count as typed, which starts the timer
        // and locks the goal.
        coordinator->noteEdit();
        coordinator->textDidChange(coordinator->text() + more);
        // The elapsed time counts only once tick runs: with a 15-minute goal, one second turns the
        // clock from 15:00 to 14:59.
        clock->advance(seconds);
        coordinator->tick();
    }
    void failSaves()
    {
        // The trigger aborts every update of an entry's markdown with a disk-full message, which
        // ends up in the save-state text; inserts still pass. Tests remove it by the name
        // test_full.
        store->writer().write([](Database &db) {
            db.executeScript("CREATE TRIGGER test_full BEFORE UPDATE OF markdown ON entries "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        });
    }

    // The page shown at the width, with writing started and a failed save in its footer.
    bool showFailedSave(int width)
    {
        // At the minimum height the footer has the least room, so a long failure message must fit
        // as the tests expect.
        view->resize(width, TamselApp::minimumHeight);
        view->show();
        // Returns false instead of using QVERIFY, which can only leave a void function; callers
        // check the result.
        if (!QTest::qWaitForWindowExposed(view.get()))
            return false;
        // Picking a goal stores the day's entry, so the save of the typed text afterwards is an
        // update of markdown, which the trigger then aborts.
        QTest::mouseClick(picker()->button(20), Qt::LeftButton);
        failSaves();
        QTest::keyClicks(view->editor(), "Hello");
        // Advancing by the save delay lets the scheduled save run through the fake clock's
        // scheduler, and it fails.
        clock->advance(WritingCoordinator::saveDelay);
        return true;
    }

private slots:
    void init()
    {
        // A new directory per test, so each starts with an empty journal.
        dir = std::make_unique<QTemporaryDir>();
        clock = std::make_unique<FakeClock>(morning, zone);
        store = JournalStore::open(dir->filePath("journal.sqlite"));
        sync = makeOfflineSyncEngine(store, clock->scheduler());
        coordinator = std::make_unique<WritingCoordinator>(store, sync, WritingDayPolicy::standard(), true,
                                                           clock->nowFunction(), clock->timeZoneFunction(),
                                                           clock->uptimeFunction(), clock->scheduler());
        // Made last, on top of the coordinator and sync engine it shows.
        view = std::make_unique<WritingView>(*coordinator, *sync);
    }
    // Resets in the reverse order of init, so nothing outlives what it depends on.
    void cleanup()
    {
        view.reset();
        coordinator.reset();
        sync.reset();
        store.reset();
        clock.reset();
        dir.reset();
    }

    void timerTexts_data()
    {
        QTest::addColumn<double>("active");
        QTest::addColumn<qint64>("goal");
        QTest::addColumn<QString>("clock");
        QTest::addColumn<QString>("caption");
        const QString reached = QStringLiteral("goal reached · overtime");
        // The clock counts down and rounds a partial second up: 0.3 s active leaves 899.7 s, shown
        // as 15:00; 899.2 s leaves 0.8 s, shown as 00:01.
        QTest::newRow("nothing yet") << 0.0 << qint64(900) << "15:00" << "of 15 minutes";
        QTest::newRow("under a second") << 0.3 << qint64(900) << "15:00" << "of 15 minutes";
        QTest::newRow("one second") << 1.0 << qint64(900) << "14:59" << "of 15 minutes";
        QTest::newRow("last second") << 899.2 << qint64(900) << "00:01" << "of 15 minutes";
        // From the goal on, the clock counts overtime up with a plus sign and drops partial
        // seconds: 959.9 s is 59.9 s over, shown as +00:59; 965.5 s is +01:05.
        QTest::newRow("reached") << 900.0 << qint64(900) << "+00:00" << reached;
        QTest::newRow("overtime fraction") << 959.9 << qint64(900) << "+00:59" << reached;
        QTest::newRow("overtime") << 965.5 << qint64(900) << "+01:05" << reached;
        QTest::newRow("hour goal") << 0.0 << qint64(3600) << "60:00" << "of 60 minutes";
        // Minutes never roll over into hours: 10800 s against a 900 s goal is 9900 s over, 165
        // minutes, shown as +165:00.
        QTest::newRow("no hours") << 10800.0 << qint64(900) << "+165:00" << reached;
        // The clock keeps the seconds, 1530 s being 25:30, while the caption gives whole minutes
        // only.
        QTest::newRow("odd goal") << 0.0 << qint64(1530) << "25:30" << "of 25 minutes";
    }
    void timerTexts()
    {
        QFETCH(double, active);
        QFETCH(qint64, goal);
        QFETCH(QString, clock);
        QFETCH(QString, caption);
        TimerDisplay timer;
        timer.setGoalSeconds(goal);
        timer.setActiveSeconds(active);
        QCOMPARE(timer.clockLabel()->text(), clock);
        QCOMPARE(timer.captionLabel()->text(), caption);
        // The plus sign marks a reached goal.
        const bool reached = clock.startsWith('+');
        // The clock's text colour differs from the display's own only once the goal is reached.
        QCOMPARE(timer.clockLabel()->palette().color(QPalette::WindowText) != timer.palette().color(QPalette::WindowText),
                 reached);
    }

    void celebration_data()
    {
        QTest::addColumn<bool>("appeared");
        QTest::addColumn<bool>("reduceMotion");
        QTest::addColumn<bool>("celebrates");
        QTest::newRow("on screen") << true << false << true;
        QTest::newRow("reduce motion") << true << true << false;
        QTest::newRow("not yet shown") << false << false << false;
    }
    void celebration()
    {
        QFETCH(bool, appeared);
        QFETCH(bool, reduceMotion);
        QFETCH(bool, celebrates);
        // Without a desktop that says animations are off, a plain display celebrates.
        TimerDisplay timer;
        timer.setCompletionPulse(3); // the value it appears with
        if (reduceMotion)
            timer.setReduceMotion(true);
        if (appeared)
            timer.show();
        QVERIFY(!timer.isCelebrating());
        // Setting the same value again is not a completion.
        timer.setCompletionPulse(3);
        QVERIFY(!timer.isCelebrating());
        // A rise counts as a completion, but celebrates only on a display that is shown and not
        // set to reduce motion.
        timer.setCompletionPulse(4);
        QCOMPARE(timer.isCelebrating(), celebrates);
    }

    // Digits take equal cells, so the clock and its room change only with the number of digits.
    void clockWidthIgnoresWhichDigits_data()
    {
        QTest::addColumn<qint64>("goal");
        QTest::addColumn<QString>("clock");
        QTest::newRow("ones") << qint64(11 * 60 + 11) << "11:11";
        QTest::newRow("wide digits") << qint64(48 * 60 + 8) << "48:08";
    }
    void clockWidthIgnoresWhichDigits()
    {
        QFETCH(qint64, goal);
        QFETCH(QString, clock);
        TimerDisplay reference;
        // 59:59 has the same number of digits as every goal here and serves as the widest case.
        reference.setGoalSeconds(59 * 60 + 59);
        TimerDisplay timer;
        timer.setGoalSeconds(goal);
        QCOMPARE(timer.clockLabel()->text(), clock);
        // "11:11" and "48:08" must ask for the same size as "59:59", so narrow digits never make
        // the clock narrower.
        QCOMPARE(timer.clockLabel()->sizeHint(), reference.clockLabel()->sizeHint());
        // The row holding the clock keeps the same minimum width too, so the layout never shifts
        // as the digits change.
        QCOMPARE(timer.findChild<QWidget *>("clockRow")->minimumWidth(),
                 reference.findChild<QWidget *>("clockRow")->minimumWidth());
    }

    void goalPickerSelection_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<int>("selected"); // 0: none
        QTest::newRow("15 minutes") << qint64(900) << 15;
        QTest::newRow("an hour") << qint64(3600) << 60;
        QTest::newRow("not an option") << qint64(1500) << 0;
    }
    void goalPickerSelection()
    {
        QFETCH(qint64, seconds);
        QFETCH(int, selected);
        GoalPicker goals;
        goals.setSelectedSeconds(seconds);
        // Each offered choice is checked: its label reads "N min", and only the selected one is
        // marked and drawn demi-bold. 1500 s matches no choice, so with selected 0 no button is
        // marked.
        for (const int minutes : Goal::minuteChoices) {
            QPushButton *button = goals.button(minutes);
            QCOMPARE(button->text(), QStringLiteral("%1 min").arg(minutes));
            QCOMPARE(GoalPicker::isSelected(button), minutes == selected);
            QCOMPARE(button->font().weight(), minutes == selected ? QFont::DemiBold : QFont::Normal);
        }
    }

    void freshDayOffersTheDefaultGoal()
    {
        QVERIFY(shown("goalPicker"));
        QVERIFY(GoalPicker::isSelected(picker()->button(15)));
        QCOMPARE(clockShown(), "15:00");
        QCOMPARE(label("dayTitle")->text(), WritingView::dayTitle({2024, 3, 5}));
        QCOMPARE(timer()->dot()->toolTip(), "Paused until you type");
        QVERIFY(!shown("archivedNotice"));

        // A click sets the goal in the coordinator and in the day's stored entry, and the clock
        // and caption follow it.
        QTest::mouseClick(picker()->button(30), Qt::LeftButton);
        QCOMPARE(coordinator->goalSeconds(), 1800);
        QCOMPARE(store->entry({2024, 3, 5})->goalSeconds, 1800);
        QVERIFY(GoalPicker::isSelected(picker()->button(30)));
        QVERIFY(!GoalPicker::isSelected(picker()->button(15)));
        QCOMPARE(clockShown(), "30:00");
        QCOMPARE(timer()->captionLabel()->text(), "of 30 minutes");
    }

    // A screen reader hears the page's title for the editor and the time the clock shows,
    // as it changes.
    void pageIsNamedAsItReads()
    {
        // Empty when the widget has no accessible interface, which makes the comparisons fail.
        const auto name = [](QWidget *widget) {
            QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(widget);
            return shown ? shown->text(QAccessible::Name) : QString();
        };
        // The editor's accessible name is the title label's text.
        QCOMPARE(name(view->findChild<WritingEditor *>("editor")), label("title")->text());
        QCOMPARE(name(label("timer")), "15:00");
        QTest::mouseClick(picker()->button(30), Qt::LeftButton);
        QCOMPARE(name(label("timer")), "30:00");
        type("Hello");
        // One counted second after picking 30 minutes: 30:00 becomes 29:59, and the accessible
        // name follows the clock.
        QCOMPARE(name(label("timer")), "29:59");
        QCOMPARE(name(label("timer")), clockShown());
    }

    void goalIsLockedOnceWritingStarts()
    {
        type("Hello");
        QVERIFY(coordinator->hasStartedWriting());
        QVERIFY(!shown("goalPicker"));
        QVERIFY(!picker()->isEnabled());
        QCOMPARE(clockShown(), "14:59");
        QCOMPARE(timer()->dot()->toolTip(), "Counting while you write");

        // The picker is hidden and disabled, so the click leaves the goal at 900 s.
        QTest::mouseClick(picker()->button(45), Qt::LeftButton);
        QCOMPARE(coordinator->goalSeconds(), 900);
        // It stays away for the rest of the day.
        clock->advance(10);
        coordinator->tick();
        QVERIFY(!shown("goalPicker"));
    }

    // The goal options look the same on a page that showed them from the start and on one
    // that first showed with them hidden, writing having started, and offers them the next day.
    void goalOptionsShownLaterLookTheSame()
    {
        type("Hello");
        view->resize(800, 600);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QVERIFY(!shown("goalPicker"));
        view->hide();
        // From 10:00 local on 5 March, 20 hours reach 06:00 on 6 March, a new writing day.
        clock->advance(20 * 3600.0); // past 04:00
        coordinator->tick();
        // The new day has no writing yet, so the goal picker is offered again on the same view.
        QVERIFY(!coordinator->hasStartedWriting());
        QVERIFY(shown("goalPicker"));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));

        // A second view over the same coordinator, shown with the picker visible from the start;
        // its picker must match the first view's in geometry and pixels.
        WritingView fresh(*coordinator, *sync);
        fresh.resize(view->size());
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        auto *freshPicker = fresh.findChild<GoalPicker *>("goalPicker");
        QCOMPARE(picker()->geometry(), freshPicker->geometry());
        QCOMPARE(picker()->grab().toImage(), freshPicker->grab().toImage());
    }

    void wordCount_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << "" << "0 words";
        QTest::newRow("one") << "Hello" << "1 word";
        QTest::newRow("two") << "Hello there" << "2 words";
    }
    void wordCount()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        // Setting the text without a typed edit still updates the count.
        coordinator->textDidChange(text);
        QCOMPARE(label("wordCount")->text(), shown);
    }

    // The count keeps the hints of a count as wide; any other is measured again.
    void wordCountSizesAsALabel_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("pixelSize"); // the footer's font from the second text on; 0: kept
        QTest::newRow("as wide") << QStringList{"Hello there", "Hello there you"} << 0;
        QTest::newRow("wider") << QStringList{"a b c d e f g h i", "a b c d e f g h i j", "a"} << 0;
        QTest::newRow("new font") << QStringList{"Hello there", "Hello there"} << 31;
    }
    void wordCountSizesAsALabel()
    {
        QFETCH(QStringList, texts);
        QFETCH(int, pixelSize);
        QLabel *count = label("wordCount");
        // On the second text a positive size is set on the label's parent, so the label takes it
        // as an inherited font.
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (i == 1 && pixelSize > 0) {
                QFont font = count->font();
                font.setPixelSize(pixelSize);
                count->parentWidget()->setFont(font);
            }
            coordinator->textDidChange(texts[i]);
            // A fresh label with the same text and font is the reference: any hint the count keeps
            // must equal a freshly measured one.
            QLabel plain(count->text());
            plain.setFont(count->font());
            QCOMPARE(count->sizeHint(), plain.sizeHint());
            QCOMPARE(count->minimumSizeHint(), plain.minimumSizeHint());
        }
    }

    void saveStateFollowsTheCoordinator()
    {
        // Before anything is typed, the page reads as saved.
        QCOMPARE(label("saveState")->text(), "Saved locally");
        QTest::mouseClick(picker()->button(20), Qt::LeftButton);
        QTest::keyClicks(view->editor(), "Hello");
        QCOMPARE(coordinator->text(), "Hello");
        QCOMPARE(label("wordCount")->text(), "1 word");
        // The save waits for the save delay, so right after typing the state reads as saving.
        QCOMPARE(label("saveState")->text(), "Saving…");
        clock->advance(WritingCoordinator::saveDelay);
        QCOMPARE(label("saveState")->text(), "Saved locally");
        const QColor secondary = label("saveState")->palette().color(QPalette::WindowText);

        failSaves();
        coordinator->textDidChange("Hello again");
        clock->advance(WritingCoordinator::saveDelay);
        QCOMPARE(label("saveState")->text(),
                 "Not saved: Tamsel couldn't write to its journal on this computer. Your text stays on this page, "
                 "and saving is tried again as you type; check that the disk has free space. Details: database or disk "
                 "is full.");
        // Red, made readable on the page.
        QCOMPARE(label("saveState")->palette().color(QPalette::WindowText),
                 ScreenStyle::readable(Qt::red, ScreenStyle::backgroundOf(label("saveState"))));
        // The normal state's colour is not plain red, so the colour check above shows a real
        // change.
        QVERIFY(secondary != QColor(Qt::red));
    }

    // A failed save says all of its sentence within the narrowest window.
    void failedSaveFitsTheNarrowestWindow()
    {
        QVERIFY(showFailedSave(TamselApp::minimumWidth));
        QLabel *state = label("saveState");
        QVERIFY(state->text().startsWith("Not saved: "));
        // The window may take some events to settle at the width asked for.
        QTRY_COMPARE(view->width(), TamselApp::minimumWidth);
        // The label's right edge stays within the window.
        QVERIFY(state->mapTo(view.get(), QPoint(state->width(), 0)).x() <= view->width());
        const bool oneLine = state->fontMetrics().horizontalAdvance(state->text()) <= state->width();
        // Either the sentence fits on one line, or it wraps and the label is tall enough for the
        // wrapped height at its width.
        QTRY_VERIFY2(oneLine || (state->wordWrap() && state->heightForWidth(state->width()) <= state->height()),
                     qPrintable(QStringLiteral("%1 x %2").arg(state->width()).arg(state->height())));
    }

    // The footer gives a failed save's sentence its free width: two lines at most, however
    // narrow the window, and the whole sentence in the tooltip.
    void failedSaveTakesTheFootersWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("narrowest") << TamselApp::minimumWidth;
        QTest::newRow("800") << 800;
        QTest::newRow("wide") << 1200;
    }
    void failedSaveTakesTheFootersWidth()
    {
        QFETCH(int, width);
        QVERIFY(showFailedSave(width));
        QLabel *state = label("saveState");
        QVERIFY(state->text().startsWith("Not saved: "));
        // Lets the layout settle before widths are measured.
        QCoreApplication::processEvents();
        auto *footer = view->findChild<QWidget *>("footer");
        // The room is the footer's inner width less its layout margins and the word count; the
        // label must take at least three quarters of it, e.g. 450 of 600 px.
        const int room = footer->contentsRect().width() - footer->layout()->contentsMargins().left()
            - footer->layout()->contentsMargins().right() - label("wordCount")->width();
        QVERIFY2(state->width() >= room * 3 / 4,
                 qPrintable(QStringLiteral("%1 of %2 px").arg(state->width()).arg(room)));
        // Drawn on two lines at most.
        const QImage drawn = state->grab().toImage();
        // The top-left pixel is taken as the background; any other colour counts as ink.
        const QColor paper = drawn.pixelColor(0, 0);
        int first = -1;
        int last = -1;
        // Finds the first and last rows that hold any ink, stopping each row at its first inked
        // pixel.
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                if (drawn.pixelColor(x, y) != paper) {
                    first = first < 0 ? y : first;
                    last = y;
                    break;
                }
            }
        }
        QVERIFY(first >= 0);
        // Ink spanning less than two line spacings means at most two lines were drawn.
        QVERIFY2(last - first < 2 * state->fontMetrics().lineSpacing(),
                 qPrintable(QStringLiteral("ink over %1 px").arg(last - first + 1)));
        QVERIFY(state->mapTo(view.get(), QPoint(state->width(), 0)).x() <= view->width());
        // The tooltip carries the whole sentence, even where the label elides it.
        QCOMPARE(state->toolTip(), state->text());
    }

    // The day, the title and the page's text start at one left edge, at every width.
    void headerAndTextShareOneLeftEdge_data()
    {
        QTest::addColumn<int>("width");
        // The widths lie around the 760-pixel column that the header and footer keep, and on
        // either side of it.
        for (const int width : {TamselApp::minimumWidth, 744, 750, 760, 1000, 1201})
            QTest::addRow("%d", width) << width;
    }
    void headerAndTextShareOneLeftEdge()
    {
        QFETCH(int, width);
        view->resize(width, TamselApp::minimumHeight);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QTRY_COMPARE(view->width(), width);
        // The editor's viewport left edge in view coordinates, which must equal the inset the
        // editor computes for this width.
        const int text = view->editor()->viewport()->mapTo(view.get(), QPoint(0, 0)).x();
        QCOMPARE(text, WritingEditor::horizontalInset(width));
        // The contents rectangle leaves out each label's margins, so the text itself lines up.
        for (const char *name : {"dayTitle", "title", "wordCount"})
            QCOMPARE(label(name)->mapTo(view.get(), label(name)->contentsRect().topLeft()).x(), text);
    }

    // A refused paste and a failed save are said to a screen reader as they show, with the
    // focus left in the editor. A failure that stays is said once, until a save works. Each
    // notification shows until its message goes.
    void refusalAndFailureAreAnnounced()
    {
        if (!ScreenReading::bridgeOn())
            QSKIP("Qt's AT-SPI bridge is off here: run under tests/support/with-accessibility-bus.sh");
        // Records what is announced and what is showing from here on.
        ScreenReading::Events told;
        QVERIFY(showFailedSave(TamselApp::minimumWidth));
        const QString failure = label("saveState")->text();
        QVERIFY2(failure.startsWith("Not saved: "), qPrintable(failure));
        QCOMPARE(told.announced(), QStringList{failure});

        QTest::keyClick(view->editor(), Qt::Key_V, Qt::ControlModifier);
        const QString refused = TypedInput::message(TypedInput::Blocked::paste);
        QCOMPARE(label("notice")->text(), refused);
        QCOMPARE(told.announced(), (QStringList{failure, refused}));
        QCOMPARE(told.showing(), (QStringList{failure, refused}));

        QTest::keyClicks(view->editor(), " again");
        clock->advance(WritingCoordinator::saveDelay);
        // The save fails again with the same message, which is not announced a second time.
        QCOMPARE(label("saveState")->text(), failure);
        QCOMPARE(told.announced(), (QStringList{failure, refused}));

        // With the trigger gone, the next save works and the failure stops showing.
        store->writer().write([](Database &db) { db.executeScript("DROP TRIGGER test_full"); });
        QTest::keyClicks(view->editor(), "!");
        clock->advance(WritingCoordinator::saveDelay);
        QCOMPARE(label("saveState")->text(), WritingView::saveStateText(WritingCoordinator::SaveState::saved()));
        QCOMPARE(told.showing(), QStringList{refused});
        failSaves();
        QTest::keyClicks(view->editor(), "?");
        clock->advance(WritingCoordinator::saveDelay);
        // A failure after a working save is announced again.
        QCOMPARE(told.announced(), (QStringList{failure, refused, failure}));
        QCOMPARE(told.showing(), (QStringList{refused, failure}));

        // The notice expires after its duration on the fake clock, while the failure stays.
        clock->advance(WritingCoordinator::noticeDuration);
        QTRY_VERIFY(!shown("notice"));
        QCOMPARE(told.showing(), QStringList{failure});
    }

    // Where a screen reader listens, on the accessibility bus: the message shows there as a
    // notification named by it (a screen reader speaks a notification as it shows, whatever
    // has the focus), and the focus stays in the editor, where the person is typing.
    void refusalAndFailureReachTheBus_data()
    {
        QTest::addColumn<bool>("paste"); // else a failed save
        QTest::newRow("refused paste") << true;
        QTest::newRow("failed save") << false;
    }
    void refusalAndFailureReachTheBus()
    {
        QFETCH(bool, paste);
        if (!ScreenReading::bridgeOn())
            QSKIP("Qt's AT-SPI bridge is off here: run under tests/support/with-accessibility-bus.sh");
        view->resize(TamselApp::minimumWidth, TamselApp::minimumHeight);
        view->show();
        // The window is active and the editor focused before listening on the bus, since the test
        // checks that the focus stays there.
        view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        QTest::mouseClick(picker()->button(20), Qt::LeftButton);
        view->editor()->setFocus();
        QTRY_VERIFY(view->editor()->hasFocus());
        AccessibilityBus bus;
        QVERIFY(bus.waitForBridge(view.get()));

        if (paste) {
            QTest::keyClick(view->editor(), Qt::Key_V, Qt::ControlModifier);
            QTRY_COMPARE(label("notice")->text(), TypedInput::message(TypedInput::Blocked::paste));
        } else {
            failSaves();
            QTest::keyClicks(view->editor(), "Hello");
            QTRY_COMPARE(view->editor()->toPlainText(), "Hello");
            clock->advance(WritingCoordinator::saveDelay);
            QVERIFY2(label("saveState")->text().startsWith("Not saved: "), qPrintable(label("saveState")->text()));
        }
        // The next notification on the bus carries the text of whichever label showed the message.
        QCOMPARE(bus.nextNotification(), label(paste ? "notice" : "saveState")->text());
        QVERIFY(bus.notificationShowing());
        QVERIFY(view->editor()->hasFocus());
        QVERIFY(bus.focusStayedOn(view->editor()));
    }

    void noticeComesAndGoes()
    {
        QVERIFY(!shown("notice"));
        coordinator->showBlockedNotice(TypedInput::Blocked::paste);
        QVERIFY(shown("notice"));
        QCOMPARE(label("notice")->text(), "Paste is turned off. Every word here is typed.");
        // The notice hides as soon as the fake clock passes its duration, with no waiting on the
        // event loop.
        clock->advance(WritingCoordinator::noticeDuration);
        QVERIFY(!shown("notice"));
    }

    void archivedPageIsReadOnly()
    {
        type("Done");
        clock->advance(1);
        // The text must be stored before the row is archived, or the page would have nothing to
        // keep.
        QVERIFY(coordinator->saveNow());
        store->writer().write([](Database &db) {
            // Archives the day's row directly in the database; loadDay then reads it back as
            // read-only.
            db.execute("UPDATE entries SET archived_at = updated_at WHERE entry_date = ?", LocalDate{2024, 3, 5});
        });
        coordinator->loadDay();
        QVERIFY(coordinator->isReadOnly());
        QVERIFY(shown("archivedNotice"));
        QCOMPARE(label("archivedNotice")->text(), "This page has been archived and can no longer be edited.");
        QVERIFY(view->editor()->isReadOnly());
        QVERIFY(!shown("goalPicker"));
    }

    void todaysPageNotOpenYetIsReadOnly()
    {
        type("Done");
        QVERIFY(coordinator->saveNow());
        store->writer().write([](Database &db) {
            // The trigger aborts every insert into entries, so a new day's row cannot be made.
            db.executeScript("CREATE TRIGGER test_fail BEFORE INSERT ON entries "
                             "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
        });
        clock->jumpWallClock(86400);
        // The page stays read-only with a notice until today's row exists.
        coordinator->tick(); // yesterday is archived, today's page cannot be made yet
        QVERIFY(view->editor()->isReadOnly());
        QVERIFY(shown("archivedNotice"));
        QCOMPARE(label("archivedNotice")->text(), WritingCoordinator::todayOpensShortlyNotice);

        // Once inserts work, the next tick makes today's page, editable and empty.
        store->writer().write([](Database &db) { db.executeScript("DROP TRIGGER test_fail"); });
        coordinator->tick();
        QVERIFY(!view->editor()->isReadOnly());
        QVERIFY(!shown("archivedNotice"));
        QCOMPARE(view->editor()->text(), QString());
    }

    void backupStatusOnlyWhileBackupIsOn()
    {
        // Handed to the view, which keeps the line and its separator hidden while backup is off.
        auto *line = new QLabel("status");
        view->setBackupStatusLine(line);
        QVERIFY(!shown("backupStatusSeparator"));
        QVERIFY(!shown("backupStatus"));

        store->writer().write([](Database &db) {
            SyncAccount account;
            account.serverUrl = "https://sync.example/";
            account.userId = "u1";
            account.email = "a@example.org";
            account.enabledAt = morning;
            insertRecord(db, account);
        });
        // Reloads the account just written straight into the database, which turns backup on.
        sync->reloadState(false);
        QVERIFY(sync->isOn());
        QVERIFY(shown("backupStatusSeparator"));
        QCOMPARE(label("backupStatusSeparator")->text(), "·");
        // The view was never shown, so visibility is checked relative to it.
        QVERIFY(line->isVisibleTo(view.get()));

        // Waits for the turn-off to finish before checking that the status is hidden again.
        awaitTask(sync->turnOff());
        QVERIFY(!shown("backupStatus"));
    }

    void dayTitle_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("title");
        // Each locale formats the weekday and date its own way, shown in capitals; the Japanese
        // title has no case to change.
        QTest::newRow("en_US") << "en_US" << "TUESDAY, MARCH 5";
        QTest::newRow("de_DE") << "de_DE" << "DIENSTAG, 5. MÄRZ";
        QTest::newRow("fr_FR") << "fr_FR" << "MARDI 5 MARS";
        QTest::newRow("es_ES") << "es_ES" << "MARTES, 5 DE MARZO";
        QTest::newRow("pt_BR") << "pt_BR" << "TERÇA-FEIRA, 5 DE MARÇO";
        QTest::newRow("ru_RU") << "ru_RU" << "ВТОРНИК, 5 МАРТА";
        QTest::newRow("ja_JP") << "ja_JP" << "3月5日火曜日";
    }
    void dayTitle()
    {
        QFETCH(QString, locale);
        QFETCH(QString, title);
        QCOMPARE(WritingView::dayTitle({2024, 3, 5}, QLocale(locale)), title);
    }

    void headerAndFooterStayInTheColumn()
    {
        view->resize(1200, 700);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        for (const char *name : {"header", "footer"}) {
            auto *band = view->findChild<QWidget *>(name);
            QCOMPARE(band->width(), 760);
            // Both bands are 760 pixels wide and centred: (1200 − 760) / 2 = 220.
            QCOMPARE(band->mapTo(view.get(), QPoint(0, 0)).x(), (1200 - 760) / 2);
        }
        // The editor itself spans the whole window; only its text is kept to the column.
        QCOMPARE(view->editor()->width(), 1200);
    }

    // Type is sized in the same pixels as the column and the margins, whatever the
    // screen's resolution: the 17-pixel text against the 680-pixel column.
    void typeIsSizedInPixels_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<int>("pixels");
        QTest::newRow("editor") << "editor" << 17;
        // The clock is twice the size of the body text, 34 pixels against 17.
        QTest::newRow("clock") << "timer" << 34;
        QTest::newRow("title") << "title" << 17;
        QTest::newRow("date line") << "dayTitle" << 10;
        QTest::newRow("archived notice") << "archivedNotice" << 12;
        QTest::newRow("footer") << "wordCount" << 10;
    }
    void typeIsSizedInPixels()
    {
        QFETCH(QString, widget);
        QFETCH(int, pixels);
        auto *shown = view->findChild<QWidget *>(widget);
        QVERIFY(shown);
        // Checks the pixel size the font actually resolves to, whatever the screen's resolution.
        QCOMPARE(QFontInfo(shown->font()).pixelSize(), pixels);
    }
};

// Runs every private slot as a test inside an application object, with init and cleanup around
// each.
QTEST_MAIN(WritingViewTest)
#include "tst_writingview.moc"
