/*
 * Tests the calendar pane, its month grid and the archive reader over a real SQLite journal in a
 * temporary directory, with a fake clock fixed at 10:00 UTC on 14 April 2026. Before each test
 * function and each data row, init adds five fixed pages, an offline sync engine and a writing
 * coordinator, then shows a window holding one CalendarView; cleanup removes them in reverse
 * order. Most expected dots, minute texts, captions and labels come from those five pages, so
 * changing a page in init changes the expected values of several tests. Tests drive the view by
 * mouse clicks, typed keys, accessibility actions and hand-emitted sync signals. They also call
 * the static text builders (quips, captions, date texts) directly.
 */
#include "ArchiveReaderView.h"
#include "CalendarView.h"
#include "DateTexts.h"
#include "FakeClock.h"
#include "KeyboardDriving.h"
#include "MonthGrid.h"
#include "OfflineSyncEngine.h"
#include "ScreenReading.h"
#include "WritingEditor.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <functional>

namespace {

// 10:00 UTC on Tuesday 14 April 2026: the writable day.
const Instant morning = Instant::fromUtc(2026, 4, 14, 10, 0);
// The calendar's today, taken from morning. It is the day that gets the today label. Forward month
// navigation stops at its month.
const LocalDate today{2026, 4, 14};

// One day's page as addPage writes it. completed stamps the entry as completed at morning, and a
// positive activeSeconds adds one finished writing session of that length.
struct Page {
    LocalDate day;
    QString markdown;
    std::optional<qint64> goalSeconds;
    bool completed = false;
    double activeSeconds = 0;
};

// Builds an EntryVersion for reader and caption tests without touching the store. A positive
// activeSeconds gives one session starting at morning whose open and active seconds both equal it.
// completed sets the completion instant to morning. For example, version("a", nullopt, false, 0)
// has no session and no completion.
EntryVersion version(const QString &markdown, std::optional<qint64> goal, bool completed, double activeSeconds)
{
    std::vector<SessionPayload> sessions;
    if (activeSeconds > 0) {
        SessionPayload session;
        session.id = QUuid::createUuid();
        session.startedAt = morning;
        session.endedAt = morning.addingSeconds(activeSeconds);
        session.openSeconds = activeSeconds;
        session.activeSeconds = activeSeconds;
        sessions.push_back(session);
    }
    return EntryVersion(markdown, goal, completed ? std::optional(morning) : std::nullopt, std::move(sessions));
}

// The summary is always dated 3 April 2026, whatever the version holds. alternates adds that many
// extra versions with distinct texts ("other 0", "other 1", …), so their content hashes differ.
// With two alternates the caption counts three versions kept: the shown one plus the two.
DaySummary summaryOf(const EntryVersion &shown, bool archived, int alternates)
{
    DaySummary summary;
    summary.entry.entryDate = LocalDate{2026, 4, 3};
    if (archived)
        summary.entry.archivedAt = morning;
    summary.shown = shown;
    for (int i = 0; i < alternates; ++i)
        summary.alternates.push_back(version(QStringLiteral("other %1").arg(i), std::nullopt, false, 0));
    return summary;
}

} // namespace

// Registers LocalDate and std::optional<qint64> with the meta-type system, so QTest::addColumn and
// QFETCH can carry them in data rows.
Q_DECLARE_METATYPE(LocalDate)
Q_DECLARE_METATYPE(std::optional<qint64>)

// The calendar, its month grid and the archive reader over a real journal file.
class CalendarTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // The fixture members are rebuilt for every test function and data row by init and released by
    // cleanup. No state is carried from one row to the next.
    std::unique_ptr<FakeClock> clock;
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<SyncEngine> sync;
    std::unique_ptr<WritingCoordinator> coordinator;
    std::unique_ptr<QWidget> window;
    // Owned by window through its layout. This raw pointer is left dangling once cleanup resets
    // window.
    CalendarView *calendar = nullptr;

    // Writes one entry directly through the store's writer. The calendar does not see it until it
    // reloads, which is why later tests call loadMonth or emit lastSyncedAtChanged after adding a
    // page.
    void addPage(const Page &page)
    {
        store->writer().write([&](Database &db) {
            Entry entry;
            entry.id = QUuid::createUuid();
            entry.entryDate = page.day;
            entry.timezoneId = QStringLiteral("UTC");
            entry.markdown = page.markdown;
            entry.goalSeconds = page.goalSeconds;
            entry.completedAt = page.completed ? std::optional(morning) : std::nullopt;
            entry.updatedAt = entry.createdAt = morning;
            insertRecord(db, entry);
            // The session is recorded as closed, with open and active seconds equal. A page with 0
            // active seconds therefore has no session at all.
            if (page.activeSeconds > 0) {
                WritingSession session = WritingSession::make(entry.id, morning, 0);
                session.endedAt = morning.addingSeconds(page.activeSeconds);
                session.openSeconds = session.activeSeconds = page.activeSeconds;
                insertRecord(db, session);
            }
        });
    }
    // Looks up the cell in the currently shown month. A day of another month is only reachable
    // after moveMonth, a button or a key has shown that month.
    DayCell *cell(const LocalDate &day) { return calendar->grid()->cell(day); }
    void click(const LocalDate &day) { QTest::mouseClick(cell(day), Qt::LeftButton); }

    // The window active and the calendar given the focus, as the main window gives it.
    bool focusTheCalendar()
    {
        // Keys go to the active window, so the window is activated and awaited before the calendar
        // takes focus. If activation fails, the caller's QVERIFY fails rather than typing into
        // nothing.
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window.get()))
            return false;
        calendar->setFocus();
        return true;
    }
    // A key typed where the focus is, through the window's shortcuts first, once the
    // screen shows what the last one did.
    static void type(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        KeyboardDriving::typeInFocus(key, modifiers);
    }
    // Whether the pane on the right shows this text.
    bool detailShows(const QString &text) const
    {
        // The right pane is either a lone label (the hint, a quip, "Not written yet.") or a
        // composite pane. Both are checked for an exact text match.
        if (auto *label = qobject_cast<QLabel *>(calendar->detail()))
            return label->text() == text;
        const auto labels = calendar->detail()->findChildren<QLabel *>();
        return std::any_of(labels.begin(), labels.end(), [&](QLabel *l) { return l->text() == text; });
    }
    // Pixels of a day drawn in the accent colour itself (today's outline is a paler one).
    static int accentPixels(DayCell *day)
    {
        // Grabs the rendered cell and counts the pixels within a summed channel distance of 24
        // from the Highlight colour. For example, a pixel off by 10 in red and 10 in blue sums to
        // 20 and counts. A paler tint of the accent misses by far more than 24.
        const QColor accent = day->palette().color(QPalette::Highlight);
        const QImage image = day->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green())
                        + std::abs(c.blue() - accent.blue()) <= 24)
                    ++count;
            }
        return count;
    }

