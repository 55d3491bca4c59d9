#include "AwaitTask.h"
#include "JoinedAccount.h"
#include "ManualScheduler.h"
#include "TestSyncService.h"
#include "crypto/InMemorySecretStore.h"
#include "crypto/SyncCrypto.h"
#include "service/HTTPSyncAPI.h"
#include "sync/SyncEngine.h"
#include "sync/SyncRecords.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <csignal>
#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

// A pass that batches its days, killed in the middle (inside a transaction, or while an
// answer of the service is on its way): nothing is lost, nothing is sent twice, and the
// next pass goes on from where the killed one stopped.

namespace {

const QString email = QStringLiteral("interrupted@example.org");
const LocalDate firstDay{2024, 1, 1};
const LocalDate writableDay{2025, 3, 12};
const Instant now = Instant::fromUtc(2025, 3, 12, 9, 0);
constexpr int dayCount = 150;
const QString entriesPath = QStringLiteral("/v1/sync/entries/");
const QString feedPath = QStringLiteral("/v1/sync/changes");

EntryPayload dayPayload(int i)
{
    const LocalDate day = firstDay.addingDays(i);
    SessionPayload session;
    session.id = QUuid::createUuid();
    session.startedAt = Instant::fromUtc(day.year, day.month, day.day, 8, 0);
    session.endedAt = session.startedAt.addingSeconds(600);
    session.openSeconds = 600;
    session.activeSeconds = 450.5;
    session.wordsAtEnd = 6;
    session.editCount = 40;
    EntryPayload payload;
    payload.entryDate = day;
    payload.timezoneId = QStringLiteral("Europe/Berlin");
    payload.createdAt = Instant::fromUtc(day.year, day.month, day.day, 7, 0);
    payload.archivedAt = payload.createdAt.addingSeconds(86'400);
    payload.canonical = EntryVersion(QStringLiteral("Day %1 was written in full.").arg(i), 900, std::nullopt, {session});
    return payload;
}

struct Installation {
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<SyncEngine> engine;
};

std::unique_ptr<SyncEngine> makeEngine(Installation &inst, QNetworkAccessManager &network)
{
    return std::make_unique<SyncEngine>(
        inst.store, inst.secrets, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
        [] { return now; }, [] { return writableDay; },
        [&network](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
            return std::make_shared<HTTPSyncAPI>(url, deviceId, &network);
        },
        std::make_shared<ManualScheduler>());
}

// Ends this process at once, from inside the statement that calls it.
void die(sqlite3_context *, int, sqlite3_value **)
{
    ::raise(SIGKILL);
}

// Child mode: joins the account with the given key and token and runs one pass; a trigger
// given as SQL kills the process from inside the pass's transaction.
int passThenExit(const QStringList &args)
{
    const QString path = args[0];
    const quint16 port = quint16(args[1].toUInt());
    const auto key = SymmetricKey::fromBytes(QByteArray::fromHex(args[2].toLatin1()));
    const QString userId = args[3], token = args[4], trigger = args[5];
    QNetworkAccessManager network;
    Installation inst;
    inst.store = JournalStore::open(path);
    inst.store->rollOver(now, QTimeZone::utc(), WritingDayPolicy::standard());
    SyncAccount account;
    account.serverUrl = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    account.userId = userId;
    account.email = email;
    account.keyVersion = 1;
    account.enabledAt = now;
    inst.store->saveSyncAccount(account);
    inst.secrets->write(key->bytes(), SyncEngine::accountKeyName(userId));
    inst.secrets->write(token.toUtf8(), SyncEngine::sessionTokenName(userId));
    if (!trigger.isEmpty())
        inst.store->writer().withWriter([&](Database &db) {
            sqlite3_create_function(db.connection().getHandle(), "die", 0, SQLITE_UTF8, nullptr, die, nullptr, nullptr);
            db.executeScript(trigger);
        });
    inst.engine = makeEngine(inst, network);
    awaitTask(inst.engine->syncNow());
    return 0;
}

} // namespace

class SyncInterruptedTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<TestSyncService> service;
    QNetworkAccessManager network;
    std::optional<SymmetricKey> accountKey;
    int made = 0;

