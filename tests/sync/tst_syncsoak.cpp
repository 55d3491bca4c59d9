#include "AwaitTask.h"
#include "ManualScheduler.h"
#include "TestSyncService.h"
#include "crypto/InMemorySecretStore.h"
#include "crypto/SyncCrypto.h"
#include "service/HTTPSyncAPI.h"
#include "sync/SyncEngine.h"

#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <map>
#include <set>

// Two installations of one account edit, sync, settle conflicts, turn backup off and
// on and rotate keys while the service misbehaves at random; once it behaves again,
// both hold the same text for every day and nothing typed is lost.
//
// A CI run is short and uses a fixed seed. TAMSEL_SOAK_ROUNDS asks for a longer run
// (with a random seed unless TAMSEL_SOAK_SEED gives one); every failure names the seed.

namespace {

const QString email = QStringLiteral("soak@example.org");
const QTimeZone zone = QTimeZone::utc();
const WritingDayPolicy policy = WritingDayPolicy::standard();
const QString feedPath = QStringLiteral("/v1/sync/changes");

using Tokens = std::set<QString>;

// Every word of every version of the day as this installation keeps it.
Tokens wordsOf(JournalStore &store, const LocalDate &day)
{
    Tokens words;
    if (const auto payload = store.payload(day))
        for (const EntryVersion &version : payload->allVersions())
            for (const QString &word : version.markdown.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
                words.insert(word);
    return words;
}

} // namespace

class SyncSoakTest : public QObject {
    Q_OBJECT

    struct Side {
        QString name;
        std::shared_ptr<JournalStore> store;
        std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
        std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
        std::unique_ptr<SyncEngine> engine;
        int typed = 0;
    };

    QTemporaryDir dir;
    std::unique_ptr<TestSyncService> service;
    QNetworkAccessManager network;
    Side sides[2];
    Instant now = Instant::fromUtc(2025, 3, 12, 9, 0);
    QString passphrase = QStringLiteral("first passphrase");
    std::map<LocalDate, Tokens> typed;     // every word typed, by day
    std::map<LocalDate, Tokens> discarded; // words a "keep mine" choice let go
    quint32 seed = 0;
    QRandomGenerator random;
    bool faultsFlip = true;
    int round = 0;

    QByteArray where() const
    {
        QString text = QStringLiteral("seed %1, round %2").arg(seed).arg(round);
        for (const Side &side : sides)
            text += QStringLiteral("; %1: %2, %3 conflicts, %4 waiting")
                        .arg(side.name, side.engine->status().text())
                        .arg(side.engine->conflicts().size())
                        .arg(side.engine->pendingUploads());
        return text.toUtf8();
    }

    LocalDate writable() const { return policy.writableDate(now, zone); }

    // Moves the clock; at a day change both sides archive the day before, as the
    // writing side does.
    void advance(double seconds)
    {
        const LocalDate before = writable();
        now = now.addingSeconds(seconds);
        if (writable() != before)
            for (Side &side : sides)
                side.store->rollOver(now, zone, policy);
    }

    void build(Side &side, int index)
    {
        side.name = index == 0 ? QStringLiteral("a") : QStringLiteral("b");
        side.store = JournalStore::open(dir.filePath(QStringLiteral("journal-%1.sqlite").arg(side.name)));
        side.store->rollOver(now, zone, policy);
        start(side);
    }

    // A new engine over the side's files and secrets, as a start of the application makes.
    void start(Side &side)
    {
        side.engine.reset();
        side.engine = std::make_unique<SyncEngine>(
            side.store, side.secrets, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [this] { return now; }, [this] { return writable(); },
            [this](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                return std::make_shared<HTTPSyncAPI>(url, deviceId, &network);
            },
            side.scheduler);
    }

    void signIn(Side &side)
    {
        awaitTask(side.engine->requestCode(email, service->baseUrl()));
        const SignInOutcome outcome = awaitTask(side.engine->verify(*service->lastCode(email)));
        if (outcome == SignInOutcome::needsNewBackup)
            awaitTask(side.engine->createBackup(passphrase, BackupScope::allHistory));
        else if (outcome == SignInOutcome::needsUnlock)
            awaitTask(side.engine->unlock(passphrase));
    }

    // Types a word on today's page as the writing side saves it.
    void type(Side &side)
    {
        const LocalDate day = writable();
        const Entry page = side.store->openEntry(day, zone, now);
        const QString word = side.name + QString::number(++side.typed);
        side.store->saveText(page.id, page.markdown.isEmpty() ? word : page.markdown + u' ' + word, now);
        typed[day].insert(word);
    }

    void resolve(Side &side, std::optional<ConflictResolution> choice = std::nullopt)
    {
        const std::vector<SyncConflict> conflicts = side.engine->conflicts(); // resolving reloads the list
        for (const SyncConflict &conflict : conflicts) {
            const auto resolution = choice.value_or(ConflictResolution(random.bounded(3)));
            if (resolution == ConflictResolution::keepLocal) {
                const Tokens kept = wordsOf(*side.store, conflict.date);
                for (const QString &word : conflict.remote.markdown.split(u' ', Qt::SkipEmptyParts))
                    if (!kept.count(word))
                        discarded[conflict.date].insert(word);
            }
            side.engine->resolveConflict(conflict.date, resolution);
        }
    }

