#include "BenchJournal.h"
#include "BenchRatio.h"

#include <QCoreApplication>

// Start-up to first paint, each start a new process: Tamsel's window on a journal of one day
// and of 36,500 days, against a bare Qt window of the same size. Each is a program of its own
// (tamsel_window links what the application links, bare_window Qt alone), so that each row
// pays for its own libraries and nothing of the benchmark's. Each iteration's time runs from
// starting the process until it reports its first paint; the counters give what the process
// had read by then (rchar: every byte read through read(); disk_read: what came from the disk
// rather than the page cache).
namespace {

void timeStarts(benchmark::State &state, const QString &program, const QStringList &arguments,
                const QString &dataHome)
{
    // The first start after the journal was made, and the caches of the program's files.
    runChild(program, arguments, dataHome);
    double rchar = 0, diskRead = 0;
    for (auto _ : state) {
        double seconds = 0;
        const QList<QByteArray> words = runChild(program, arguments, dataHome, &seconds);
        if (words.size() != 3 || words[0] != "painted") {
            state.SkipWithError("the window did not paint");
            return;
        }
        state.SetIterationTime(seconds);
        rchar += double(words[1].toLongLong());
        diskRead += double(words[2].toLongLong());
    }
    const double n = double(state.iterations());
    state.counters["rchar_MB"] = rchar / n / 1e6;
    state.counters["disk_read_MB"] = diskRead / n / 1e6;
}

// A program built beside this one.
QString sibling(const char *name)
{
    return QCoreApplication::applicationDirPath() + u'/' + QLatin1String(name);
}

void bareWindow(benchmark::State &state)
{
    timeStarts(state, sibling("bare_window"), {QStringLiteral("paint")}, QString());
}
BENCHMARK(bareWindow)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void tamselStart(benchmark::State &state)
{
    timeStarts(state, sibling("tamsel_window"), {QStringLiteral("paint")},
               BenchJournal::of(int(state.range(0))).home.path());
}
BENCHMARK(tamselStart)->Arg(1)->Arg(36500)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    const char *bare = "bareWindow/iterations:10/manual_time";
    return runWithRatios(argc, argv,
                         {{"tamselStart/1/iterations:10/manual_time", bare},
                          {"tamselStart/36500/iterations:10/manual_time", bare}});
}