private slots:
    // The default locale is fixed so names read in US English ("Friday, April 3") and weeks start
    // on Sunday. Tests that switch the locale restore this one.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void init()
    {
        // A fresh directory per test, so each test opens a new journal file.
        dir = std::make_unique<QTemporaryDir>();
        clock = std::make_unique<FakeClock>(morning, QTimeZone::utc());
        store = JournalStore::open(dir->filePath("journal.sqlite"));
        // Goal 900 s reached, with 1530 s written. The cell shows the completed dot and "25m"
        // (25.5 minutes cut down), while the reader's caption rounds the same time to "26 min".
        addPage({{2026, 4, 3}, "one two three", 900, true, 1530});
        // Empty text but 119 s written. This gives the partial dot, "1m", and a label of "1
        // minutes written".
        addPage({{2026, 4, 5}, "", 900, false, 119});
        // Words but only 59 s written. Partial by words, with no minutes text because it is under
        // a minute.
        addPage({{2026, 4, 7}, "hello world", std::nullopt, false, 59});
        // No text and no session, so the page shows the opened-but-empty dot.
        addPage({{2026, 4, 9}, "", std::nullopt, false, 0});
        // The only page outside April; it is seen only after moving back to March.
        addPage({{2026, 3, 31}, "march", std::nullopt, false, 60});
        // An offline engine whose lastSyncedAtChanged signal tests emit by hand to make the
        // calendar reload.
        sync = makeOfflineSyncEngine(store, clock->scheduler());
        coordinator = std::make_unique<WritingCoordinator>(store, sync, WritingDayPolicy::standard(), true,
                                                           clock->nowFunction(), clock->timeZoneFunction(),
                                                           clock->uptimeFunction(), clock->scheduler());
        // A window whose size the calendar does not constrain, as in the main window.
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setSizeConstraint(QLayout::SetNoConstraint);
        calendar = new CalendarView(*store, *sync, *coordinator, window.get());
        layout->addWidget(calendar);
        window->resize(900, 600);
        window->show();
    }
    void cleanup()
    {
        // Reset in reverse order of creation. The calendar, which references store, sync and
        // coordinator, goes first, and the temporary directory goes last, after the store is
        // closed.
        window.reset();
        coordinator.reset();
        sync.reset();
        store.reset();
        clock.reset();
        dir.reset();
    }

    void cellsOfTheMonth_data()
    {
        QTest::addColumn<LocalDate>("day");
        QTest::addColumn<QColor>("dot");
        QTest::addColumn<QString>("minutes");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("isFuture");

        // Each row names a day from init's pages, or a day without one, and the dot, minutes text,
        // accessible name and future flag its cell must show.
        QTest::newRow("completed") << LocalDate{2026, 4, 3} << DayIndicator::completedColor() << "25m"
                                   << "Friday, April 3, goal reached, 25 minutes" << false;
        QTest::newRow("partial by time") << LocalDate{2026, 4, 5} << DayIndicator::partialColor() << "1m"
                                         << "Sunday, April 5, 1 minutes written" << false;
        QTest::newRow("partial by words, under a minute")
            << LocalDate{2026, 4, 7} << DayIndicator::partialColor() << ""
            << "Tuesday, April 7, 0 minutes written" << false;
        QTest::newRow("opened empty") << LocalDate{2026, 4, 9} << DayIndicator::openedEmptyColor() << ""
                                      << "Thursday, April 9, opened, nothing written" << false;
        QTest::newRow("no page") << LocalDate{2026, 4, 10} << QColor(Qt::transparent) << ""
                                 << "Friday, April 10" << false;
        // init adds no page for 14 April, yet this row expects the dot of an opened, empty page on
        // today's cell.
        QTest::newRow("today with its page") << today << DayIndicator::openedEmptyColor() << ""
                                             << "Tuesday, April 14, opened, nothing written" << false;
        QTest::newRow("future") << LocalDate{2026, 4, 20} << QColor(Qt::transparent) << "" << "Monday, April 20"
                                << true;
    }
    void cellsOfTheMonth()
    {
        QFETCH(LocalDate, day);
        QFETCH(QColor, dot);
        QFETCH(QString, minutes);
        QFETCH(QString, label);
        QFETCH(bool, isFuture);

        // April 2026 has 30 days, so the grid holds 30 day cells; blanks are not cells.
        QCOMPARE(calendar->grid()->cells().size(), 30);
        DayCell *c = cell(day);
        QVERIFY(c);
        QCOMPARE(DayIndicator::color(c->summary()), dot);
        QCOMPARE(c->minutesText(), minutes);
        QCOMPARE(c->accessibleName(), label);
        QCOMPARE(c->isFuture(), isFuture);
        QCOMPARE(c->isToday(), day == today);
    }

    // A day reads as a button, selected or not, never as a check box; pressing it through
    // the accessibility interface selects it.
    void daysReadAsSelectableButtons()
    {
        // Only the clicked day may report selected. A check-box role or checkable state would make
        // screen readers announce the days as toggles.
        const LocalDate picked{2026, 4, 3};
        click(picked);
        for (DayCell *c : calendar->grid()->cells()) {
            QAccessibleInterface *day = QAccessible::queryAccessibleInterface(c);
            QVERIFY(day);
            QCOMPARE(day->role(), QAccessible::Button);
            QCOMPARE(day->text(QAccessible::Name), c->accessibleName());
            QVERIFY(!day->state().checkable);
            QVERIFY(day->state().selectable);
            QCOMPARE(bool(day->state().selected), c->day() == picked);
        }
        QAccessibleInterface *other = QAccessible::queryAccessibleInterface(cell({2026, 4, 7}));
        QVERIFY(other->actionInterface());
        QVERIFY(other->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        // Pressing through the accessibility action interface must select exactly as a mouse click
        // does, and must update the accessible state as well.
        other->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(calendar->selected(), std::optional(LocalDate{2026, 4, 7}));
        QVERIFY(QAccessible::queryAccessibleInterface(cell({2026, 4, 7}))->state().selected);
    }

    void todayWithoutAPageIsLabelledToday()
    {
        // A day with no page whose third argument is true gets ", today" after the date, instead
        // of an activity phrase.
        QCOMPARE(DayCell::accessibilityText(today, std::nullopt, true), QStringLiteral("Tuesday, April 14, today"));
    }

    void localeDateTexts_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("dayText");
        QTest::addColumn<QString>("monthTitle");

        QTest::newRow("en_US") << "en_US" << "Thursday, March 5" << "March 2026";
        QTest::newRow("es_ES") << "es_ES" << "jueves, 5 de marzo" << "marzo de 2026";
        QTest::newRow("pt_BR") << "pt_BR" << "quinta-feira, 5 de março" << "março de 2026";
        QTest::newRow("ru_RU") << "ru_RU" << "четверг, 5 марта" << "март 2026 г.";
        QTest::newRow("pl_PL") << "pl_PL" << "czwartek, 5 marca" << "marzec 2026";
        QTest::newRow("ja_JP") << "ja_JP" << "3月5日木曜日" << "2026年3月";
    }
    void localeDateTexts()
    {
        QFETCH(QString, locale);
        QFETCH(QString, dayText);
        QFETCH(QString, monthTitle);

        // The locale is restored before either QCOMPARE. A failing compare returns from the test
        // at once, and would otherwise leave Spanish or Japanese as the default for every later
        // test.
        QLocale::setDefault(QLocale(locale));
        const QString label = DayCell::accessibilityText({2026, 3, 5}, std::nullopt, false);
        const QString title = DateTexts::monthAndYear({2026, 3, 1});
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QCOMPARE(label, dayText);
        QCOMPARE(title, monthTitle);
    }

    // April 1 2026 is a Wednesday: Sunday-first weeks put 3 blanks before it (Sun, Mon, Tue),
    // Monday-first weeks put 2. February 1 2026 is a Sunday: 0 blanks or 6.
    void weekdayPlacement_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<LocalDate>("month");
        QTest::addColumn<int>("blanks");
        QTest::addColumn<QString>("firstSymbol");

        const QLocale us(QLocale::English, QLocale::UnitedStates);
        const QLocale uk(QLocale::English, QLocale::UnitedKingdom);
        QTest::newRow("April 2026, Sunday first") << us << LocalDate{2026, 4, 1} << 3 << "S";
        QTest::newRow("April 2026, Monday first") << uk << LocalDate{2026, 4, 1} << 2 << "M";
        QTest::newRow("February 2026, Sunday first") << us << LocalDate{2026, 2, 1} << 0 << "S";
        QTest::newRow("February 2026, Monday first") << uk << LocalDate{2026, 2, 1} << 6 << "M";
    }
    void weekdayPlacement()
    {
        QFETCH(QLocale, locale);
        QFETCH(LocalDate, month);
        QFETCH(int, blanks);
        QFETCH(QString, firstSymbol);

        QLocale::setDefault(locale);
        MonthGrid grid;
        // Empty summaries and no selection: only the placement of days and weekday headers is
        // under test.
        grid.setContent(month, today, {}, std::nullopt);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QCOMPARE(grid.blankCount(), blanks);
        QCOMPARE(grid.headerSymbols().size(), 7);
        QCOMPARE(grid.headerSymbols().first(), firstSymbol);
        QCOMPARE(grid.cells().first()->day(), month);
    }

    // The month's cells are made once and show one month after another: after the month
    // changes by a button or by a key, every cell shows, is named and is placed exactly as a
    // cell of a new grid of that month is, and the focus is on the focused day's cell.
    void reusedCellsShowWhatNewOnesWould_data()
    {
        // A value of 0 means a click on the previous-month button. Any other value is typed as a
        // key.
        QTest::addColumn<QList<int>>("keys"); // Qt::Key values, or 0 for the previous-month button
        QTest::addColumn<LocalDate>("focusFrom");
        QTest::newRow("button, a month back") << QList<int>{0} << today;
        QTest::newRow("buttons, to February") << QList<int>{0, 0} << today;
        QTest::newRow("page up from the 31st") << QList<int>{Qt::Key_PageUp, Qt::Key_PageUp}
                                              << LocalDate{2026, 3, 31};
        QTest::newRow("keys back and forth") << QList<int>{Qt::Key_PageUp, Qt::Key_PageUp, Qt::Key_PageDown}
                                             << today;
        QTest::newRow("left across a month") << QList<int>{Qt::Key_Home, Qt::Key_Left} << today;
    }
    void reusedCellsShowWhatNewOnesWould()
    {
        QFETCH(QList<int>, keys);
        QFETCH(LocalDate, focusFrom);
        QVERIFY(focusTheCalendar());
        // Clicked before any month change, so the reused grid must also carry a selection across
        // months.
        click({2026, 4, 5}); // a selection the months keep
        // A start day outside April needs its month shown first; the click then both moves the
        // focus there and selects it.
        if (focusFrom != today) {
            calendar->moveMonth(-1);
            click(focusFrom);
        }
        for (const int key : keys) {
            if (key == 0)
                QTest::mouseClick(calendar->previousButton(), Qt::LeftButton);
            else
                type(Qt::Key(key));
        }
        // Laid out as the next frame shows it.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        MonthGrid *reused = calendar->grid();
        // Focus is checked only when the first step is a key, because a button click leaves the
        // focus on the button.
        if (keys.first() != 0) {
            // The focused day, named as a screen reader is told.
            QCOMPARE(QApplication::focusWidget(), reused->focusCell());
            QCOMPARE(ScreenReading::focusedName(), reused->focusCell()->accessibleName());
            QVERIFY(ScreenReading::focusedName().startsWith(DateTexts::weekdayMonthDay(reused->focusDay())));
        }
        // Exactly one cell, the focused day's, takes Tab focus. The rest take focus only by click,
        // so Tab enters the month once.
        for (DayCell *c : reused->cells())
            QCOMPARE(c->focusPolicy(), c == reused->focusCell() ? Qt::StrongFocus : Qt::ClickFocus);

        // A new grid of that month, of the same size.
        QWidget holder;
        holder.resize(reused->size());
        auto *madeGrid = new MonthGrid(&holder);
        MonthGrid &made = *madeGrid;
        made.setContent(calendar->month(), today, calendar->summaries(), calendar->selected());
        made.setGeometry(reused->rect());
        holder.show();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(reused->blankCount(), made.blankCount());
        QCOMPARE(reused->accessibleName(), made.accessibleName());
        QCOMPARE(reused->cells().size(), made.cells().size());
        // Cells are compared by index, so day order, hidden or extra cells, and per-cell geometry
        // must all match the new grid.
        for (qsizetype i = 0; i < made.cells().size(); ++i) {
            const DayCell *a = reused->cells()[i];
            const DayCell *b = made.cells()[i];
            QCOMPARE(a->day(), b->day());
            QCOMPARE(a->text(), b->text());
            QCOMPARE(a->summary(), b->summary());
            QCOMPARE(a->minutesText(), b->minutesText());
            QCOMPARE(a->isToday(), b->isToday());
            QCOMPARE(a->isFuture(), b->isFuture());
            QCOMPARE(a->isSelected(), b->isSelected());
            QCOMPARE(a->isChecked(), b->isChecked());
            QCOMPARE(a->accessibleName(), b->accessibleName());
            QVERIFY(a->isVisibleTo(reused));
            QCOMPARE(a->geometry(), b->geometry());
        }
        // Counts the direct child widgets visible relative to the grid. A stale extra child left
        // shown in the reused grid would make the counts differ.
        const auto shown = [](QWidget *w) { return w->findChildren<QWidget *>(Qt::FindDirectChildrenOnly); };
        const auto visibleCount = [&](QWidget *w) {
            const auto all = shown(w);
            return std::count_if(all.begin(), all.end(), [w](QWidget *c) { return c->isVisibleTo(w); });
        };
        QCOMPARE(visibleCount(reused), visibleCount(&made));
        // What a person sees, without the focus ring that only the focused grid draws.
        calendar->previousButton()->setFocus();
        // Both grids are painted onto images pre-filled with the window colour and compared pixel
        // for pixel, so any drawn difference fails.
        const auto drawn = [](QWidget *w) {
            QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(w->palette().color(QPalette::Window));
            w->render(&image);
            return image;
        };
        QCOMPARE(drawn(reused), drawn(&made));
    }

    // A screen reader keeps what it learned of a day's cell: a cell that shows another day,
    // or is selected or no longer, tells it so, as a new cell would by being shown.
    void screenReaderFollowsTheCells()
    {
        // Without the AT-SPI bridge no accessibility events reach ScreenReading, so there is
        // nothing to observe.
        if (!ScreenReading::bridgeOn())
            QSKIP("Qt's AT-SPI bridge is off here: run under tests/support/with-accessibility-bus.sh");
        QVERIFY(focusTheCalendar());
        // Four steps: select the 5th, select the 7th, page up into March, page down back into
        // April.
        for (const auto &step : {std::function<void()>([&] { click({2026, 4, 5}); }),
                                 std::function<void()>([&] { click({2026, 4, 7}); }),
                                 std::function<void()>([&] { type(Qt::Key_PageUp); }),
                                 std::function<void()>([&] { type(Qt::Key_PageDown); })}) {
            // Each cell's name and selected state are recorded before the step. The event recorder
            // is created after that, so only what the step tells is seen.
            QHash<const QObject *, std::pair<QString, bool>> known;
            for (DayCell *c : calendar->grid()->cells())
                known.insert(c, {c->accessibleName(), c->isSelected()});
            ScreenReading::Events told;
            step();
            for (DayCell *c : calendar->grid()->cells()) {
                const auto was = known.constFind(c);
                // A cell that is new, or whose name changed, must have told the screen reader its
                // current name as its latest name.
                if (was == known.constEnd() || was->first != c->accessibleName())
                    QCOMPARE(told.lastName(c), c->accessibleName());
                // A cell whose selected state flipped must have sent a selection event.
                if (was != known.constEnd() && was->second != c->isSelected())
                    QVERIFY2(told.toldSelection(c), qPrintable(c->accessibleName()));
            }
        }
        // After paging away and back, the selection from the second click survives and April is
        // shown again.
        QCOMPARE(calendar->selected(), std::optional(LocalDate{2026, 4, 7}));
        QCOMPARE(calendar->month(), today.firstOfMonth());
    }

    // The month buttons draw chevrons: the theme's, or the application's own drawing where
    // the theme has none, never the style's arrows.
    void monthButtonsShowChevrons_data()
    {
        QTest::addColumn<bool>("next");
        QTest::addColumn<QString>("themeName");
        QTest::addColumn<QString>("drawing");
        QTest::addColumn<int>("styleArrow");
        QTest::newRow("previous") << false << "go-previous-symbolic" << ":/icons/chevron-left.svg"
                                  << int(QStyle::SP_ArrowLeft);
        QTest::newRow("next") << true << "go-next-symbolic" << ":/icons/chevron-right.svg"
                              << int(QStyle::SP_ArrowRight);
    }
    void monthButtonsShowChevrons()
    {
        QFETCH(bool, next);
        QFETCH(QString, themeName);
        QFETCH(QString, drawing);
        QFETCH(int, styleArrow);
        // Each row checks one button: previous or next.
        QToolButton *button = next ? calendar->nextButton() : calendar->previousButton();
        const QSize size = button->iconSize();
        const QImage shown = button->icon().pixmap(size).toImage();
        QVERIFY(!shown.isNull());
        // Whatever the source of the icon, it must differ from the style's standard arrow at the
        // button's icon size.
        QVERIFY(shown != button->style()->standardIcon(QStyle::StandardPixmap(styleArrow)).pixmap(size).toImage());
        // The theme's icon is used when the theme provides it; otherwise the bundled SVG resource
        // is used, compared pixel for pixel.
        if (QIcon::hasThemeIcon(themeName))
            QCOMPARE(button->icon().name(), themeName);
        else
            QCOMPARE(shown, QIcon(drawing).pixmap(size).toImage());
    }

    void monthNavigationAcrossTheYear()
    {
        QCOMPARE(calendar->month(), (LocalDate{2026, 4, 1}));
        QCOMPARE(calendar->titleLabel()->text(), QStringLiteral("April 2026"));
        // Next is disabled in today's month, because no month after today's can be shown.
        QVERIFY(!calendar->nextButton()->isEnabled());
        QCOMPARE(calendar->previousButton()->toolTip(), QStringLiteral("Previous month"));
        QCOMPARE(calendar->nextButton()->toolTip(), QStringLiteral("Next month"));

        QTest::mouseClick(calendar->previousButton(), Qt::LeftButton);
        QCOMPARE(calendar->titleLabel()->text(), QStringLiteral("March 2026"));
        QVERIFY(calendar->nextButton()->isEnabled());
        // Moving to March loads March's summaries, so the 31 March page (60 s written) shows "1m".
        QVERIFY(calendar->summaries().contains(LocalDate{2026, 3, 31}));
        QCOMPARE(cell({2026, 3, 31})->minutesText(), QStringLiteral("1m"));

        // Three more months back from March reach December 2025, crossing the year; December's 31
        // days give 31 cells.
        for (int i = 0; i < 3; ++i)
            QTest::mouseClick(calendar->previousButton(), Qt::LeftButton);
        QCOMPARE(calendar->month(), (LocalDate{2025, 12, 1}));
        QCOMPARE(calendar->titleLabel()->text(), QStringLiteral("December 2025"));
        QCOMPARE(calendar->grid()->cells().size(), 31);

        QTest::mouseClick(calendar->nextButton(), Qt::LeftButton);
        QCOMPARE(calendar->month(), (LocalDate{2026, 1, 1}));
        QCOMPARE(calendar->titleLabel()->text(), QStringLiteral("January 2026"));
    }

    void selectionIsKeptAcrossMonths()
    {
        click({2026, 4, 3});
        QVERIFY(cell({2026, 4, 3})->isSelected());
        calendar->moveMonth(-1);
        QCOMPARE(calendar->selected(), (std::optional<LocalDate>{{2026, 4, 3}}));
        calendar->moveMonth(1);
        QVERIFY(cell({2026, 4, 3})->isSelected());
        // Returning to April keeps the reader of the selected 3 April in the right pane.
        QVERIFY(qobject_cast<ArchiveReaderView *>(calendar->detail()));
    }

    void dayDetail_data()
    {
        QTest::addColumn<LocalDate>("day");
        QTest::addColumn<QString>("text");

        // The pane text for a day depends on its kind: a future day, a past day without a page
        // (its date's quip), or today.
        QTest::newRow("future") << LocalDate{2026, 4, 20} << "Not written yet.";
        QTest::newRow("past day without a page") << LocalDate{2026, 4, 13} << CalendarView::quip({2026, 4, 13});
        QTest::newRow("today") << today << "This is today.";
    }
    void dayDetail()
    {
        QFETCH(LocalDate, day);
        QFETCH(QString, text);

        // Before any click the pane is the hint label.
        auto *hint = qobject_cast<QLabel *>(calendar->detail());
        QVERIFY(hint);
        QCOMPARE(hint->text(), QStringLiteral("Choose a day to read what you wrote."));

        click(day);
        QCOMPARE(calendar->selected(), std::optional(day));
        QVERIFY(cell(day)->isSelected());
        const auto labels = calendar->detail()->findChildren<QLabel *>();
        // The pane may be a lone label or a composite, as in detailShows.
        const bool shown = qobject_cast<QLabel *>(calendar->detail())
                               ? qobject_cast<QLabel *>(calendar->detail())->text() == text
                               : std::any_of(labels.begin(), labels.end(), [&](QLabel *l) { return l->text() == text; });
        QVERIFY(shown);
    }

    // A quip depends only on the date. The rows pin which entry each date picks, including a
    // negative year.
    void quips_data()
    {
        QTest::addColumn<LocalDate>("day");
        QTest::addColumn<QString>("quip");
        QTest::newRow("index 0") << LocalDate{2026, 3, 9} << "The keyboard missed you.";
        QTest::newRow("index 1") << LocalDate{2026, 3, 10} << "Not exactly your most prolific day.";
        // Reached by going back far enough: the remainder of a negative number.
        QTest::newRow("year below 1") << LocalDate{-1, 1, 1} << "A blank page, preserved in perfect condition.";
    }
    void quips()
    {
        QFETCH(LocalDate, day);
        QFETCH(QString, quip);
        QCOMPARE(CalendarView::quip(day), quip);
    }

    // The month takes the focus on today; the arrow keys, Home, End, Page Up and Page Down
    // move it without selecting, across months but not past today's.
    void keysMoveTheFocusedDay_data()
    {
        QTest::addColumn<LocalDate>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("keypad");
        QTest::addColumn<LocalDate>("to");

        // Left and Right move one day, Up and Down a week, Home and End go to the month's first
        // and last day. Page Up and Page Down move a month with the same day number, clamped to
        // the shorter month.
        QTest::newRow("right") << today << int(Qt::Key_Right) << false << LocalDate{2026, 4, 15};
        QTest::newRow("left") << today << int(Qt::Key_Left) << false << LocalDate{2026, 4, 13};
        QTest::newRow("keypad left") << today << int(Qt::Key_Left) << true << LocalDate{2026, 4, 13};
        QTest::newRow("up a week") << today << int(Qt::Key_Up) << false << LocalDate{2026, 4, 7};
        QTest::newRow("down a week") << today << int(Qt::Key_Down) << false << LocalDate{2026, 4, 21};
        QTest::newRow("home") << today << int(Qt::Key_Home) << false << LocalDate{2026, 4, 1};
        QTest::newRow("end") << today << int(Qt::Key_End) << false << LocalDate{2026, 4, 30};
        QTest::newRow("left from the 1st") << LocalDate{2026, 4, 1} << int(Qt::Key_Left) << false
                                           << LocalDate{2026, 3, 31};
        // Up from 3 April: 3 − 7 = −4, which lands 4 days before 31 March, on 27 March.
        QTest::newRow("up from the first week") << LocalDate{2026, 4, 3} << int(Qt::Key_Up) << false
                                                << LocalDate{2026, 3, 27};
        QTest::newRow("right from the last day") << LocalDate{2026, 3, 31} << int(Qt::Key_Right) << false
                                                 << LocalDate{2026, 4, 1};
        // Down from 28 March: 28 + 7 = 35, which is 4 days past 31 March, so 4 April.
        QTest::newRow("down from the last week") << LocalDate{2026, 3, 28} << int(Qt::Key_Down) << false
                                                 << LocalDate{2026, 4, 4};
        QTest::newRow("left across the year") << LocalDate{2026, 1, 1} << int(Qt::Key_Left) << false
                                              << LocalDate{2025, 12, 31};
        QTest::newRow("page up") << today << int(Qt::Key_PageUp) << false << LocalDate{2026, 3, 14};
        QTest::newRow("page down to a shorter month") << LocalDate{2026, 1, 31} << int(Qt::Key_PageDown) << false
                                                      << LocalDate{2026, 2, 28};
        // Any move whose target falls after today's month leaves the focus where it was. Moving
        // within April, even into future days, is allowed.
        QTest::newRow("not past today's month: right") << LocalDate{2026, 4, 30} << int(Qt::Key_Right) << false
                                                       << LocalDate{2026, 4, 30};
        QTest::newRow("not past today's month: down") << LocalDate{2026, 4, 28} << int(Qt::Key_Down) << false
                                                      << LocalDate{2026, 4, 28};
        QTest::newRow("not past today's month: page down") << today << int(Qt::Key_PageDown) << false << today;
    }
    void keysMoveTheFocusedDay()
    {
        QFETCH(LocalDate, from);
        QFETCH(int, key);
        QFETCH(bool, keypad);
        QFETCH(LocalDate, to);

        QVERIFY(focusTheCalendar());
        // Gaining focus puts it on today's cell, and the screen reader hears today's name.
        QCOMPARE(QApplication::focusWidget(), cell(today));
        QCOMPARE(calendar->grid()->accessibleName(), QStringLiteral("April 2026"));
        QVERIFY(ScreenReading::focusedName().startsWith(QStringLiteral("Tuesday, April 14")));
        // Shows the start day's month by the difference in months. For example, for 1 January
        // 2026: (2026 − 2026) × 12 + 1 − 4 = −3.
        calendar->moveMonth(int((from.year - today.year) * 12 + from.month - today.month));
        // The click selects the start day. The final check proves that the key moved only the
        // focus and left this selection as it was.
        click(from);
        QCOMPARE(QApplication::focusWidget(), cell(from));

        type(Qt::Key(key), keypad ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(calendar->month(), to.firstOfMonth());
        QVERIFY(cell(to));
        QCOMPARE(QApplication::focusWidget(), cell(to));
        QCOMPARE(ScreenReading::focusedName(), cell(to)->accessibleName());
        QVERIFY(ScreenReading::focusedName().startsWith(DateTexts::weekdayMonthDay(to)));
        QCOMPARE(calendar->grid()->accessibleName(), DateTexts::monthAndYear(to));
        QCOMPARE(calendar->selected(), std::optional(from));
    }

    // Return, keypad Enter and Space open the focused day as a click does, also while
    // today's pane makes Return the window's way back to the page.
    void keysOpenTheFocusedDay_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("keypad");
        QTest::addColumn<LocalDate>("day");
        // An empty text means the day has a page, so the pane must be the reader.
        QTest::addColumn<QString>("text"); // empty for the reader

        QTest::newRow("Return, a page") << int(Qt::Key_Return) << false << LocalDate{2026, 4, 3} << "";
        QTest::newRow("Enter, no page") << int(Qt::Key_Enter) << true << LocalDate{2026, 4, 13}
                                        << CalendarView::quip({2026, 4, 13});
        QTest::newRow("Space, a future day") << int(Qt::Key_Space) << false << LocalDate{2026, 4, 20}
                                             << "Not written yet.";
        QTest::newRow("Return, today") << int(Qt::Key_Return) << false << today << "This is today.";
    }
    void keysOpenTheFocusedDay()
    {
        QFETCH(int, key);
        QFETCH(bool, keypad);
        QFETCH(LocalDate, day);
        QFETCH(QString, text);

        QSignalSpy back(calendar, &CalendarView::backToTodayRequested);
        QVERIFY(focusTheCalendar());
        // Opens today's pane first, where Return is also the window's way back to the page. The
        // open key must then open the focused day and not emit backToTodayRequested, which is
        // checked at the end.
        click(today);
        QVERIFY(detailShows(QStringLiteral("This is today.")));
        // Steps the focus within April by the day difference: 11 Lefts for 3 April, 6 Rights for
        // 20 April. Only one of the two loops runs.
        for (qint64 i = 0; i < day.day - today.day; ++i)
            type(Qt::Key_Right);
        for (qint64 i = 0; i < today.day - day.day; ++i)
            type(Qt::Key_Left);
        QCOMPARE(QApplication::focusWidget(), cell(day));

        type(Qt::Key(key), keypad ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(calendar->selected(), std::optional(day));
        QVERIFY(cell(day)->isSelected());
        if (text.isEmpty())
            QVERIFY(qobject_cast<ArchiveReaderView *>(calendar->detail()));
        else
            QVERIFY(detailShows(text));
        QCOMPARE(back.count(), 0);
        // The rebuilt month keeps the focus on the day.
        QCOMPARE(QApplication::focusWidget(), cell(day));
    }

    // The focused day wears a ring in the accent colour; the day it leaves loses it.
    void focusedDayShowsARing()
    {
        const LocalDate monday{2026, 4, 13};
        QVERIFY(focusTheCalendar());
        // Before any move, Monday has no accent pixels at all, so the counts below come only from
        // the ring.
        QCOMPARE(accentPixels(cell(monday)), 0);
        const int ringOfToday = accentPixels(cell(today));
        // The ring of the focused today covers more accent pixels than the cell is tall.
        QVERIFY2(ringOfToday > cell(today)->height(), qPrintable(QString::number(ringOfToday)));

        type(Qt::Key_Left);
        QCOMPARE(QApplication::focusWidget(), cell(monday));
        const int ring = accentPixels(cell(monday));
        // A full ring around Monday must exceed one perimeter's worth of pixels, 2 × (width +
        // height).
        QVERIFY2(ring > 2 * (cell(monday)->width() + cell(monday)->height()), qPrintable(QString::number(ring)));
        // Once the focus leaves today, no pixel of today's cell is within the accent threshold, so
        // today's own outline does not count as a ring.
        QCOMPARE(accentPixels(cell(today)), 0);
    }

    // Tab goes from the month buttons to the month's focused day and on to the day's
    // pane; Return presses the focused month button; Escape leaves the calendar.
    void tabReturnAndEscape()
    {
        QSignalSpy back(calendar, &CalendarView::backToTodayRequested);
        QVERIFY(focusTheCalendar());
        click(today);
        // With today clicked, the pane holds the back-to-today button that Tab reaches from the
        // month.
        auto *backButton = calendar->detail()->findChild<QPushButton *>(QStringLiteral("backToToday"));
        QVERIFY(backButton);
        // Tab wraps from the focused day to the pane's button, then to the previous-month button.
        type(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), backButton);
        type(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), calendar->previousButton());
        // Next month is off in today's month.
        type(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), cell(today));

        type(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), calendar->previousButton());
        // Return on the focused previous-month button moves to March without asking to go back to
        // today.
        type(Qt::Key_Return);
        QCOMPARE(calendar->month(), (LocalDate{2026, 3, 1}));
        QCOMPARE(back.count(), 0);
        type(Qt::Key_Tab);
        // In March, next-month is enabled and so joins the Tab order.
        QCOMPARE(QApplication::focusWidget(), calendar->nextButton());
        type(Qt::Key_Tab);
        // The focused day followed the month change with the same day number, 14 March.
        QCOMPARE(QApplication::focusWidget(), cell({2026, 3, 14}));
        type(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), calendar->detail()->findChild<QPushButton *>(QStringLiteral("backToToday")));

        // Shift+Tab returns to the day cell. Escape there leaves the calendar by emitting
        // backToTodayRequested once.
        type(Qt::Key_Tab, Qt::ShiftModifier);
        type(Qt::Key_Escape);
        QCOMPARE(back.count(), 1);
    }

    // A page's reader takes the focus after the month, for scrolling by keys, and Tab
    // leaves it again.
    void tabPassesThroughTheReader()
    {
        QVERIFY(focusTheCalendar());
        // Home goes to 1 April and two Rights to 3 April. Return opens its reader while the focus
        // stays on the cell.
        type(Qt::Key_Home);
        type(Qt::Key_Right);
        type(Qt::Key_Right);
        type(Qt::Key_Return);
        auto *reader = qobject_cast<ArchiveReaderView *>(calendar->detail());
        QVERIFY(reader);
        QCOMPARE(QApplication::focusWidget(), cell({2026, 4, 3}));
        type(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), reader->editor());
        // Tab from the reader's editor wraps to the previous-month button. The editor's text is
        // unchanged, so Tab is not inserted as text.
        type(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), calendar->previousButton());
        QCOMPARE(reader->editor()->toPlainText(), QStringLiteral("one two three"));
        type(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), reader->editor());
        type(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), cell({2026, 4, 3}));
    }

    void backToTodaysPage()
    {
        QSignalSpy back(calendar, &CalendarView::backToTodayRequested);
        click(today);
        auto *button = calendar->detail()->findChild<QPushButton *>(QStringLiteral("backToToday"));
        QVERIFY(button);
        // Clicking the button and pressing Return on the calendar each emit the signal once, for
        // two in all.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(back.count(), 1);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(calendar, Qt::Key_Return);
        QCOMPARE(back.count(), 2);
    }

    void readerOfAPastDay()
    {
        click({2026, 4, 3});
        auto *reader = qobject_cast<ArchiveReaderView *>(calendar->detail());
        QVERIFY(reader);
        QCOMPARE(reader->titleLabel()->text(), QStringLiteral("Friday, April 3, 2026"));
        // 1530 s is 25.5 minutes, rounded to 26 here. The goal of 900 s reads "15 min", and "one
        // two three" counts 3 words.
        QCOMPARE(reader->captionLabel()->text(),
                 QStringLiteral("26 min written · goal of 15 min reached · 3 words · archived"));
        QVERIFY(reader->editor());
        QVERIFY(reader->editor()->isReadOnly());
        QCOMPARE(reader->editor()->toPlainText(), QStringLiteral("one two three"));
        // Typing into the read-only editor leaves the text unchanged.
        QTest::keyClicks(reader->editor(), "more");
        QCOMPARE(reader->editor()->toPlainText(), QStringLiteral("one two three"));

        // 9 April was opened with nothing written, so the reader has no editor, only the empty
        // label. Its caption still shows 0 minutes and 0 words.
        click({2026, 4, 9});
        reader = qobject_cast<ArchiveReaderView *>(calendar->detail());
        QVERIFY(reader);
        QVERIFY(!reader->editor());
        QCOMPARE(reader->emptyLabel()->text(), QStringLiteral("The editor was opened, but nothing was written."));
        QCOMPARE(reader->captionLabel()->text(), QStringLiteral("0 min written · 0 words · archived"));
    }

    void readerHeaderLinesUpWithTheText_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("wide") << 1200;
        QTest::newRow("narrow") << 600;
    }
    void readerHeaderLinesUpWithTheText()
    {
        QFETCH(int, width);
        ArchiveReaderView reader(summaryOf(version(QStringLiteral("text"), std::nullopt, false, 0), true, 0));
        reader.resize(width, 500);
        reader.show();
        QVERIFY(QTest::qWaitForWindowExposed(&reader));
        // The editor spans the full width; the title and caption must start at its text inset.
        QCOMPARE(reader.editor()->width(), width);
        // The lines span the editor's text column: at most 680 wide, centred, 32 in at least.
        const int inset = WritingEditor::horizontalInset(width);
        for (QLabel *line : {reader.titleLabel(), reader.captionLabel()}) {
            QCOMPARE(line->mapTo(&reader, QPoint(0, 0)).x(), inset);
            // Each header line is as wide as the text column. For example, at 1200 px that is
            // min(1136, 680) = 680; at 600 px it is min(536, 680) = 536.
            QCOMPARE(line->width(), std::min(width - 2 * 32, 680));
        }
    }

    // A page taller than the pane opens at its first line.
    void readerOpensAtTheFirstLine()
    {
        QStringList lines;
        // Sixty lines in a 400 px high reader guarantee a scroll range, so a top position of 0 is
        // meaningful.
        for (int i = 1; i <= 60; ++i)
            lines << QStringLiteral("Line %1 of a long page").arg(i);
        ArchiveReaderView reader(summaryOf(version(lines.join(u'\n'), std::nullopt, false, 0), true, 0));
        reader.resize(700, 400);
        reader.show();
        QVERIFY(QTest::qWaitForWindowExposed(&reader));
        QScrollBar *scroll = reader.editor()->verticalScrollBar();
        QVERIFY(scroll->maximum() > 0);
        QCOMPARE(scroll->value(), 0);
        // Besides the scroll bar, the block under the top-left corner must be the first line.
        QCOMPARE(reader.editor()->cursorForPosition(QPoint(1, 1)).block().blockNumber(), 0);
    }

    // The reader scrolls by keys as any read-only text does, from the top or from where
    // the mouse wheel left it; the text is named by its day.
    void readerScrollsByKeys_data()
    {
        QTest::addColumn<bool>("wheeled");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        // "up" also requires the result to stay above 0, so a single step must not jump to the
        // top.
        QTest::addColumn<QString>("to"); // down, up, top or bottom
        const int none = Qt::NoModifier;
        QTest::newRow("Down") << false << int(Qt::Key_Down) << none << "down";
        QTest::newRow("Page Down") << false << int(Qt::Key_PageDown) << none << "down";
        QTest::newRow("Space") << false << int(Qt::Key_Space) << none << "down";
        QTest::newRow("End") << false << int(Qt::Key_End) << none << "bottom";
        QTest::newRow("Ctrl+End") << false << int(Qt::Key_End) << int(Qt::ControlModifier) << "bottom";
        QTest::newRow("wheel, Page Down") << true << int(Qt::Key_PageDown) << none << "down";
        QTest::newRow("wheel, Down") << true << int(Qt::Key_Down) << none << "down";
        QTest::newRow("wheel, Up") << true << int(Qt::Key_Up) << none << "up";
        QTest::newRow("wheel, Page Up") << true << int(Qt::Key_PageUp) << none << "up";
        QTest::newRow("wheel, Shift+Space") << true << int(Qt::Key_Space) << int(Qt::ShiftModifier) << "up";
        QTest::newRow("wheel, Home") << true << int(Qt::Key_Home) << none << "top";
        QTest::newRow("wheel, Ctrl+Home") << true << int(Qt::Key_Home) << int(Qt::ControlModifier) << "top";
    }
    void readerScrollsByKeys()
    {
        QFETCH(bool, wheeled);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, to);
        // 2 April has no page from init. This one has 200 lines, and loadMonth makes the calendar
        // see it.
        const LocalDate day{2026, 4, 2};
        QStringList lines;
        for (int i = 0; i < 200; ++i)
            lines << QStringLiteral("Line %1 of a long page.").arg(i);
        addPage({day, lines.join(u'\n'), 900, true, 1530});
        calendar->loadMonth();
        QVERIFY(focusTheCalendar());
        click(day);
        auto *reader = qobject_cast<ArchiveReaderView *>(calendar->detail());
        QVERIFY(reader);
        // Tab from the clicked day's cell moves the focus into the reader's editor, so keys scroll
        // it.
        type(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), reader->editor());
        QScrollBar *scroll = reader->editor()->verticalScrollBar();
        QVERIFY(scroll->maximum() > 100);
        if (wheeled) {
            QWidget *viewport = reader->editor()->viewport();
            const QPointF at = viewport->rect().center();
            // Fifteen wheel notches down (a delta of −120 each). The result is checked to stay at
            // least 10 away from both ends, so up and down moves both have room.
            for (int turn = 0; turn < 15; ++turn) {
                QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(viewport, &wheel);
            }
            QVERIFY(scroll->value() > 10);
            QVERIFY(scroll->value() < scroll->maximum() - 10);
        }
        const int before = scroll->value();

        type(Qt::Key(key), Qt::KeyboardModifiers(modifiers));

        const int after = scroll->value();
        const QString moved = QStringLiteral("%1 to %2 of %3").arg(before).arg(after).arg(scroll->maximum());
        // Down moves must increase the value and up moves must decrease it. Top and bottom moves
        // must reach exactly 0 or the maximum.
        if (to == "down")
            QVERIFY2(after > before, qPrintable(moved));
        else if (to == "up")
            QVERIFY2(after < before && after > 0, qPrintable(moved));
        else
            QVERIFY2(after == (to == "top" ? 0 : scroll->maximum()), qPrintable(moved));
        // Scrolling keys must not alter the read-only text. The editor is named for a screen
        // reader by its full date.
        QCOMPARE(reader->editor()->toPlainText(), lines.join(u'\n'));
        QCOMPARE(ScreenReading::focusedName(), QStringLiteral("Thursday, April 2, 2026"));
    }

    void reloadKeepsTheReaderOfTheSameDay()
    {
        const LocalDate day{2026, 4, 3};
        click(day);
        auto *reader = qobject_cast<ArchiveReaderView *>(calendar->detail());
        QVERIFY(reader);
        WritingEditor *editor = reader->editor();
        QTextCursor cursor = editor->textCursor();
        // Positions 4 to 7 of "one two three" select "two". The checks below show that the
        // selection survives reloads.
        cursor.setPosition(4);
        cursor.setPosition(7, QTextCursor::KeepAnchor);
        editor->setTextCursor(cursor);

        // An unchanged summary and a second click on the day keep the very same reader.
        emit sync->lastSyncedAtChanged();
        click(day);
        QCOMPARE(calendar->detail(), reader);
        QCOMPARE(editor->textCursor().selectedText(), QStringLiteral("two"));

        // Another version of the day is shown: the reader and its editor follow in place.
        store->writer().write([&](Database &db) {
            // Records a longer alternate and chooses it for display, so the next reload shows it.
            // The caption counts 2 versions: the original and this one.
            const EntryVersion other = version(QStringLiteral("one two three four"), 900, true, 1530);
            JournalStore::recordAlternates({other}, day, QString(), morning, db);
            insertRecord(db, DisplayChoice{day, other.contentHash(), morning});
        });
        emit sync->lastSyncedAtChanged();
        QCOMPARE(calendar->detail(), reader);
        QCOMPARE(reader->editor(), editor);
        QCOMPARE(editor->toPlainText(), QStringLiteral("one two three four"));
        QCOMPARE(editor->textCursor().selectedText(), QStringLiteral("two"));
        QCOMPARE(reader->captionLabel()->text(),
                 QStringLiteral("26 min written · goal of 15 min reached · 4 words · archived · 2 versions kept"));

        // A different day replaces the reader with a new one.
        click({2026, 4, 7});
        QVERIFY(calendar->detail() != reader);
        QVERIFY(qobject_cast<ArchiveReaderView *>(calendar->detail()));
    }

    void caption_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<std::optional<qint64>>("goal");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<int>("alternates");
        QTest::addColumn<QString>("caption");

        const std::optional<qint64> none;
        // 89 s is 1.48 minutes and rounds to 1; 90 s is 1.5 and rounds to 2. Word counts have no
        // singular form ("1 words").
        QTest::newRow("89 s rounds down") << 89.0 << none << false << "a" << true << 0
                                          << "1 min written · 1 words · archived";
        // Not archived, so the caption ends in "in progress".
        QTest::newRow("90 s rounds up") << 90.0 << none << false << "a b" << false << 0
                                        << "2 min written · 2 words · in progress";
        QTest::newRow("goal reached") << 900.0 << std::optional<qint64>(900) << true << "a" << true << 0
                                      << "15 min written · goal of 15 min reached · 1 words · archived";
        // A goal of 959 s reads "goal 15 min": the goal's leftover seconds are dropped, while
        // written time is rounded.
        QTest::newRow("goal not reached, seconds dropped")
            << 30.0 << std::optional<qint64>(959) << false << "" << true << 0
            << "1 min written · goal 15 min · 0 words · archived";
        QTest::newRow("versions kept") << 0.0 << none << false << "a" << true << 2
                                       << "0 min written · 1 words · archived · 3 versions kept";
    }
    void caption()
    {
        QFETCH(double, seconds);
        QFETCH(std::optional<qint64>, goal);
        QFETCH(bool, completed);
        QFETCH(QString, markdown);
        QFETCH(bool, archived);
        QFETCH(int, alternates);
        QFETCH(QString, caption);

        const DaySummary summary = summaryOf(version(markdown, goal, completed, seconds), archived, alternates);
        QCOMPARE(ArchiveReaderView::captionText(summary), caption);
    }

    void reloadsWhenASyncPassEnds()
    {
        const LocalDate eleventh{2026, 4, 11};
        click(eleventh);
        // Selecting a day without a page shows no summary for it. A page written straight to the
        // store stays unseen until a reload.
        QVERIFY(!calendar->summaries().contains(eleventh));
        addPage({eleventh, "from the other machine", std::nullopt, false, 300});
        QVERIFY(!calendar->summaries().contains(eleventh));

        // The end of a sync pass reloads the month. The cell then shows the partial dot and "5m"
        // for 300 s, and the pane of the selected day becomes its reader.
        emit sync->lastSyncedAtChanged();
        QVERIFY(calendar->summaries().contains(eleventh));
        QCOMPARE(DayIndicator::color(cell(eleventh)->summary()), DayIndicator::partialColor());
        QCOMPARE(cell(eleventh)->minutesText(), QStringLiteral("5m"));
        auto *reader = qobject_cast<ArchiveReaderView *>(calendar->detail());
        QVERIFY(reader);
        QCOMPARE(reader->editor()->toPlainText(), QStringLiteral("from the other machine"));
    }

    void failedLoadShowsTheErrorUntilALoadSucceeds()
    {
        // Renaming the entries table makes the next month load fail. Moving back a month triggers
        // that load.
        store->writer().write([](Database &db) { db.execute("ALTER TABLE entries RENAME TO entries_away"); });
        calendar->moveMonth(-1);
        QVERIFY(calendar->summaries().isEmpty());
        QVERIFY(calendar->errorLabel()->isVisible());
        QVERIFY(calendar->errorLabel()->text().startsWith(QStringLiteral("Couldn't load this month: ")));
        QVERIFY(calendar->errorLabel()->text().contains(QStringLiteral("no such table")));
        // On failure the summaries are emptied, so no cell keeps an old summary.
        QVERIFY(!cell({2026, 3, 31})->summary());

        // The table is renamed back before moving, so the next load succeeds. A successful load
        // hides the error and restores the summaries.
        store->writer().write([](Database &db) { db.execute("ALTER TABLE entries_away RENAME TO entries"); });
        calendar->moveMonth(1);
        QVERIFY(!calendar->errorLabel()->isVisible());
        QVERIFY(!calendar->loadError());
        QVERIFY(cell({2026, 4, 3})->summary());
    }
};

// One QApplication runs every test function in order. The .moc include is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(CalendarTest)
#include "tst_calendar.moc"
