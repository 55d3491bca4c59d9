#include "AppModel.h"
#include "BackupStatusText.h"
#include "FakeClock.h"
#include "RootView.h"
#include "ScreenReading.h"
#include "SystemEvents.h"
#include "TamselApp.h"
#include "../sync/SyncEngineFixture.h"

#include <QApplication>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <QTextLayout>
#include <QtMath>

using Tone = BackupStatusText::Tone;
Q_DECLARE_METATYPE(Tone)

namespace {

// Secrets in memory behind a keyring that keeps its answers until it is let go, as a
// locked or stopped one does.
class HeldKeyring final : public QObject, public SecretStore {
    Q_OBJECT

public:
    bool holding = true;

    std::optional<QByteArray> read(const QString &account) override { return m_values.read(account); }
    void write(const QByteArray &secret, const QString &account) override { m_values.write(secret, account); }
    void remove(const QString &account) override { m_values.remove(account); }
    QCoro::Task<std::optional<QByteArray>> readAsync(QString account) override
    {
        if (holding)
            co_await qCoro(this, &HeldKeyring::letGo);
        co_return read(account);
    }

    void release()
    {
        holding = false;
        emit letGo();
    }

signals:
    void letGo();

private:
    InMemorySecretStore m_values;
};

// The real window over an engine of an account kept here, its keyring and the test service,
// on a fake clock.
struct AppWindow {
    SyncEngineFixture f;
    FakeClock clock{f.t0, QTimeZone::utc()};
    std::shared_ptr<HeldKeyring> keyring = std::make_shared<HeldKeyring>();
    std::shared_ptr<SyncEngine> engine;
    SystemEvents events{nullptr, clock.uptimeFunction(), clock.scheduler()};
    std::unique_ptr<AppModel> model;
    std::unique_ptr<RootView> window;

