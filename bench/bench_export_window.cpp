#include "BenchRatio.h"

#include "ExportJob.h"
#include "journal/JournalStore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <algorithm>

// How long the window stops answering while an export runs: the largest gap between the
// ticks of a 2 ms timer on the main thread, from just before the export starts until its
// job is over, against the largest gap of the same timer with nothing else to do. Each
// iteration's time is that gap.
namespace {

constexpr int tick = 2;

// A journal file of `days` daily pages, kept for every run of one size.
struct Journal {
    QTemporaryDir dir;
    std::shared_ptr<JournalStore> store;

    explicit Journal(int days)
    {
        store = JournalStore::open(dir.filePath(QStringLiteral("journal.sqlite")));
        const QString text =
            QStringLiteral("# A day\n\nSome words about the day, written slowly and with care. ").repeated(12);
        store->writer().write([&](Database &db) {
            LocalDate date{1926, 1, 1};
            for (int i = 0; i < days; ++i, date = date.addingDays(1)) {
                Entry page;
                page.id = QUuid::createUuid();
                page.entryDate = date;
                page.timezoneId = QStringLiteral("UTC");
                page.markdown = text;
                page.wordCount = 144;
                page.goalSeconds = 900;
                page.updatedAt = page.createdAt = date.date();
                insertRecord(db, page);
            }
        });
    }
};

// Runs the main thread's event loop with the timer until `done`, after calling `begin`
// from inside the loop; returns the largest gap between two ticks in seconds.
template <class Begin, class Done>
double largestGap(Begin begin, Done done)
{
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 largest = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(tick);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        largest = std::max(largest, clock.nsecsElapsed());
        clock.restart();
        if (done())
            loop.quit();
    });
    clock.start();
    timer.start();
    QTimer::singleShot(0, &loop, begin);
    loop.exec();
    return double(largest) / 1e9;
}

void exportWindow(benchmark::State &state)
{
    const int days = int(state.range(0));
    Journal journal(days);
    QWidget window;
    window.resize(980, 760);
    window.show();
    QTemporaryDir out;
    int run = 0;
    double worst = 0;
    for (auto _ : state) {
        const QString folder = out.filePath(QString::number(++run));
        bool over = false;
        const double gap = largestGap(
            [&] {
                ExportJob *job = ExportJob::start(journal.store, folder, LocalDate{2026, 1, 1}, &window);
                QObject::connect(job, &QObject::destroyed, [&] { over = true; });
            },
            [&] { return over; });
        state.SetIterationTime(gap);
        worst = std::max(worst, gap);
        if (QDir(folder + QStringLiteral("/Tamsel 2026-01-01")).count() != uint(days) + 2)
            state.SkipWithError("the export did not write every day");
        QDir(folder).removeRecursively();
    }
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(exportWindow)->Arg(3650)->Arg(36500)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same timer for a second with nothing else to do.
void idleWindow(benchmark::State &state)
{
    QWidget window;
    window.resize(980, 760);
    window.show();
    double worst = 0;
    for (auto _ : state) {
        QElapsedTimer running;
        running.start();
        const double gap = largestGap([] {}, [&] { return running.elapsed() >= 1000; });
        state.SetIterationTime(gap);
        worst = std::max(worst, gap);
    }
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(idleWindow)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return runWithRatios(argc, argv, {{"exportWindow/3650/iterations:3/manual_time", "idleWindow/iterations:3/manual_time"},
                                      {"exportWindow/36500/iterations:3/manual_time", "idleWindow/iterations:3/manual_time"}});
}
