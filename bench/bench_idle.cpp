#include "BenchJournal.h"
#include "BenchRatio.h"
#include "BenchWindow.h"

#include "TamselApp.h"

#include <QApplication>
#include <QFile>
#include <QMainWindow>

// A window left alone, each a new process: Tamsel with today's page open and nothing typed,
// against a focused bare plain-text editor holding the same text in the same font, started
// from a program of its own (bare_window, which links Qt alone). Once the window has painted
// and settled, each iteration measures the processor time (all threads) and the wake-ups of
// the next ten seconds; its time is the processor time a minute. With {0} the caret does not
// blink (a desktop setting), in both: what is left is each window's own work; with {1} it
// blinks, in both.
namespace {

const char *const childFlag = "--idle-of-tamsel";
constexpr double settle = 2;
constexpr double seconds = 10;

int child(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    if (qstrcmp(argv[2], "0") == 0)
        QApplication::setCursorFlashTime(0);
    TamselApp tamsel;
    QWidget *window = tamsel.mainWindow();
    BenchWindow::reportIdle(window, settle, seconds);
    window->show();
    window->activateWindow();
    return QApplication::exec();
}

void measure(benchmark::State &state, const QString &program, const QStringList &arguments, const QString &dataHome)
{
    double wakes = 0;
    for (auto _ : state) {
        const QList<QByteArray> words = runChild(program, arguments, dataHome);
        if (words.size() != 4 || words[0] != "idle") {
            state.SkipWithError("the window did not report");
            return;
        }
        const double minutes = double(words[3].toLongLong()) / 60e9;
        state.SetIterationTime(double(words[1].toLongLong()) / 1e9 / minutes);
        wakes += double(words[2].toLongLong()) / minutes;
    }
    state.counters["wakeups_per_minute"] = wakes / double(state.iterations());
}

QString blink(const benchmark::State &state)
{
    return QString::number(state.range(0));
}

void bareIdle(benchmark::State &state)
{
    static QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("page.md"));
    QFile file(text);
    if (!file.exists() && (!file.open(QIODevice::WriteOnly) || file.write(BenchJournal::pageText().toUtf8()) < 0)) {
        state.SkipWithError("the page could not be written");
        return;
    }
    file.close();
    measure(state, QCoreApplication::applicationDirPath() + QStringLiteral("/bare_window"),
            {QStringLiteral("idle"), QString::number(settle), QString::number(seconds), blink(state), text}, QString());
}
BENCHMARK(bareIdle)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void tamselIdle(benchmark::State &state)
{
    measure(state, QStringLiteral("/proc/self/exe"), {QString::fromLatin1(childFlag), blink(state)},
            BenchJournal::of(1).home.path());
}
BENCHMARK(tamselIdle)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && qstrcmp(argv[1], childFlag) == 0)
        return child(argc, argv);
    QCoreApplication app(argc, argv);
    return runWithRatios(argc, argv,
                         {{"tamselIdle/0/iterations:2/manual_time", "bareIdle/0/iterations:2/manual_time"},
                          {"tamselIdle/1/iterations:2/manual_time", "bareIdle/1/iterations:2/manual_time"}});
}