    void flipFault()
    {
        using F = TestSyncService::Fault;
        static const F faults[] = {F::none,        F::rateLimited,   F::serverError,        F::notJSON,
                                   F::cursorStuck, F::cursorRewound, F::unreadableRevision, F::requestTimeout};
        static const QString paths[] = {QStringLiteral("/v1/sync/"), feedPath, QStringLiteral("/v1/sync/entries/")};
        service->setFault(faults[random.bounded(int(std::size(faults)))], 1 + random.bounded(3),
                          paths[random.bounded(int(std::size(paths)))]);
    }

    bool settled()
    {
        for (Side &side : sides)
            if (side.engine->status() != SyncStatus::idle() || !side.engine->conflicts().empty()
                || side.engine->pendingUploads() != 0)
                return false;
        return true;
    }

private slots:
    void convergesAfterFaults()
    {
        try {
            soak();
        } catch (const std::exception &e) {
            QFAIL(where() + ": " + e.what());
        }
    }

private:
    void soak()
    {
        const QByteArray rounds = qgetenv("TAMSEL_SOAK_ROUNDS");
        const int total = rounds.isEmpty() ? 400 : rounds.toInt();
        const QByteArray givenSeed = qgetenv("TAMSEL_SOAK_SEED");
        seed = !givenSeed.isEmpty() ? givenSeed.toUInt() : rounds.isEmpty() ? 12u : QRandomGenerator::global()->generate();
        random.seed(seed);

        service = std::make_unique<TestSyncService>();
        service->setPageSize(3);
        // Faults also change while a pass is under way.
        connect(service.get(), &TestSyncService::requestHandled, this, [this] {
            if (faultsFlip && random.bounded(4) == 0)
                flipFault();
        });
        for (int i = 0; i < 2; ++i)
            build(sides[i], i);
        signIn(sides[0]);
        signIn(sides[1]);

        for (round = 0; round < total; ++round) {
            advance(61);
            Side &side = sides[random.bounded(2)];
            Side &other = &side == &sides[0] ? sides[1] : sides[0];
            const int action = random.bounded(100);
            if (action < 35) {
                type(side);
            } else if (action < 70) {
                flipFault();
                awaitTask(side.engine->syncNow());
            } else if (action < 80) {
                resolve(side);
            } else if (action < 85) {
                advance(86400); // the next writing day
            } else if (action < 92) {
                if (side.engine->isOn()) {
                    awaitTask(side.engine->turnOff());
                } else {
                    service->setFault(TestSyncService::Fault::none);
                    signIn(side);
                }
            } else if (side.engine->isOn() && other.engine->isOn()) {
                // A key rotation on one side while the other syncs through a misbehaving feed.
                flipFault();
                const QString next = QStringLiteral("passphrase %1").arg(round);
                QCoro::Task<RecoveryKey> rotation = side.engine->rotateCredentials(next);
                QCoro::Task<void> pass = other.engine->syncNow();
                bool rotated = true;
                try {
                    awaitTask(std::move(rotation));
                } catch (const SyncAPIError &e) {
                    // The other side rotated since this one last read the key record.
                    if (e.errorCase() != SyncAPIError::Case::keyVersionConflict)
                        throw;
                    rotated = false;
                }
                awaitTask(std::move(pass));
                if (rotated)
                    passphrase = next;
            }
        }

        // The service behaves again: both sides on, passes until nothing is left to do.
        faultsFlip = false;
        service->setFault(TestSyncService::Fault::none);
        // A revision spoiled on its way is read again only after a start of the application
        // (or with a new key), so both start again first.
        for (Side &side : sides) {
            start(side);
            if (!side.engine->isOn())
                signIn(side);
        }
        // Settled once two rounds of passes on both sides meet nothing to settle.
        int quietRounds = 0;
        for (int i = 0; i < 30 && quietRounds < 2; ++i) {
            advance(7200); // every postponed upload is due
            bool quiet = true;
            for (Side &side : sides) {
                awaitTask(side.engine->syncNow());
                quiet = quiet && side.engine->conflicts().empty();
                resolve(side, ConflictResolution::combine);
            }
            quietRounds = quiet && settled() ? quietRounds + 1 : 0;
        }
        QVERIFY2(quietRounds == 2, where());

        for (const auto &[day, words] : typed) {
            const auto shownA = sides[0].store->shownVersion(day);
            const auto shownB = sides[1].store->shownVersion(day);
            QVERIFY2(shownA && shownB, where() + " " + day.description().toUtf8());
            QVERIFY2(shownA->markdown == shownB->markdown,
                     where() + " " + day.description().toUtf8() + ": " + shownA->markdown.toUtf8() + " | " + shownB->markdown.toUtf8());
            for (Side &side : sides) {
                const Tokens kept = wordsOf(*side.store, day);
                for (const QString &word : words)
                    QVERIFY2(kept.count(word) || discarded[day].count(word),
                             where() + " " + side.name.toUtf8() + " lost " + word.toUtf8() + " of " + day.description().toUtf8());
            }
        }
    }
};

QTEST_GUILESS_MAIN(SyncSoakTest)
#include "tst_syncsoak.moc"
