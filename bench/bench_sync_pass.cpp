#include "BenchRatio.h"
#include "BenchText.h"

#include "JoinedAccount.h"
#include "TestSyncService.h"
#include "crypto/InMemorySecretStore.h"
#include "crypto/SyncCrypto.h"
#include "service/HTTPSyncAPI.h"
#include "sync/SyncEngine.h"
#include "sync/SyncRecords.h"
#include "writing/Scheduler.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <type_traits>

// Ten years of writing backed up for the first time, and restored on a new computer: a
// sync pass against the test sync service on loopback, next to the same HTTP requests sent
// by curl to the same service.

namespace {

constexpr int dayCount = 3650;
const LocalDate firstDay{2016, 1, 1};
const LocalDate writableDay{2026, 3, 1};
const Instant passTime = Instant::fromUtc(2026, 3, 1, 9, 0);

// A day of a few hundred words and two sessions; one day in ten keeps another version.
EntryPayload dayPayload(int i)
{
    const LocalDate day = firstDay.addingDays(i);
    const QString text = pageOfWords(300 + i % 200) + QStringLiteral("\nDay %1.\n").arg(i);
    std::vector<SessionPayload> sessions;
    for (int s = 0; s < 2; ++s) {
        SessionPayload session;
        session.id = QUuid::createUuid();
        session.startedAt = Instant::fromUtc(day.year, day.month, day.day, 7 + s, 0);
        session.endedAt = session.startedAt.addingSeconds(900);
        session.openSeconds = 900;
        session.activeSeconds = 400.5 + i % 300;
        session.wordsAtEnd = 150;
        session.editCount = 700;
        session.revision = 3;
        sessions.push_back(session);
    }
    EntryPayload payload;
    payload.entryDate = day;
    payload.timezoneId = QStringLiteral("Europe/Berlin");
    payload.createdAt = Instant::fromUtc(day.year, day.month, day.day, 6, 30);
    payload.archivedAt = payload.createdAt.addingSeconds(86'400);
    payload.canonical = EntryVersion(text, 900, sessions.front().endedAt, sessions);
    if (i % 10 == 0)
        payload.alternates = {EntryVersion(text + QStringLiteral("Written elsewhere."), 900, std::nullopt, {})};
    return payload;
}

// The test sync service on a thread of its own, as a service elsewhere answers while the
// pass works; what the runs ask of it is done on its thread, while it waits.
class ServiceHost {
public:
    ServiceHost()
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_context, [this] { m_service = std::make_unique<TestSyncService>(); }, Qt::BlockingQueuedConnection);
    }
    ~ServiceHost()
    {
        QMetaObject::invokeMethod(&m_context, [this] { m_service.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    template <typename F>
    auto call(F f)
    {
        using Result = std::invoke_result_t<F, TestSyncService &>;
        const auto run = [&] { return f(*m_service); };
        if constexpr (std::is_void_v<Result>) {
            QMetaObject::invokeMethod(&m_context, run, Qt::BlockingQueuedConnection);
        } else {
            Result result{};
            QMetaObject::invokeMethod(&m_context, [&] { result = run(); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<TestSyncService> m_service;
};

// Everything the runs share: the service, one account key, a journal of ten years that was
// never backed up, and the requests each kind of pass sent.
struct World {
    QTemporaryDir dir;
    ServiceHost service;
    QNetworkAccessManager network;
    std::shared_ptr<BootClockScheduler> scheduler = std::make_shared<BootClockScheduler>();
    SymmetricKey accountKey = SyncCrypto::generateAccountKey();
    QString journalTemplate = dir.filePath(QStringLiteral("template.sqlite"));
    QString restoreEmail = QStringLiteral("restore@example.org");
    QList<TestSyncService::Request> uploadRequests, restoreRequests;
    int made = 0;

    World()
    {
        auto store = JournalStore::open(journalTemplate);
        store->writer().write([](Database &db) {
            for (int i = 0; i < dayCount; ++i)
                JournalStore::insertDownloadedDay(dayPayload(i), writableDay, passTime, db);
        });
        store.reset();
        // The requests of each kind of pass, for curl to send again.
        service.call([this](TestSyncService &s) { s.createSession(restoreEmail); });
        uploadRequests = recordedPass(restoreEmail, true, true);
        restoreRequests = recordedPass(restoreEmail, false, false);
    }

    struct Installation {
        std::shared_ptr<JournalStore> store;
        std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
        std::unique_ptr<SyncEngine> engine;
    };

    // A journal (ten years not yet backed up, or an empty one) joined to the address's account.
    std::unique_ptr<Installation> install(const QString &email, bool withDays)
    {
        const QString path = dir.filePath(QStringLiteral("journal-%1.sqlite").arg(++made));
        if (withDays)
            QFile::copy(journalTemplate, path);
        auto inst = std::make_unique<Installation>();
        inst->store = JournalStore::open(path);
        inst->store->rollOver(passTime, QTimeZone::utc(), WritingDayPolicy::standard());
        const auto [url, userId, token] = service.call([&](TestSyncService &s) {
            return std::tuple(SyncEngine::serverURLText(s.baseUrl()), *s.userId(email), s.createSession(email));
        });
        joinAccount(*inst->store, *inst->secrets, url, userId, email, token, accountKey, passTime);
        inst->engine = std::make_unique<SyncEngine>(
            inst->store, inst->secrets, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [] { return passTime; }, [] { return writableDay; },
            [this](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                return std::make_shared<HTTPSyncAPI>(url, deviceId, &network);
            },
            scheduler);
        return inst;
    }

    QString newAccount()
    {
        const QString email = QStringLiteral("run%1@example.org").arg(++made);
        service.call([&](TestSyncService &s) { s.createSession(email); });
        return email;
    }

    // One upload pass and the pass that reads its days back from the feed, or one restore pass.
    static bool runPasses(Installation &inst, bool upload)
    {
        for (int pass = 0; pass < (upload ? 2 : 1); ++pass) {
            QCoro::waitFor(inst.engine->syncNow());
            if (inst.engine->status() != SyncStatus::idle())
                return false;
        }
        return true;
    }

    QList<TestSyncService::Request> recordedPass(const QString &email, bool withDays, bool upload)
    {
        auto inst = install(email, withDays);
        service.call([](TestSyncService &s) { s.clearRequests(); });
        if (!runPasses(*inst, upload))
            qFatal("the recorded pass failed: %s", qPrintable(inst->engine->status().text()));
        return service.call([](TestSyncService &s) {
            const auto requests = s.requests();
            s.clearRequests();
            return requests;
        });
    }

    // A curl configuration that sends the requests again with the given token, each body
    // from a file; curl keeps one connection open across them.
    QString curlConfig(const QList<TestSyncService::Request> &requests, const QString &token, const QString &name)
    {
        const quint16 port = service.call([](TestSyncService &s) { return s.port(); });
        QString config;
        int n = 0;
        for (const auto &request : requests) {
            config += QStringLiteral("url = \"http://127.0.0.1:%1%2%3\"\n")
                          .arg(QString::number(port), request.path,
                               request.query.isEmpty() ? QString() : u'?' + request.query);
            config += QStringLiteral("request = \"%1\"\n").arg(QString::fromLatin1(request.method));
            config += QStringLiteral("header = \"Authorization: Bearer %1\"\n").arg(token);
            config += QStringLiteral("header = \"X-Device-Id: %1\"\n")
                          .arg(QString::fromLatin1(request.header("X-Device-Id").value_or(QByteArray())));
            if (!request.body.isEmpty()) {
                const QString body = dir.filePath(QStringLiteral("%1-body-%2").arg(name).arg(++n));
                QFile file(body);
                if (!file.exists()) {
                    file.open(QIODevice::WriteOnly);
                    file.write(request.body);
                }
                config += QStringLiteral("header = \"Content-Type: application/json\"\nheader = \"Expect:\"\n");
                config += QStringLiteral("data-binary = \"@%1\"\n").arg(body);
            }
            config += QStringLiteral("output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\nsilent\n");
            if (&request != &requests.back())
                config += QStringLiteral("next\n");
        }
        const QString path = dir.filePath(name + QStringLiteral(".curl"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(config.toUtf8());
        return path;
    }

    // Runs curl on the configuration while this thread serves its requests; false when
    // any answer was not a success.
    bool runCurl(const QString &config)
    {
        QProcess curl;
        QEventLoop loop;
        QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
        curl.start(QStringLiteral("curl"), {QStringLiteral("--config"), config});
        loop.exec();
        const QList<QByteArray> codes = curl.readAllStandardOutput().split('\n');
        for (const QByteArray &code : codes)
            if (!code.isEmpty() && !code.startsWith('2')) {
                qWarning("curl got %s", code.constData());
                return false;
            }
        if (curl.exitCode() != 0)
            qWarning("curl: %s", curl.readAllStandardError().constData());
        return curl.exitCode() == 0;
    }
};

World *theWorld = nullptr;

World &world()
{
    return *theWorld;
}

void passOfEngine(benchmark::State &state, bool upload)
{
    World &w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.service.call([](TestSyncService &s) { s.clearRequests(); });
        auto inst = w.install(upload ? w.newAccount() : w.restoreEmail, upload);
        state.ResumeTiming();
        if (!World::runPasses(*inst, upload))
            state.SkipWithError(qPrintable(inst->engine->status().text()));
        state.PauseTiming();
        state.counters["requests"] = double(w.service.call([](TestSyncService &s) { return s.requests().size(); }));
        inst.reset();
        state.ResumeTiming();
    }
}

void passOfCurl(benchmark::State &state, bool upload)
{
    World &w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.service.call([](TestSyncService &s) { s.clearRequests(); });
        const QString email = upload ? w.newAccount() : w.restoreEmail;
        const QString config = w.curlConfig(upload ? w.uploadRequests : w.restoreRequests,
                                            w.service.call([&](TestSyncService &s) { return s.createSession(email); }), upload ? "upload" : "restore");
        state.ResumeTiming();
        if (!w.runCurl(config))
            state.SkipWithError("curl's requests failed");
        state.counters["requests"] = double((upload ? w.uploadRequests : w.restoreRequests).size());
    }
}

// Ten years backed up for the first time: the upload pass, then the pass that reads the
// days back from the feed (their echoes).
void uploadTenYears(benchmark::State &state)
{
    passOfEngine(state, true);
}
BENCHMARK(uploadTenYears)->Unit(benchmark::kMillisecond);

void uploadRequestsByCurl(benchmark::State &state)
{
    passOfCurl(state, true);
}
BENCHMARK(uploadRequestsByCurl)->Unit(benchmark::kMillisecond);

// Ten years restored into an empty journal on a new computer.
void restoreTenYears(benchmark::State &state)
{
    passOfEngine(state, false);
}
BENCHMARK(restoreTenYears)->Unit(benchmark::kMillisecond);

void restoreRequestsByCurl(benchmark::State &state)
{
    passOfCurl(state, false);
}
BENCHMARK(restoreRequestsByCurl)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        qFatal("curl is needed for the baseline");
    // Made before the runs and gone before the application.
    auto made = std::make_unique<World>();
    theWorld = made.get();
    return runWithRatios(argc, argv,
                         {{"uploadTenYears", "uploadRequestsByCurl"}, {"restoreTenYears", "restoreRequestsByCurl"}});
}
