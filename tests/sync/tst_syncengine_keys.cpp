#include "KeySetupFixture.h"

#include "crypto/SyncCryptoError.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

Q_DECLARE_METATYPE(BackupScope)

namespace {

// A passphrase that the test itself keeps only masked, so that the search below finds
// the engine's copies and not the test's. reveal() makes a plain copy in one buffer of
// its own (no buffer it grew out of holds a part of it).
struct HiddenPassphrase {
    static constexpr char testMask = char(0xA5);
    QByteArray masked;

    static HiddenPassphrase make()
    {
        HiddenPassphrase hidden;
        for (int i = 0; i < 24; ++i)
            hidden.masked.append(char(('a' + int(QRandomGenerator::global()->bounded(26))) ^ testMask));
        return hidden;
    }
    QString reveal() const
    {
        QString text;
        text.reserve(masked.size());
        for (char c : masked)
            text.append(QChar(char(c ^ testMask)));
        return text;
    }
};

// Overwrites the text's own buffer, as a field cleared with care would.
void wipe(QString &text)
{
    if (!text.isEmpty())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text = QString();
}

// Masks or unmasks a buffer of the search below, a word at a time: the search reads
// hundreds of megabytes, and byte by byte through checked accessors that takes minutes.
void xorWith(char *data, qsizetype size, char mask)
{
    quint64 wide;
    std::memset(&wide, static_cast<unsigned char>(mask), sizeof wide);
    qsizetype i = 0;
    for (; i + qsizetype(sizeof wide) <= size; i += qsizetype(sizeof wide)) {
        quint64 word;
        std::memcpy(&word, data + i, sizeof word);
        word ^= wide;
        std::memcpy(data + i, &word, sizeof word);
    }
    for (; i < size; ++i)
        data[i] = char(data[i] ^ mask);
}

// Whether the passphrase, as UTF-8 or UTF-16, is anywhere in this process's writable
// anonymous memory, freed blocks included: read through /proc/self/mem, so the
// allocator's checks do not see the reads. Regions of more than 192 MB (the sanitizers'
// shadow) are left out. The search runs on memory masked with a mask of this call, so
// that no buffer of the test or of an earlier search matches.
bool inMemory(const HiddenPassphrase &passphrase)
{
    const auto mask = char(1 + QRandomGenerator::global()->bounded(255));
    QByteArray utf8;
    QByteArray utf16;
    for (char c : passphrase.masked) {
        utf8.append(char(c ^ HiddenPassphrase::testMask ^ mask));
        utf16.append(char(c ^ HiddenPassphrase::testMask ^ mask));
        utf16.append(mask);
    }
    const QByteArray forms[] = {utf8, utf16};
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps");
    const QList<QByteArray> lines = maps.readAll().split('\n');
    const int mem = ::open("/proc/self/mem", O_RDONLY);
    if (mem < 0)
        qFatal("cannot read /proc/self/mem");
    constexpr qsizetype chunk = 1 << 20;
    QByteArray buffer(chunk + 256, Qt::Uninitialized);
    bool found = false;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || !fields[1].startsWith("rw"))
            continue;
        if (fields.size() > 5 && fields[5] != "[heap]" && !fields[5].startsWith("[anon"))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        const quint64 start = range.value(0).toULongLong(nullptr, 16);
        const quint64 end = range.value(1).toULongLong(nullptr, 16);
        if (end <= start || end - start > 192u << 20)
            continue;
        qsizetype kept = 0; // the end of the last chunk, for a match across chunks
        for (quint64 at = start; at < end && !found; at += chunk) {
            const qsizetype want = qsizetype(std::min<quint64>(chunk, end - at));
            const ssize_t got = ::pread(mem, buffer.data() + kept, size_t(want), off_t(at));
            if (got <= 0)
                break;
            const qsizetype size = kept + got;
            xorWith(buffer.data(), size, mask);
            for (const QByteArray &form : forms)
                found = found || memmem(buffer.constData(), size_t(size), form.constData(), size_t(form.size()));
            // Unmasked again and carried over.
            kept = std::min<qsizetype>(64, size);
            xorWith(buffer.data() + size - kept, kept, mask);
            std::memmove(buffer.data(), buffer.constData() + size - kept, size_t(kept));
        }
        if (found)
            break;
    }
    ::close(mem);
    return found;
}

} // namespace

