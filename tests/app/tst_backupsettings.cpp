/*
 * Drives the backup settings pane, its set-up, conflicts, delete and key rotation sheets through
 * mouse and keyboard, over a real sync engine, a journal file and the test sync service on
 * loopback. Each test starts from fresh fixtures made in init(): a store fixture that writes
 * journal pages, an engine fixture made to share that store, and an engine built from them.
 * cleanup() releases them in reverse: the pane first, since it holds the engine, store and updater
 * by reference. The helpers in the anonymous namespace find named widgets, read the error line,
 * make the journal refuse the account row's deletion and look for layout faults. Data-driven tests
 * fill rows in their _data slot and read them back with QFETCH.
 */
#include "../sync/SyncEngineFixture.h"
#include "../sync/SyncStoreFixture.h"
#include "BackupSettingsView.h"
#include "BackupSetupView.h"
#include "DiskEncryption.h"
#include "KeyboardDriving.h"
#include "OnboardingView.h"
#include "PassphraseSearch.h"
#include "Updater.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTest>
#include <QVBoxLayout>
#include <QThreadPool>
#include <sys/sysmacros.h>

// Registers the mode type with Qt's meta-type system, which QTest::addColumn and QFETCH need
// before BackupSetupFlow::Mode can be a data column.
Q_DECLARE_METATYPE(BackupSetupFlow::Mode)

