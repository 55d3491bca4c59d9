#pragma once

// What the started windows of the benchmarks report about themselves. Qt alone, so that the
// bare windows' own small program (bare_window) pays for nothing of the application.

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sys/resource.h>

namespace BenchWindow {

// The size of the application's main window.
constexpr int width = 980;
constexpr int height = 760;

// Settings and caches of the run's own for the application made in this process, the
// same for all of it: nothing of the person's own settings (an update check) takes part.
inline void useOwnSettings()
{
    static const QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", settings.filePath(QStringLiteral("cache")).toLocal8Bit());
}

// The editor's font: the desktop's general font at 17 pixels.
inline QFont editorFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(17);
    font.setWeight(QFont::Normal);
    return font;
}

// /proc/self/io's figure in bytes, or -1.
inline qint64 ioFigure(const QByteArray &name)
{
    QFile file(QStringLiteral("/proc/self/io"));
    const QByteArray io = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    for (const QByteArray &line : io.split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().toLongLong();
    }
    return -1;
}

// Calls `painted` once, from the event loop, after the first paint of the window's widgets
// (the frame is painted and flushed first).
class FirstPaint final : public QObject {
public:
    FirstPaint(QWidget *window, std::function<void()> painted) : m_window(window), m_painted(std::move(painted))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_painted && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window) {
            QTimer::singleShot(0, this, std::exchange(m_painted, {}));
        }
        return false;
    }

private:
    QWidget *m_window;
    std::function<void()> m_painted;
};

// Prints "painted <rchar> <read_bytes>" at the window's first paint and quits.
inline void reportFirstPaint(QWidget *window)
{
    new FirstPaint(window, [] {
        std::printf("painted %lld %lld\n", ioFigure("rchar"), ioFigure("read_bytes"));
        std::fflush(stdout);
        QCoreApplication::quit();
    });
}

// The process's processor time over all its threads, in nanoseconds.
inline qint64 processorNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Times the process left waiting for something and woke up again.
inline qint64 wakeUps()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Once the window has painted and `settle` seconds more have passed, measures the processor
// time and the wake-ups of the next `seconds` seconds in which nothing is done to the window,
// prints "idle <nanoseconds> <wake-ups> <nanoseconds passed>" and quits.
inline void reportIdle(QWidget *window, double settle, double seconds)
{
    new FirstPaint(window, [window, settle, seconds] {
        QTimer::singleShot(int(settle * 1000), Qt::PreciseTimer, window, [window, seconds] {
            const qint64 cpu = processorNanoseconds();
            const qint64 wakes = wakeUps();
            auto *clock = new QElapsedTimer;
            clock->start();
            QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, window, [cpu, wakes, clock] {
                std::printf("idle %lld %lld %lld\n", processorNanoseconds() - cpu, wakeUps() - wakes,
                            clock->nsecsElapsed());
                std::fflush(stdout);
                delete clock;
                QCoreApplication::quit();
            });
        });
    });
}

} // namespace BenchWindow