// Key changes: one at a time, their keys kept until shown, their passphrases overwritten.
class KeyChangeTest : public QObject, private KeySetupSteps {
    Q_OBJECT

    // Creates a backup, unlocks or rotates with the passphrase.
    static QCoro::Task<void> operate(SyncEngine &engine, QString which, QString passphraseText)
    {
        if (which == QLatin1String("create")) {
            QCoro::Task<RecoveryKey> task = engine.createBackup(passphraseText, BackupScope::allHistory);
            co_await task;
        } else if (which == QLatin1String("unlock")) {
            QCoro::Task<std::optional<RecoveryKey>> task = engine.unlock(passphraseText);
            co_await task;
        } else {
            QCoro::Task<RecoveryKey> task = engine.rotateCredentials(passphraseText);
            co_await task;
        }
    }

private slots:
    void init() { fx = std::make_unique<SyncEngineFixture>(); }
    void cleanup() { fx.reset(); }

    // --- key changes: one at a time, kept until their key was shown ---

    void keyOperationsRunOneAtATime_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("create while creating") << "create" << "create";
        QTest::newRow("unlock while creating") << "create" << "unlock";
        QTest::newRow("create while unlocking") << "unlock" << "create";
        QTest::newRow("rotate while rotating") << "rotate" << "rotate";
    }

    void keyOperationsRunOneAtATime()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        auto engine = fx->makeEngine();
        if (first == QLatin1String("rotate"))
            createBackup(*engine);
        else if (first == QLatin1String("unlock"))
            fx->putKeyRecord(email);
        if (first != QLatin1String("rotate"))
            fx->signIn(*engine, email);
        const QString firstPassphrase = first == QLatin1String("unlock") ? QStringLiteral("correct horse") : passphrase;

        // The first waits for its key derivation while the second is asked for.
        QCoro::Task<void> running = operate(*engine, first, firstPassphrase);
        fx->service.clearRequests();
        const auto refused = errorOf<SyncSetupError>([&] { awaitTask(operate(*engine, second, passphrase)); });
        QCOMPARE(refused, SyncSetupError::keyOperationRunning());
        awaitTask(std::move(running));

        QCOMPARE(fx->service.keyVersion(email), first == QLatin1String("rotate") ? 2 : 1);
        QVERIFY(engine->isOn());
        QCOMPARE(engine->account()->keyVersion, *fx->service.keyVersion(email));
        // Once it ended, the next one runs.
        awaitTask(operate(*engine, QStringLiteral("rotate"), QStringLiteral("another passphrase")));
        QCOMPARE(engine->account()->keyVersion, *fx->service.keyVersion(email));
    }

    // The service took the new backup, its answer was lost, and the person cancelled and
    // signed in again: unlocking finishes that backup and gives its key to show.
    void unlockFinishesTheBackupSentFromHere()
    {
        const int lostAnswer = 0; // with the connection
        const BackupScope scope = BackupScope::fromStartDate;
        auto engine = fx->makeEngine();
        fx->signIn(*engine, email);
        // Lost every time, so the client's own second try cannot end this one well.
        fx->service.loseKeysAnswer(lostAnswer, 3);
        QVERIFY(errorOf<SyncAPIError>([&] { awaitTask(engine->createBackup(passphrase, scope)); }));
        fx->service.loseKeysAnswer(0, 0);
        QCOMPARE(fx->service.keyVersion(email), 1);

        // Cancel, sign in again: the account has a backup now, so it is unlocked.
        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::needsUnlock);
        const std::optional<RecoveryKey> shown = awaitTask(engine->unlock(passphrase));

        QVERIFY(shown);
        QVERIFY(engine->isOn());
        QCOMPARE(engine->account()->backupScope, scope);
        QCOMPARE(engine->account()->keyVersion, 1);
        const QByteArray accountKey =
            fx->secrets->read(SyncEngine::accountKeyName(engine->account()->userId)).value();
        QVERIFY(opensElsewhere(passphrase, *shown, accountKey));
        // Kept until the person confirmed keeping it.
        QVERIFY(fx->secrets->read(SyncEngine::unshownKeysName()));
        engine->recoveryKeyShown(*shown);
        QVERIFY(!fx->secrets->read(SyncEngine::unshownKeysName()));
    }

    void unlockOfAnotherRecordForgetsTheKeptKey()
    {
        auto engine = fx->makeEngine();
        fx->signIn(*engine, email);
        fx->service.loseKeysAnswer(502, 3);
        QVERIFY(errorOf<SyncAPIError>([&] { awaitTask(engine->createBackup(passphrase, BackupScope::allHistory)); }));
        fx->service.loseKeysAnswer(0, 0);
        // Another installation replaced that record meanwhile, under the same passphrase.
        {
            Installation other(*fx, QStringLiteral("other.sqlite"));
            fx->signIn(*other.engine, email);
            const RecoveryKey held = RecoveryKey::generate();
            const QString userId = *fx->service.userId(email);
            const SymmetricKey accountKey = SyncCrypto::generateAccountKey();
            HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
            const KDFParameters fast{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()};
            awaitTask(api.putKeys(SyncCrypto::wrap(accountKey, passphrase, userId, fast),
                                  SyncCrypto::wrap(accountKey, held, userId), 1, fx->service.createSession(email)));
        }

        QCOMPARE(fx->signIn(*engine, email), SignInOutcome::needsUnlock);
        const std::optional<RecoveryKey> shown = awaitTask(engine->unlock(passphrase));

        QCOMPARE(shown, std::nullopt);
        QVERIFY(engine->isOn());
        QCOMPARE(engine->account()->keyVersion, 2);
        QCOMPARE(engine->unfinishedBackupKey(), std::nullopt);
        QVERIFY(!fx->secrets->read(SyncEngine::unshownKeysName()));
    }

    // The application ends after the service took a change and before its key was shown:
    // the next start finishes the change and gives the key to show, or forgets it.
    void keyKeptForTheNextStart_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("afterwards");
        QTest::newRow("new backup, answer lost") << "create" << "";
        QTest::newRow("rotation, row refused") << "rotate-row" << "";
        QTest::newRow("another record on the service") << "create" << "replaced";
        QTest::newRow("service out of reach") << "create" << "unreachable";
    }

    void keyKeptForTheNextStart()
    {
        QFETCH(QString, change);
        QFETCH(QString, afterwards);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        const bool rotation = change.startsWith(QLatin1String("rotate"));
        if (rotation) {
            fx->signIn(*here.engine, email);
            finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        } else {
            fx->signIn(*here.engine, email);
        }
        if (change.endsWith(QLatin1String("-row")))
            refuseAccountRow(*here.store, true);
        else
            fx->service.loseKeysAnswer(502, 3);
        const QString newPassphrase = QStringLiteral("a new passphrase");
        QVERIFY(errorOf<std::exception>([&] {
            if (rotation)
                awaitTask(here.engine->rotateCredentials(newPassphrase));
            else
                awaitTask(here.engine->createBackup(newPassphrase, BackupScope::allHistory));
        }));
        fx->service.loseKeysAnswer(0, 0);
        if (change.endsWith(QLatin1String("-row")))
            refuseAccountRow(*here.store, false);
        const qint64 version = rotation ? 2 : 1;
        QCOMPARE(fx->service.keyVersion(email), version);
        // Only what finishing needs is kept, and never the passphrase.
        const QByteArray kept = here.secrets->read(SyncEngine::unshownKeysName()).value();
        QVERIFY(!kept.contains(newPassphrase.toUtf8()));
        if (afterwards == QLatin1String("replaced")) {
            HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
            const KeyEnvelope other = SyncCrypto::wrap(SyncCrypto::generateAccountKey(), RecoveryKey::generate(),
                                                       *fx->service.userId(email));
            awaitTask(api.putKeys(other, other, version, fx->service.createSession(email)));
        }
        if (afterwards == QLatin1String("unreachable"))
            fx->service.setFault(TestSyncService::Fault::serverError, 1);

        here.start(*fx);
        const std::optional<SyncEngine::UnshownKey> unshown = awaitTask(here.engine->recoverUnshownKey());

        if (!afterwards.isEmpty()) {
            QCOMPARE(unshown.has_value(), false);
            QCOMPARE(here.engine->isOn(), rotation);
            QCOMPARE(here.secrets->read(SyncEngine::unshownKeysName()).has_value(),
                     afterwards == QLatin1String("unreachable"));
            return;
        }
        QVERIFY(unshown);
        QCOMPARE(unshown->email, email);
        QCOMPARE(unshown->newBackup, !rotation);
        QVERIFY(here.engine->isOn());
        QCOMPARE(here.engine->account()->keyVersion, version);
        QCOMPARE(here.store->syncAccount()->keyVersion, version);
        const QString userId = here.engine->account()->userId;
        const QByteArray accountKey = here.secrets->read(SyncEngine::accountKeyName(userId)).value();
        QVERIFY(opensElsewhere(newPassphrase, unshown->key, accountKey));
        // Shown again at each start until the person confirmed keeping it.
        here.start(*fx);
        QCOMPARE(awaitTask(here.engine->recoverUnshownKey())->key, unshown->key);
        here.engine->recoveryKeyShown(unshown->key);
        QVERIFY(!here.secrets->read(SyncEngine::unshownKeysName()));
        here.start(*fx);
        QCOMPARE(awaitTask(here.engine->recoverUnshownKey()), std::nullopt);
    }

    // The key could be lost with the process unless the keyring keeps it first: a keyring
    // that refuses stops the change before anything is sent.
    void keyringThatRefusesStopsTheChangeBeforeSending_data()
    {
        QTest::addColumn<bool>("rotation");
        QTest::newRow("new backup") << false;
        QTest::newRow("rotation") << true;
    }

    void keyringThatRefusesStopsTheChangeBeforeSending()
    {
        QFETCH(bool, rotation);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        if (rotation)
            finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        const std::optional<qint64> before = fx->service.keyVersion(email);
        fx->service.clearRequests();
        here.keyringLocked = true;

        const auto error = errorOf<KeychainError>([&] {
            if (rotation)
                awaitTask(here.engine->rotateCredentials(QStringLiteral("a new passphrase")));
            else
                awaitTask(here.engine->createBackup(passphrase, BackupScope::allHistory));
        });

        QVERIFY(error);
        QCOMPARE(fx->service.keyVersion(email), before);
        QVERIFY(fx->service.requests().isEmpty());
        QCOMPARE(here.engine->unfinishedBackupKey(), std::nullopt);
        QCOMPARE(here.engine->unfinishedRotationKey(), std::nullopt);
    }

    void refusedTurnOffKeepsTheUnfinishedRotation()
    {
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        refuseAccountRow(*here.store, true);
        const QString newPassphrase = QStringLiteral("a new passphrase");
        QVERIFY(errorOf<std::exception>([&] { awaitTask(here.engine->rotateCredentials(newPassphrase)); }));
        const std::optional<RecoveryKey> inForce = here.engine->unfinishedRotationKey();
        QVERIFY(inForce);
        here.keyringLocked = true;

        QVERIFY(errorOf<KeychainError>([&] { awaitTask(here.engine->turnOff()); }));

        QVERIFY(here.engine->isOn());
        QCOMPARE(here.engine->unfinishedRotationKey(), inForce);
        here.keyringLocked = false;
        refuseAccountRow(*here.store, false);
        const RecoveryKey key = finished(here.engine->rotateCredentials(newPassphrase));
        QCOMPARE(key, *inForce);
        QCOMPARE(fx->service.keyVersion(email), 2);
        QCOMPARE(here.engine->account()->keyVersion, 2);
    }

    // The change's passphrase stays only while a retry may need it: once the change
    // finished or was dropped, no copy is left in memory, freed memory included.
    void passphraseIsOverwrittenOnceTheChangeEnds_data()
    {
        QTest::addColumn<bool>("rotation");
        QTest::addColumn<bool>("turnOff"); // dropped by turning off, else finished
        QTest::newRow("new backup finished") << false << false;
        QTest::newRow("rotation finished") << true << false;
        QTest::newRow("rotation dropped by turning off") << true << true;
    }

    void passphraseIsOverwrittenOnceTheChangeEnds()
    {
        QFETCH(bool, rotation);
        QFETCH(bool, turnOff);
        auto engine = fx->makeEngine();
        fx->signIn(*engine, email);
        if (rotation)
            finished(engine->createBackup(passphrase, BackupScope::allHistory));
        const HiddenPassphrase hidden = HiddenPassphrase::make();
        refuseAccountRow(*fx->store, true);
        QString typed = hidden.reveal();
        QVERIFY(errorOf<std::exception>([&] {
            if (rotation)
                awaitTask(engine->rotateCredentials(typed));
            else
                awaitTask(engine->createBackup(typed, BackupScope::allHistory));
        }));
        QThreadPool::globalInstance()->waitForDone();
        // The person's field is cleared; the change still holds the passphrase for a retry.
        wipe(typed);
        QVERIFY(inMemory(hidden));

        refuseAccountRow(*fx->store, false);
        if (turnOff) {
            awaitTask(engine->turnOff());
        } else {
            QString again = hidden.reveal();
            if (rotation)
                finished(engine->rotateCredentials(again));
            else
                finished(engine->createBackup(again, BackupScope::allHistory));
            QThreadPool::globalInstance()->waitForDone();
            wipe(again);
            QCOMPARE(fx->service.keyVersion(email), rotation ? 2 : 1);
        }

        QVERIFY(!inMemory(hidden));
    }

    // The keyring refused the turn-off while a pass waited on the service: the pass
    // publishes nothing, so the status is the account's again and another pass follows.
    void refusedTurnOffDuringAPassShowsTheAccountsStatus()
    {
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        here.scheduler->advance(0); // the pass set-up asked for
        here.engine->replacePassForTesting({}); // real passes from here on
        fx->service.setFault(TestSyncService::Fault::stall, 1, QStringLiteral("/v1/sync/changes"));
        QSignalSpy handled(&fx->service, &TestSyncService::requestHandled);
        QCoro::Task<void> pass = here.engine->syncNow();
        QVERIFY(handled.wait());
        QCOMPARE(here.engine->status(), SyncStatus::syncing());
        here.keyringLocked = true;

        QVERIFY(errorOf<KeychainError>([&] { awaitTask(here.engine->turnOff()); }));

        QVERIFY(here.engine->isOn());
        QCOMPARE(here.engine->status(), SyncStatus::idle());
        // Another pass is asked for, to run once the waiting one ends.
        QVERIFY(here.scheduler->hasPendingJobs());
        here.keyringLocked = false;
        fx->service.dropStalled();
        here.scheduler->advance(0);
        awaitTask(std::move(pass));
        QCOMPARE(here.engine->status(), SyncStatus::idle());
    }

    // The service deleted the account, then this computer could not finish: a retry
    // finishes here without the service, which no longer knows the account.
    void deletionConfirmedByTheServiceFinishesHere_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("keyring refuses the removal") << "keyring";
        QTest::newRow("answer lost with the connection") << "dropped";
        QTest::newRow("answer replaced by a gateway error") << "502";
    }

    void deletionConfirmedByTheServiceFinishesHere()
    {
        QFETCH(QString, failure);
        Installation here(*fx, QStringLiteral("here.sqlite"));
        fx->signIn(*here.engine, email);
        finished(here.engine->createBackup(passphrase, BackupScope::allHistory));
        const QString userId = here.engine->account()->userId;
        here.keyringLocked = failure == QLatin1String("keyring");
        if (failure == QLatin1String("dropped"))
            fx->service.loseAnswer("DELETE", QStringLiteral("/v1/account"), 0, 3);
        if (failure == QLatin1String("502"))
            fx->service.loseAnswer("DELETE", QStringLiteral("/v1/account"), 502, 3);

        QVERIFY(errorOf<std::exception>([&] { awaitTask(here.engine->deleteBackup()); }));
        QVERIFY(!fx->service.hasAccount(email));
        QVERIFY(here.engine->isOn());
        here.keyringLocked = false;

        awaitTask(here.engine->deleteBackup());

        QVERIFY(!here.engine->isOn());
        QCOMPARE(here.store->syncAccount(), std::nullopt);
        QCOMPARE(here.engine->status(), SyncStatus::off());
        QVERIFY(!here.secrets->read(SyncEngine::accountKeyName(userId)));
        QVERIFY(!here.secrets->read(SyncEngine::sessionTokenName(userId)));
    }

};

QTEST_GUILESS_MAIN(KeyChangeTest)
#include "tst_syncengine_keys.moc"
