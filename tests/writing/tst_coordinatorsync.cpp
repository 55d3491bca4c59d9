#include "AwaitTask.h"
#include "CoordinatorDriving.h"
#include "FakeClock.h"
#include "ForwardingSyncAPI.h"
#include "JoinedAccount.h"
#include "TestSyncService.h"
#include "crypto/InMemorySecretStore.h"
#include "crypto/SyncCrypto.h"
#include "service/HTTPSyncAPI.h"
#include "service/SyncAPIError.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

using SaveState = WritingCoordinator::SaveState;

namespace {

const QString email = QStringLiteral("writer@example.org");
const QTimeZone zone(3600);
// 10:00 local on 12 March 2025.
const Instant morning = Instant::fromUtc(2025, 3, 12, 9, 0);
const LocalDate today{2025, 3, 12};
const LocalDate yesterday{2025, 3, 11};

struct Device;

// The service client of a device: uploads can fail at the transfer, and a test can run
// something while an upload waits for the network.
class DeviceAPI final : public ForwardingSyncAPI {
public:
    DeviceAPI(std::shared_ptr<SyncAPI> base, Device *device) : ForwardingSyncAPI(std::move(base)), m_device(device) {}
    QCoro::Task<UploadResult> uploadEntry(EntryUpload u, QString t) override;

private:
    Device *m_device;
};

// One computer: its journal file, clock, engine and today's page. Passes run only when
// the test asks: the engine's scheduler is never advanced.
struct Device {
    std::unique_ptr<FakeClock> clock = std::make_unique<FakeClock>(morning, zone);
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<ManualScheduler> passScheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<SyncEngine> engine;
    std::unique_ptr<WritingCoordinator> page;
    bool failUploads = false;
    // Run in turn, one before each upload goes out.
    QList<std::function<void()>> whileUploading;

    void sync() { awaitTask(engine->syncNow()); }
    void type(const QString &more = QStringLiteral("w ")) { typeOnPage(*page, more); }
    void run(double seconds, bool typing) { tickPage(*clock, *page, seconds, typing); }
    QString stored(const LocalDate &day = today) { return store->entry(day).value().markdown; }
};

QCoro::Task<UploadResult> DeviceAPI::uploadEntry(EntryUpload u, QString t)
{
    if (!m_device->whileUploading.isEmpty())
        m_device->whileUploading.takeFirst()();
    if (m_device->failUploads)
        throw SyncAPIError::transport(QStringLiteral("connection reset"));
    co_return co_await m_base->uploadEntry(u, t);
}

} // namespace

// Today's page on two computers of one account, through the test sync service.
class CoordinatorSyncTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<TestSyncService> service;
    QNetworkAccessManager network;
    std::optional<SymmetricKey> accountKey;
    std::unique_ptr<Device> a, b;
    int made = 0;

    std::unique_ptr<Device> device()
    {
        auto d = std::make_unique<Device>();
        d->store = JournalStore::open(dir.filePath(QStringLiteral("journal-%1.sqlite").arg(++made)));
        joinAccount(*d->store, *d->secrets, *service, email, *accountKey, morning);
        Device *raw = d.get();
        d->engine = std::make_shared<SyncEngine>(
            d->store, d->secrets, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            raw->clock->nowFunction(), [raw] { return raw->store->lastWritableDate().value_or(today); },
            [this, raw](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                return std::make_shared<DeviceAPI>(std::make_shared<HTTPSyncAPI>(url, deviceId, &network), raw);
            },
            d->passScheduler);
        d->page = std::make_unique<WritingCoordinator>(d->store, d->engine, WritingDayPolicy::standard(), true,
                                                       d->clock->nowFunction(), d->clock->timeZoneFunction(),
                                                       d->clock->uptimeFunction(), d->clock->scheduler());
        return d;
    }

