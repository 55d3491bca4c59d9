#include "BenchJournal.h"
#include "BenchRatio.h"
#include "BenchWindow.h"

#include "CalendarView.h"
#include "RootView.h"
#include "TamselApp.h"

#include <QCalendarWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QToolButton>

// The calendar as a person meets it, in Tamsel's real window on a journal of 36,500 days:
// opening it from today's page (the toolbar's toggle), and going one month back in it. Each
// iteration times the step and everything it posted: layout, painting and the deletion of
// what it left behind. The baseline is a bare window of the same size whose stacked widget
// switches from a plain-text editor holding today's page to a second page of its own.
namespace {

// Everything the step posted, as the event loop delivers it: layout, the window's update
// (asked for at once, see main()), and the deletion of what the step left behind. Until the
// window has painted, as a step always changes what it shows.
void deliverPosted()
{
    struct PaintSeen : QObject {
        bool seen = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            seen = seen || event->type() == QEvent::Paint;
            return false;
        }
    } paint;
    QCoreApplication::instance()->installEventFilter(&paint);
    for (int i = 0; i < 1000 && !paint.seen; ++i)
        QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(&paint);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Out of line so that a profiler can collect it alone (valgrind --toggle-collect='*timeSteps*').
template <class Step, class Back>
__attribute__((noinline)) void timeSteps(benchmark::State &state, Step step, Back back)
{
    // The first time round makes what later times find made (fonts, icons, caches).
    step();
    deliverPosted();
    back();
    deliverPosted();
    for (auto _ : state) {
        step();
        deliverPosted();
        state.PauseTiming();
        back();
        deliverPosted();
        state.ResumeTiming();
    }
}

void bareSwitch(benchmark::State &state)
{
    QStackedWidget window;
    auto *page = new QPlainTextEdit;
    page->setFont(BenchWindow::editorFont());
    page->setPlainText(BenchJournal::pageText());
    window.addWidget(page);
    window.addWidget(new QCalendarWidget);
    window.resize(BenchWindow::width, BenchWindow::height);
    window.show();
    deliverPosted();
    timeSteps(state, [&] { window.setCurrentIndex(1); }, [&] { window.setCurrentIndex(0); });
}
BENCHMARK(bareSwitch)->Unit(benchmark::kMillisecond);

// Tamsel's main window on the journal of `days` days.
struct Tamsel {
    TamselApp app;
    QMainWindow *window;
    RootView *root;

    explicit Tamsel(int days)
    {
        qputenv("XDG_DATA_HOME", BenchJournal::of(days).home.path().toLocal8Bit());
        window = app.mainWindow();
        root = qobject_cast<RootView *>(window->centralWidget());
        window->show();
        window->activateWindow();
        deliverPosted();
    }
};

void calendarOpen(benchmark::State &state)
{
    Tamsel tamsel(int(state.range(0)));
    if (!tamsel.root) {
        state.SkipWithError("the journal did not open");
        return;
    }
    timeSteps(state, [&] { tamsel.root->toggleCalendar(); }, [&] { tamsel.root->toggleCalendar(); });
}
BENCHMARK(calendarOpen)->Arg(36500)->Unit(benchmark::kMillisecond);

void calendarMonthBack(benchmark::State &state)
{
    Tamsel tamsel(int(state.range(0)));
    if (!tamsel.root) {
        state.SkipWithError("the journal did not open");
        return;
    }
    tamsel.root->toggleCalendar();
    deliverPosted();
    auto *calendar = qobject_cast<CalendarView *>(tamsel.root->content());
    if (!calendar) {
        state.SkipWithError("the calendar did not open");
        return;
    }
    timeSteps(state, [&] { calendar->previousButton()->click(); }, [&] { calendar->nextButton()->click(); });
}
BENCHMARK(calendarMonthBack)->Arg(36500)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A window's update is painted at the event loop's next turn rather than after the few
    // milliseconds of idle time the platform grants by default, so that a step is timed
    // until its frame is painted and no longer.
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    BenchWindow::useOwnSettings();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    return runWithRatios(argc, argv,
                         {{"calendarOpen/36500", "bareSwitch"}, {"calendarMonthBack/36500", "bareSwitch"}});
}