    AppWindow()
    {
        const QString email = QStringLiteral("writer@example.org");
        const SyncAccount account = f.storeAccount(email, SyncEngine::serverURLText(f.serviceURL()));
        keyring->holding = false;
        keyring->write(f.service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
        keyring->write(SyncCrypto::generateAccountKey().bytes(), SyncEngine::accountKeyName(account.userId));
        f.store->markOnboarded();
        engine = std::make_shared<SyncEngine>(
            f.store, keyring, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            clock.nowFunction(), [this] { return f.today; },
            [this](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                return std::make_shared<HTTPSyncAPI>(url, deviceId, &f.network);
            },
            clock.scheduler());
    }

    // The service's next answer is a proxy's maintenance page.
    void answerMaintenancePage()
    {
        f.service.answerNext(503,
                             "<html><head><title>503</title></head><body><h1>Service Unavailable</h1><p>The "
                             "server is temporarily unable to service your request due to maintenance downtime "
                             "or capacity problems. Please try again later.</p></body></html>",
                             {{"Content-Type", "text/html"}});
    }

    // Starts the model (and its first pass) and shows the window; returns its footer's line.
    BackupStatusText *open()
    {
        model = std::make_unique<AppModel>(f.store, engine, clock.scheduler(), &events,
                                           AppModel::Clocks{clock.nowFunction(), clock.timeZoneFunction(),
                                                            clock.uptimeFunction()});
        window = std::make_unique<RootView>(*model);
        window->show();
        auto *footer = window->findChild<BackupStatusText *>();
        if (!footer)
            qFatal("no backup status line in the window");
        return footer;
    }
};

// An engine of an account kept here with its session and key, making real passes.
std::unique_ptr<SyncEngine> readyEngine(SyncEngineFixture &f)
{
    std::unique_ptr<SyncEngine> engine = f.makeEngine();
    engine->replacePassForTesting({});
    const QString email = QStringLiteral("writer@example.org");
    const SyncAccount account = f.storeAccount(email, SyncEngine::serverURLText(f.serviceURL()));
    f.secrets->write(f.service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
    f.secrets->write(SyncCrypto::generateAccountKey().bytes(), SyncEngine::accountKeyName(account.userId));
    engine->reloadState(false);
    return engine;
}

} // namespace

// The backup status line: its text for each state of the engine, and how it follows a
// real engine through its passes.
class BackupStatusTest : public QObject {
    Q_OBJECT

private slots:
    void line_data()
    {
        QTest::addColumn<SyncStatus>("status");
        QTest::addColumn<QStringList>("blockedReasons"); // given to days in descending date order
        QTest::addColumn<qint64>("pending");
        QTest::addColumn<double>("syncedSecondsAgo"); // negative: never
        QTest::addColumn<QString>("text");
        QTest::addColumn<Tone>("tone");
        QTest::addColumn<QString>("toolTip");

        const QStringList two{"beta", "Zulu"};
        QTest::newRow("off") << SyncStatus::off() << two << qint64(3) << 10.0 << "Off" << Tone::host << "";
        QTest::newRow("signed out") << SyncStatus::needsSignIn() << QStringList() << qint64(0) << -1.0
                                    << "Signed out — sign in to resume" << Tone::warning << "";
        QTest::newRow("locked") << SyncStatus::needsUnlock() << QStringList() << qint64(0) << -1.0
                                << "Locked — sign in and unlock to resume" << Tone::warning << "";
        QTest::newRow("syncing with blocked days") << SyncStatus::syncing() << two << qint64(2) << 10.0 << "Backing up…"
                                                   << Tone::host << "";
        QTest::newRow("offline") << SyncStatus::offline() << QStringList() << qint64(0) << -1.0
                                 << "Backup server unavailable — will retry"
                                 << Tone::warning << "";
        QTest::newRow("failed") << SyncStatus::failed("The backup is full.") << two << qint64(1) << 10.0
                                << "Problem: The backup is full." << Tone::failure << "";
        QTest::newRow("one blocked day") << SyncStatus::idle() << QStringList{"too large"} << qint64(0) << -1.0
                                         << "1 day can't be backed up" << Tone::warning << "too large";
        QTest::newRow("blocked days in string order, over pending")
            << SyncStatus::idle() << QStringList{"beta", "alpha", "Zulu"} << qint64(4) << 10.0
            << "3 days can't be backed up" << Tone::warning << "Zulu\nalpha\nbeta";
        QTest::newRow("one pending") << SyncStatus::idle() << QStringList() << qint64(1) << 10.0 << "1 waiting to upload"
                                     << Tone::host << "";
        QTest::newRow("last pass") << SyncStatus::idle() << QStringList() << qint64(0) << 300.0
                                   << "Backed up 5 minutes ago" << Tone::host << "";
        QTest::newRow("nothing checked yet") << SyncStatus::idle() << QStringList() << qint64(0) << -1.0
                                             << "Checking backup…"
                                      << Tone::host << "";
    }
    void line()
    {
        QFETCH(SyncStatus, status);
        QFETCH(QStringList, blockedReasons);
        QFETCH(qint64, pending);
        QFETCH(double, syncedSecondsAgo);
        QFETCH(QString, text);
        QFETCH(Tone, tone);
        QFETCH(QString, toolTip);

        std::map<LocalDate, QString> blocked;
        for (int i = 0; i < blockedReasons.size(); ++i)
            blocked[LocalDate{2025, 3, 20 - i}] = blockedReasons[i];
        const Instant now = Instant::fromUtc(2025, 3, 12, 9, 0);
        std::optional<Instant> synced;
        if (syncedSecondsAgo >= 0)
            synced = now.addingSeconds(-syncedSecondsAgo);

        const BackupStatusText::Line line = BackupStatusText::line(status, blocked, pending, synced, now);
        QCOMPARE(line.text, text);
        QCOMPARE(line.tone, tone);
        QCOMPARE(line.toolTip, toolTip);
    }

    void relativeTime_data()
    {
        QTest::addColumn<double>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("now") << 0.4 << "now";
        QTest::newRow("seconds") << 30.0 << "30 seconds ago";
        QTest::newRow("one minute") << 60.0 << "1 minute ago";
        QTest::newRow("minutes") << 150.0 << "2 minutes ago";
        QTest::newRow("hour") << 3600.0 << "1 hour ago";
        QTest::newRow("yesterday") << 90000.0 << "yesterday";
        QTest::newRow("days") << 3 * 86400.0 << "3 days ago";
        QTest::newRow("last week") << 8 * 86400.0 << "last week";
        QTest::newRow("ahead") << -120.0 << "in 2 minutes";
    }
    void relativeTime()
    {
        QFETCH(double, secondsAgo);
        QFETCH(QString, text);
        const Instant now = Instant::fromUtc(2025, 3, 12, 9, 0);
        QCOMPARE(BackupStatusText::relativeTime(now.addingSeconds(-secondsAgo), now), text);
    }

