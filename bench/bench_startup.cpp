#include "BenchRatio.h"

#include "TamselApp.h"
#include "journal/JournalStore.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <cstdio>
#include <map>
#include <memory>

// Start-up to first paint, each start a new process: Tamsel's window on a journal of one day
// and of 36,500 days, against a bare Qt window of the same size started from the same
// program. Each iteration's time runs from starting the process until it reports its first
// paint; the counters give what the process had read by then (rchar: every byte read through
// read(); disk_read: what came from the disk rather than the page cache).
namespace {

const char *const childFlag = "--first-paint-of";

// /proc/self/io's figure in bytes, or -1.
qint64 ioFigure(const QByteArray &io, const QByteArray &name)
{
    for (const QByteArray &line : io.split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().toLongLong();
    }
    return -1;
}

// Reports the first paint of the window's widgets once it is on the screen, then quits.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(QWidget *window) : m_window(window) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_painted && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window) {
            m_painted = true;
            // Queued: the frame is painted and flushed first.
            QMetaObject::invokeMethod(
                this,
                [] {
                    QFile file(QStringLiteral("/proc/self/io"));
                    const QByteArray io = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                    std::printf("painted %lld %lld\n", ioFigure(io, "rchar"), ioFigure(io, "read_bytes"));
                    std::fflush(stdout);
                    QCoreApplication::quit();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QWidget *m_window;
    bool m_painted = false;
};

// The started process: "bare" shows an empty window, "tamsel" starts the application on the
// journal in XDG_DATA_HOME as its own start does (without the single-instance lock) and
// closes it properly, so that the next start finds it as after a quit.
int child(int argc, char **argv, const QByteArray &what)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    std::unique_ptr<TamselApp> tamsel;
    QWidget bare;
    QWidget *window = &bare;
    if (what == "tamsel") {
        tamsel = std::make_unique<TamselApp>();
        window = tamsel->mainWindow();
    } else {
        bare.resize(TamselApp::defaultWidth, TamselApp::defaultHeight);
    }
    FirstPaint watch(window);
    app.installEventFilter(&watch);
    window->show();
    return QApplication::exec();
}

// A journal of `days` daily pages ending with today's open one, in a data folder of its own.
// Every page holds about 5,900 bytes of text and one writing session; the earlier days are
// archived by the store's own day change.
struct Journal {
    QTemporaryDir home;

    explicit Journal(int days)
    {
        auto store = JournalStore::open(home.filePath(QStringLiteral("Tamsel/journal.sqlite")));
        store->markOnboarded();
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const LocalDate today = store->rollOver(Instant::now(), zone, WritingDayPolicy::standard());
        const QString text =
            QStringLiteral("# A day\n\nSome words about the day, written slowly and with care. ").repeated(90);
        store->writer().write([&](Database &db) {
            LocalDate date = today.addingDays(1 - days);
            for (int i = 0; i < days; ++i, date = date.addingDays(1)) {
                const Instant written = date.date();
                Entry page;
                page.id = QUuid::createUuid();
                page.entryDate = date;
                page.timezoneId = QStringLiteral("UTC");
                page.markdown = text;
                page.wordCount = 1080;
                page.goalSeconds = 900;
                page.completedAt = written.addingSeconds(960);
                page.localRevision = 40;
                page.updatedAt = page.createdAt = written;
                insertRecord(db, page);
                WritingSession session;
                session.id = QUuid::createUuid();
                session.entryId = page.id;
                session.startedAt = written;
                session.endedAt = written.addingSeconds(1000);
                session.openSeconds = 1000;
                session.activeSeconds = 960;
                session.wordsAtEnd = 1080;
                session.editCount = 5400;
                insertRecord(db, session);
            }
        });
        store->rollOver(Instant::now(), zone, WritingDayPolicy::standard());
    }
};

Journal &journal(int days)
{
    static std::map<int, std::unique_ptr<Journal>> made;
    auto &slot = made[days];
    if (!slot) {
        slot = std::make_unique<Journal>(days);
        std::fprintf(stderr, "journal of %d days: %lld bytes\n", days,
                     QFileInfo(slot->home.filePath(QStringLiteral("Tamsel/journal.sqlite"))).size());
    }
    return *slot;
}

struct Start {
    double seconds = 0;
    qint64 rchar = -1;
    qint64 diskRead = -1;
};

// One start of this program as the child `what`; nullopt when it did not paint.
std::optional<Start> start(const QByteArray &what, const QString &dataHome)
{
    // Settings and caches of their own, the same for every start: nothing of the person's
    // own settings (an update check) takes part.
    static const QTemporaryDir settings;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), settings.filePath(QStringLiteral("cache")));
    if (!dataHome.isEmpty())
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral("/proc/self/exe"), {QString::fromLatin1(childFlag), QString::fromLatin1(what)});
    while (!process.canReadLine() && process.state() != QProcess::NotRunning)
        process.waitForReadyRead(1000);
    Start result;
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    const QList<QByteArray> words = process.readLine().trimmed().split(' ');
    process.waitForFinished(60'000);
    if (words.size() != 3 || words[0] != "painted")
        return std::nullopt;
    result.rchar = words[1].toLongLong();
    result.diskRead = words[2].toLongLong();
    return result;
}

void timeStarts(benchmark::State &state, const QByteArray &what, const QString &dataHome)
{
    // The first start after the journal was made, and the caches of the program's files.
    start(what, dataHome);
    double rchar = 0, diskRead = 0;
    for (auto _ : state) {
        const std::optional<Start> one = start(what, dataHome);
        if (!one) {
            state.SkipWithError("the window did not paint");
            return;
        }
        state.SetIterationTime(one->seconds);
        rchar += double(one->rchar);
        diskRead += double(one->diskRead);
    }
    const double n = double(state.iterations());
    state.counters["rchar_MB"] = rchar / n / 1e6;
    state.counters["disk_read_MB"] = diskRead / n / 1e6;
}

void bareWindow(benchmark::State &state)
{
    timeStarts(state, "bare", QString());
}
BENCHMARK(bareWindow)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void tamselStart(benchmark::State &state)
{
    timeStarts(state, "tamsel", journal(int(state.range(0))).home.path());
}
BENCHMARK(tamselStart)->Arg(1)->Arg(36500)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && qstrcmp(argv[1], childFlag) == 0)
        return child(argc, argv, argv[2]);
    QCoreApplication app(argc, argv);
    const char *bare = "bareWindow/iterations:10/manual_time";
    return runWithRatios(argc, argv,
                         {{"tamselStart/1/iterations:10/manual_time", bare},
                          {"tamselStart/36500/iterations:10/manual_time", bare}});
}