    QString newJournal() { return dir.filePath(QStringLiteral("journal-%1.sqlite").arg(++made)); }

    // A journal of pages never backed up.
    QString journalWithDays(int count = dayCount)
    {
        const QString path = newJournal();
        auto store = JournalStore::open(path);
        store->writer().write([count](Database &db) {
            for (int i = 0; i < count; ++i)
                JournalStore::insertDownloadedDay(dayPayload(i), writableDay, now, db);
        });
        return path;
    }

    // Runs a pass in a child process on the journal; `trigger` (SQL) or `killAt` (called
    // with each request the service handled, true to kill) ends it in the middle. Returns
    // once the child is gone.
    void killedPass(const QString &path, const QString &trigger,
                    const std::function<bool(const TestSyncService::Request &)> &killAt = {})
    {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        const QMetaObject::Connection watching = connect(service.get(), &TestSyncService::requestHandled, this, [&] {
            if (killAt && child.state() == QProcess::Running && killAt(service->requests().constLast()))
                ::kill(pid_t(child.processId()), SIGKILL);
        });
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--pass"), path, QString::number(service->port()),
                     QString::fromLatin1(accountKey->bytes().toHex()), *service->userId(email),
                     service->createSession(email), trigger});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 120'000);
        disconnect(watching);
        QCOMPARE(child.exitStatus(), QProcess::CrashExit); // killed, not finished
    }

    // An installation of the account on the journal, as a start of the application makes it.
    std::unique_ptr<Installation> joined(const QString &path)
    {
        auto inst = std::make_unique<Installation>();
        inst->store = JournalStore::open(path);
        inst->store->rollOver(now, QTimeZone::utc(), WritingDayPolicy::standard());
        joinAccount(*inst->store, *inst->secrets, *service, email, *accountKey, now);
        inst->engine = makeEngine(*inst, network);
        return inst;
    }

    // The next start of the application on a journal whose account the killed pass kept.
    std::unique_ptr<Installation> restarted(const QString &path)
    {
        auto inst = std::make_unique<Installation>();
        inst->store = JournalStore::open(path);
        const QString userId = *service->userId(email);
        inst->secrets->write(accountKey->bytes(), SyncEngine::accountKeyName(userId));
        inst->secrets->write(service->createSession(email).toUtf8(), SyncEngine::sessionTokenName(userId));
        inst->engine = makeEngine(*inst, network);
        return inst;
    }

    static qint64 scalarOf(Installation &inst, const QString &sql)
    {
        return inst.store->writer().write([&](Database &db) { return *db.scalar<qint64>(sql); });
    }

    std::map<QString, int> putsByDay() const
    {
        std::map<QString, int> puts;
        for (const auto &request : service->requests())
            if (request.method == "PUT" && request.path.startsWith(entriesPath))
                ++puts[request.path.mid(entriesPath.size())];
        return puts;
    }