    // A real engine over the loopback service: the line changes with each signal, and the
    // relative time is redrawn every 30 seconds from when the line was built.
    void followsTheEngine()
    {
        SyncEngineFixture f;
        FakeClock clock(f.t0, QTimeZone::utc());
        std::unique_ptr<SyncEngine> engine = f.makeEngine();
        engine->replacePassForTesting({}); // real passes

        QWidget host;
        QPalette palette = host.palette();
        palette.setColor(QPalette::WindowText, Qt::blue);
        host.setPalette(palette);
        auto *line = new BackupStatusText(*engine, &host, {clock.nowFunction(), clock.scheduler()});
        auto colour = [&] { return line->palette().color(QPalette::WindowText); };
        // Orange and red, made readable on the host's background.
        const auto onHost = [&](const QColor &hue) {
            return ScreenStyle::readable(hue, ScreenStyle::backgroundOf(line));
        };
        QStringList shown;
        connect(engine.get(), &SyncEngine::statusChanged, line, [&] { shown << line->text(); });

        QCOMPARE(line->text(), "Off");

        const QString email = QStringLiteral("writer@example.org");
        const SyncAccount account = f.storeAccount(email, SyncEngine::serverURLText(f.serviceURL()));
        engine->reloadState(false);
        QCOMPARE(line->text(), "Checking backup…");
        QCOMPARE(colour(), QColor(Qt::blue));

        awaitTask(engine->syncNow());
        QCOMPARE(line->text(), "Signed out — sign in to resume");
        QCOMPARE(colour(), onHost(BackupStatusText::warningColor()));

        f.secrets->write(f.service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
        awaitTask(engine->syncNow());
        QCOMPARE(line->text(), "Locked — sign in and unlock to resume");

        f.secrets->write(SyncCrypto::generateAccountKey().bytes(), SyncEngine::accountKeyName(account.userId));
        shown.clear();
        awaitTask(engine->syncNow());
        QCOMPARE(shown, QStringList({"Backing up…", "Backed up now"}));
        QCOMPARE(colour(), QColor(Qt::blue));

        clock.advance(29);
        QCOMPARE(line->text(), "Backed up now");
        clock.advance(1);
        QCOMPARE(line->text(), "Backed up 30 seconds ago");
        clock.advance(30);
        QCOMPARE(line->text(), "Backed up 1 minute ago");

        f.service.answerNext(429);
        awaitTask(engine->syncNow());
        QCOMPARE(line->text(), "Backup server unavailable — will retry");
        QVERIFY(!clock.scheduler()->hasPendingJobs()); // no redraws for a static line

        f.service.answerNext(500, QByteArrayLiteral("overloaded, with a message long enough to need a second line"));
        awaitTask(engine->syncNow());
        QVERIFY2(line->text().startsWith("Problem: "), qPrintable(line->text()));
        QCOMPARE(colour(), onHost(BackupStatusText::failureColor()));
        QVERIFY(line->wordWrap());
        QCOMPARE(line->maximumHeight(), line->fontMetrics().lineSpacing() * 2);

        awaitTask(engine->syncNow());
        f.store->blockDay(f.today, QStringLiteral("k"), 1, QStringLiteral("The day is too large to back up."), f.t0);
        engine->reloadState(true);
        QCOMPARE(line->text(), "1 day can't be backed up");
        QCOMPARE(line->toolTip(), "The day is too large to back up.");
        QCOMPARE(colour(), onHost(BackupStatusText::warningColor()));
        QVERIFY(!line->wordWrap());
    }

    // Two lines about one pass, the second made later (as Settings opens after the footer):
    // both tell the time since the pass on the same beats, so they always read the same.
    void linesOfOnePassReadTheSame_data()
    {
        QTest::addColumn<double>("secondBuiltAfter");
        QTest::addColumn<QString>("atFirst");
        QTest::addColumn<QString>("atNextBeat");
        QTest::newRow("22 seconds after") << 22.0 << "Backed up now" << "Backed up 30 seconds ago";
        QTest::newRow("47 seconds after") << 47.0 << "Backed up 30 seconds ago" << "Backed up 1 minute ago";
        QTest::newRow("on a beat") << 60.0 << "Backed up 1 minute ago" << "Backed up 1 minute ago";
    }
    void linesOfOnePassReadTheSame()
    {
        QFETCH(double, secondBuiltAfter);
        QFETCH(QString, atFirst);
        QFETCH(QString, atNextBeat);
        SyncEngineFixture f;
        FakeClock clock(f.t0, QTimeZone::utc());
        std::unique_ptr<SyncEngine> engine = readyEngine(f);
        QWidget host;
        auto *footer = new BackupStatusText(*engine, &host, {clock.nowFunction(), clock.scheduler()});
        clock.advance(7); // the pass some time after the footer was made
        awaitTask(engine->syncNow());
        QCOMPARE(engine->lastSyncedAt(), std::optional<Instant>(f.t0));
        QCOMPARE(footer->text(), "Backed up now");

        clock.advance(secondBuiltAfter - 7);
        auto *settings = new BackupStatusText(*engine, &host, {clock.nowFunction(), clock.scheduler()});
        QCOMPARE(settings->text(), atFirst);
        QCOMPARE(footer->text(), atFirst);
        clock.advance(30 - std::fmod(secondBuiltAfter, 30.0));
        QCOMPARE(settings->text(), atNextBeat);
        QCOMPARE(footer->text(), atNextBeat);
    }

    // A day a real pass cannot back up: the line counts it, and the tooltip names the day,
    // says why and what to do.
    void blockedDaySaysWhyAndWhatToDo()
    {
        SyncEngineFixture f;
        FakeClock clock(f.t0, QTimeZone::utc());
        std::unique_ptr<SyncEngine> engine = f.makeEngine();
        engine->replacePassForTesting({});
        QWidget host;
        auto *line = new BackupStatusText(*engine, &host, {clock.nowFunction(), clock.scheduler()});
        const QString email = QStringLiteral("writer@example.org");
        const SyncAccount account = f.storeAccount(email, SyncEngine::serverURLText(f.serviceURL()));
        f.secrets->write(f.service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
        f.secrets->write(SyncCrypto::generateAccountKey().bytes(), SyncEngine::accountKeyName(account.userId));
        engine->reloadState(false);
        f.store->writer().write([&](Database &db) {
            Entry page;
            page.id = QUuid::createUuid();
            page.entryDate = f.today;
            page.timezoneId = QStringLiteral("UTC");
            page.markdown = QString(1'000'001, u'x');
            page.wordCount = 1;
            page.updatedAt = page.createdAt = f.t0;
            insertRecord(db, page);
        });

        awaitTask(engine->syncNow());
        QCOMPARE(line->text(), "1 day can't be backed up");
        QCOMPARE(line->toolTip(), "The page of 12 March 2025 is too large to back up. Shorten it and it will be "
                                  "backed up; until then it is kept only on this computer.");
    }

    // The real window at start, over an account kept here: until a pass has finished, the
    // footer says that backup is checking, never "Backed up", while the keyring or the
    // backup server keeps the pass waiting.
    void startShowsOnlyWhatIsKnown_data()
    {
        QTest::addColumn<bool>("keyringAnswers");
        QTest::addColumn<QString>("atStart");
        QTest::newRow("keyring holds its answer") << false << "Checking backup…";
        QTest::newRow("backup server holds its answer") << true << "Backing up…";
    }
    void startShowsOnlyWhatIsKnown()
    {
        QFETCH(bool, keyringAnswers);
        QFETCH(QString, atStart);
        AppWindow w;
        w.keyring->holding = !keyringAnswers;
        if (keyringAnswers)
            w.f.service.setFault(TestSyncService::Fault::stall);
        SyncEngineFixture &f = w.f;
        const std::shared_ptr<HeldKeyring> &keyring = w.keyring;
        FakeClock &clock = w.clock;
        BackupStatusText *footer = w.open();
        QCOMPARE(footer->text(), atStart);

        // The window's footer reads the wall clock: how long ago is not compared.
        const auto backedUp = [footer] { return footer->text().startsWith("Backed up "); };
        if (keyringAnswers) {
            QTRY_VERIFY(!f.service.requests().isEmpty()); // the first request waits there
            f.service.setFault(TestSyncService::Fault::none);
            f.service.dropStalled();
            QTRY_VERIFY2(backedUp(), qPrintable(footer->text()));
        } else {
            QCoreApplication::processEvents();
            QCOMPARE(footer->text(), "Checking backup…");
            // The keyring's bound runs out: what to do, not a backup that never happened.
            clock.advance(KeyringCalls::waitSeconds);
            QVERIFY2(footer->text().startsWith("Problem: Can't read the backup's keys from the keyring right now. "
                                               "Check that the keyring is running and unlocked"),
                     qPrintable(footer->text()));
            // The late answer starts a pass of its own.
            keyring->release();
            QTRY_VERIFY2(backedUp(), qPrintable(footer->text()));
        }
    }

    // A proxy's maintenance page as the problem: the window's footer shows, in the lines it
    // has, a sentence that ends; the code and the page's words come after it.
    void footerEndsItsSentence_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow window") << 560;
        QTest::newRow("wide window") << 1000;
    }
    void footerEndsItsSentence()
    {
        QFETCH(int, width);
        AppWindow w;
        w.answerMaintenancePage();
        BackupStatusText *footer = w.open();
        w.window->resize(width, 700);
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QTRY_VERIFY2(footer->text().startsWith("Problem: "), qPrintable(footer->text()));
        QVERIFY(!footer->text().contains(u'<'));

        // What the label's lines hold at its width and height, once the window has laid
        // out the new text.
        const auto shown = [footer] {
            QTextLayout layout(footer->text(), footer->font());
            layout.beginLayout();
            QString lines;
            int height = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(footer->contentsRect().width());
                height += qCeil(line.height());
                if (height > footer->contentsRect().height())
                    break;
                lines += footer->text().mid(line.textStart(), line.textLength());
            }
            layout.endLayout();
            return lines;
        };
        QTRY_VERIFY2(shown().startsWith("Problem: The backup server couldn't do that. Try again later."),
                     qPrintable(shown()));
    }

