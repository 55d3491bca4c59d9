#pragma once

#include "journal/JournalStore.h"

#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <cstdio>
#include <map>
#include <memory>

// A journal of `days` daily pages ending with today's open one, in a data folder of its own
// (the XDG_DATA_HOME of a started application), onboarded. Every page holds about 5,900
// bytes of text and one writing session; the earlier days are archived by the store's own
// day change.
struct BenchJournal {
    QTemporaryDir home;

    explicit BenchJournal(int days)
    {
        auto store = JournalStore::open(path());
        store->markOnboarded();
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const LocalDate today = store->rollOver(Instant::now(), zone, WritingDayPolicy::standard());
        const QString text = pageText();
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

    static QString pageText()
    {
        return QStringLiteral("# A day\n\nSome words about the day, written slowly and with care. ").repeated(90);
    }

    QString path() const { return home.filePath(QStringLiteral("Tamsel/journal.sqlite")); }

    // One journal per number of days, made on first use and kept for the run.
    static BenchJournal &of(int days)
    {
        static std::map<int, std::unique_ptr<BenchJournal>> made;
        auto &slot = made[days];
        if (!slot) {
            slot = std::make_unique<BenchJournal>(days);
            std::fprintf(stderr, "journal of %d days: %lld bytes\n", days, QFileInfo(slot->path()).size());
        }
        return *slot;
    }
};

// Starts a program as a new process with settings and caches of its own, the same for every
// start (nothing of the person's own settings, an update check, takes part), and the data
// folder `dataHome` when one is given; returns the words of the first line it prints (none
// when it ends without one) and, in `seconds`, the time from its start until that line.
inline QList<QByteArray> runChild(const QString &program, const QStringList &arguments, const QString &dataHome,
                                  double *seconds = nullptr)
{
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
    process.start(program, arguments);
    while (!process.canReadLine() && process.state() != QProcess::NotRunning)
        process.waitForReadyRead(1000);
    if (seconds)
        *seconds = double(clock.nsecsElapsed()) / 1e9;
    const QList<QByteArray> words = process.readLine().trimmed().split(' ');
    process.waitForFinished(120'000);
    return words;
}
