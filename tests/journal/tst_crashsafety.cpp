/*
 * Checks that a SIGKILL during saving leaves the journal intact and keeps every save that had
 * already returned. The test runs its own executable a second time in child mode. The child saves
 * a growing text in a loop and prints a counter after each save returns. The parent reads the
 * counters until it has seen 300, kills the child and opens the file again. It then checks the
 * database's integrity and that the stored counter is the last reported one or the one after it.
 */
#include "journal/JournalStore.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstdio>

// A process killed while it saves loses nothing that a save already returned.
class CrashSafetyTest : public QObject {
    Q_OBJECT
private slots:
    void killedWhileSaving()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.sqlite");
        QProcess child;
        // The same binary in child mode: main switches to saveLoop when given exactly
        // "--save-loop" and the path.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--save-loop"), path});
        QVERIFY(child.waitForStarted());

        qint64 lastReturned = 0;
        QByteArray pending;
        while (lastReturned < 300) {
            QVERIFY2(child.waitForReadyRead(30'000), "the saving process stopped reporting");
            pending += child.readAllStandardOutput();
            // Only complete lines are parsed and the tail stays in pending. For example
            // "12\n13\n1" sets lastReturned to 13 and keeps "1".
            const qsizetype end = pending.lastIndexOf('\n');
            if (end < 0)
                continue;
            const QList<QByteArray> lines = pending.left(end).split('\n');
            lastReturned = lines.last().toLongLong();
            pending = pending.mid(end + 1);
        }
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        child.waitForFinished();
        // A number that is still in pending without its newline counts only if it is larger than
        // the last complete one.
        lastReturned = std::max(lastReturned, QString::fromLatin1(pending.trimmed()).section('\n', -1).toLongLong());

        auto store = JournalStore::open(path);
        // The integrity check runs through the store's writer connection.
        store->writer().write([](Database &db) {
            QCOMPARE(db.scalar<QString>(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        });
        const auto page = store->entry(*store->lastWritableDate());
        QVERIFY(page);
        // The counter is the text's last space-separated word, so "Words typed so far: 301" gives
        // 301.
        const qint64 saved = page->markdown.section(' ', -1).toLongLong();
        // The save in flight when the process died may or may not have committed.
        QVERIFY2(saved == lastReturned || saved == lastReturned + 1,
                 qPrintable(QStringLiteral("saved %1, last returned %2").arg(saved).arg(lastReturned)));
    }
};

// Child mode: save a growing text forever, reporting each save once it returned.
static int saveLoop(const QString &path)
{
    auto store = JournalStore::open(path);
    const QTimeZone zone = QTimeZone::utc();
    // rollOver has to come first, because openEntry refuses any day that has not been made
    // writable.
    const LocalDate day = store->rollOver(Instant::now(), zone, WritingDayPolicy::standard());
    const Entry page = store->openEntry(day, zone, Instant::now());
    QString text = QStringLiteral("Words typed so far:");
    for (qint64 i = 1;; ++i) {
        store->saveText(page.id, text + u' ' + QString::number(i), Instant::now());
        // The number is printed only after saveText has returned, so each reported number stands
        // for a finished save.
        std::printf("%lld\n", static_cast<long long>(i));
        // The flush makes the parent see each number at once, instead of losing a buffered tail
        // when the process is killed.
        std::fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--save-loop")
        return saveLoop(QString::fromLocal8Bit(argv[2]));
    CrashSafetyTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_crashsafety.moc"