    // A problem in the window's footer, at the default size and other widths: the lines
    // drawn fit the line's room and end the sentence, whole or cut with "…" (a proxy's
    // maintenance page never fits), and the tooltip holds the whole sentence.
    void footerEndsTheProblemWhereItIsCut_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("keyring"); // else a maintenance page
        for (const int width : {TamselApp::minimumWidth, TamselApp::defaultWidth, 1400}) {
            QTest::addRow("keyring at %d", width) << width << true;
            QTest::addRow("maintenance page at %d", width) << width << false;
        }
    }
    void footerEndsTheProblemWhereItIsCut()
    {
        QFETCH(int, width);
        QFETCH(bool, keyring);
        AppWindow w;
        w.keyring->holding = keyring;
        if (!keyring)
            w.answerMaintenancePage();
        BackupStatusText *footer = w.open();
        w.window->resize(width, TamselApp::defaultHeight);
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        if (keyring)
            w.clock.advance(KeyringCalls::waitSeconds);
        QTRY_VERIFY2(footer->text().startsWith(keyring ? "Problem: Can't read the backup's keys from the keyring"
                                                       : "Problem: The backup server couldn't do that."),
                     qPrintable(footer->text()));
        const QString problem = footer->text();
        QCOMPARE(footer->toolTip(), problem);

        // Once the window has laid out the new text, what is drawn.
        const QFontMetrics metrics(footer->font());
        const auto fits = [&] {
            return footer->shownLines().size() * metrics.lineSpacing() <= footer->contentsRect().height();
        };
        QTRY_VERIFY2(fits(), qPrintable(QStringLiteral("%1 lines in %2 px")
                                            .arg(footer->shownLines().size())
                                            .arg(footer->contentsRect().height())));
        const QStringList lines = footer->shownLines();
        QVERIFY(lines.size() <= 2);
        for (const QString &line : lines)
            QVERIFY2(metrics.horizontalAdvance(line) <= footer->contentsRect().width(), qPrintable(line));
        const QString shown = lines.join(u' ');
        if (shown.endsWith(u'…'))
            QVERIFY2(problem.simplified().startsWith(shown.chopped(1).trimmed()), qPrintable(shown));
        else
            QCOMPARE(shown, problem.simplified());
        QVERIFY2(keyring || shown.endsWith(u'…'), qPrintable(shown));
        QVERIFY(footer->mapTo(w.window.get(), QPoint(footer->width(), 0)).x() <= w.window->width());

        if (keyring) {
            // The late answer ends the problem and its tooltip.
            w.keyring->release();
            QTRY_VERIFY2(footer->text().startsWith("Backed up "), qPrintable(footer->text()));
            QVERIFY(footer->toolTip().isEmpty());
        }
    }