private slots:
    void init()
    {
        service = std::make_unique<TestSyncService>();
        service->setPageSize(50);
        service->createSession(email);
        accountKey = SyncCrypto::generateAccountKey();
    }
    void cleanup() { service.reset(); }

    void killedUploadLosesAndRepeatsNothing_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<int>("killAtUpload");
        // Days are queued a hundred to a transaction: killed in the second run.
        QTest::newRow("while queueing")
            << QStringLiteral("CREATE TEMP TRIGGER stop AFTER INSERT ON sync_outbox "
                              "WHEN (SELECT COUNT(*) FROM sync_outbox) = 120 BEGIN SELECT die(); END")
            << 0;
        // Acceptances are recorded with the next run's attempt counts, fifty uploads to a
        // run: killed inside the commit for the third run, fifty acceptances unwritten.
        QTest::newRow("while acknowledging")
            << QStringLiteral("CREATE TEMP TRIGGER stop AFTER INSERT ON sync_entries "
                              "WHEN (SELECT COUNT(*) FROM sync_entries) = 60 BEGIN SELECT die(); END")
            << 0;
        // The service stored the day; its answer never arrives.
        QTest::newRow("while the answer is on its way") << QString() << 70;
    }
    void killedUploadLosesAndRepeatsNothing()
    {
        QFETCH(QString, trigger);
        QFETCH(int, killAtUpload);
        const QString path = journalWithDays();
        int uploads = 0;
        killedPass(path, trigger, [&](const TestSyncService::Request &request) {
            return request.method == "PUT" && ++uploads == killAtUpload;
        });
        QVERIFY2(service->entries(email).size() < size_t(dayCount), "the pass was killed before its end");

        auto inst = restarted(path);
        for (int pass = 0; pass < 2; ++pass) {
            awaitTask(inst->engine->syncNow());
            QCOMPARE(inst->engine->status(), SyncStatus::idle());
        }

        // Every day is on the service, each sent once, and the journal knows it.
        QCOMPARE(service->entries(email).size(), size_t(dayCount));
        const auto puts = putsByDay();
        QCOMPARE(puts.size(), size_t(dayCount));
        for (const auto &[key, count] : puts)
            QVERIFY2(count == 1, qPrintable(QStringLiteral("%1 sent %2 times").arg(key).arg(count)));
        QCOMPARE(inst->store->pendingUploadCount(), qint64(0));
        QVERIFY(inst->store->changedDays(*inst->store->syncAccount()).empty());
    }

    // A pass stopped by an answer in the middle of a run of uploads keeps every acceptance
    // before it, and counts only the attempts it made.
    void uploadStoppedMidRunKeepsWhatWasAccepted()
    {
        auto inst = joined(journalWithDays());
        service->setEntryQuota(70); // the 71st day is answered "storage full"
        awaitTask(inst->engine->syncNow());
        QCOMPARE(inst->engine->status().statusCase(), SyncStatus::Case::failed);
        QCOMPARE(service->entries(email).size(), size_t(70));
        const auto count = [&](const QString &sql) { return scalarOf(*inst, sql); };
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM sync_entries WHERE acked_hash IS NOT NULL")), qint64(70));
        QCOMPARE(inst->store->pendingUploadCount(), qint64(dayCount - 70));
        QCOMPARE(count(QStringLiteral("SELECT SUM(attempts) FROM sync_outbox")), qint64(1));
        QCOMPARE(count(QStringLiteral("SELECT attempts FROM sync_outbox WHERE entry_date = '%1'")
                           .arg(firstDay.addingDays(70).description())),
                 qint64(1));
    }

    // One day of a batch that the journal refuses (a full disk, say) keeps nothing of itself;
    // the days before it stay, nothing after it is marked as done, and the next pass goes on.
    void dayThatCannotBeWrittenKeepsTheOthers_data()
    {
        QTest::addColumn<bool>("restoring");
        QTest::addColumn<int>("pageSize");
        QTest::newRow("download") << true << 50;
        // The next page is asked for while the failing one is applied, and dropped.
        QTest::newRow("download, a day a page") << true << 1;
        QTest::newRow("upload") << false << 50;
    }
    void dayThatCannotBeWrittenKeepsTheOthers()
    {
        QFETCH(bool, restoring);
        QFETCH(int, pageSize);
        service->setPageSize(pageSize);
        const QString refused = firstDay.addingDays(1).description();
        QString path;
        if (restoring) {
            auto source = joined(journalWithDays(3));
            awaitTask(source->engine->syncNow());
            path = newJournal();
        } else {
            path = journalWithDays(3);
        }
        auto inst = joined(path);
        const QString table = restoring ? QStringLiteral("entries") : QStringLiteral("sync_outbox");
        inst->store->writer().write([&](Database &db) {
            db.executeScript(QStringLiteral("CREATE TRIGGER test_full BEFORE INSERT ON %1 WHEN NEW.entry_date = '%2' "
                                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                                 .arg(table, refused));
        });
        service->clearRequests();
        awaitTask(inst->engine->syncNow());
        QCOMPARE(inst->engine->status().statusCase(), SyncStatus::Case::failed);
        const auto count = [&](const QString &sql) { return scalarOf(*inst, sql); };
        if (restoring) {
            QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM entries")), qint64(1));
            QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM writing_sessions")), qint64(1));
            QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM sync_entries")), qint64(1));
            // Behind the day that failed: the days before it are kept with their pages.
            QCOMPARE(inst->store->syncAccount()->cursor, qint64(pageSize == 1 ? 1 : 0));
        } else {
            QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")), qint64(1));
            QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM sync_entries")), qint64(0));
            QVERIFY(putsByDay().empty());
        }

        inst->store->writer().write([](Database &db) { db.executeScript(QStringLiteral("DROP TRIGGER test_full")); });
        for (int pass = 0; pass < 2; ++pass) {
            awaitTask(inst->engine->syncNow());
            QCOMPARE(inst->engine->status(), SyncStatus::idle());
        }
        QCOMPARE(inst->store->allSummaries().size(), size_t(3));
        QCOMPARE(service->entries(email).size(), size_t(3));
        for (const auto &[key, puts] : putsByDay())
            QCOMPARE(puts, 1);
        QVERIFY(inst->store->changedDays(*inst->store->syncAccount()).empty());
    }

    void killedRestoreLosesNothingAndGoesOn_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<int>("killAtFeedRead");
        // The feed comes fifty days to a page, each page in one transaction: killed in the second.
        QTest::newRow("while applying a page")
            << QStringLiteral("CREATE TEMP TRIGGER stop AFTER INSERT ON entries "
                              "WHEN (SELECT COUNT(*) FROM entries) = 75 BEGIN SELECT die(); END")
            << 0;
        QTest::newRow("while a page is on its way") << QString() << 3;
    }
    void killedRestoreLosesNothingAndGoesOn()
    {
        QFETCH(QString, trigger);
        QFETCH(int, killAtFeedRead);
        // Another computer backed the days up.
        {
            auto source = joined(journalWithDays());
            awaitTask(source->engine->syncNow());
            QCOMPARE(source->engine->status(), SyncStatus::idle());
        }
        QCOMPARE(service->entries(email).size(), size_t(dayCount));
        service->clearRequests();

        const QString path = newJournal();
        int feedReads = 0;
        killedPass(path, trigger, [&](const TestSyncService::Request &request) {
            return request.path == feedPath && ++feedReads == killAtFeedRead;
        });
        qint64 storedCursor = 0;
        {
            auto killed = JournalStore::open(path);
            QVERIFY2(killed->allSummaries().size() < size_t(dayCount), "the pass was killed before its end");
            storedCursor = killed->syncAccount()->cursor;
        }
        QVERIFY2(storedCursor > 0, "the killed pass kept the pages it finished");

        service->clearRequests();
        auto inst = restarted(path);
        awaitTask(inst->engine->syncNow());
        QCOMPARE(inst->engine->status(), SyncStatus::idle());

        // The next pass read on from the stored cursor, sent nothing back, and every day is here.
        const auto requests = service->requests();
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.first().path, feedPath);
        QCOMPARE(QUrlQuery(requests.first().query).queryItemValue(QStringLiteral("cursor")).toLongLong(), storedCursor);
        QVERIFY(putsByDay().empty());
        const auto days = inst->store->allSummaries();
        QCOMPARE(days.size(), size_t(dayCount));
        for (int i = 0; i < dayCount; ++i) {
            QCOMPARE(days[size_t(i)].entry.entryDate, firstDay.addingDays(i));
            QCOMPARE(days[size_t(i)].shown.markdown, dayPayload(i).canonical.markdown);
        }
        QVERIFY(inst->store->changedDays(*inst->store->syncAccount()).empty());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 8 && args[1] == QLatin1String("--pass"))
        return passThenExit(args.mid(2));
    SyncInterruptedTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_syncinterrupted.moc"