private slots:
    void init()
    {
        service = std::make_unique<TestSyncService>();
        service->createSession(email);
        accountKey = SyncCrypto::generateAccountKey();
        a = device();
        b = device();
    }
    void cleanup()
    {
        a.reset();
        b.reset();
        service.reset();
    }

    // One computer stays on today's page without typing while the other writes.
    void idlePageMakesNoConflict()
    {
        a->run(3, true);
        a->run(10, false); // the typing window has closed and its time is written
        a->sync();
        b->sync();
        QCOMPARE(b->page->text(), a->page->text());

        a->run(150, false); // idle, page focused, its session still open
        b->run(3, true);
        b->run(10, false);
        const QString typed = b->page->text();
        b->sync();
        a->sync();
        b->sync();
        a->sync();
        QVERIFY(a->engine->conflicts().empty());
        QVERIFY(b->engine->conflicts().empty());
        for (Device *d : {a.get(), b.get()}) {
            QCOMPARE(d->stored(), typed);
            QCOMPARE(d->page->text(), typed);
            QCOMPARE(d->page->saveState(), SaveState::saved());
        }
    }

    // The other computer's version of today replaces the page while uploads are still
    // going out; what is typed meanwhile goes onto that version and is kept.
    void typingWhileAPassUploadsIsKept()
    {
        // B's empty page of today waits in its queue, made before a day of yesterday's.
        b->failUploads = true;
        b->sync();
        QCOMPARE(b->store->pendingUploadCount(), 1);
        b->failUploads = false;
        b->clock->advance(60);
        b->store->writer().write([&](Database &db) {
            Entry e;
            e.id = QUuid::createUuid();
            e.entryDate = yesterday;
            e.timezoneId = QStringLiteral("Europe/Berlin");
            e.markdown = QStringLiteral("Finished yesterday");
            e.wordCount = 2;
            e.updatedAt = morning;
            e.createdAt = morning;
            e.archivedAt = morning;
            insertRecord(db, e);
        });
        a->type(QStringLiteral("From the other computer."));
        a->clock->advance(1);
        // A's day reaches the service after B's pull, so B's upload of today is refused
        // and the service's version comes back with the answer.
        b->whileUploading << [&] { a->sync(); } << [&] { b->type(QStringLiteral(" Typed meanwhile.")); };
        b->sync();
        QVERIFY(b->whileUploading.isEmpty());
        b->clock->advance(1);
        QCOMPARE(b->page->text(), QStringLiteral("From the other computer. Typed meanwhile."));
        QCOMPARE(b->stored(), b->page->text());
        QCOMPARE(b->page->saveState(), SaveState::saved());
    }

    // The wall clock set back while writing (an NTP step, a manual correction): the
    // session still ends no earlier than it started, and the day goes up as usual.
    void clockSetBackWhileWritingStillBacksUp_data()
    {
        QTest::addColumn<int>("how"); // 0 quit, 1 leave today's page, 2 sleep
        QTest::newRow("quit") << 0;
        QTest::newRow("leave today's page") << 1;
        QTest::newRow("sleep") << 2;
    }
    void clockSetBackWhileWritingStillBacksUp()
    {
        QFETCH(int, how);
        a->run(3, true);
        a->clock->jumpWallClock(-600);
        a->run(3, true);
        if (how == 0)
            a->page->appWillTerminate();
        else if (how == 1)
            a->page->setShowingToday(false);
        else
            a->page->systemWillSleep();
        const auto sessions = a->store->writer().read(
            [](Database &db) { return db.fetchAll<WritingSession>("SELECT * FROM writing_sessions"); });
        QCOMPARE(sessions.size(), size_t(1));
        QVERIFY(sessions.front().endedAt);
        QCOMPARE(*sessions.front().endedAt, sessions.front().startedAt);
        // Active time runs on the monotonic clock, untouched by the step.
        QVERIFY(sessions.front().activeSeconds >= 5.5);

        a->sync();
        QVERIFY(a->engine->blockedDays().empty());
        QCOMPARE(a->store->pendingUploadCount(), 0);
        b->sync();
        QCOMPARE(b->stored(), a->page->text());
    }

    // Settling today's conflict takes the page as the person sees it, unsaved words too;
    // when those cannot be stored, nothing is settled.
    void resolvingTodaysConflictSavesFirst_data()
    {
        QTest::addColumn<bool>("saveFails");
        QTest::newRow("saved") << false;
        QTest::newRow("save fails") << true;
    }
    void resolvingTodaysConflictSavesFirst()
    {
        QFETCH(bool, saveFails);
        a->type(QStringLiteral("Theirs."));
        a->clock->advance(1);
        b->type(QStringLiteral("Mine."));
        b->clock->advance(1);
        a->sync();
        b->sync();
        QCOMPARE(b->engine->conflicts().size(), size_t(1));

        b->page->textDidChange(QStringLiteral("Mine. And more."));
        if (saveFails)
            b->store->writer().write([](Database &db) {
                db.executeScript("CREATE TRIGGER test_full BEFORE UPDATE OF markdown ON entries "
                                 "WHEN NEW.markdown = 'Mine. And more.' "
                                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
            });
        try {
            b->engine->resolveConflict(today, ConflictResolution::combine);
            QVERIFY(!saveFails);
        } catch (const std::exception &e) {
            QVERIFY(saveFails);
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("database or disk is full"));
        }
        if (saveFails) {
            QCOMPARE(b->engine->conflicts().size(), size_t(1));
            QCOMPARE(b->stored(), QStringLiteral("Mine."));
            QCOMPARE(b->page->text(), QStringLiteral("Mine. And more."));
            QCOMPARE(b->page->saveState(), notWritten("database or disk is full"));
            return;
        }
        QVERIFY(b->engine->conflicts().empty());
        QCOMPARE(b->stored(), QStringLiteral("Mine. And more.\n\nTheirs."));
        QCOMPARE(b->page->text(), b->stored());
        b->clock->advance(1);
        QCOMPARE(b->page->saveState(), SaveState::saved());
    }
};

QTEST_GUILESS_MAIN(CoordinatorSyncTest)
#include "tst_coordinatorsync.moc"