namespace {

// The one address every account here uses; the test service keys its codes, sessions, key records
// and entries by it.
const QString email = QStringLiteral("writer@example.com");
// Nothing listens there: an automatic check the test turns on fails at once, without a
// name lookup or the network.
const QString feed = QStringLiteral("https://127.0.0.1:1/feed");
// Passed with the feed only when makePane is asked for updates; otherwise the Updater gets an
// empty feed and key.
const QString publicKey = QString(64, QLatin1Char('a'));
// What a refused write to the journal reads as on the pane and its sheets.
const QString journalFull = QStringLiteral("Tamsel couldn't use its journal on this computer. Check that the disk has "
                                           "free space, then try again. Details: database or disk is full.");

// Looks through all descendants, not only direct children. qFatal ends the whole run instead of
// failing one check, because every caller uses the result at once. Where a sheet keeps several
// widgets of one name, shownChild picks the visible one instead.
template <class W = QWidget>
W *child(QWidget *parent, const char *name)
{
    W *found = parent->findChild<W *>(QLatin1String(name));
    if (!found)
        qFatal("no widget named %s", name);
    return found;
}

// Reads the widget's own hidden state, so a section the pane hid reads as not shown, whatever the
// pane's own visibility.
bool shown(QWidget *parent, const char *name)
{
    return !child(parent, name)->isHidden();
}

// A hidden label counts as no error even if it still holds an earlier text, so comparing with
// QString() means nothing is shown.
QString errorLine(QWidget *parent)
{
    auto *label = child<QLabel>(parent, "error");
    return label->isHidden() ? QString() : label->text();
}

// Installs a trigger that aborts every DELETE on sync_account with the same words journalFull ends
// with. Removing the stored account, as Turn Off does, then fails as a full disk would;
// laterSuccessClearsTheError drops test_full by name to let the next attempt through.
void failAccountRemoval(JournalStore &store)
{
    store.writer().write([](Database &db) {
        db.executeScript("CREATE TRIGGER test_full BEFORE DELETE ON sync_account "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    });
}

// What a person could not read in the laid-out widget: siblings drawn over one another,
// widgets outside their parent, wrapped text cut short.
QStringList layoutFaults(QWidget *widget)
{
    // Each entry names one fault, for example "status cut: 40 of 61 px"; an empty list means the
    // tree lays out cleanly.
    QStringList faults;
    // Unnamed widgets are reported by class name, so a fault in one still says where it is.
    auto name = [](QWidget *w) {
        return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    };
    // Only visible, non-window children are compared: dialogs parented to the widget are separate
    // windows and do not sit inside its rectangle.
    QList<QWidget *> shownChildren;
    for (QWidget *c : widget->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (c->isVisible() && !c->isWindow())
            shownChildren << c;
    // Geometries are in the parent's coordinates, which is why containment is tested against the
    // parent's rect() and siblings against each other.
    for (qsizetype i = 0; i < shownChildren.size(); ++i) {
        QWidget *c = shownChildren[i];
        if (!widget->rect().contains(c->geometry()))
            faults << name(c) + QStringLiteral(" outside ") + name(widget);
        // Each pair is compared once, starting after i. QRect::intersects needs a shared area, so
        // siblings that only touch at an edge are not reported.
        for (qsizetype j = i + 1; j < shownChildren.size(); ++j)
            if (c->geometry().intersects(shownChildren[j]->geometry()))
                faults << name(c) + QStringLiteral(" over ") + name(shownChildren[j]);
        auto *label = qobject_cast<QLabel *>(c);
        // A word-wrapped label is cut when its height is below what heightForWidth asks for at its
        // current width: a 40 px label needing 61 px is reported.
        if (label && label->wordWrap() && label->height() < label->heightForWidth(label->width()))
            faults << name(c)
                    + QStringLiteral(" cut: %1 of %2 px").arg(label->height()).arg(label->heightForWidth(label->width()));
        // Recursion goes through every visible child, so faults anywhere below the widget are
        // collected with their own parent's name.
        faults << layoutFaults(c);
    }
    return faults;
}

// Every text a screen holds, shown now or in another of its states: labels, buttons and
// tooltips.
// The shown widget of that name: a set-up sheet keeps its earlier screens hidden until deleted.
template <class W = QWidget>
W *shownChild(QWidget *root, const char *name)
{
    // isVisibleTo(root) asks whether the widget would be visible if root were, so it works before
    // the sheet is on screen and skips earlier screens kept hidden. A null result, rather than
    // qFatal, lets callers wait for a screen to appear.
    for (W *found : root->findChildren<W *>(QLatin1String(name)))
        if (found->isVisibleTo(root))
            return found;
    return nullptr;
}

QStringList screenTexts(QWidget *screen)
{
    // Starts with the screen's own tooltip and takes every label and button below it, visible or
    // not, so texts of states not shown now are checked too.
    QStringList texts{screen->toolTip()};
    for (QLabel *label : screen->findChildren<QLabel *>())
        texts << label->text() << label->toolTip();
    for (QAbstractButton *button : screen->findChildren<QAbstractButton *>())
        texts << button->text() << button->toolTip();
    // Widgets without text or tooltip add empty strings; they are dropped so an empty list means
    // the screen held no text at all.
    texts.removeAll(QString());
    return texts;
}

} // namespace

// The backup pane and the key rotation sheet over a real engine, journal file and the
// test service on loopback.
class BackupSettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncStoreFixture> data; // the journal's pages
    // Its store is replaced in init() with the store fixture's, so pages written through data are
    // the ones the engine syncs.
    std::unique_ptr<SyncEngineFixture> fx;
    // Replaced by storeAccount and restart, each building a new engine from fx over the same
    // journal and keyring.
    std::unique_ptr<SyncEngine> engine;
    // The pane keeps a reference to it, so it must outlive the pane; cleanup() resets the pane
    // before it.
    std::unique_ptr<Updater> updater;
    std::unique_ptr<BackupSettingsView> pane;

    // Without updates the Updater gets an empty feed and key, and the pane then makes no
    // updatesSection at all. Each call replaces the earlier pane, deleting it through the
    // unique_ptr.
    void makePane(bool withUpdates = false)
    {
        updater = withUpdates ? std::make_unique<Updater>(feed, publicKey) : std::make_unique<Updater>(QString(), QString());
        pane = std::make_unique<BackupSettingsView>(*engine, *fx->store, *updater);
        pane->show();
    }

    // A stored account with what this installation keeps of it.
    void storeAccount(bool withToken, bool withKey)
    {
        // The account row is stored first, since the token and key names both derive from its
        // userId.
        const SyncAccount account = fx->storeAccount(email, SyncEngine::serverURLText(fx->serviceURL()));
        // Token without key gives the locked state, neither gives signed out; statusDrivesButtons
        // relies on these three combinations.
        if (withToken)
            fx->secrets->write(fx->service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
        // Any 32 bytes serve here: no service record is ever unwrapped to this key in the tests
        // that use it.
        if (withKey)
            fx->secrets->write(QByteArray(32, 'k'), SyncEngine::accountKeyName(account.userId));
        // A new engine is made after the row and secrets are in place, so it starts with this
        // account.
        engine = fx->makeEngine();
        engine->replacePassForTesting({}); // real passes
    }

    // The pane over a kept account whose today is in conflict; false when no conflict came.
    bool makePaneWithAConflict()
    {
        // A local page for today, then the service's differing version of the same day applied on
        // top of it.
        data->page(data->today, QStringLiteral("mine"));
        const EntryPayload theirs = data->remote(data->today, SyncStoreFixture::version(QStringLiteral("theirs")));
        // Anything but a conflict returns false, so callers that QVERIFY the result fail instead
        // of testing a pane without a conflict.
        if (data->store->applyRemoteDay(theirs, 4, data->key, data->t0, data->today, true)
            != RemoteApplyResult::conflict)
            return false;
        storeAccount(true, true);
        makePane();
        return true;
    }

    // A backup made through the engine, so the keys can be rotated.
    void createBackup()
    {
        // Signs in through the fixture and creates the backup under "correct horse"; the other
        // computer in backupDeletedOnAnotherComputerIsSetUpAgain unlocks with that same
        // passphrase.
        fx->signIn(*engine, email);
        awaitTask(engine->createBackup(QStringLiteral("correct horse"), BackupScope::allHistory));
    }

    // A backup, the pane and its key rotation sheet with the new passphrase typed twice.
    RotateCredentialsView *openRotationSheet(const QString &passphrase)
    {
        // The backup must exist before the pane is made, so the pane offers changeKeys for an
        // account.
        createBackup();
        makePane();
        QTest::mouseClick(child<QPushButton>(pane.get(), "changeKeys"), Qt::LeftButton);
        auto *sheet = qobject_cast<RotateCredentialsView *>(pane->rotationSheet());
        if (!sheet)
            qFatal("no key rotation sheet");
        // Typing the same text in both fields enables Replace Keys from eight letters on; the
        // empty passphrase sheetsHaveNames passes leaves it disabled.
        QTest::keyClicks(child<QLineEdit>(sheet, "passphrase"), passphrase);
        QTest::keyClicks(child<QLineEdit>(sheet, "confirmation"), passphrase);
        return sheet;
    }

    // The key's text opens the service's key record, to the account key kept here.
    bool opensTheServicesRecord(const QString &keyText)
    {
        // A separate client with a new device id and a fresh session fetches the key record, as
        // another installation would.
        HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
        const std::optional<KeyEnvelopes> record = awaitTask(api.fetchKeys(fx->service.createSession(email)));
        const QString userId = engine->account()->userId;
        try {
            // Unwraps the recovery envelope with the parsed key text and the account's userId, and
            // compares the result with the account key in the keyring. A missing record gives
            // false.
            return record
                && SyncCrypto::unwrap(record->recoveryEnvelope, RecoveryKey::parsing(keyText), userId).bytes()
                == fx->secrets->read(SyncEngine::accountKeyName(userId));
        } catch (const std::exception &) {
            // A malformed key text or a key that does not open the envelope throws; both count as
            // not opening it, so callers can compare the result with false as well as true.
            return false;
        }
    }

    // Delete Cloud Backup… and the confirmation's destructive button.
    void confirmDeletion()
    {
        // The pane makes the confirmation box; the destructive button is clicked as a person
        // would, which starts the deletion through the pane.
        QTest::mouseClick(child<QPushButton>(pane.get(), "deleteBackup"), Qt::LeftButton);
        QMessageBox *box = pane->deleteConfirmation();
        QVERIFY(box);
        for (QAbstractButton *b : box->buttons())
            if (box->buttonRole(b) == QMessageBox::DestructiveRole)
                b->click();
    }

    // Tamsel ends and starts again over the same journal and keyring; the start shows a
    // recovery key left unconfirmed (returned), and runs a pass.
    QDialog *restart()
    {
        // The pane goes first, as it holds the engine; the new engine reads the same journal and
        // keyring, as the next start would.
        pane.reset();
        engine = fx->makeEngine();
        engine->replacePassForTesting({});
        makePane();
        // Returns the dialog shown for a key left unconfirmed, or null when nothing is kept to
        // say; the callback is not needed here. The key check runs before the pass, as at a start.
        QDialog *shownKey = awaitTask(BackupSetupView::showUnshownKey(*engine, pane.get(), [](QDialog *) {}));
        awaitTask(engine->syncNow());
        return shownKey;
    }

    void waitForIdleStatus()
    {
        // The spy is made before the loop so no change is missed between reading the status and
        // waiting. Each wait gives up after QSignalSpy's default five seconds.
        QSignalSpy changes(engine.get(), &SyncEngine::statusChanged);
        while (engine->status().statusCase() == SyncStatus::Case::syncing)
            QVERIFY(changes.wait());
    }

private slots:
    // Test mode sends QStandardPaths to test locations, and the organization name keeps this run's
    // settings apart from other runs.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("tst_backupsettings"));
    }

    // The engine fixture takes the store fixture's store before any engine is made, so the first
    // engine already reads the same journal.
    void init()
    {
        data = std::make_unique<SyncStoreFixture>();
        fx = std::make_unique<SyncEngineFixture>();
        fx->store = data->store;
        engine = fx->makeEngine();
    }

    // Reverse order of use: the pane refers to the updater, engine and store, and the engine to
    // the fixtures' store.
    void cleanup()
    {
        pane.reset();
        updater.reset();
        engine.reset();
        fx.reset();
        data.reset();
    }

    // Every pairing of account and update feed, since the two decide separate sections of the
    // pane.
    void layoutFollowsAccount_data()
    {
        QTest::addColumn<bool>("withAccount");
        QTest::addColumn<bool>("withUpdates");
        QTest::newRow("no account, no update feed") << false << false;
        QTest::newRow("no account, update feed") << false << true;
        QTest::newRow("account, no update feed") << true << false;
        QTest::newRow("account, update feed") << true << true;
    }

    // Only the presence of an account chooses between the set-up section and the three account
    // sections, shown exactly opposite to each other.
    void layoutFollowsAccount()
    {
        QFETCH(bool, withAccount);
        QFETCH(bool, withUpdates);
        if (withAccount)
            storeAccount(true, true);
        makePane(withUpdates);

        QCOMPARE(shown(pane.get(), "setupSection"), !withAccount);
        for (const char *name : {"accountSection", "keysSection", "removeSection"})
            QCOMPARE(shown(pane.get(), name), withAccount);
        // The updates section is tested for existence, not visibility, because without a feed the
        // pane does not make it.
        QCOMPARE(pane->findChild<QGroupBox *>(QStringLiteral("updatesSection")) != nullptr, withUpdates);
        QVERIFY(shown(pane.get(), "privacySection"));
        QVERIFY(!shown(pane.get(), "unshownKey"));
        QVERIFY(child<QLabel>(pane.get(), "privacy")->text().endsWith(
            QStringLiteral("the backup cannot be recovered.")));
        QCOMPARE(errorLine(pane.get()), QString());
        if (withAccount) {
            QCOMPARE(child<QLabel>(pane.get(), "account")->text(), email);
            // Plain text, so an address with markup characters is shown as typed and not read as
            // rich text.
            QCOMPARE(child<QLabel>(pane.get(), "account")->textFormat(), Qt::PlainText);
            QCOMPARE(child<QLabel>(pane.get(), "scope")->text(), QStringLiteral("All writing"));
            QVERIFY(!shown(pane.get(), "conflicts"));
        }
    }

    // A proxy's maintenance page (503, HTML) as the status: the pane wraps all of it below
    // the Account row and above the Backing up row, whether it came before or after the
    // pane was made.
    void longProblemWrapsInThePane_data()
    {
        // Covers a status present when the pane is built and one that changes under a laid-out
        // pane.
        QTest::addColumn<bool>("beforePane");
        QTest::newRow("problem, then pane") << true;
        QTest::newRow("pane, then problem") << false;
    }

    void longProblemWrapsInThePane()
    {
        QFETCH(bool, beforePane);
        storeAccount(true, true);
        // A whole HTML page: the status must show its words with the tags removed.
        const QByteArray page = "<!DOCTYPE html><html><head><title>503 Service Unavailable</title>"
                                "<style>body { font-family: sans-serif; }</style></head><body>"
                                "<h1>Service Unavailable</h1><p>The server is temporarily unable to service your "
                                "request due to maintenance downtime or capacity problems. Please try again later.</p>"
                                "</body></html>";
        // The next answer is a 503 page with an HTML content type, and the pass that follows fails
        // on it.
        auto fail = [&] {
            fx->service.answerNext(503, page, {{"Content-Type", "text/html"}});
            awaitTask(engine->syncNow());
        };
        if (beforePane)
            fail();
        makePane();
        // In a window that takes the pane's size, as the Settings window does.
        QWidget window;
        // SetFixedSize makes the window take the pane's size hint and resize with it.
        auto *host = new QVBoxLayout(&window);
        host->setSizeConstraint(QLayout::SetFixedSize);
        host->addWidget(pane.get());
        // The guard is destroyed before the window on the stack, so the pane is detached before
        // the window's destructor would delete a widget the unique_ptr still owns.
        const auto release = qScopeGuard([&] { pane->setParent(nullptr); });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (!beforePane)
            fail();
        auto *status = child<QLabel>(pane.get(), "status");
        QVERIFY2(status->text().startsWith(QStringLiteral("Problem: The backup server couldn't do that. Try again "
                                                          "later. Details: error 503, Service Unavailable The server")),
                 qPrintable(status->text()));
        QVERIFY(!status->text().contains(u'<'));
        // Retried until layout settles, since wrapping a new status takes further layout events.
        QTRY_COMPARE(layoutFaults(&window), QStringList());
        // At least three lines of the font's line spacing: a status cut to two lines fails here.
        QVERIFY(status->height() >= 3 * status->fontMetrics().lineSpacing()); // all of it, not two lines
        QCOMPARE(pane->width(), 520);
        // In order down the section.
        const int accountBottom = child<QLabel>(pane.get(), "account")->geometry().bottom();
        QVERIFY(status->geometry().top() > accountBottom);
        QVERIFY(child<QLabel>(pane.get(), "scope")->geometry().top() > status->geometry().bottom());
    }

    // One name for each thing, on every backup screen: the backup server, this computer.
    void eachThingHasOneName_data()
    {
        // One row per screen family; the set-up sheet row checks every step of it.
        QTest::addColumn<QString>("screen");
        QTest::newRow("pane without backup") << "set-up layout";
        QTest::newRow("pane with backup, a conflict under review") << "account layout";
        QTest::newRow("first-run choice") << "first run";
        QTest::newRow("set-up sheet, every step") << "set-up sheet";
    }

    void eachThingHasOneName()
    {
        QFETCH(QString, screen);
        QStringList texts;
        if (screen == QLatin1String("set-up layout")) {
            makePane();
            texts = screenTexts(pane.get());
        } else if (screen == QLatin1String("account layout")) {
            QVERIFY(makePaneWithAConflict());
            QTest::mouseClick(child<QPushButton>(pane.get(), "conflicts"), Qt::LeftButton);
            QVERIFY(pane->conflictsSheet());
            texts = screenTexts(pane.get());
        } else if (screen == QLatin1String("first run")) {
            OnboardingView choice(*engine, [] {});
            texts = screenTexts(&choice);
        } else {
            using Kind = BackupSetupFlow::Step::Kind;
            BackupSetupView sheet(*engine, BackupSetupFlow::Mode::enable, true, [] {});
            // Each step is set straight on the flow with an empty payload, so no service is needed
            // to reach it.
            for (Kind kind : {Kind::email, Kind::code, Kind::createPassphrase, Kind::unlock, Kind::done}) {
                sheet.flow().setStep(BackupSetupFlow::Step{kind, {}});
                texts << screenTexts(&sheet);
            }
            // The recovery key step needs a key to show, so one is generated.
            sheet.flow().setStep(BackupSetupFlow::Step::recoveryKeyStep(RecoveryKey::generate()));
            texts << screenTexts(&sheet);
        }
        QVERIFY(!texts.isEmpty());
        // Whole-word device, devices and Mac, plus two phrases, in any case: "Machine" does not
        // match, "Devices" does.
        static const QRegularExpression otherNames(
            QStringLiteral("\\b(devices?|Mac)\\b|backup service|holds your recovery key"),
            QRegularExpression::CaseInsensitiveOption);
        for (const QString &text : texts)
            QVERIFY2(!otherNames.match(text).hasMatch(), qPrintable(text));
    }

    // A start that could not reach the service to check a kept recovery key leaves it
    // unsaid: the pane says that it waits to be shown.
    void paneSaysAKeyWaitsToBeShown()
    {
        // The key created here is never confirmed, so it stays kept as unshown; the new engine
        // stands for the next start.
        createBackup(); // the application ends on the key screen
        engine = fx->makeEngine();
        makePane();
        QVERIFY(!shown(pane.get(), "unshownKey"));
        // A server error keeps the start from checking the kept key, so recoverUnshownKey gives no
        // key.
        fx->service.setFault(TestSyncService::Fault::serverError);

        QCOMPARE(awaitTask(engine->recoverUnshownKey()), std::nullopt);

        QVERIFY(shown(pane.get(), "unshownKey"));
        QVERIFY(child<QLabel>(pane.get(), "unshownKey")->text().contains(QStringLiteral("waiting to be shown")));
    }

    void scopeText_data()
    {
        // One row per scope wording; the dated rows show the same day in two locales' formats.
        QTest::addColumn<BackupScope>("scope");
        QTest::addColumn<std::optional<LocalDate>>("start");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("all") << BackupScope::allHistory << std::optional<LocalDate>() << "en_US" << "All writing";
        QTest::newRow("from setup") << BackupScope::fromStartDate << std::optional<LocalDate>() << "en_US"
                                    << "From setup onward";
        QTest::newRow("from a day, US") << BackupScope::fromStartDate << std::optional(LocalDate{2024, 1, 31})
                                        << "en_US" << "From January 31, 2024 onward";
        QTest::newRow("from a day, UK") << BackupScope::fromStartDate << std::optional(LocalDate{2024, 1, 31})
                                        << "en_GB" << "From 31 January 2024 onward";
    }

    void scopeText()
    {
        QFETCH(BackupScope, scope);
        QFETCH(std::optional<LocalDate>, start);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        SyncAccount account;
        account.backupScope = scope;
        account.scopeStartDate = start;
        // The stored day whatever the local zone, also west of UTC.
        qputenv("TZ", "America/Los_Angeles");
        QCOMPARE(BackupSettingsView::scopeText(account, QLocale(locale)), expected);
        // Restored so later tests do not run in that zone.
        qunsetenv("TZ");
    }

    // The label counts the conflicts, here one.
    void oneConflictIsOffered()
    {
        QVERIFY(makePaneWithAConflict());

        auto *conflicts = child<QPushButton>(pane.get(), "conflicts");
        QVERIFY(conflicts->isVisibleTo(pane.get()));
        QCOMPARE(conflicts->text(), QStringLiteral("Review 1…"));
        // A button the size of its label, not stretched over its row.
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        // Checked once exposed, when the layout has given the button its final width.
        QCOMPARE(conflicts->width(), conflicts->sizeHint().width());
    }

    // Signed out and locked both offer signing in again; only the ready account can back up.
    void statusDrivesButtons_data()
    {
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("signInAgain");
        QTest::newRow("signed out") << false << false << true;
        QTest::newRow("locked") << true << false << true;
        QTest::newRow("ready") << true << true << false;
    }

    // The click is sent before any pass has run; the state comes from the stored token and key
    // alone.
    void statusDrivesButtons()
    {
        QFETCH(bool, withToken);
        QFETCH(bool, withKey);
        QFETCH(bool, signInAgain);
        storeAccount(withToken, withKey);
        makePane();
        auto *backUpNow = child<QPushButton>(pane.get(), "backUpNow");
        QVERIFY(!shown(pane.get(), "signInAgain"));

        QTest::mouseClick(backUpNow, Qt::LeftButton);

        // Only with both the token and the key does the click start a pass at once; otherwise the
        // status is read without syncing.
        const bool syncing = engine->status().statusCase() == SyncStatus::Case::syncing;
        QCOMPARE(syncing, withToken && withKey);
        // The button is disabled exactly while a pass runs, and enabled again once the status
        // leaves syncing.
        QCOMPARE(backUpNow->isEnabled(), !syncing);
        QCOMPARE(shown(pane.get(), "signInAgain"), signInAgain);
        waitForIdleStatus();
        QVERIFY(backUpNow->isEnabled());
    }

    void setupButtonsOpenTheSheet_data()
    {
        QTest::addColumn<bool>("withAccount");
        QTest::addColumn<QString>("button");
        QTest::addColumn<BackupSetupFlow::Mode>("mode");
        QTest::newRow("set up") << false << "setUpBackup" << BackupSetupFlow::Mode::enable;
        QTest::newRow("restore") << false << "restoreBackup" << BackupSetupFlow::Mode::restore;
        QTest::newRow("sign in again") << true << "signInAgain" << BackupSetupFlow::Mode::reauthenticate;
    }

    // Two rows without an account and one with a signed-out account, each opening the sheet in its
    // own mode.
    void setupButtonsOpenTheSheet()
    {
        QFETCH(bool, withAccount);
        QFETCH(QString, button);
        QFETCH(BackupSetupFlow::Mode, mode);
        if (withAccount)
            storeAccount(false, false);
        makePane();
        // With a stored account but no token the pass ends in a state that shows signInAgain; the
        // button must be visible to be clicked.
        awaitTask(engine->syncNow()); // signed out: offers signing in again

        // Object names are looked up as Latin-1 C strings, so the QString column is converted.
        QTest::mouseClick(child<QPushButton>(pane.get(), button.toLatin1().constData()), Qt::LeftButton);

        QVERIFY(pane->setupSheet());
        QCOMPARE(pane->setupMode(), mode);
        QVERIFY(pane->setupSheet()->isVisible());
    }

    // Escape on the set-up sheet does what its "Cancel" does: the sheet goes and no backup
    // is made. The recovery key's screen has no "Cancel": there Escape does nothing.
    void escapeCancelsTheSetUpSheet_data()
    {
        // Each row names a field only its own screen has, so finding it visible proves which
        // screen is up.
        QTest::addColumn<QString>("screen"); // a field of the screen Escape is pressed on
        QTest::newRow("email") << "emailField";
        QTest::newRow("code") << "codeField";
        QTest::newRow("passphrase") << "confirmationField";
        QTest::newRow("recovery key") << "savedCheck";
    }
    void escapeCancelsTheSetUpSheet()
    {
        QFETCH(QString, screen);
        // The sheet's flow talks to the fixture's service on loopback.
        BackupSetupFlow::setServerURLForTesting(fx->serviceURL());
        makePane();
        QTest::mouseClick(child<QPushButton>(pane.get(), "setUpBackup"), Qt::LeftButton);
        QPointer<QDialog> sheet = pane->setupSheet();
        QVERIFY(sheet);
        // Activation gives the sheet keyboard focus, so the later Escape reaches it as a key press
        // would.
        QVERIFY(KeyboardDriving::activate(sheet));
        const QString passphrase = QStringLiteral("a passphrase for the new backup");
        // Clicks the visible primary button and waits, up to qWaitFor's default five seconds, for
        // the next screen's field to show.
        const auto next = [&](const char *shows) {
            QTest::mouseClick(shownChild<QPushButton>(sheet, "primaryButton"), Qt::LeftButton);
            return QTest::qWaitFor([&] { return shownChild(sheet, shows) != nullptr; });
        };
        QTest::keyClicks(shownChild<QLineEdit>(sheet, "emailField"), email);
        if (screen != "emailField") {
            QVERIFY(next("codeField"));
            // The code comes from the test service, which keeps the last one it sent per address.
            QTest::keyClicks(shownChild<QLineEdit>(sheet, "codeField"), *fx->service.lastCode(email));
        }
        if (screen == "confirmationField" || screen == "savedCheck") {
            QVERIFY(next("confirmationField"));
            QTest::keyClicks(shownChild<QLineEdit>(sheet, "passphraseField"), passphrase);
            QTest::keyClicks(shownChild<QLineEdit>(sheet, "confirmationField"), passphrase);
        }
        if (screen == "savedCheck")
            QVERIFY(next("savedCheck"));
        QVERIFY(shownChild(sheet, qPrintable(screen)));
        QVERIFY(QTest::qWaitForWindowActive(sheet));

        KeyboardDriving::press(sheet, Qt::Key_Escape);

        // On the recovery key screen the backup already exists and Escape is ignored, so the sheet
        // and the engine stay as they were.
        if (screen == "savedCheck") {
            QCOMPARE(pane->setupSheet(), sheet.data());
            QVERIFY(sheet->isVisible());
            QVERIFY(shownChild(sheet, "savedCheck"));
            QVERIFY(engine->isOn());
            return;
        }
        QCOMPARE(pane->setupSheet(), nullptr);
        QVERIFY(!pane->setupMode());
        // The sheet is deleted later, not at once, so the QPointer is polled until it is cleared.
        QTRY_VERIFY(!sheet);
        QVERIFY(!engine->account());
        // No key record was stored on the service, so Escape before the key screen left nothing
        // behind there.
        QVERIFY(!fx->service.keyVersion(email));
    }

    // Every sheet and dialog of the pane has a name for a screen reader.
    void sheetsHaveNames_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("name");
        QTest::newRow("set-up") << "setup" << "Private cloud backup";
        QTest::newRow("key rotation") << "rotation" << "Change passphrase and recovery key";
        QTest::newRow("conflicts") << "conflicts" << "Conflicts";
        QTest::newRow("delete confirmation") << "delete" << "Delete your cloud backup?";
    }
    // One row per sheet the pane can open, each with the name a screen reader must read.
    void sheetsHaveNames()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, name);
        QWidget *shown = nullptr;
        if (sheet == "setup") {
            makePane();
            QTest::mouseClick(child<QPushButton>(pane.get(), "setUpBackup"), Qt::LeftButton);
            shown = pane->setupSheet();
        } else if (sheet == "rotation") {
            // An empty passphrase is enough: only the sheet's name is checked.
            shown = openRotationSheet(QString());
        } else if (sheet == "conflicts") {
            QVERIFY(makePaneWithAConflict());
            QTest::mouseClick(child<QPushButton>(pane.get(), "conflicts"), Qt::LeftButton);
            shown = pane->conflictsSheet();
        } else {
            storeAccount(true, true);
            makePane();
            QTest::mouseClick(child<QPushButton>(pane.get(), "deleteBackup"), Qt::LeftButton);
            shown = pane->deleteConfirmation();
        }
        QVERIFY(shown && shown->isVisible());
        QAccessibleInterface *read = QAccessible::queryAccessibleInterface(shown);
        QVERIFY(read);
        // A message box may report itself as an alert instead of a dialog; on failure the role is
        // printed in hexadecimal.
        QVERIFY2(read->role() == QAccessible::Dialog || read->role() == QAccessible::AlertMessage,
                 qPrintable(QString::number(read->role(), 16)));
        QCOMPARE(read->text(QAccessible::Name), name);
    }

    // Only the number of written days differs; set-up offers the scope choice from two days on.
    void scopeIsOfferedFromTwoDays_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("hasHistory");
        QTest::newRow("no day") << 0 << false;
        QTest::newRow("one day") << 1 << false;
        QTest::newRow("two days") << 2 << true;
        QTest::newRow("three days") << 3 << true;
    }

    void scopeIsOfferedFromTwoDays()
    {
        QFETCH(int, days);
        QFETCH(bool, hasHistory);
        // Writes today and the days before it: with days at 2 that is today and yesterday, at 0
        // nothing.
        for (int day = 0; day < days; ++day)
            data->page(data->today.addingDays(-day), QStringLiteral("words"));
        makePane();

        QTest::mouseClick(child<QPushButton>(pane.get(), "setUpBackup"), Qt::LeftButton);

        QVERIFY(pane->setupSheet());
        // The set-up view is found inside the sheet dialog; its flow knows whether there is
        // history to choose a scope for.
        QCOMPARE(pane->setupSheet()->findChild<BackupSetupView *>()->flow().hasHistory(), hasHistory);
    }

    // Turning off removes the account here only, at once and without a confirmation box.
    void turnOffNeedsNoConfirmation()
    {
        storeAccount(true, true);
        makePane();

        QTest::mouseClick(child<QPushButton>(pane.get(), "turnOff"), Qt::LeftButton);

        QCOMPARE(engine->account(), std::nullopt);
        QVERIFY(shown(pane.get(), "setupSection"));
        QVERIFY(!shown(pane.get(), "accountSection"));
        QCOMPARE(pane->deleteConfirmation(), nullptr);
        QVERIFY(fx->service.hasAccount(email)); // the cloud backup stays
        // So this computer is not the only place the writing is.
        QVERIFY(child<QLabel>(pane.get(), "setupText")->text().startsWith(
            QStringLiteral("Backup is off on this computer. Turn on backup to keep an encrypted copy")));
    }

    // With the trigger in place the account row cannot be deleted, so turning off fails with the
    // journal error and the account stays.
    void failedTurnOffShowsMessage()
    {
        storeAccount(true, true);
        makePane();
        failAccountRemoval(*fx->store);

        QTest::mouseClick(child<QPushButton>(pane.get(), "turnOff"), Qt::LeftButton);

        QCOMPARE(errorLine(pane.get()), journalFull);
        QVERIFY(shown(pane.get(), "accountSection"));
    }

    // The pane's buttons answer Return, keypad Enter and Space, and the focused one shows it.
    void paneButtonsAnswerTheKeyboard_data()
    {
        // Nine rows: three keys for each of the three buttons. Keys are stored as int and cast
        // back to Qt::Key when pressed.
        QTest::addColumn<bool>("withAccount");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("pressed");
        for (const auto &[key, name] : {std::pair{Qt::Key_Return, "Return"}, std::pair{Qt::Key_Enter, "Enter"},
                                        std::pair{Qt::Key_Space, "Space"}}) {
            QTest::addRow("Set Up Backup, %s", name) << false << "setUpBackup" << int(key);
            QTest::addRow("Restore from Backup, %s", name) << false << "restoreBackup" << int(key);
            QTest::addRow("Back Up Now, %s", name) << true << "backUpNow" << int(key);
        }
    }

    void paneButtonsAnswerTheKeyboard()
    {
        QFETCH(bool, withAccount);
        QFETCH(QString, button);
        QFETCH(int, pressed);
        if (withAccount)
            storeAccount(true, true);
        makePane();
        QVERIFY(KeyboardDriving::activate(pane.get()));
        // Tab order decides focus, so the target is reached with Tab as a keyboard user would
        // reach it.
        auto *target = child<QPushButton>(pane.get(), qPrintable(button));
        QVERIFY(KeyboardDriving::tabTo(pane.get(), target));
        // The focused button is grabbed, focus moved away and the button grabbed again: a
        // difference shows that focus is drawn.
        const QImage focused = target->grab().toImage();
        KeyboardDriving::press(pane.get(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != target);
        QVERIFY(target->grab().toImage() != focused);
        QVERIFY(KeyboardDriving::tabTo(pane.get(), target));

        KeyboardDriving::press(pane.get(), Qt::Key(pressed));

        // Back Up Now starts a pass and opens no sheet; the set-up buttons open the sheet in their
        // own mode.
        if (withAccount) {
            QCOMPARE(engine->status().statusCase(), SyncStatus::Case::syncing);
            waitForIdleStatus();
            QVERIFY(!pane->setupSheet());
        } else {
            QVERIFY(pane->setupSheet());
            QCOMPARE(pane->setupMode(), button == "setUpBackup" ? BackupSetupFlow::Mode::enable
                                                                : BackupSetupFlow::Mode::restore);
        }
    }

    // In the key rotation sheet and the delete confirmation Return presses the focused
    // button: a focused Cancel cancels and the service hears nothing.
    void sheetsPressTheFocusedButton_data()
    {
        // Return and Enter on each sheet's buttons; Cancel must cancel even though another button
        // may be the default.
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("pressed");
        QTest::newRow("rotation: Cancel") << "rotation" << "cancel" << int(Qt::Key_Return);
        QTest::newRow("rotation: Cancel, Enter") << "rotation" << "cancel" << int(Qt::Key_Enter);
        QTest::newRow("rotation: Replace Keys") << "rotation" << "replaceKeys" << int(Qt::Key_Return);
        QTest::newRow("delete: Cancel") << "delete" << "cancel" << int(Qt::Key_Return);
        QTest::newRow("delete: Delete Cloud Backup") << "delete" << "delete" << int(Qt::Key_Return);
    }

    // Both sheets are reached through the pane, so pane->rotationSheet() and deleteConfirmation()
    // show whether they closed.
    void sheetsPressTheFocusedButton()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, button);
        QFETCH(int, pressed);
        const bool cancel = button == "cancel";
        QWidget *window = nullptr;
        QAbstractButton *target = nullptr;
        if (sheet == "rotation") {
            RotateCredentialsView *rotation = openRotationSheet(QStringLiteral("a new passphrase"));
            window = rotation;
            target = child<QPushButton>(rotation, qPrintable(button));
        } else {
            storeAccount(true, true);
            makePane();
            QTest::mouseClick(child<QPushButton>(pane.get(), "deleteBackup"), Qt::LeftButton);
            QMessageBox *box = pane->deleteConfirmation();
            window = box;
            // The box's buttons are told apart by role, not by name: Reject for Cancel,
            // Destructive for Delete.
            for (QAbstractButton *b : box->buttons())
                if (box->buttonRole(b) == (cancel ? QMessageBox::RejectRole : QMessageBox::DestructiveRole))
                    target = b;
        }
        QVERIFY(target);
        QVERIFY(KeyboardDriving::activate(window));
        // Requests made while opening the sheet are cleared, so only what the key press caused is
        // counted.
        fx->service.clearRequests();
        QVERIFY(KeyboardDriving::tabTo(window, target));

        KeyboardDriving::press(window, Qt::Key(pressed));

        if (sheet == "rotation") {
            if (cancel) {
                QVERIFY(!pane->rotationSheet());
            } else {
                auto *rotation = qobject_cast<RotateCredentialsView *>(window);
                QTRY_VERIFY(!rotation->isWorking());
                QVERIFY(rotation->newKey());
            }
            // The backup starts at key version 1; a finished rotation raises it to 2, a cancelled
            // one leaves it.
            QCOMPARE(fx->service.keyVersion(email), cancel ? 1 : 2);
        } else {
            QVERIFY(!pane->deleteConfirmation() || !pane->deleteConfirmation()->isVisible());
            if (!cancel) {
                QTRY_VERIFY(!fx->service.hasAccount(email));
                // The deletion ends here as well, its answer read: a loaded machine reads it
                // after the service has done it, and a deletion left waiting leaks.
                QTRY_VERIFY(!engine->account());
            }
            QCOMPARE(fx->service.hasAccount(email), cancel);
        }
        if (cancel)
            QCOMPARE(fx->service.requests().size(), 0);
    }

    // Each field needs an accessible name, since the sheet has no visible text a screen reader
    // would read as their labels.
    void rotationFieldsHaveNames()
    {
        RotateCredentialsView sheet(*engine, [] {});
        for (const auto &[field, name] : {std::pair{"passphrase", "New passphrase"},
                                          std::pair{"confirmation", "Confirm new passphrase"}}) {
            QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(child<QLineEdit>(&sheet, field));
            QVERIFY(shown);
            QCOMPARE(shown->text(QAccessible::Name), QString::fromLatin1(name));
        }
    }

    // The privacy text names the disk's encryption only where the journal's device is, or
    // lies on, an encrypting dm-crypt device.
    void diskEncryptionIsNamedOnlyWhereItIs_data()
    {
        QTest::addColumn<QStringList>("tree"); // device folder[=dm uuid][>slave folder]; "+" marks a partition
        QTest::addColumn<QString>("device");   // folder that the device number links to, if any
        QTest::addColumn<bool>("encrypted");
        // A plain partition with no dm uuid anywhere on its path is not encrypted.
        QTest::newRow("plain partition") << QStringList{"sda", "sda/sda2+"} << "sda/sda2" << false;
        QTest::newRow("LUKS") << QStringList{"dm-0=CRYPT-LUKS2-1234-luks"} << "dm-0" << true;
        // dm-1 has no crypt uuid of its own but lists dm-0 among its slaves, and dm-0 has one, so
        // it counts as encrypted.
        QTest::newRow("LVM on LUKS") << QStringList{"dm-0=CRYPT-LUKS2-1234-luks", "dm-1=LVM-abcd>dm-0"} << "dm-1"
                                     << true;
        QTest::newRow("LVM on a plain partition") << QStringList{"sda", "sda/sda2+", "dm-1=LVM-abcd>sda/sda2"}
                                                  << "dm-1" << false;
        // A partition inside a crypt device inherits its disk's encryption through the folder it
        // sits in.
        QTest::newRow("partition of a LUKS device") << QStringList{"dm-0=CRYPT-PLAIN-1", "dm-0/dm-0p1+"}
                                                    << "dm-0/dm-0p1" << true;
        // A verity device has a crypt uuid but only checks data, so it does not count.
        QTest::newRow("verity only checks") << QStringList{"dm-0=CRYPT-VERITY-1"} << "dm-0" << false;
        // With no device link the number leads nowhere and the answer is no encryption.
        QTest::newRow("device unknown to the kernel") << QStringList{"dm-0=CRYPT-LUKS2-1"} << "" << false;
    }

    // Builds a small sysfs-like tree under a temporary folder and points the device number at it,
    // so no real disk is read.
    void diskEncryptionIsNamedOnlyWhereItIs()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, device);
        QFETCH(bool, encrypted);
        QTemporaryDir sys;
        const QString devices = sys.filePath(QStringLiteral("devices"));
        for (const QString &item : tree) {
            // "dm-1=LVM-abcd>dm-0" splits into the device part and its slave dm-0, then the device
            // part into dm-1 and its uuid LVM-abcd.
            const QStringList slave = item.split(u'>');
            const QStringList uuid = slave.first().split(u'=');
            QString folder = uuid.first();
            // The "+" marks a partition: "sda/sda2+" gives the folder sda/sda2 and a partition
            // file inside it.
            const bool partition = folder.endsWith(u'+');
            folder.chop(partition ? 1 : 0);
            const QString path = devices + u'/' + folder;
            // mkpath also makes the parent disk's folder, so a partition folder sits inside its
            // disk's, and every device gets a slaves folder, even an empty one.
            QVERIFY(QDir().mkpath(path + QStringLiteral("/slaves")));
            if (partition)
                QVERIFY(QFile(path + QStringLiteral("/partition")).open(QIODevice::WriteOnly));
            if (uuid.size() > 1) {
                QVERIFY(QDir().mkpath(path + QStringLiteral("/dm")));
                QFile file(path + QStringLiteral("/dm/uuid"));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(uuid.at(1).toUtf8() + '\n');
            }
            // The link is named after the slave's last folder, for example slaves/dm-0 pointing at
            // devices/dm-0.
            if (slave.size() > 1)
                QVERIFY(QFile::link(devices + u'/' + slave.at(1),
                                    path + QStringLiteral("/slaves/") + QFileInfo(slave.at(1)).fileName()));
        }
        QVERIFY(QDir().mkpath(sys.filePath(QStringLiteral("dev/block"))));
        // The link name is the one makedev(253, 7) is looked up under below; an empty device
        // leaves the number unknown.
        if (!device.isEmpty())
            QVERIFY(QFile::link(devices + u'/' + device, sys.filePath(QStringLiteral("dev/block/253:7"))));

        QCOMPARE(DiskEncryption::isEncrypted(makedev(253, 7), sys.path()), encrypted);
        // The privacy text names disk encryption exactly when the device counts as encrypted.
        QCOMPARE(BackupSettingsView::privacyText(encrypted).contains(QStringLiteral("disk encryption")), encrypted);
    }

    // Cancelled, deleted, and two refusals whose body becomes the error's details.
    void deleteAsksFirst_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QByteArray>("failure");
        QTest::addColumn<QString>("error");
        QTest::newRow("cancelled") << false << QByteArray() << QString();
        QTest::newRow("deleted") << true << QByteArray() << QString();
        QTest::newRow("refused") << true << QByteArray("boom")
                                 << QStringLiteral("The backup server couldn't do that. Try again later. Details: error "
                                                   "500, boom.");
        // The server's words without its markup, and shown as plain text.
        QTest::newRow("refused with markup")
            << true << QByteArray("<b>x</b> &amp; 1 < 2")
            << QStringLiteral("The backup server couldn't do that. Try again later. Details: error 500, x & 1 < 2.");
    }

    void deleteAsksFirst()
    {
        QFETCH(bool, confirm);
        QFETCH(QByteArray, failure);
        QFETCH(QString, error);
        // A row with a failure body makes the service refuse the deletion with a 500.
        const bool serviceFails = !failure.isEmpty();
        storeAccount(true, true);
        makePane();

        QTest::mouseClick(child<QPushButton>(pane.get(), "deleteBackup"), Qt::LeftButton);
        QMessageBox *box = pane->deleteConfirmation();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Delete your cloud backup?"));
        QCOMPARE(box->informativeText(), QStringLiteral("Every encrypted copy on the server and your account are "
                                                        "deleted. Your writing on this computer stays."));
        QVERIFY(engine->account());
        if (serviceFails)
            fx->service.answerNext(500, failure);
        // Both spies are made before the click, so the account change and any request are counted
        // from the choice on.
        QSignalSpy accountChanges(engine.get(), &SyncEngine::accountChanged);
        QSignalSpy handled(&fx->service, &TestSyncService::requestHandled);

        QAbstractButton *choice = nullptr;
        for (QAbstractButton *b : box->buttons())
            if (box->buttonRole(b) == (confirm ? QMessageBox::DestructiveRole : QMessageBox::RejectRole))
                choice = b;
        QVERIFY(choice);
        if (confirm)
            QCOMPARE(choice->text(), QStringLiteral("Delete Cloud Backup"));
        choice->click();
        // Only a successful deletion changes the account; a refusal is awaited through the error
        // line instead.
        if (confirm && !serviceFails)
            QVERIFY(accountChanges.wait());
        if (serviceFails)
            QTRY_VERIFY(!errorLine(pane.get()).isEmpty());

        // The account stays here and on the service when the person cancels or the service
        // refuses; only a confirmed, accepted deletion removes both.
        QCOMPARE(engine->account().has_value(), !confirm || serviceFails);
        QCOMPARE(shown(pane.get(), "setupSection"), confirm && !serviceFails);
        QCOMPARE(fx->service.hasAccount(email), !confirm || serviceFails);
        QCOMPARE(errorLine(pane.get()), error);
        QCOMPARE(child<QLabel>(pane.get(), "error")->textFormat(), Qt::PlainText);
        // A cancelled box must reach the service with no request at all.
        if (!confirm)
            QCOMPARE(handled.count(), 0);
    }

    // The service deleted the account but its answer never arrived, and Tamsel ended:
    // the next start learns from the refused session that the deletion was done.
    void deletionWhoseAnswerWasLostEndsAtTheNextStart_data()
    {
        // 0 for a closed connection, else a gateway's status.
        QTest::addColumn<int>("lostAs");
        QTest::newRow("connection closed") << 0;
        QTest::newRow("gateway error") << 502;
    }

    void deletionWhoseAnswerWasLostEndsAtTheNextStart()
    {
        QFETCH(int, lostAs);
        createBackup();
        const QString userId = engine->account()->userId;
        makePane();
        // The service performs the DELETE but the client receives the lost answer instead, so here
        // it looks like a failure.
        fx->service.loseAnswer("DELETE", QStringLiteral("/v1/account"), lostAs, 1);
        confirmDeletion();
        // The service no longer has the account, yet the pane keeps the account section until a
        // start learns of it.
        QTRY_VERIFY(!errorLine(pane.get()).isEmpty());
        QVERIFY(!fx->service.hasAccount(email));
        QVERIFY(shown(pane.get(), "accountSection"));

        // The backup's recovery key, never confirmed, opens nothing now: it is not shown.
        QCOMPARE(restart(), nullptr);

        QTRY_VERIFY(shown(pane.get(), "setupSection"));
        QVERIFY(shown(pane.get(), "cloudBackupDeleted"));
        QCOMPARE(child<QLabel>(pane.get(), "cloudBackupDeleted")->text(),
                 QStringLiteral("Your cloud backup was deleted."));
        QVERIFY(!shown(pane.get(), "accountSection"));
        QCOMPARE(engine->status(), SyncStatus::off());
        QCOMPARE(fx->store->syncAccount(), std::nullopt);
        // The session token is removed after the start's pass, so it is polled; the account key is
        // gone by the time the token is.
        QTRY_VERIFY(!fx->secrets->read(SyncEngine::sessionTokenName(userId)));
        QVERIFY(!fx->secrets->read(SyncEngine::accountKeyName(userId)));

        // Nothing is left to say at the start after.
        restart();
        QVERIFY(shown(pane.get(), "setupSection"));
        QVERIFY(!shown(pane.get(), "cloudBackupDeleted"));
    }

    // An attempt's error goes once a later attempt succeeds: the pane shows the result
    // alone, and so does the key rotation sheet.
    void laterSuccessClearsTheError_data()
    {
        // Which step fails first, and what is done next that succeeds.
        QTest::addColumn<QString>("failed");
        QTest::addColumn<QString>("then");
        QTest::newRow("deletion's answer lost, the next pass finishes it") << "delete" << "pass";
        QTest::newRow("deletion's answer lost, Delete pressed again") << "delete" << "delete";
        QTest::newRow("turn-off refused, Turn Off pressed again") << "turn off" << "turn off";
        QTest::newRow("Replace Keys refused, then pressed again") << "replace keys" << "replace keys";
    }

    void laterSuccessClearsTheError()
    {
        QFETCH(QString, failed);
        QFETCH(QString, then);
        // The rotation sheet keeps its own error, so this row is checked on the sheet and ends
        // early.
        if (failed == QLatin1String("replace keys")) {
            RotateCredentialsView *sheet = openRotationSheet(QStringLiteral("a new passphrase"));
            fx->service.answerNext(500, "no");
            QTest::mouseClick(child<QPushButton>(sheet, "replaceKeys"), Qt::LeftButton);
            QTRY_VERIFY(!sheet->isWorking());
            QVERIFY(sheet->error());
            QTest::mouseClick(child<QPushButton>(sheet, "replaceKeys"), Qt::LeftButton);
            QTRY_VERIFY(!sheet->isWorking());
            QVERIFY(sheet->newKey());
            QCOMPARE(sheet->error(), std::nullopt);
            QCOMPARE(errorLine(sheet), QString());
            return;
        }
        createBackup();
        // The backup is made through the engine; real passes are put back so a later pass reaches
        // the service.
        engine->replacePassForTesting({}); // real passes
        makePane();
        if (failed == QLatin1String("delete")) {
            // The answer is lost with the connection after the service deleted the account.
            fx->service.loseAnswer("DELETE", QStringLiteral("/v1/account"), 0, 1);
            confirmDeletion();
            QTRY_VERIFY(!errorLine(pane.get()).isEmpty());
            QVERIFY(!fx->service.hasAccount(email));
        } else {
            failAccountRemoval(*fx->store);
            QTest::mouseClick(child<QPushButton>(pane.get(), "turnOff"), Qt::LeftButton);
            QTRY_COMPARE(errorLine(pane.get()), journalFull);
            // Dropping the trigger lets the next Turn Off delete the row.
            fx->store->writer().write([](Database &db) { db.executeScript("DROP TRIGGER test_full"); });
        }
        QVERIFY(shown(pane.get(), "accountSection"));

        if (then == QLatin1String("pass"))
            awaitTask(engine->syncNow());
        else if (then == QLatin1String("delete"))
            confirmDeletion();
        else
            QTest::mouseClick(child<QPushButton>(pane.get(), "turnOff"), Qt::LeftButton);

        // Retried until the set-up section shows; on failure the pane's error line is printed.
        QTRY_VERIFY2(shown(pane.get(), "setupSection"), qPrintable(errorLine(pane.get())));
        // A deletion, whether finished by a pass or by pressing Delete again, leaves the deleted
        // note; turning off leaves the cloud backup and shows no note.
        QCOMPARE(shown(pane.get(), "cloudBackupDeleted"), then != QLatin1String("turn off"));
        QCOMPARE(fx->service.hasAccount(email), then == QLatin1String("turn off"));
        QCOMPARE(errorLine(pane.get()), QString());
        // The pane's own error state is cleared, not only the label hidden.
        QCOMPARE(pane->error(), std::nullopt);
    }

    // A session that ended while the account is still there asks for a sign-in, also
    // after a deletion that the service refused, or whose answer was lost before a pass
    // showed that the account was still there.
    void endedSessionAfterAnUndoneDeletionAsksToSignIn_data()
    {
        // A refusal from the service, and a gateway error whose deletion never happened.
        QTest::addColumn<int>("answer");
        QTest::newRow("refused") << 403;
        QTest::newRow("unanswered, then a pass went through") << 502;
    }

    void endedSessionAfterAnUndoneDeletionAsksToSignIn()
    {
        QFETCH(int, answer);
        createBackup();
        engine->replacePassForTesting({});
        makePane();
        // Either answer leaves the account on the service, which the next pass confirms by going
        // through.
        fx->service.answerNext(answer, "no"); // a gateway's or the service's: nothing was deleted
        confirmDeletion();
        QTRY_VERIFY(!errorLine(pane.get()).isEmpty());
        awaitTask(engine->syncNow());
        QCOMPARE(engine->status(), SyncStatus::idle());
        // Ending the session makes the next start's pass meet a refused session while the account
        // still exists.
        fx->service.revokeTokens(email);

        restart();

        QTRY_VERIFY(shown(pane.get(), "signInAgain"));
        // The refused session is read as needing a sign-in, not as a deleted backup, because the
        // last pass had found the account.
        QCOMPARE(engine->status(), SyncStatus::needsSignIn());
        QVERIFY(!shown(pane.get(), "cloudBackupDeleted"));
        QVERIFY(fx->service.hasAccount(email));
    }

    // Another computer deleted the backup: the service knows the same address under a
    // new account. Sign In Again says that the backup is gone, and goes on to setting up
    // backup again (or unlocking the one set up since), after which this computer's days
    // are uploaded.
    void backupDeletedOnAnotherComputerIsSetUpAgain_data()
    {
        // Whether the other computer set up a new backup after deleting the old one; the sheet's
        // message differs with it.
        QTest::addColumn<bool>("setUpSince");
        QTest::addColumn<QString>("message");
        const QString gone = QStringLiteral("The backup this computer used no longer exists: it was deleted, perhaps "
                                            "on another computer. ");
        const QString kept = QStringLiteral(" Everything on this computer is kept and then uploaded.");
        QTest::newRow("no backup since: set up again")
            << false << gone + QStringLiteral("Choose a passphrase to set up backup again for ") + email + "." + kept;
        QTest::newRow("set up again on the other computer: unlock")
            << true << gone + QStringLiteral("A new backup was set up for ") + email
                + QStringLiteral(" since: unlock it to back up to it.") + kept;
    }

    void backupDeletedOnAnotherComputerIsSetUpAgain()
    {
        QFETCH(bool, setUpSince);
        QFETCH(QString, message);
        // Two days written here, so the service holds two entries after the first pass and again
        // after the new account's pass.
        data->page(LocalDate{2025, 3, 10}, QStringLiteral("an earlier day"));
        data->page(data->today, QStringLiteral("today here"));
        engine->replacePassForTesting({});
        createBackup();
        awaitTask(engine->syncNow());
        const QString oldUser = engine->account()->userId;
        QCOMPARE(fx->service.entries(email).size(), size_t(2));

        // The other computer joins, deletes the backup and perhaps sets up a new one.
        auto otherSecrets = std::make_shared<InMemorySecretStore>();
        // A second engine with its own journal and an in-memory keyring stands for the other
        // computer.
        std::unique_ptr<SyncEngine> other =
            fx->makeEngineFor(JournalStore::open(fx->dir.filePath(QStringLiteral("other.sqlite"))), otherSecrets);
        // Signing in there finds the existing backup and needs its passphrase; after the deletion
        // the same address needs a new backup.
        QCOMPARE(fx->signIn(*other, email), SignInOutcome::needsUnlock);
        awaitTask(other->unlock(QStringLiteral("correct horse")));
        awaitTask(other->deleteBackup());
        const QString elsewhere = QStringLiteral("set there since");
        if (setUpSince) {
            QCOMPARE(fx->signIn(*other, email), SignInOutcome::needsNewBackup);
            awaitTask(other->createBackup(elsewhere, BackupScope::allHistory));
        }

        // The set-up sheet opened from the pane talks to the fixture's service.
        BackupSetupFlow::setServerURLForTesting(fx->serviceURL());
        makePane();
        // This computer's next pass finds its session or account gone and offers signing in again.
        awaitTask(engine->syncNow());
        QVERIFY(shown(pane.get(), "signInAgain"));
        QTest::mouseClick(child<QPushButton>(pane.get(), "signInAgain"), Qt::LeftButton);
        QDialog *sheet = pane->setupSheet();
        QVERIFY(sheet);
        // The sheet opens with the account's address already filled in.
        QCOMPARE(shownChild<QLineEdit>(sheet, "emailField")->text(), email);
        QTest::mouseClick(shownChild<QPushButton>(sheet, "primaryButton"), Qt::LeftButton);
        QTRY_VERIFY(shownChild(sheet, "codeField"));
        QTest::keyClicks(shownChild<QLineEdit>(sheet, "codeField"), *fx->service.lastCode(email));
        QTest::mouseClick(shownChild<QPushButton>(sheet, "primaryButton"), Qt::LeftButton);
        QTRY_VERIFY(shownChild(sheet, "passphraseField"));
        QCOMPARE(shownChild<QLabel>(sheet, "errorLabel")->text(), message);
        // A new backup needs a passphrase typed twice; unlocking the one set up since needs only
        // one field.
        QCOMPARE(shownChild(sheet, "confirmationField") == nullptr, setUpSince);

        const QString typed = setUpSince ? elsewhere : QStringLiteral("a passphrase for the new backup");
        QTest::keyClicks(shownChild<QLineEdit>(sheet, "passphraseField"), typed);
        if (!setUpSince)
            QTest::keyClicks(shownChild<QLineEdit>(sheet, "confirmationField"), typed);
        QTest::mouseClick(shownChild<QPushButton>(sheet, "primaryButton"), Qt::LeftButton);
        // Only a new backup shows a recovery key, which must be marked saved before the sheet can
        // finish.
        if (!setUpSince) {
            QTRY_VERIFY(shownChild(sheet, "savedCheck"));
            shownChild<QCheckBox>(sheet, "savedCheck")->click();
            QTest::mouseClick(shownChild<QPushButton>(sheet, "primaryButton"), Qt::LeftButton);
        }
        QTRY_COMPARE(pane->setupSheet(), nullptr);

        // The account now carries the service's new userId for the address, not the old one.
        QCOMPARE(engine->account()->userId, *fx->service.userId(email));
        QVERIFY(engine->account()->userId != oldUser);
        awaitTask(engine->syncNow());
        QCOMPARE(engine->status(), SyncStatus::idle());
        QVERIFY(!shown(pane.get(), "signInAgain"));
        // Still two entries: this computer's days were uploaded to the new account.
        QCOMPARE(fx->service.entries(email).size(), size_t(2));
        // The old account's key and token are removed from the keyring after the switch, so the
        // first is polled.
        QTRY_VERIFY(!fx->secrets->read(SyncEngine::accountKeyName(oldUser)));
        QVERIFY(!fx->secrets->read(SyncEngine::sessionTokenName(oldUser)));
    }

    void updatesSectionFollowsTheUpdater()
    {
        makePane(true);
        auto *automatic = child<QCheckBox>(pane.get(), "automaticUpdates");
        auto *check = child<QPushButton>(pane.get(), "checkForUpdates");
        // The checkbox follows the updater's setting when it is changed from outside the pane.
        updater->setAutomaticallyChecksForUpdates(false);
        QVERIFY(!automatic->isChecked());
        QVERIFY(check->isEnabled());

        automatic->click();
        QVERIFY(updater->automaticallyChecksForUpdates());
        updater->setAutomaticallyChecksForUpdates(false);
        QVERIFY(!automatic->isChecked());

        // While a check runs no other may start; the toggle still works.
        updater->fetch([](Updater::Outcome, std::optional<Updater::Release>, QString) {});
        QVERIFY(!check->isEnabled());
        automatic->click();
        QVERIFY(updater->automaticallyChecksForUpdates());
        updater->setAutomaticallyChecksForUpdates(false);
    }

    // --- the key rotation sheet ---

    void replaceKeysNeedsMatchingPassphrases_data()
    {
        // Passphrases must match and hold at least eight letters.
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << "" << false;
        QTest::newRow("7 characters") << "abcdefg" << "abcdefg" << false;
        QTest::newRow("8 characters") << "abcdefgh" << "abcdefgh" << true;
        QTest::newRow("different confirmation") << "abcdefgh" << "abcdefgx" << false;
        // Each letter is an "a" plus a combining accent, two UTF-16 units: eight letters are 16
        // units, and left(14) keeps seven letters. The seven-letter row would pass a count of
        // units, so letters are what is counted.
        const QString accented = QString("a\u0301").repeated(8);
        QTest::newRow("8 accented letters") << accented << accented << true;
        QTest::newRow("7 accented letters") << accented.left(14) << accented.left(14) << false;
    }

    void replaceKeysNeedsMatchingPassphrases()
    {
        QFETCH(QString, passphrase);
        QFETCH(QString, confirmation);
        QFETCH(bool, enabled);
        // The sheet is made without a pane; the callback is not needed for enabling the button.
        RotateCredentialsView sheet(*engine, [] {});
        auto *replace = child<QPushButton>(&sheet, "replaceKeys");
        // Disabled before anything is typed.
        QVERIFY(!replace->isEnabled());

        // setText instead of typing, so each row's text lands whole in the field.
        child<QLineEdit>(&sheet, "passphrase")->setText(passphrase);
        child<QLineEdit>(&sheet, "confirmation")->setText(confirmation);

        QCOMPARE(replace->isEnabled(), enabled);
    }

    // The sheet is opened through the pane, so closing it is seen through pane->rotationSheet().
    void rotationShowsTheNewKeyOnce()
    {
        const QString passphrase = QStringLiteral("a new passphrase");
        RotateCredentialsView *sheet = openRotationSheet(passphrase);
        QSignalSpy accountChanges(engine.get(), &SyncEngine::accountChanged);

        // Return in the confirmation field starts the rotation like Replace Keys; the working
        // state and progress show at once.
        QTest::keyClick(child<QLineEdit>(sheet, "confirmation"), Qt::Key_Return);
        QVERIFY(sheet->isWorking());
        QVERIFY(shown(sheet, "progress"));
        QTRY_VERIFY(!sheet->isWorking());

        QVERIFY(sheet->newKey());
        QCOMPARE(fx->service.keyVersion(email), 2);
        auto *key = child<QLabel>(sheet, "recoveryKey");
        QVERIFY(key->isVisibleTo(sheet));
        QCOMPARE(key->text(), sheet->newKey()->description());
        // Eight groups of four hexadecimal digits joined by dashes.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{4}(-[0-9A-F]{4}){7}$")).match(key->text()).hasMatch());
        QVERIFY(key->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(!child(sheet, "replaceKeys")->isVisibleTo(sheet));
        // The sheet keeps its width and grows to show the new state's texts in full.
        sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QCOMPARE(sheet->width(), 460);
        for (QLabel *label : sheet->findChildren<QLabel *>()) {
            if (label->isVisible() && label->wordWrap())
                QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
        }
        auto *done = child<QPushButton>(sheet, "done");
        auto *saved = child<QCheckBox>(sheet, "saved");
        // Done stays disabled until the person marks the key saved, and follows the checkbox both
        // ways.
        QVERIFY(!done->isEnabled());
        saved->click();
        QVERIFY(done->isEnabled());
        saved->click();
        QVERIFY(!done->isEnabled());
        sheet->reject(); // Escape: no way out but "Done"
        QVERIFY(pane->rotationSheet());
        saved->click();

        done->click();
        // Only Done closes the sheet, once the key is marked saved.
        QCOMPARE(pane->rotationSheet(), nullptr);
    }

    // Once the keys are replaced, no copy of the new passphrase is left in memory while
    // the new key is shown.
    void rotationOverwritesThePassphraseOnceReplaced()
    {
        // The passphrase is typed from a revealed copy, which is wiped at once so the test's own
        // copy is not what inMemory finds.
        const HiddenPassphrase hidden = HiddenPassphrase::make();
        QString typed = hidden.reveal();
        RotateCredentialsView *sheet = openRotationSheet(typed);
        wipe(typed);
        QTest::mouseClick(child<QPushButton>(sheet, "replaceKeys"), Qt::LeftButton);
        QTRY_VERIFY(!sheet->isWorking());
        QVERIFY(sheet->newKey());
        // Waits for every task on the global pool, so background work holding the passphrase has
        // ended before memory is searched.
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(!inMemory(hidden));
    }

    // Nothing closes the sheet while the keys are being replaced, so the new key always
    // reaches the person.
    void rotationSheetStaysWhileReplacing()
    {
        // The sheet is reached through the pane so its staying open can be checked there.
        const QString passphrase = QStringLiteral("a new passphrase");
        RotateCredentialsView *sheet = openRotationSheet(passphrase);
        auto *cancel = child<QPushButton>(sheet, "cancel");
        QVERIFY(cancel->isEnabled());

        QTest::mouseClick(child<QPushButton>(sheet, "replaceKeys"), Qt::LeftButton);
        QVERIFY(sheet->isWorking());
        // Cancel is disabled while working; clicking it, Escape and close() are each tried and
        // none removes the sheet.
        QVERIFY(!cancel->isEnabled());
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTest::keyClick(sheet, Qt::Key_Escape);
        sheet->close();
        QCOMPARE(pane->rotationSheet(), sheet);
        QVERIFY(sheet->isVisible());

        QTRY_VERIFY(!sheet->isWorking());
        QVERIFY(sheet->newKey());
        QVERIFY(child(sheet, "recoveryKey")->isVisibleTo(sheet));
        // The rotation that could not be stopped reached the service as version 2.
        QCOMPARE(fx->service.keyVersion(email), 2);
    }

    // The service stored the new record but its answer was lost: the next press
    // finishes that rotation instead of meeting its own record as a conflict.
    void rotationAfterALostAnswerShowsTheNewKey()
    {
        // A gateway's answer replaces the service's, after the service stored version 2.
        const QString passphrase = QStringLiteral("a new passphrase");
        RotateCredentialsView *sheet = openRotationSheet(passphrase);
        fx->service.loseKeysAnswer(502); // a gateway lost the service's answer
        auto *replace = child<QPushButton>(sheet, "replaceKeys");
        QTest::mouseClick(replace, Qt::LeftButton);
        QTRY_VERIFY(!sheet->isWorking());
        QVERIFY(!errorLine(sheet).isEmpty());
        // The service already holds the new record while the sheet shows an error.
        QCOMPARE(fx->service.keyVersion(email), 2);

        // The second press finds its own record in force and finishes that rotation instead of
        // starting another.
        QTest::mouseClick(replace, Qt::LeftButton);
        QTRY_VERIFY(!sheet->isWorking());

        QVERIFY(sheet->newKey());
        QCOMPARE(child<QLabel>(sheet, "recoveryKey")->text(), sheet->newKey()->description());
        QCOMPARE(fx->service.keyVersion(email), 2);
        // Both the engine's account and the journal's row now agree with the service's version.
        QCOMPARE(engine->account()->keyVersion, 2);
        QCOMPARE(fx->store->syncAccount()->keyVersion, 2);
    }

    // The service stored the new record, its answer was lost and the person cancelled:
    // the key that now opens the backup is shown in the same run.
    void cancelAfterALostAnswerShowsTheKeyInForce()
    {
        // The connection closes after the service stored the new keys.
        const QString passphrase = QStringLiteral("a new passphrase");
        RotateCredentialsView *sheet = openRotationSheet(passphrase);
        fx->service.loseKeysAnswer(0); // lost with the connection
        QTest::mouseClick(child<QPushButton>(sheet, "replaceKeys"), Qt::LeftButton);
        QTRY_VERIFY(!sheet->isWorking());
        QCOMPARE(errorLine(sheet), QStringLiteral("Can't reach the backup server. Check your connection."));
        QCOMPARE(fx->service.keyVersion(email), 2);

        // Cancelling after the lost answer closes the rotation sheet; the pane then opens a set-up
        // view to show the key in force.
        QTest::mouseClick(child<QPushButton>(sheet, "cancel"), Qt::LeftButton);

        QCOMPARE(pane->rotationSheet(), nullptr);
        QTRY_VERIFY(pane->findChild<BackupSetupView *>());
        auto *keySheet = pane->findChild<BackupSetupView *>();
        QTRY_VERIFY(keySheet->isVisible());
        const QString keyText = child<QLabel>(keySheet, "recoveryKeyLabel")->text();
        // The key shown opens the service's record, so it is the one the backup now uses.
        QVERIFY(opensTheServicesRecord(keyText));
        QCOMPARE(engine->account()->keyVersion, 2);
        // Tamsel did not close: the sheet says why this key comes now.
        QVERIFY(child<QLabel>(keySheet, "message")
                    ->text()
                    .startsWith(QStringLiteral("Your new keys reached the backup server, but its answer didn't reach "
                                               "Tamsel. Your backup now uses this key. ")));
    }

    // The service stored the new keys and the connection closed before its answer: the
    // sheet shows the key at once, saying it may be in force. Tamsel ends with the sheet
    // up; the next start shows the key with the same reason, now checked.
    void lostRotationAnswerShowsTheKeyAtOnce()
    {
        // The connection closes after the service stored the new keys.
        RotateCredentialsView *sheet = openRotationSheet(QStringLiteral("a new passphrase"));
        fx->service.loseKeysAnswer(0);
        QTest::mouseClick(child<QPushButton>(sheet, "replaceKeys"), Qt::LeftButton);
        QTRY_VERIFY(!sheet->isWorking());

        QCOMPARE(errorLine(sheet), QStringLiteral("Can't reach the backup server. Check your connection."));
        // The new key is shown beside the error at once, with a note saying it may be in force.
        QVERIFY(shown(sheet, "keyInForce"));
        QVERIFY(child<QLabel>(sheet, "keyInForceNote")
                    ->text()
                    .startsWith(QStringLiteral("Your new keys may have reached the backup server, but its answer "
                                               "didn't reach Tamsel. If they did, your backup now uses the new "
                                               "passphrase and this new recovery key")));
        const QString keyText = child<QLabel>(sheet, "keyInForce")->text();
        QVERIFY(opensTheServicesRecord(keyText));
        // The keyring's record of unshown keys marks this key's answer as lost, which is what the
        // next start reads.
        QTRY_VERIFY(fx->secrets->read(SyncEngine::unshownKeysName()).value_or(QByteArray()).contains("answerLost"));

        // No pane this time: the key is shown over a plain window by the start's own check.
        pane.reset();
        engine = fx->makeEngine();
        QWidget window;
        QPointer<QDialog> shownSheet;
        // The callback captures the sheet the start shows; a QPointer notices if it is deleted.
        awaitTask(BackupSetupView::showUnshownKey(*engine, &window, [&](QDialog *s) { shownSheet = s; }));

        QVERIFY(shownSheet);
        QCOMPARE(shownChild<QLabel>(shownSheet, "recoveryKeyLabel")->text(), keyText);
        const QString said = shownChild<QLabel>(shownSheet, "message")->text();
        QVERIFY2(said.startsWith(QStringLiteral("Your new keys reached the backup server, but its answer didn't "
                                                "reach Tamsel. Your backup now uses this key. ")),
                 qPrintable(said));
        // The note given at the next start no longer speaks of the closed connection.
        QVERIFY(!said.contains(QStringLiteral("closed")));
        QCOMPARE(engine->account()->keyVersion, 2);
    }

    // Replace Keys loses its request or its answer (or the row is refused here), the sheet
    // shows the new key beside the error, and Tamsel ends with it on screen. The next start
    // that reaches the server says which keys unlock the backup: the new one when it is in
    // force, else the earlier ones, or those another computer set meanwhile.
    void keyShownUnconfirmedIsCheckedAtTheNextStart_data()
    {
        // Whether the new keys reached the service before the failure.
        QTest::addColumn<bool>("arrived");
        // 0: the connection closed; -1: the answer came but the row could not be saved
        // here; else a gateway's status.
        QTest::addColumn<int>("lostAs");
        // Whether another computer replaced the keys before the next start.
        QTest::addColumn<bool>("replacedElsewhere");
        QTest::newRow("keys arrived, answer lost with the connection") << true << 0 << false;
        QTest::newRow("keys arrived, answer lost at a gateway") << true << 502 << false;
        QTest::newRow("connection closed before the keys arrived") << false << 0 << false;
        QTest::newRow("a gateway answered before the keys arrived") << false << 502 << false;
        QTest::newRow("keys never arrived, another computer replaced them") << false << 0 << true;
        QTest::newRow("keys taken, row refused here, another computer replaced them") << true << -1 << true;
    }

    // Each row fails the rotation in its own way, then restarts and reads what the start says
    // about the key shown.
    void keyShownUnconfirmedIsCheckedAtTheNextStart()
    {
        QFETCH(bool, arrived);
        QFETCH(int, lostAs);
        QFETCH(bool, replacedElsewhere);
        RotateCredentialsView *sheet = openRotationSheet(QStringLiteral("a new passphrase"));
        const QString userId = engine->account()->userId;
        // The backup's first key was confirmed on the set-up sheet.
        const auto kept = nlohmann::json::parse(fx->secrets->read(SyncEngine::unshownKeysName()).value().toStdString());
        // Confirming that key empties the list, so the only key kept later is the rotation's.
        engine->recoveryKeyShown(RecoveryKey::parsing(QString::fromStdString(kept.at(0).at("recoveryKey"))));
        QTRY_VERIFY(!fx->secrets->read(SyncEngine::unshownKeysName()));
        // A negative lostAs makes the journal refuse the row; arrived keys lose their answer; else
        // a gateway answers first, or the request stalls.
        if (lostAs < 0)
            refuseAccountRow(*fx->store, true);
        else if (arrived)
            fx->service.loseKeysAnswer(lostAs);
        else if (lostAs != 0)
            fx->service.answerNext(lostAs, "Bad Gateway");
        else
            fx->service.setFault(TestSyncService::Fault::stall, 1, QStringLiteral("/v1/account/keys"));
        fx->service.clearRequests();
        QTest::mouseClick(child<QPushButton>(sheet, "replaceKeys"), Qt::LeftButton);
        // Only the stalled row needs this: the request must have reached the keys path before its
        // connection is dropped.
        if (!arrived && lostAs == 0) {
            // Held there until the connection closes.
            QTRY_VERIFY(!fx->service.requests().isEmpty());
            QCOMPARE(fx->service.requests().last().path, QStringLiteral("/v1/account/keys"));
            fx->service.dropStalled();
        }
        QTRY_VERIFY(!sheet->isWorking());
        // The service holds version 2 exactly when the keys arrived.
        QCOMPARE(fx->service.keyVersion(email), arrived ? 2 : 1);
        // A refused row is sure the keys are in force; every other row can only say they may be.
        QVERIFY(child<QLabel>(sheet, "keyInForceNote")
                    ->text()
                    .startsWith(lostAs < 0 ? QStringLiteral("Your backup already uses the new passphrase")
                                           : QStringLiteral("Your new keys may have reached the backup server")));
        // The refusal is lifted so the next start can save the row.
        if (lostAs < 0)
            refuseAccountRow(*fx->store, false);
        const QString keyText = child<QLabel>(sheet, "keyInForce")->text();
        // The key shown opens the service's record only when the keys arrived.
        QCOMPARE(opensTheServicesRecord(keyText), arrived);

        std::optional<RecoveryKey> otherKey;
        if (replacedElsewhere) {
            // Another computer, with its own journal and keyring, replaces the keys.
            const auto otherStore = JournalStore::open(fx->dir.filePath(QStringLiteral("other.sqlite")));
            const auto otherSecrets = std::make_shared<InMemorySecretStore>();
            // The other computer gets a copy of the account key and its own session, as if it had
            // unlocked the backup.
            otherSecrets->write(*fx->secrets->read(SyncEngine::accountKeyName(userId)),
                                SyncEngine::accountKeyName(userId));
            otherSecrets->write(fx->service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(userId));
            SyncAccount joined = *engine->account();
            // Its account row takes the service's current version, so its rotation is not met as a
            // conflict.
            joined.keyVersion = *fx->service.keyVersion(email);
            otherStore->saveSyncAccount(joined);
            std::unique_ptr<SyncEngine> other = fx->makeEngineFor(otherStore, otherSecrets);
            otherKey = awaitTask(other->rotateCredentials(QStringLiteral("set on the other computer")));
            // The other computer's rotation raised the service's version by one.
            QCOMPARE(fx->service.keyVersion(email), joined.keyVersion + 1);
        }

        // Tamsel ends with the sheet open; the next start reaches the server.
        QDialog *said = restart();

        QVERIFY(said);
        // Gathers every label's text, and a message box's own texts, to search the whole dialog.
        QString texts;
        for (QLabel *label : said->findChildren<QLabel *>())
            texts += label->text() + u'\n';
        if (auto *box = qobject_cast<QMessageBox *>(said))
            texts += box->text() + u'\n' + box->informativeText();
        // Arrived and not replaced since: the start shows the same key, now known to be in force.
        if (arrived && !replacedElsewhere) {
            QCOMPARE(shownChild<QLabel>(said, "recoveryKeyLabel")->text(), keyText);
            QVERIFY2(shownChild<QLabel>(said, "message")
                         ->text()
                         .startsWith(QStringLiteral("Your new keys reached the backup server, but its answer didn't "
                                                    "reach Tamsel. Your backup now uses this key. ")),
                     qPrintable(texts));
            QCOMPARE(engine->account()->keyVersion, 2);
            return;
        }
        // Every other row shows the dialog saying the key shown is not in force.
        QCOMPARE(said->objectName(), QStringLiteral("keyNotInForce"));
        QVERIFY2(texts.contains(keyText), qPrintable(texts));
        if (replacedElsewhere) {
            QVERIFY2(texts.contains(QStringLiteral("Your backup's keys were replaced on another computer"))
                         && texts.contains(QStringLiteral("The passphrase or recovery key set on that computer "
                                                          "unlocks your backup; your earlier ones no longer do.")),
                     qPrintable(texts));
            // A key that was in force when shown is not said to be one the server never got.
            QCOMPARE(texts.contains(QStringLiteral("shown on this computer earlier")), arrived);
            // The other computer's key is the one that opens the service's record now.
            QVERIFY(opensTheServicesRecord(otherKey->description()));
        } else {
            QVERIFY2(texts.contains(QStringLiteral("Your earlier keys still unlock your backup"))
                         && texts.contains(QStringLiteral("Your earlier passphrase and recovery key are still the "
                                                          "ones in force.")),
                     qPrintable(texts));
            // Keys that never arrived leave both sides at version 1.
            QCOMPARE(engine->account()->keyVersion, 1);
            QCOMPARE(fx->service.keyVersion(email), 1);
        }
        // Said once: nothing is kept to say at the start after.
        QTRY_VERIFY(!fx->secrets->read(SyncEngine::unshownKeysName()));
        // The dialog is deleted so the next start is checked on its own.
        delete said;
        QCOMPARE(restart(), nullptr);
    }

    // The service took the new keys but the row cannot be saved here: the key that is
    // now in force is shown with the error at once, and a later press finishes the row.
    void rotationWhoseRowFailsShowsTheKeyInForce()
    {
        // The service takes the new keys while the journal refuses the account row.
        const QString passphrase = QStringLiteral("a new passphrase");
        RotateCredentialsView *sheet = openRotationSheet(passphrase);
        refuseAccountRow(*fx->store, true);
        auto *replace = child<QPushButton>(sheet, "replaceKeys");
        QTest::mouseClick(replace, Qt::LeftButton);
        QTRY_VERIFY(!sheet->isWorking());

        QCOMPARE(errorLine(sheet), journalFull);
        QVERIFY(shown(sheet, "keyInForce"));
        const QString keyText = child<QLabel>(sheet, "keyInForce")->text();
        QCOMPARE(fx->service.keyVersion(email), 2);
        QVERIFY(opensTheServicesRecord(keyText));
        // The key is shown on its own label and not in the error text.
        QVERIFY(!errorLine(sheet).contains(keyText));

        QTest::mouseClick(replace, Qt::LeftButton);
        QTRY_VERIFY(!sheet->isWorking());
        // A press while still refused shows the same key, not a new one from another rotation.
        QCOMPARE(child<QLabel>(sheet, "keyInForce")->text(), keyText); // still refused: the same key
        refuseAccountRow(*fx->store, false);
        QTest::mouseClick(replace, Qt::LeftButton);
        QTRY_VERIFY(!sheet->isWorking());
        QVERIFY(sheet->newKey());
        // Once the row can be saved the rotation finishes with the key already shown.
        QCOMPARE(child<QLabel>(sheet, "recoveryKey")->text(), keyText);
        QCOMPARE(fx->store->syncAccount()->keyVersion, 2);
    }

    // Return pressed twice while the key derivation runs starts one rotation: the key
    // shown is the one in force, and a later press finishes it.
    void replaceKeysTwiceStartsOneRotation()
    {
        // The row is refused so the first rotation stops with the key in force, not finished.
        const QString passphrase = QStringLiteral("a new passphrase");
        RotateCredentialsView *sheet = openRotationSheet(passphrase);
        refuseAccountRow(*fx->store, true);
        auto *field = child<QLineEdit>(sheet, "confirmation");
        auto *replace = child<QPushButton>(sheet, "replaceKeys");
        auto *cancel = child<QPushButton>(sheet, "cancel");

        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(sheet->isWorking());
        // Replace Keys is disabled while working, so the second Return starts nothing.
        QVERIFY(!replace->isEnabled());
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(!cancel->isEnabled());
        QTRY_VERIFY(!sheet->isWorking());
        QVERIFY(cancel->isEnabled());
        // One rotation reached the service: version 2, not 3.
        QCOMPARE(fx->service.keyVersion(email), 2);
        QVERIFY(shown(sheet, "keyInForce"));
        const QString keyText = child<QLabel>(sheet, "keyInForce")->text();

        refuseAccountRow(*fx->store, false);
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY(!sheet->isWorking());

        QVERIFY(sheet->newKey());
        QCOMPARE(child<QLabel>(sheet, "recoveryKey")->text(), keyText);
        QCOMPARE(fx->service.keyVersion(email), 2);
        QCOMPARE(engine->account()->keyVersion, 2);
        QVERIFY(opensTheServicesRecord(keyText));
    }

    void rotationConflictShowsMessageAndKeepsFields()
    {
        createBackup();
        // Another installation replaced the keys in the meantime.
        const KeyEnvelope anyEnvelope = fx->lastBody(QStringLiteral("/v1/account/keys"))["recoveryEnvelope"].get<KeyEnvelope>();
        HTTPSyncAPI api(fx->serviceURL(), QUuid::createUuid(), &fx->network);
        // Another client stores keys for the account, so the engine's version no longer matches
        // the service's.
        awaitTask(api.putKeys(anyEnvelope, anyEnvelope, 1, fx->service.createSession(email)));
        int finished = 0;
        // Counts how often the sheet reports that it finished.
        RotateCredentialsView sheet(*engine, [&] { ++finished; });
        const QString passphrase = QStringLiteral("a new passphrase");
        QTest::keyClicks(child<QLineEdit>(&sheet, "passphrase"), passphrase);
        QTest::keyClicks(child<QLineEdit>(&sheet, "confirmation"), passphrase);

        // Runs the rotation directly and waits for it, with no pane involved.
        awaitTask(sheet.replaceKeys());

        QCOMPARE(sheet.newKey(), std::nullopt);
        QCOMPARE(errorLine(&sheet), QStringLiteral("The backup's keys were changed on another computer in the meantime. "
                                                   "Sign in and unlock the backup again, then try again."));
        // After a conflict both fields keep the typed passphrase and Replace Keys stays enabled,
        // so a retry needs no retyping.
        QCOMPARE(child<QLineEdit>(&sheet, "passphrase")->text(), passphrase);
        QCOMPARE(child<QLineEdit>(&sheet, "confirmation")->text(), passphrase);
        QVERIFY(child<QPushButton>(&sheet, "replaceKeys")->isEnabled());
        sheet.reject(); // Escape cancels before the rotation
        // Rejecting the sheet before any rotation finished reports finishing once.
        QCOMPARE(finished, 1);
    }

    void rotationAfterAFailureShowsTheNewKey()
    {
        createBackup();
        RotateCredentialsView sheet(*engine, [] {});
        const QString passphrase = QStringLiteral("a new passphrase");
        QTest::keyClicks(child<QLineEdit>(&sheet, "passphrase"), passphrase);
        QTest::keyClicks(child<QLineEdit>(&sheet, "confirmation"), passphrase);
        // The next answer is a 500 whose body holds markup.
        fx->service.answerNext(500, "<b>x</b>");

        awaitTask(sheet.replaceKeys());
        QCOMPARE(sheet.newKey(), std::nullopt);
        // The error shows the body's words without its tags, in plain text format.
        QCOMPARE(errorLine(&sheet), QStringLiteral("The backup server couldn't do that. Try again later. Details: error 500, x."));
        QCOMPARE(child<QLabel>(&sheet, "error")->textFormat(), Qt::PlainText);

        // The retry meets no fault and completes the rotation.
        awaitTask(sheet.replaceKeys());
        QVERIFY(sheet.newKey());
        QCOMPARE(fx->service.keyVersion(email), 2);
        auto *key = child<QLabel>(&sheet, "recoveryKey");
        QVERIFY(key->isVisibleTo(&sheet));
        QCOMPARE(key->text(), sheet.newKey()->description());
        // The error label is hidden once the new key is shown.
        QVERIFY(!child(&sheet, "error")->isVisibleTo(&sheet));
    }
};

// QTEST_MAIN makes the application object and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(BackupSettingsTest)
#include "tst_backupsettings.moc"