    // In a footer (a word count, room, then the line) a failure takes one line while the
    // footer has room for it, and wraps to two only when it has not.
    void failureWrapsOnlyForWantOfRoom_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wraps");
        QTest::newRow("room to spare") << 1000 << false;
        QTest::newRow("narrow") << 320 << true;
    }
    void failureWrapsOnlyForWantOfRoom()
    {
        QFETCH(int, width);
        QFETCH(bool, wraps);
        SyncEngineFixture f;
        FakeClock clock(f.t0, QTimeZone::utc());
        std::unique_ptr<SyncEngine> engine = readyEngine(f);

        QWidget footer;
        auto *row = new QHBoxLayout(&footer);
        row->setContentsMargins(40, 12, 40, 12);
        row->addWidget(new QLabel(QStringLiteral("120 words")));
        row->addStretch();
        auto *line = new BackupStatusText(*engine, nullptr, {clock.nowFunction(), clock.scheduler()});
        row->addWidget(line);
        f.service.answerNext(500, QByteArrayLiteral("the service is overloaded right now"));
        awaitTask(engine->syncNow());
        QVERIFY2(line->text().startsWith("Problem: "), qPrintable(line->text()));
        footer.resize(width, 100);
        footer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&footer));

        const int oneLine = line->fontMetrics().lineSpacing();
        const int needed = line->heightForWidth(line->width());
        QVERIFY2((needed >= 2 * oneLine) == wraps,
                 qPrintable(QStringLiteral("%1 px high at %2 px wide").arg(needed).arg(line->width())));
        QVERIFY(line->width() <= footer.width() - 80);
    }

    // A backup problem is said to a screen reader as it shows, wherever the focus is; the
    // same problem at the next pass is not said again, until a pass has gone well.
    void problemIsAnnounced()
    {
        if (!ScreenReading::bridgeOn())
            QSKIP("Qt's AT-SPI bridge is off here: run under tests/support/with-accessibility-bus.sh");
        SyncEngineFixture f;
        FakeClock clock(f.t0, QTimeZone::utc());
        std::unique_ptr<SyncEngine> engine = readyEngine(f);
        QWidget host;
        auto *line = new BackupStatusText(*engine, &host, {clock.nowFunction(), clock.scheduler()});
        new QHBoxLayout(&host);
        host.layout()->addWidget(line);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        ScreenReading::Events told;

        const auto failingPass = [&] {
            f.service.answerNext(500, QByteArrayLiteral("the service is overloaded right now"));
            awaitTask(engine->syncNow());
        };
        failingPass();
        const QString problem = line->text();
        QVERIFY2(problem.startsWith("Problem: "), qPrintable(problem));
        QCOMPARE(told.alerts(), QStringList{problem});
        failingPass();
        QCOMPARE(told.alerts(), QStringList{problem});

        awaitTask(engine->syncNow());
        QVERIFY(line->text().startsWith("Backed up"));
        failingPass();
        f.service.answerNext(429);
        awaitTask(engine->syncNow());
        QCOMPARE(told.alerts(), (QStringList{problem, problem, QStringLiteral("Backup server unavailable — will retry")}));
    }
};

QTEST_MAIN(BackupStatusTest)
#include "tst_backupstatus.moc"
