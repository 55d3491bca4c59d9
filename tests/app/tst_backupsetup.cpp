/*
 * Drives the backup set-up sheet, its flow object and the first-run choices through Qt Test,
 * against the test sync service, secrets store and journal that the sync fixture supplies. Each
 * slot builds its own Fixture, so every test starts with a fresh service, keyring, journal and
 * engine. Flow operations are coroutines: tests start them by clicking, by pressing keys or
 * through run, then call settle, which spins an event loop until the flow is no longer working.
 * Widgets are looked up by object name through child, which skips hidden screens still waiting for
 * deletion. Several tests destroy and rebuild the engine, or the whole model and root view, to
 * check what the next start of the application shows.
 */
#include "../sync/SyncEngineFixture.h"
#include "AppModel.h"
#include "BackupSetupFlow.h"
#include "BackupSetupView.h"
#include "FakeClock.h"
#include "KeyboardDriving.h"
#include "OfflineSyncEngine.h"
#include "OnboardingView.h"
#include "PassphraseSearch.h"
#include "RootView.h"
#include "ScreenReading.h"
#include "SystemEvents.h"
#include "crypto/KeychainError.h"
#include "crypto/SyncCryptoError.h"
#include "service/SyncAPIError.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <algorithm>
#include <sys/stat.h>

using Mode = BackupSetupFlow::Mode;
using Kind = BackupSetupFlow::Step::Kind;

// Registers both enums and std::exception_ptr with the meta-type system so they can be QTest data
// columns and be read back with QFETCH.
Q_DECLARE_METATYPE(Mode)
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(std::exception_ptr)

class TestBackupSetup : public QObject {
    Q_OBJECT

private:
    // Shared passphrase for putKnownKeyRecord and most creation tests; at more than eight
    // characters it clears the length check that canCreate_data probes with seven and eight.
    static inline const QString passphrase = QStringLiteral("correct horse");
    // Text parsed into the recovery key that putKnownKeyRecord wraps the account key with; the
    // key-file tests also put it on screen directly, and unlockExistingBackup types a differently
    // spaced and cased form of it that must still unlock.
    static inline const QString recoveryText = QStringLiteral("00112233-4455-6677-8899-AABBCCDDEEFF");

    // Adds to the sync fixture one lazily built engine and a counter that view and sheet finish
    // callbacks increment, so tests can check how often a set-up ended.
    struct Fixture : SyncEngineFixture {
        // Tests reset this to model the application ending; the next sync() call then builds a new
        // engine over the same store and secrets.
        std::unique_ptr<SyncEngine> engine;
        // Compared with 0, 1 or 2 in the tests; each finish callback that captures the fixture
        // adds one.
        int finished = 0;

        // The setter is static, so it must run before any view or flow is built; each new Fixture
        // points it at its own service.
        Fixture() { BackupSetupFlow::setServerURLForTesting(serviceURL()); }
        SyncEngine &sync()
        {
            // Built on first use, so a test can prepare the store or the service before the engine
            // reads them.
            if (!engine)
                engine = makeEngine();
            return *engine;
        }
        // A key record opened by `passphrase` and by the recovery key `recoveryText`.
        void putKnownKeyRecord(const QString &email)
        {
            // The session is made on the service directly, skipping the e-mail code; the user id
            // read afterwards binds both envelopes to this account.
            const QString token = service.createSession(email);
            const QString userId = *service.userId(email);
            // A fresh account key is wrapped twice: under the passphrase with the minimum KDF
            // limits, which keeps derivation cheap in tests, and under the parsed recovery key.
            // The upload is awaited synchronously, so the record exists before the test signs in.
            const SymmetricKey accountKey = SyncCrypto::generateAccountKey();
            // A new client id for each API object, so this upload does not pass as the engine's
            // own client.
            HTTPSyncAPI api(serviceURL(), QUuid::createUuid(), &network);
            awaitTask(api.putKeys(SyncCrypto::wrap(accountKey, passphrase, userId,
                                                   KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()}),
                                  SyncCrypto::wrap(accountKey, RecoveryKey::parsing(recoveryText), userId), 0, token));
        }
        // Whether the key opens the recovery envelope of the service's record to the
        // account key kept here.
        bool keyOpensTheRecord(const QString &email, const RecoveryKey &key, const QString &userId)
        {
            HTTPSyncAPI api(serviceURL(), QUuid::createUuid(), &network);
            // A new session fetches the current record; true only when the recovery envelope opens
            // under the key to exactly the bytes the local keyring holds under the account key's
            // name for that user.
            const KeyEnvelopes record = awaitTask(api.fetchKeys(service.createSession(email))).value();
            return SyncCrypto::unwrap(record.recoveryEnvelope, key, userId).bytes()
                == secrets->read(SyncEngine::accountKeyName(userId)).value();
        }
    };

    // Lets the event loop run until the flow's operation has ended.
    static void settle(BackupSetupFlow &flow)
    {
        // Returns at once when nothing is running, because no further changed signal would arrive
        // to end the loop.
        if (!flow.isWorking())
            return;
        QEventLoop loop;
        // Each change is checked, and only the one that leaves the flow idle ends the loop;
        // changes while work continues are ignored.
        connect(&flow, &BackupSetupFlow::changed, &loop, [&] {
            if (!flow.isWorking())
                loop.quit();
        });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit); // guard only
        loop.exec();
        // If the guard timer rather than the flow ended the loop, this records the failure and
        // returns from the helper.
        QVERIFY(!flow.isWorking());
    }

    // Lets tests call a flow operation without a button: the flow is given a callable that invokes
    // the chosen member coroutine on the flow it passes back, and the helper then waits for it to
    // finish.
    static void run(BackupSetupFlow &flow, QCoro::Task<void> (BackupSetupFlow::*operation)())
    {
        flow.run([operation](BackupSetupFlow &f) { return (f.*operation)(); });
        settle(flow);
    }

    // E-mail and code through the flow's own operations.
    static void signIn(Fixture &f, BackupSetupFlow &flow, const QString &email)
    {
        // Drives the same operations the e-mail and code screens use, so the step reached
        // afterwards depends on mode, stored account and service record, as nextStepAfterSignIn
        // tabulates.
        flow.setEmail(email);
        run(flow, &BackupSetupFlow::sendCode);
        QCOMPARE(flow.step().kind, Kind::code);
        // The service records each code it sends, so the real one is entered; dereferencing
        // assumes sendCode reached the service.
        flow.setCode(*f.service.lastCode(email));
        run(flow, &BackupSetupFlow::verifyCode);
    }

    // Creates a backup through the sheet whose answer the service loses: it holds the
    // record, and the sheet shows an error.
    static void createBackupLosingTheAnswer(Fixture &f, const QString &email)
    {
        // The view is a local, so it and its flow are destroyed on return, leaving only the
        // service record and whatever the engine kept.
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        BackupSetupFlow &flow = view.flow();
        signIn(f, flow, email);
        flow.setPassphrase(passphrase);
        flow.setConfirmation(passphrase);
        // Makes the service keep the uploaded keys while its answer is lost; the later call with
        // both arguments zero is what lets the rest of each test get answers again.
        f.service.loseKeysAnswer(0, 3);
        run(flow, &BackupSetupFlow::confirmPassphrase);
        QVERIFY(flow.error());
        // Reset before returning, so later sign-ins and fetches in the caller are answered
        // normally.
        f.service.loseKeysAnswer(0, 0);
    }

    // Searches recursively for widgets of type T with that object name and returns the first one
    // visible within root; with none visible it warns and returns null, which tests check with
    // QVERIFY where absence is possible.
    template <typename T>
    static T *child(QWidget *root, const char *name)
    {
        // Screens left behind wait for deletion, hidden.
        const auto all = root->findChildren<T *>(QString::fromLatin1(name));
        for (T *found : all)
            if (found->isVisibleTo(root))
                return found;
        // The warning names the object so a missing screen shows in the log before the caller uses
        // the null result.
        qWarning("no child %s", name);
        return nullptr;
    }

    // Screens may each carry their own bar named progress, so any visible one counts.
    static bool progressShown(QWidget *root)
    {
        for (QProgressBar *progress : root->findChildren<QProgressBar *>(QStringLiteral("progress")))
            if (progress->isVisibleTo(root))
                return true;
        return false;
    }

private slots:
    // Walks one new backup from the e-mail screen to Done using only the widgets, checking
    // enabling, progress, normalized addresses, clipboard contents, the key file and the finish
    // callback.
    void newBackupThroughTheSheet()
    {
        Fixture f;
        // The finish callback counts into the fixture, and the last line checks it ran exactly
        // once.
        BackupSetupView view(f.sync(), Mode::enable, false, [&] { ++f.finished; });
        view.show();
        BackupSetupFlow &flow = view.flow();
        // A lambda rather than a pointer, because each step may build a new screen with its own
        // primary button.
        auto primary = [&] { return child<QPushButton>(&view, "primaryButton"); };

        QCOMPARE(child<QLabel>(&view, "title")->text(), QStringLiteral("Private cloud backup"));
        // Disabled while the e-mail field is empty.
        QVERIFY(!primary()->isEnabled());
        // Typed with a leading space and capitals; the code screen, the stored account and the key
        // file all show the trimmed, lower-cased address.
        QTest::keyClicks(child<QLineEdit>(&view, "emailField"), QStringLiteral(" Writer@Example.org"));
        QVERIFY(primary()->isEnabled());
        // While sendCode runs the whole view is disabled and a progress bar shows; both revert
        // once the operation settles.
        QTest::mouseClick(primary(), Qt::LeftButton);
        QVERIFY(flow.isWorking());
        QVERIFY(!view.isEnabled());
        QVERIFY(progressShown(&view));
        settle(flow);
        QVERIFY(view.isEnabled());
        QVERIFY(!progressShown(&view));
        QCOMPARE(flow.step().kind, Kind::code);
        // The address as the account keeps it, here as in the key file and Settings.
        QCOMPARE(child<QLabel>(&view, "message")->text(), QStringLiteral("Enter the code sent to writer@example.org."));

        // The service keys its codes by the address it received, which is the normalized form.
        const QString code = *f.service.lastCode(QStringLiteral("writer@example.org"));
        // Five characters leave the button disabled; the rest of the code is typed before
        // clicking.
        QTest::keyClicks(child<QLineEdit>(&view, "codeField"), code.left(5));
        QVERIFY(!primary()->isEnabled());
        QTest::keyClicks(child<QLineEdit>(&view, "codeField"), code.mid(5));
        QTest::mouseClick(primary(), Qt::LeftButton);
        settle(flow);
        QCOMPARE(flow.step().kind, Kind::createPassphrase);
        // No scope choice exists when the view's third argument is false; scopePickerWithHistory
        // covers true.
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("allHistoryChoice")));

        // Seven matching characters are too short; adding one to the passphrase alone makes the
        // fields differ; only eight matching characters enable Create.
        QTest::keyClicks(child<QLineEdit>(&view, "passphraseField"), QStringLiteral("seven77"));
        QTest::keyClicks(child<QLineEdit>(&view, "confirmationField"), QStringLiteral("seven77"));
        QVERIFY(!primary()->isEnabled());
        QTest::keyClicks(child<QLineEdit>(&view, "passphraseField"), QStringLiteral("8"));
        QVERIFY(!primary()->isEnabled());
        QTest::keyClicks(child<QLineEdit>(&view, "confirmationField"), QStringLiteral("8"));
        QVERIFY(primary()->isEnabled());
        QTest::mouseClick(primary(), Qt::LeftButton);
        settle(flow);
        QCOMPARE(flow.step().kind, Kind::recoveryKey);
        // Creating turns backup on with the whole history as scope, since no picker was shown to
        // choose another.
        QVERIFY(f.sync().isOn());
        QCOMPARE(f.sync().account()->backupScope, BackupScope::allHistory);
        QCOMPARE(f.sync().account()->email, QStringLiteral("writer@example.org"));

        const RecoveryKey key = flow.step().key;
        QCOMPARE(child<QLabel>(&view, "recoveryKeyLabel")->text(), key.description());
        // No cancel button may be visible on the key screen, so the sheet cannot be left before
        // the key is confirmed.
        for (QPushButton *cancel : view.findChildren<QPushButton *>(QStringLiteral("cancelButton")))
            QVERIFY(!cancel->isVisibleTo(&view));

        // Copying replaces whatever the clipboard held with the key's text alone.
        auto *previous = new QMimeData;
        // The old clipboard holds both plain text and HTML, so the check below shows that copying
        // removes every format, not only the text.
        previous->setText(QStringLiteral("old"));
        previous->setHtml(QStringLiteral("<p>old</p>"));
        // The clipboard takes ownership of the mime data object, which is why it is allocated with
        // new and never deleted here.
        QGuiApplication::clipboard()->setMimeData(previous);
        QTest::mouseClick(child<QPushButton>(&view, "copyButton"), Qt::LeftButton);
        const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
        // Only text/plain remains, so no earlier HTML sits beside the key.
        QCOMPARE(copied->formats(), QStringList{QStringLiteral("text/plain")});
        QCOMPARE(copied->text(), key.description());
        // Thirty-nine characters: thirty-two letters and digits in eight groups of four with seven
        // separators, 32 + 7 = 39, the form the malformed-key message describes.
        QCOMPARE(copied->text().size(), 39);
        // Copying does not count as having saved the key.
        QVERIFY(!child<QCheckBox>(&view, "savedCheck")->isChecked());

        // Saving the file neither ticks the box nor leaves anything but the file.
        QString offered;
        const QString path = f.dir.filePath(QStringLiteral("key.txt"));
        // Replaces the save panel so no real dialog opens; it records the proposed name and
        // returns a path in the fixture's temporary folder.
        view.chooseSaveFile = [&](QWidget *, const QString &name) {
            offered = name;
            return path;
        };
        QTest::mouseClick(child<QPushButton>(&view, "saveButton"), Qt::LeftButton);
        // Only the file name part is checked here; keyFileIsOfferedInThePersonsFolder checks the
        // folder.
        QCOMPARE(QFileInfo(offered).fileName(), QStringLiteral("Tamsel Recovery Key.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file holds a heading, the account line with the normalized address, a blank line,
        // the key, another blank line and a closing line of advice, in UTF-8.
        QCOMPARE(QString::fromUtf8(file.readAll()),
                 QStringLiteral("Tamsel recovery key\nAccount: writer@example.org\n\n") + key.description()
                     + QStringLiteral("\n\nKeep this somewhere safe and private.\n"));
        QVERIFY(!flow.error());
        // Done stays disabled after saving; only the confirmation box enables it.
        QVERIFY(!primary()->isEnabled());

        child<QCheckBox>(&view, "savedCheck")->setChecked(true);
        QVERIFY(primary()->isEnabled());
        QTest::mouseClick(primary(), Qt::LeftButton);
        // Done needs no settle: the step and the callback change within the click.
        QCOMPARE(flow.step().kind, Kind::done);
        QCOMPARE(f.finished, 1);
    }

    // Once the backup is made, neither the sheet's fields nor the flow keep the typed
    // passphrase: no copy is left in memory on the key screen, nor after Done.
    void passphraseIsOverwrittenOnceTheBackupIsMade()
    {
        Fixture f;
        BackupSetupView view(f.sync(), Mode::enable, false, [&] { ++f.finished; });
        view.show();
        BackupSetupFlow &flow = view.flow();
        signIn(f, flow, QStringLiteral("writer@example.org"));
        QCOMPARE(flow.step().kind, Kind::createPassphrase);
        // Makes a passphrase the test never keeps in plain form: reveal gives a temporary copy
        // that wipe erases after typing, so the later memory searches can only find copies left by
        // the code under test.
        const HiddenPassphrase hidden = HiddenPassphrase::make();
        for (const char *name : {"passphraseField", "confirmationField"}) {
            // One fresh copy per field, each wiped straight after it is typed.
            QString typed = hidden.reveal();
            QTest::keyClicks(child<QLineEdit>(&view, name), typed);
            wipe(typed);
        }
        // Both fields match, so the primary button creates the backup.
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);
        QCOMPARE(flow.step().kind, Kind::recoveryKey);
        // Waits for the global thread pool, so no task still running there can hold the passphrase
        // while memory is searched.
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(!inMemory(hidden));

        child<QCheckBox>(&view, "savedCheck")->setChecked(true);
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        QCOMPARE(f.finished, 1);
        // Runs pending deferred deletions, so screens scheduled for deletion after Done are gone
        // before the second search.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!inMemory(hidden));
    }

    // Texts from the server or typed by the user are never read as markup.
    // On every screen Return, or keypad Enter, presses the button that has the focus; the
    // screen's main button only from a field or from itself.
    void returnPressesTheFocusedButton_data()
    {
        // The key is an int column because Qt::Key is not registered as a meta type; the test
        // casts it back when pressing. The effect is a word the test switches on.
        QTest::addColumn<Kind>("screen");
        QTest::addColumn<QString>("focused");
        QTest::addColumn<int>("pressed");
        QTest::addColumn<QString>("effect");
        const int ret = Qt::Key_Return;
        const int enter = Qt::Key_Enter;
        // Cancel rows expect the finish callback and no request; across rows Return and keypad
        // Enter alternate so each key reaches each kind of button.
        QTest::newRow("email: Cancel") << Kind::email << "cancelButton" << ret << "cancelled";
        QTest::newRow("email: Cancel, Enter") << Kind::email << "cancelButton" << enter << "cancelled";
        QTest::newRow("email: field") << Kind::email << "emailField" << ret << "code sent";
        QTest::newRow("code: Cancel") << Kind::code << "cancelButton" << ret << "cancelled";
        QTest::newRow("code: Resend") << Kind::code << "secondaryButton" << ret << "code sent";
        QTest::newRow("create: Cancel") << Kind::createPassphrase << "cancelButton" << ret << "cancelled";
        QTest::newRow("create: Create Backup") << Kind::createPassphrase << "primaryButton" << enter << "created";
        QTest::newRow("unlock: Cancel") << Kind::unlock << "cancelButton" << enter << "cancelled";
        QTest::newRow("unlock: Use recovery key") << Kind::unlock << "secondaryButton" << ret << "asks for the key";
        QTest::newRow("key: Copy") << Kind::recoveryKey << "copyButton" << ret << "copied";
        QTest::newRow("key: Save as File") << Kind::recoveryKey << "saveButton" << enter << "file offered";
        QTest::newRow("key: Done") << Kind::recoveryKey << "primaryButton" << ret << "finished";
    }

    void returnPressesTheFocusedButton()
    {
        QFETCH(Kind, screen);
        QFETCH(QString, focused);
        QFETCH(int, pressed);
        QFETCH(QString, effect);
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        // Only the unlock rows need an existing record, so that signing in leads to unlock instead
        // of create.
        if (screen == Kind::unlock)
            f.putKnownKeyRecord(email);
        // The sheet is owned by the unique_ptr; the view is found inside it.
        std::unique_ptr<QDialog> sheet(
            BackupSetupView::makeSheet(f.sync(), Mode::enable, false, [&] { ++f.finished; }, nullptr));
        auto *view = sheet->findChild<BackupSetupView *>();
        BackupSetupFlow &flow = view->flow();
        // The sheet must be the active window, or the key presses below would not reach its focus
        // widget.
        QVERIFY(KeyboardDriving::activate(sheet.get()));
        const RecoveryKey key = RecoveryKey::parsing(recoveryText);
        // Each screen filled in so that its main button would act.
        flow.setEmail(email);
        // The code row sends a real code but fills in a made-up six-digit one; its rows press
        // Cancel or Resend, so the code is never verified.
        if (screen == Kind::code) {
            run(flow, &BackupSetupFlow::sendCode);
            flow.setCode(QStringLiteral("123456"));
        } else if (screen == Kind::createPassphrase || screen == Kind::unlock) {
            signIn(f, flow, email);
            flow.setPassphrase(passphrase);
            flow.setConfirmation(passphrase);
        } else if (screen == Kind::recoveryKey) {
            // The key screen is entered directly with the parsed key and the box ticked, so Done
            // is enabled without creating a backup.
            flow.setStep(BackupSetupFlow::Step::recoveryKeyStep(key));
            flow.setSavedRecoveryKey(true);
        }
        QCOMPARE(flow.step().kind, screen);
        // Every row starts with its main button enabled, so the effect shows that the key went to
        // the focused button and not the default one.
        QVERIFY(child<QPushButton>(view, "primaryButton")->isEnabled());
        QString offered;
        // Returns an empty path, as a cancelled panel does, so the save row writes nothing and
        // only the proposed path is recorded.
        view->chooseSaveFile = [&](QWidget *, const QString &path) {
            offered = path;
            return QString();
        };
        // Clipboard and request log are emptied so that only what the key press caused is seen
        // afterwards.
        QGuiApplication::clipboard()->clear();
        f.service.clearRequests();

        // Focus must reach the row's widget through the keyboard helper; a failure here stops the
        // row.
        QVERIFY(KeyboardDriving::tabTo(sheet.get(), child<QWidget>(view, qPrintable(focused))));
        KeyboardDriving::press(sheet.get(), Qt::Key(pressed));
        // Returns at once for presses that start no operation, such as Copy or Cancel.
        settle(flow);

        QStringList paths;
        for (const TestSyncService::Request &request : f.service.requests())
            paths << request.path;
        // Cancel calls the finish callback once, sends nothing and leaves the step as it was.
        if (effect == "cancelled") {
            QCOMPARE(f.finished, 1);
            QCOMPARE(paths, QStringList());
            QCOMPARE(flow.step().kind, screen);
            return;
        }
        // Among the remaining effects only Done calls the finish callback.
        QCOMPARE(f.finished, effect == "finished" ? 1 : 0);
        if (effect == "code sent") {
            // Resend posts exactly one request, to the code-sending endpoint, stays on the code
            // screen and empties the code typed before.
            QCOMPARE(paths, QStringList{"/api/auth/email-otp/send-verification-otp"});
            QCOMPARE(flow.step().kind, Kind::code);
            QCOMPARE(flow.code(), QString());
        } else if (effect == "created") {
            QCOMPARE(flow.step().kind, Kind::recoveryKey);
            QVERIFY(f.sync().isOn());
        } else if (effect == "asks for the key") {
            QCOMPARE(paths, QStringList());
            // Use recovery key switches the unlock screen without any request and hands the
            // keyboard to the key field.
            QVERIFY(flow.useRecoveryKey());
            QCOMPARE(QApplication::focusWidget(), child<QWidget>(view, "recoveryKeyField"));
        } else if (effect == "copied") {
            QCOMPARE(QGuiApplication::clipboard()->text(), key.description());
            QCOMPARE(flow.step().kind, Kind::recoveryKey);
        } else if (effect == "file offered") {
            QCOMPARE(QFileInfo(offered).fileName(), QStringLiteral("Tamsel Recovery Key.txt"));
            QCOMPARE(flow.step().kind, Kind::recoveryKey);
        } else if (effect == "finished") {
            QCOMPARE(flow.step().kind, Kind::done);
        } else {
            // Catches a misspelled effect in the data table, which would otherwise pass without
            // checks.
            QFAIL("unknown effect");
        }
    }

    // Each field is named as its label or placeholder reads, for a screen reader.
    void fieldsHaveNames_data()
    {
        QTest::addColumn<Kind>("screen");
        QTest::addColumn<bool>("recoveryKey");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("name");
        QTest::newRow("email") << Kind::email << false << "emailField" << "Email";
        QTest::newRow("code") << Kind::code << false << "codeField" << "6-digit code";
        QTest::newRow("new passphrase") << Kind::createPassphrase << false << "passphraseField" << "Passphrase";
        QTest::newRow("confirmation") << Kind::createPassphrase << false << "confirmationField"
                                      << "Confirm passphrase";
        QTest::newRow("unlock passphrase") << Kind::unlock << false << "passphraseField" << "Passphrase";
        QTest::newRow("recovery key") << Kind::unlock << true << "recoveryKeyField" << "Recovery key";
    }

    void fieldsHaveNames()
    {
        QFETCH(Kind, screen);
        QFETCH(bool, recoveryKey);
        QFETCH(QString, field);
        QFETCH(QString, name);
        Fixture f;
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        // Set before the step, so the unlock screen is built in its recovery-key form for that
        // row.
        view.flow().setUseRecoveryKey(recoveryKey);
        // The step is built directly with an empty second member, skipping sign-in; only the
        // screen's fields matter here.
        view.flow().setStep(BackupSetupFlow::Step{screen, {}});
        view.show();
        // The accessible Name of the visible field must read as the row's label or placeholder
        // text.
        QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(child<QLineEdit>(&view, qPrintable(field)));
        QVERIFY(shown);
        QCOMPARE(shown->text(QAccessible::Name), name);
    }

    // The first-run choices answer Return, keypad Enter and Space, and a focused card
    // is marked.
    void onboardingAnswersTheKeyboard_data()
    {
        // The key is stored as an int, as in the other keyboard table, and cast back to Qt::Key
        // when pressed.
        QTest::addColumn<QString>("focused");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("effect");
        // Space is tried only on the local card; the restore link is tried only with Return.
        QTest::newRow("keep here, Return") << "localChoice" << int(Qt::Key_Return) << "finished";
        QTest::newRow("keep here, Enter") << "localChoice" << int(Qt::Key_Enter) << "finished";
        QTest::newRow("keep here, Space") << "localChoice" << int(Qt::Key_Space) << "finished";
        QTest::newRow("backup, Return") << "backupChoice" << int(Qt::Key_Return) << "set-up";
        QTest::newRow("backup, Enter") << "backupChoice" << int(Qt::Key_Enter) << "set-up";
        QTest::newRow("restore, Return") << "restoreLink" << int(Qt::Key_Return) << "restore";
    }

    void onboardingAnswersTheKeyboard()
    {
        QFETCH(QString, focused);
        QFETCH(int, key);
        QFETCH(QString, effect);
        Fixture f;
        // The onboarding sheet is owned here; its finish callback counts into the fixture.
        std::unique_ptr<QDialog> sheet(OnboardingView::makeSheet(f.sync(), [&] { ++f.finished; }, nullptr));
        auto *view = sheet->findChild<OnboardingView *>();
        QVERIFY(KeyboardDriving::activate(sheet.get()));
        // Looked up within the sheet, since the cards and the link are not inside the set-up view.
        auto *target = child<QAbstractButton>(sheet.get(), qPrintable(focused));
        QVERIFY(KeyboardDriving::tabTo(sheet.get(), target));

        KeyboardDriving::press(sheet.get(), Qt::Key(key));

        // Only keeping the journal here ends onboarding; the other two start a set-up instead.
        QCOMPARE(f.finished, effect == "finished" ? 1 : 0);
        // The mode is empty when no set-up was started, enable for the backup card, restore for
        // the link.
        QCOMPARE(view->setupMode(), effect == "set-up"  ? std::optional<Mode>(Mode::enable)
                                    : effect == "restore" ? std::optional<Mode>(Mode::restore)
                                                          : std::nullopt);
    }

    void focusedChoiceCardIsMarked()
    {
        Fixture f;
        std::unique_ptr<QDialog> sheet(OnboardingView::makeSheet(f.sync(), [] {}, nullptr));
        QVERIFY(KeyboardDriving::activate(sheet.get()));
        auto *local = child<QAbstractButton>(sheet.get(), "localChoice");
        auto *backup = child<QAbstractButton>(sheet.get(), "backupChoice");
        // The middle of each card's top edge.
        const auto edge = [](QAbstractButton *card) {
            const QImage image = card->grab().toImage();
            // The y coordinate is the device pixel ratio as an int, so at ratio 2 the sample is at
            // y = 2, one logical pixel below the top edge, at the middle of the width.
            return image.pixelColor(image.width() / 2, int(image.devicePixelRatio()));
        };
        // The palette's highlight colour is the mark a focused card is expected to draw.
        const QColor highlight = local->palette().color(QPalette::Highlight);
        // Each card is focused in turn: only the focused one shows the highlight at its edge, so
        // the mark follows focus rather than being fixed on one card.
        for (QAbstractButton *card : {local, backup}) {
            QVERIFY(KeyboardDriving::tabTo(sheet.get(), card));
            QAbstractButton *other = card == local ? backup : local;
            QCOMPARE(edge(card), highlight);
            QVERIFY(edge(other) != highlight);
        }
    }

    void markupShowsAsTyped()
    {
        Fixture f;
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        view.show();
        BackupSetupFlow &flow = view.flow();
        // An address containing tags, sent as is; the service accepts it and the code screen
        // follows.
        QTest::keyClicks(child<QLineEdit>(&view, "emailField"), QStringLiteral("<i>w</i>@example.org"));
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);
        QCOMPARE(flow.step().kind, Kind::code);
        QLabel *message = child<QLabel>(&view, "message");
        // The label is set to plain text, so the tags show literally instead of turning the
        // address italic.
        QCOMPARE(message->textFormat(), Qt::PlainText);
        QCOMPARE(message->text(), QStringLiteral("Enter the code sent to <i>w</i>@example.org."));

        // The next request is answered with status 502 and a body with markup; the error label
        // must still be plain text.
        f.service.answerNext(502, "<b>x</b>");
        // Any six digits do, since the 502 answer comes first.
        QTest::keyClicks(child<QLineEdit>(&view, "codeField"), QStringLiteral("123456"));
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);
        QLabel *error = child<QLabel>(&view, "errorLabel");
        QCOMPARE(error->textFormat(), Qt::PlainText);
        QCOMPARE(error->text(), QStringLiteral("The backup server couldn't do that. Try again later. Details: error 502, x."));
    }

    // Return runs the field's operation although the button is still disabled.
    void returnSubmitsWithoutTheButtonsTest()
    {
        Fixture f;
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        view.show();
        BackupSetupFlow &flow = view.flow();
        auto primary = [&] { return child<QPushButton>(&view, "primaryButton"); };

        QLineEdit *emailField = child<QLineEdit>(&view, "emailField");
        // Not an address, so the button stays disabled, yet Return in the field still sends a
        // code.
        QTest::keyClicks(emailField, QStringLiteral("writer"));
        QVERIFY(!primary()->isEnabled());
        QTest::keyPress(emailField, Qt::Key_Return);
        QVERIFY(flow.isWorking());
        settle(flow);
        QCOMPARE(flow.step().kind, Kind::code);
        // The service recorded a code for exactly what was typed, so the send really went out.
        QVERIFY(f.service.lastCode(QStringLiteral("writer")));

        QLineEdit *codeField = child<QLineEdit>(&view, "codeField");
        // Five digits keep the button disabled; Return still submits them.
        QTest::keyClicks(codeField, QStringLiteral("12345"));
        QVERIFY(!primary()->isEnabled());
        QTest::keyPress(codeField, Qt::Key_Return);
        QVERIFY(flow.isWorking());
        settle(flow);
        QCOMPARE(flow.step().kind, Kind::code);
        // Verification failed with the wrong-code text and the step stayed on the code screen.
        QCOMPARE(flow.error(), std::optional<QString>(QStringLiteral("That code didn't work. Check it, or request a new one.")));
    }

    void signInAgainKeepsTheAccountsAddress_data()
    {
        QTest::addColumn<bool>("storedAccount");
        QTest::newRow("account") << true;
        QTest::newRow("no account") << false;
    }

    void signInAgainKeepsTheAccountsAddress()
    {
        QFETCH(bool, storedAccount);
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        // The stored account names the fixture's service, so the flow treats it as this server's
        // account.
        if (storedAccount)
            f.storeAccount(email, SyncEngine::serverURLText(f.serviceURL()));
        // Re-authentication mode, in both rows with or without a stored account.
        BackupSetupView view(f.sync(), Mode::reauthenticate, false, [] {});
        view.show();
        QCOMPARE(child<QLabel>(&view, "title")->text(), QStringLiteral("Private cloud backup"));
        QLineEdit *field = child<QLineEdit>(&view, "emailField");
        // The address is filled in only from a stored account; in both rows the field is disabled
        // and read-only, so signing in again cannot switch addresses.
        QCOMPARE(field->text(), storedAccount ? email : QString());
        QVERIFY(!field->isEnabled());
        QVERIFY(field->isReadOnly());
    }

    void scopePickerWithHistory()
    {
        Fixture f;
        // The third argument true makes the create screen offer the scope choice.
        BackupSetupView view(f.sync(), Mode::enable, true, [] {});
        view.show();
        BackupSetupFlow &flow = view.flow();
        signIn(f, flow, QStringLiteral("writer@example.org"));
        QCOMPARE(flow.step().kind, Kind::createPassphrase);

        // The heading over the choice is found among all labels; it must exist and be visible.
        const auto labels = view.findChildren<QLabel *>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [&](QLabel *label) {
            return label->text() == QStringLiteral("Back up") && label->isVisibleTo(&view);
        }));
        // Whole history is preselected.
        QVERIFY(child<QRadioButton>(&view, "allHistoryChoice")->isChecked());
        QRadioButton *fromToday = child<QRadioButton>(&view, "fromStartDateChoice");
        QCOMPARE(fromToday->text(), QStringLiteral("Only from today onward"));
        // Clicking the radio button updates the flow's scope at once, before anything is created.
        fromToday->click();
        QCOMPARE(flow.scope(), BackupScope::fromStartDate);
        QTest::keyClicks(child<QLineEdit>(&view, "passphraseField"), passphrase);
        QTest::keyClicks(child<QLineEdit>(&view, "confirmationField"), passphrase);
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);
        QCOMPARE(flow.step().kind, Kind::recoveryKey);
        // The chosen scope reaches the stored account.
        QCOMPARE(f.sync().account()->backupScope, BackupScope::fromStartDate);
    }

    // The sheet keeps its width on every screen.
    void sheetKeepsItsWidth()
    {
        Fixture f;
        std::unique_ptr<QDialog> sheet(BackupSetupView::makeSheet(f.sync(), Mode::enable, false, [] {}, nullptr));
        auto *view = sheet->findChild<BackupSetupView *>();
        sheet->show();
        // Waits until the window is exposed, so the layout has given the view its width.
        QVERIFY(QTest::qWaitForWindowExposed(sheet.get()));
        // 460 is the width the view keeps on every screen.
        QCOMPARE(view->width(), 460);
        // The done screen has little content; processing events lets any relayout happen before
        // the widths are checked.
        view->flow().setStep(BackupSetupFlow::Step{Kind::done, {}});
        QCoreApplication::processEvents();
        QCOMPARE(view->width(), 460);
        // The dialog around the view must not shrink either.
        QCOMPARE(sheet->width(), 460);
    }

    void doneScreenFinishes_data()
    {
        QTest::addColumn<bool>("byReturn");
        QTest::newRow("click") << false;
        QTest::newRow("Return") << true;
    }

    void doneScreenFinishes()
    {
        QFETCH(bool, byReturn);
        Fixture f;
        std::unique_ptr<QDialog> sheet(
            BackupSetupView::makeSheet(f.sync(), Mode::reauthenticate, false, [&] { ++f.finished; }, nullptr));
        auto *view = sheet->findChild<BackupSetupView *>();
        // The done step is set before showing, so the sheet opens directly on Done.
        view->flow().setStep(BackupSetupFlow::Step{Kind::done, {}});
        sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(sheet.get()));
        QPushButton *done = child<QPushButton>(view, "primaryButton");
        QCOMPARE(done->text(), QStringLiteral("Done"));
        QVERIFY(done->isEnabled());
        // Return goes to the sheet itself, so Done must be its default button; a click checks the
        // button directly.
        if (byReturn)
            QTest::keyClick(sheet.get(), Qt::Key_Return);
        else
            QTest::mouseClick(done, Qt::LeftButton);
        QCOMPARE(f.finished, 1);
    }

    void failedKeyFileWriteShowsTheSystemText()
    {
        Fixture f;
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        view.show();
        view.flow().setStep(BackupSetupFlow::Step::recoveryKeyStep(RecoveryKey::parsing(recoveryText)));
        // A path inside a folder that does not exist, so writing the key file fails.
        view.chooseSaveFile = [&](QWidget *, const QString &) { return f.dir.filePath(QStringLiteral("none/key.txt")); };
        QTest::mouseClick(child<QPushButton>(&view, "saveButton"), Qt::LeftButton);
        QVERIFY(view.flow().error());
        // The message must not contain any part of the key text.
        QVERIFY(!view.flow().error()->contains(QStringLiteral("AABB")));
        // The label shows the flow's error text exactly.
        QCOMPARE(child<QLabel>(&view, "errorLabel")->text(), *view.flow().error());
        // A cancelled panel writes nothing and clears nothing.
        view.chooseSaveFile = [](QWidget *, const QString &) { return QString(); };
        // Cancelling the panel afterwards leaves the earlier error in place.
        QTest::mouseClick(child<QPushButton>(&view, "saveButton"), Qt::LeftButton);
        QVERIFY(view.flow().error());
    }

    // The save panel starts in Documents, or in the home folder without one: never in the
    // folder the application was started from.
    void keyFileIsOfferedInThePersonsFolder_data()
    {
        QTest::addColumn<bool>("withDocuments");
        QTest::newRow("Documents") << true;
        QTest::newRow("no Documents") << false;
    }

    void keyFileIsOfferedInThePersonsFolder()
    {
        QFETCH(bool, withDocuments);
        Fixture f;
        // A fake home folder inside the fixture's temporary folder.
        const QString home = f.dir.filePath(QStringLiteral("home"));
        // The folder used as the working directory, which the panel must not propose.
        QVERIFY(QDir().mkpath(home + QStringLiteral("/started-here")));
        if (withDocuments)
            QVERIFY(QDir().mkpath(home + QStringLiteral("/Documents")));
        // Saved so the scope guard can restore the environment and working folder afterwards.
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        const QString oldFolder = QDir::currentPath();
        qputenv("HOME", home.toUtf8());
        // Pointing the config folder into the fake home keeps any real user folder settings from
        // moving Documents elsewhere.
        qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
        QDir::setCurrent(home + QStringLiteral("/started-here"));
        // The guard runs even when a QVERIFY returns early, so later tests see the real home,
        // config and working folder again.
        const auto restore = qScopeGuard([&] {
            QDir::setCurrent(oldFolder);
            qputenv("HOME", oldHome);
            // A variable that was unset before is unset again, not left set to an empty value.
            if (oldConfig.isNull())
                qunsetenv("XDG_CONFIG_HOME");
            else
                qputenv("XDG_CONFIG_HOME", oldConfig);
        });
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        view.show();
        view.flow().setStep(BackupSetupFlow::Step::recoveryKeyStep(RecoveryKey::parsing(recoveryText)));
        QString offered;
        // Records the full proposed path and cancels, so nothing is written.
        view.chooseSaveFile = [&](QWidget *, const QString &path) {
            offered = path;
            return QString();
        };
        QTest::mouseClick(child<QPushButton>(&view, "saveButton"), Qt::LeftButton);
        // Documents when it exists, otherwise the home folder itself, with the fixed file name
        // appended.
        QCOMPARE(offered, home + (withDocuments ? QStringLiteral("/Documents") : QString())
                              + QStringLiteral("/Tamsel Recovery Key.txt"));
    }

    // The service took the new backup's record, then this computer could not keep the
    // account: pressing Create again finishes it and shows the key the record holds.
    void createAgainFinishesTheBackupTheServiceHolds()
    {
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        view.show();
        BackupSetupFlow &flow = view.flow();
        signIn(f, flow, email);
        QCOMPARE(flow.step().kind, Kind::createPassphrase);
        QTest::keyClicks(child<QLineEdit>(&view, "passphraseField"), passphrase);
        QTest::keyClicks(child<QLineEdit>(&view, "confirmationField"), passphrase);
        // Makes the journal refuse the account row, so the local step fails after the service has
        // taken the record.
        refuseAccountRow(*f.store, true);
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);
        // The step stays on create with an error, while the service already holds version 1 of the
        // keys.
        QCOMPARE(flow.step().kind, Kind::createPassphrase);
        QVERIFY(flow.error());
        QCOMPARE(f.service.keyVersion(email), 1);
        // The key that opens the service's record is shown with the error, before
        // anything else can go wrong; backup is not on yet.
        QVERIFY(!f.sync().isOn());
        QVERIFY(child<QLabel>(&view, "errorLabel"));
        // The label with the key that opens the service's record, shown beside the error.
        auto *keyInForce = child<QLabel>(&view, "keyInForce");
        QVERIFY(keyInForce);
        const QString keyText = keyInForce->text();
        // The key text is not part of the error message.
        QVERIFY(!flow.error()->contains(keyText));
        // The journal accepts the account again for the second try.
        refuseAccountRow(*f.store, false);

        // Pressing Create again finishes the backup the service holds instead of uploading a new
        // record.
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);

        QCOMPARE(flow.step().kind, Kind::recoveryKey);
        QVERIFY(!flow.error());
        QVERIFY(f.sync().isOn());
        const QString userId = f.sync().account()->userId;
        HTTPSyncAPI api(f.serviceURL(), QUuid::createUuid(), &f.network);
        const KeyEnvelopes record = awaitTask(api.fetchKeys(f.service.createSession(email))).value();
        // Still version 1, so no second record was made; the key shown now is the one shown with
        // the error, and it opens the record.
        QCOMPARE(record.version, 1);
        const RecoveryKey shown = RecoveryKey::parsing(child<QLabel>(&view, "recoveryKeyLabel")->text());
        QCOMPARE(shown.description(), keyText);
        QCOMPARE(SyncCrypto::unwrap(record.recoveryEnvelope, shown, userId).bytes(),
                 f.secrets->read(SyncEngine::accountKeyName(userId)).value());
    }

    // The service stored the new backup but its answer was lost; the person cancelled and
    // signed in again. Unlocking opens the backup this computer sent, so its recovery key
    // is shown, as Create Backup would have shown it.
    void signInAgainAfterALostAnswerShowsTheKey()
    {
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        // A local counter rather than the fixture's, shared by the views in both scopes.
        int finished = 0;
        {
            // The first view lives only inside this block and is destroyed when the block ends.
            BackupSetupView view(f.sync(), Mode::enable, false, [&] { ++finished; });
            view.show();
            BackupSetupFlow &flow = view.flow();
            signIn(f, flow, email);
            QTest::keyClicks(child<QLineEdit>(&view, "passphraseField"), passphrase);
            QTest::keyClicks(child<QLineEdit>(&view, "confirmationField"), passphrase);
            // The service keeps the new keys but its answer is lost, so the create screen shows an
            // error.
            f.service.loseKeysAnswer(0, 3);
            QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
            settle(flow);
            QVERIFY(flow.error());
            QCOMPARE(f.service.keyVersion(email), 1);
            f.service.loseKeysAnswer(0, 0);
            // Cancel ends the first set-up; nothing was stored locally.
            QTest::mouseClick(child<QPushButton>(&view, "cancelButton"), Qt::LeftButton);
            QCOMPARE(finished, 1);
        }

        // A new sheet in enable mode; because the service already holds a record, signing in leads
        // to unlock.
        BackupSetupView view(f.sync(), Mode::enable, false, [&] { ++finished; });
        view.show();
        BackupSetupFlow &flow = view.flow();
        signIn(f, flow, email);
        // Unlock, not create, since the lost answer still left a record on the service.
        QCOMPARE(flow.step().kind, Kind::unlock);
        QTest::keyClicks(child<QLineEdit>(&view, "passphraseField"), passphrase);
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);

        QCOMPARE(flow.step().kind, Kind::recoveryKey);
        // Still one: unlocking this computer's own backup goes on to the key screen instead of
        // finishing as a plain unlock does.
        QCOMPARE(finished, 1);
        QVERIFY(f.sync().isOn());
        const QString userId = f.sync().account()->userId;
        const RecoveryKey shown = RecoveryKey::parsing(child<QLabel>(&view, "recoveryKeyLabel")->text());
        HTTPSyncAPI api(f.serviceURL(), QUuid::createUuid(), &f.network);
        const KeyEnvelopes record = awaitTask(api.fetchKeys(f.service.createSession(email))).value();
        QCOMPARE(SyncCrypto::unwrap(record.recoveryEnvelope, shown, userId).bytes(),
                 f.secrets->read(SyncEngine::accountKeyName(userId)).value());
        // Kept until the person confirmed keeping it.
        QVERIFY(f.secrets->read(SyncEngine::unshownKeysName()));
        // Ticks the box by a real click; Done then finishes and clears the kept key.
        QTest::mouseClick(child<QCheckBox>(&view, "savedCheck"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        QCOMPARE(finished, 2);
        // Done removed the kept key from the keyring.
        QVERIFY(!f.secrets->read(SyncEngine::unshownKeysName()));
    }

    // The service took the new backup, then the application ended before the key was
    // confirmed (its answer lost, or the key on screen): the next start shows it in the
    // set-up sheet, with the reason why.
    void nextStartShowsTheKeyTheServiceHolds_data()
    {
        // Each row gives the case and the text the message must start with.
        QTest::addColumn<bool>("answerLost");
        QTest::addColumn<QString>("reason");
        QTest::newRow("answer lost") << true
                                     << QStringLiteral("Your new keys reached the backup server, but its answer didn't "
                                                       "reach Tamsel. Your backup now uses this key. ");
        // True whether the key was never shown or shown without Done.
        QTest::newRow("ended on the key screen")
            << false
            << QStringLiteral("Tamsel closed before you confirmed saving this key, and your backup already uses it. ");
    }

    void nextStartShowsTheKeyTheServiceHolds()
    {
        QFETCH(bool, answerLost);
        QFETCH(QString, reason);
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        if (answerLost) {
            // Leaves a record on the service and no local account, with the lost answer remembered
            // in the keyring.
            createBackupLosingTheAnswer(f, email);
            // The keyring hears of the lost answer in the background.
            QTRY_VERIFY(f.secrets->read(SyncEngine::unshownKeysName()).value_or(QByteArray()).contains("answerLost"));
        } else {
            // Signs in and creates through the engine directly, never reporting the key as shown,
            // which models quitting on the key screen.
            f.signIn(f.sync(), email);
            awaitTask(f.sync().createBackup(passphrase, BackupScope::allHistory));
        }
        QCOMPARE(f.service.keyVersion(email), 1);
        f.engine.reset(); // the application ends
        // After the restart backup is on only when the account was stored, which the lost answer
        // prevented.
        QCOMPARE(f.sync().isOn(), !answerLost);

        QWidget window;
        window.show();
        QList<QDialog *> presented;
        // The presenter callback records each dialog passed to it, so the test can check it was
        // handed exactly one.
        QDialog *sheet = awaitTask(
            BackupSetupView::showUnshownKey(f.sync(), &window, [&](QDialog *shown) { presented << shown; }));

        QVERIFY(sheet);
        // Presented exactly once, and it is the returned sheet.
        QCOMPARE(presented, QList<QDialog *>{sheet});
        sheet->show();
        // QVERIFY2 prints the actual message when the start differs.
        QVERIFY2(child<QLabel>(sheet, "message")->text().startsWith(reason),
                 qPrintable(child<QLabel>(sheet, "message")->text()));
        const RecoveryKey shown = RecoveryKey::parsing(child<QLabel>(sheet, "recoveryKeyLabel")->text());
        // Showing the lost-answer key also finished the backup, so it is on in both rows.
        QVERIFY(f.sync().isOn());
        QVERIFY(f.keyOpensTheRecord(email, shown, f.sync().account()->userId));
        QTest::mouseClick(child<QCheckBox>(sheet, "savedCheck"), Qt::LeftButton);
        // The guarded pointer becomes null when the sheet is deleted after Done.
        QPointer<QDialog> open(sheet);
        QTest::mouseClick(child<QPushButton>(sheet, "primaryButton"), Qt::LeftButton);
        // Deletion may be deferred, so the test waits for it.
        QTRY_VERIFY(!open);
        QVERIFY(!f.secrets->read(SyncEngine::unshownKeysName()));
        // Shown once: the start after that has nothing to show.
        QCOMPARE(awaitTask(BackupSetupView::showUnshownKey(f.sync(), &window, [](QDialog *) {})), nullptr);
    }

    // The service refused the kept session at the next start: the key is shown all the
    // same, saying what could not be checked, and backup stays off.
    void keyShownUncheckedSaysWhy()
    {
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        createBackupLosingTheAnswer(f, email);
        f.engine.reset(); // the application ends
        // The kept session is now refused, so the key can be shown but not checked against the
        // service.
        f.service.revokeTokens(email);

        QWidget window;
        window.show();
        QDialog *sheet = awaitTask(BackupSetupView::showUnshownKey(f.sync(), &window, [](QDialog *) {}));

        QVERIFY(sheet);
        sheet->show();
        QVERIFY(child<QLabel>(sheet, "message")->text().contains(QStringLiteral("sign-in there has ended")));
        // Backup stays off, since the account could not be confirmed.
        QVERIFY(!f.sync().isOn());
        // Parsed only to show the label holds a well-formed key; a malformed one would make the
        // parse throw.
        RecoveryKey::parsing(child<QLabel>(sheet, "recoveryKeyLabel")->text());
        // The sheet returned here is deleted explicitly at the end of the test.
        delete sheet;
    }

    // The recovery-key file is readable by its owner only, also when it replaces a file
    // that others could read.
    void keyFileIsPrivate_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new file") << false;
        QTest::newRow("replacing a world-readable file") << true;
    }

    void keyFileIsPrivate()
    {
        QFETCH(bool, existing);
        Fixture f;
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        view.show();
        view.flow().setStep(BackupSetupFlow::Step::recoveryKeyStep(RecoveryKey::parsing(recoveryText)));
        const QString path = f.dir.filePath(QStringLiteral("key.txt"));
        // With umask 022 a plain create gives 0666 & ~022 = 0644, world-readable, so the file only
        // ends up 0600 if the saving code sets that itself.
        const mode_t umaskBefore = ::umask(022);
        // The old file made under that umask is 0644, the world-readable file the code must
        // tighten when replacing it.
        if (existing) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old");
        }
        // The panel returns the same path in both rows.
        view.chooseSaveFile = [&](QWidget *, const QString &) { return path; };
        QTest::mouseClick(child<QPushButton>(&view, "saveButton"), Qt::LeftButton);
        ::umask(umaskBefore);

        QVERIFY(!view.flow().error());
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
        // Only the permission bits are compared: read and write for the owner, nothing for group
        // or others.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains(RecoveryKey::parsing(recoveryText).description().toUtf8()));
    }

    // After a failure the field takes the keyboard again, its text selected, so the
    // corrected entry can be typed at once.
    void focusReturnsToTheFieldAfterAFailure_data()
    {
        QTest::addColumn<Kind>("step");
        QTest::addColumn<bool>("useRecoveryKey");
        QTest::addColumn<QString>("fieldName");
        QTest::addColumn<QString>("typed");
        // Each row names the failing screen, whether the recovery-key form is used, the field
        // expected to regain focus and the text typed into it.
        QTest::newRow("wrong code") << Kind::code << false << "codeField" << "000000x";
        QTest::newRow("wrong passphrase") << Kind::unlock << false << "passphraseField" << "not the passphrase";
        QTest::newRow("malformed recovery key") << Kind::unlock << true << "recoveryKeyField" << "1234";
        // Creation fails through a 502 answer from the service, not because of the passphrase.
        QTest::newRow("creating fails") << Kind::createPassphrase << false << "passphraseField" << passphrase;
    }

    void focusReturnsToTheFieldAfterAFailure()
    {
        QFETCH(Kind, step);
        QFETCH(bool, useRecoveryKey);
        QFETCH(QString, fieldName);
        QFETCH(QString, typed);
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        if (step == Kind::unlock)
            f.putKnownKeyRecord(email);
        BackupSetupView view(f.sync(), Mode::enable, false, [] {});
        view.show();
        // The window must be active, or hasFocus would report false even for the focus widget.
        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        BackupSetupFlow &flow = view.flow();
        if (step == Kind::code) {
            flow.setEmail(email);
            run(flow, &BackupSetupFlow::sendCode);
        } else {
            signIn(f, flow, email);
        }
        QCOMPARE(flow.step().kind, step);
        // The secondary button switches the unlock screen to the recovery key field.
        if (useRecoveryKey)
            QTest::mouseClick(child<QPushButton>(&view, "secondaryButton"), Qt::LeftButton);
        QLineEdit *field = child<QLineEdit>(&view, fieldName.toLatin1().constData());
        QTest::keyClicks(field, typed);
        // Create needs the confirmation too, and the next service answer is made a 502 so creation
        // fails.
        if (step == Kind::createPassphrase) {
            QTest::keyClicks(child<QLineEdit>(&view, "confirmationField"), typed);
            f.service.answerNext(502);
        }

        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);

        QVERIFY(flow.error());
        QCOMPARE(flow.step().kind, step);
        // The field regains focus with its whole text selected, so typing replaces it.
        QVERIFY(field->hasFocus());
        QCOMPARE(field->selectedText(), typed);
    }

    void nextStepAfterSignIn_data()
    {
        // Inputs are the mode, whether an account is stored here, whether the service holds a key
        // record and whether the account key is in the keyring; outputs are the step after sign-in
        // and whether the no-backup message shows.
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("storedAccount");
        QTest::addColumn<bool>("keyRecord");
        QTest::addColumn<bool>("keyHere");
        QTest::addColumn<Kind>("step");
        QTest::addColumn<bool>("noBackupMessage");
        // Enable mode creates when the service has no record and unlocks when it has one.
        QTest::newRow("enable, new") << Mode::enable << false << false << false << Kind::createPassphrase << false;
        QTest::newRow("enable, existing") << Mode::enable << false << true << false << Kind::unlock << false;
        // Account, record and local key together resume straight to done, without asking for the
        // passphrase.
        QTest::newRow("enable, resumed") << Mode::enable << true << true << true << Kind::done << false;
        QTest::newRow("restore, new") << Mode::restore << false << false << false << Kind::createPassphrase << true;
        QTest::newRow("restore, existing") << Mode::restore << false << true << false << Kind::unlock << false;
        // Nothing to resume: signing in again goes on to creating the backup.
        QTest::newRow("reauthenticate, no account")
            << Mode::reauthenticate << false << false << false << Kind::createPassphrase << true;
        QTest::newRow("reauthenticate, existing")
            << Mode::reauthenticate << true << true << false << Kind::unlock << false;
        // A stored account without a record still goes to unlock in re-authentication mode.
        QTest::newRow("reauthenticate, no key here")
            << Mode::reauthenticate << true << false << false << Kind::unlock << false;
        QTest::newRow("reauthenticate, resumed") << Mode::reauthenticate << true << true << true << Kind::done << false;
    }

    void nextStepAfterSignIn()
    {
        QFETCH(Mode, mode);
        QFETCH(bool, storedAccount);
        QFETCH(bool, keyRecord);
        QFETCH(bool, keyHere);
        QFETCH(Kind, step);
        QFETCH(bool, noBackupMessage);
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        if (storedAccount) {
            // The stored account supplies the user id under which the local key is written.
            const SyncAccount account = f.storeAccount(email, SyncEngine::serverURLText(f.serviceURL()));
            // Thirty-two bytes of filler: only that a key is present matters for the resumed rows.
            if (keyHere)
                f.secrets->write(QByteArray(32, 'k'), SyncEngine::accountKeyName(account.userId));
        }
        if (keyRecord)
            f.putKnownKeyRecord(email);
        BackupSetupFlow flow(f.sync(), mode, false, [] {});
        // The address is prefilled only when re-authenticating a stored account.
        QCOMPARE(flow.email(), storedAccount && mode == Mode::reauthenticate ? email : QString());

        signIn(f, flow, email);
        QCOMPARE(flow.step().kind, step);
        // Restore and re-authentication without a record move on to create but show the no-backup
        // message.
        QCOMPARE(flow.error(), noBackupMessage ? std::optional<QString>(QStringLiteral(
                                                     "There is no backup for this email yet. You can set one up instead."))
                                               : std::nullopt);
    }

    void signInAgainWithTheKeyResumes()
    {
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        {
            BackupSetupFlow flow(f.sync(), Mode::enable, false, [] {});
            signIn(f, flow, email);
            // No confirmation is set; the operation is called directly, not through the enabled
            // button, and still creates.
            flow.setPassphrase(passphrase);
            run(flow, &BackupSetupFlow::confirmPassphrase);
            QCOMPARE(flow.step().kind, Kind::recoveryKey);
        }
        // Restore mode on the same engine, whose account and key are already here, so sign-in goes
        // straight to done.
        BackupSetupFlow again(f.sync(), Mode::restore, false, [] {});
        signIn(f, again, email);
        QCOMPARE(again.step().kind, Kind::done);
    }

    void sameTextNotifiesOnce()
    {
        Fixture f;
        BackupSetupFlow flow(f.sync(), Mode::enable, false, [] {});
        QSignalSpy changes(&flow, &BackupSetupFlow::changed);
        // Composed form: one code point for the accented letter.
        flow.setEmail(QStringLiteral("ren\u00e9@example.org"));
        flow.setEmail(QStringLiteral("ren\u00e9@example.org"));
        // Setting the identical text again emits no change.
        QCOMPARE(changes.count(), 1);
        flow.setEmail(QStringLiteral("rene\u0301@example.org")); // the same under canonical equivalence
        QCOMPARE(changes.count(), 1);
    }

    void wrongCodeKeepsTheStep()
    {
        Fixture f;
        BackupSetupFlow flow(f.sync(), Mode::enable, false, [] {});
        flow.setEmail(QStringLiteral("writer@example.org"));
        run(flow, &BackupSetupFlow::sendCode);
        // Chooses a code that surely differs from the one the service sent.
        const QString wrong = *f.service.lastCode(QStringLiteral("writer@example.org")) == QStringLiteral("000000")
            ? QStringLiteral("111111")
            : QStringLiteral("000000");
        flow.setCode(wrong);
        run(flow, &BackupSetupFlow::verifyCode);
        QCOMPARE(flow.step().kind, Kind::code);
        // The wrong code stays in the field so it can be corrected.
        QCOMPARE(flow.code(), wrong);
        QCOMPARE(flow.error(), std::optional<QString>(QStringLiteral("That code didn't work. Check it, or request a new one.")));
        // Resending empties the code, keeps the step and clears the message.
        run(flow, &BackupSetupFlow::sendCode);
        QCOMPARE(flow.step().kind, Kind::code);
        QCOMPARE(flow.code(), QString());
        QVERIFY(!flow.error());
    }

    void unlockExistingBackup_data()
    {
        QTest::addColumn<bool>("useRecoveryKey");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        QTest::newRow("passphrase") << false << passphrase << QString();
        QTest::newRow("wrong passphrase")
            << false << QStringLiteral("correct horse!")
            << QStringLiteral("That didn't unlock the backup. Check for typos and try again.");
        // Spaces, lower case and a letter o in place of a zero must still give the key that
        // unlocks.
        QTest::newRow("recovery key, as typed") << true << QStringLiteral(" 0o112233 4455667788 99aabbccddeeff ")
                                                << QString();
        // Four characters are rejected with the format message.
        QTest::newRow("malformed recovery key")
            << true << QStringLiteral("1234")
            << QStringLiteral("A recovery key is 32 letters and digits, shown in groups of four.");
    }

    void unlockExistingBackup()
    {
        QFETCH(bool, useRecoveryKey);
        QFETCH(QString, typed);
        QFETCH(QString, error);
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        f.putKnownKeyRecord(email);
        // Restore mode, so a successful unlock finishes the sheet.
        BackupSetupView view(f.sync(), Mode::restore, false, [&] { ++f.finished; });
        BackupSetupFlow &flow = view.flow();
        signIn(f, flow, email);
        QCOMPARE(flow.step().kind, Kind::unlock);

        // Switching keeps what was typed in each field and clears the red line.
        QTest::keyClicks(child<QLineEdit>(&view, "passphraseField"), QStringLiteral("draft"));
        // An error set by hand, to show that switching forms clears it.
        flow.setError(QStringLiteral("old"));
        // The secondary button switches to the recovery key and relabels itself to switch back.
        QTest::mouseClick(child<QPushButton>(&view, "secondaryButton"), Qt::LeftButton);
        QVERIFY(!flow.error());
        // While the recovery-key form shows, the secondary button offers the passphrase instead.
        QCOMPARE(child<QPushButton>(&view, "secondaryButton")->text(), QStringLiteral("Use passphrase"));
        QTest::mouseClick(child<QPushButton>(&view, "secondaryButton"), Qt::LeftButton);
        QCOMPARE(child<QLineEdit>(&view, "passphraseField")->text(), QStringLiteral("draft"));
        // The recovery-key rows switch a third time, ending on the key field.
        if (useRecoveryKey)
            QTest::mouseClick(child<QPushButton>(&view, "secondaryButton"), Qt::LeftButton);

        QLineEdit *field = child<QLineEdit>(&view, useRecoveryKey ? "recoveryKeyField" : "passphraseField");
        // Removes the draft first, so the field holds only the row's text.
        field->clear();
        QTest::keyClicks(field, typed);
        // Cleared so that requests made by the unlock alone can be checked.
        f.service.clearRequests();
        QTest::mouseClick(child<QPushButton>(&view, "primaryButton"), Qt::LeftButton);
        settle(flow);

        // The step stays unlock in both cases; success shows as one finish and backup on.
        QCOMPARE(flow.step().kind, Kind::unlock);
        if (error.isEmpty()) {
            QVERIFY(!flow.error());
            QCOMPARE(f.finished, 1);
            QVERIFY(f.sync().isOn());
        } else {
            QCOMPARE(flow.error(), std::optional<QString>(error));
            QCOMPARE(child<QLabel>(&view, "errorLabel")->text(), error);
            QCOMPARE(f.finished, 0);
            QVERIFY(!f.sync().isOn());
            QCOMPARE(field->text(), typed);
            // A malformed key is refused locally, before any request.
            if (useRecoveryKey)
                QVERIFY(f.service.requests().isEmpty());
        }
    }

    void errorMessage_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("message");
        // A generic lambda turns any exception value into an exception_ptr with its expected
        // message.
        auto row = [](const char *name, auto error, const char *message) {
            QTest::newRow(name) << std::make_exception_ptr(error) << QString::fromUtf8(message);
        };
        row("transport", SyncAPIError::transport(QStringLiteral("timed out")),
            "Can't reach the backup server. Check your connection.");
        row("invalidCode", SyncAPIError::invalidCode(), "That code didn't work. Check it, or request a new one.");
        row("rateLimited", SyncAPIError::rateLimited(), "Too many attempts. Wait a minute and try again.");
        row("invalidRecoveryKey", SyncCryptoError::invalidRecoveryKey(),
            "A recovery key is 32 letters and digits, shown in groups of four.");
        row("unlockFailed", SyncCryptoError::unlockFailed(),
            "That didn't unlock the backup. Check for typos and try again.");
        row("differentAccount", SyncSetupError::differentAccount(),
            "That's a different account from the one backing up here. To switch accounts, turn backup off first.");
        row("noBackupFound", SyncSetupError::noBackupFound(), "There is no backup for this account yet.");
        row("backupAlreadyExists", SyncSetupError::backupAlreadyExists(),
            "This account already has a backup. Restore it instead.");
        // The keyring error code is not turned into a name; it appears in the details part of the
        // message.
        row("keychain locked", KeychainError(KeychainError::itemLocked),
            "The keyring that holds the backup's keys is locked. Unlock it, then try again.");
        row("keychain other", KeychainError(5),
            "The desktop's keyring couldn't be used for the backup's keys. Check that it is running and unlocked, "
            "then try again. Details: keyring error 5.");
        row("journal", SQLite::Exception("database or disk is full", SQLITE_FULL),
            "Tamsel couldn't use its journal on this computer. Check that the disk has free space, then try again. "
            "Details: database or disk is full.");
        row("notSignedIn", SyncSetupError::notSignedIn(), "You're not signed in to the backup. Sign in, then try again.");
        row("unauthorized", SyncAPIError::unauthorized(),
            "The backup server no longer accepts this sign-in. Sign in again.");
        row("keyOperationRunning", SyncSetupError::keyOperationRunning(),
            "Backup is still setting up its keys. Wait for it to finish, then try again.");
        row("server", SyncAPIError::server(500, QStringLiteral("boom")),
            "The backup server couldn't do that. Try again later. Details: error 500, boom.");
        // Exceptions of no known kind fall back to their own what() text.
        row("other", std::runtime_error("disk full"), "disk full");
    }

    void errorMessage()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, message);
        // errorMessage takes the exception_ptr and maps each kind to the table's text.
        QCOMPARE(BackupSetupFlow::errorMessage(error), message);
    }

    void serverErrorNamesStatusAndMessage()
    {
        // Called with an exception object rather than an exception_ptr.
        const QString text = BackupSetupFlow::errorMessage(SyncAPIError::server(500, QStringLiteral("boom")));
        // The message must not contain the error's raw form; status and body appear only in the
        // details.
        QVERIFY(!text.contains(QStringLiteral("server(")));
        QVERIFY(text.contains(QStringLiteral("500")) && text.endsWith(QStringLiteral("Details: error 500, boom.")));
    }

    void canCreate_data()
    {
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<bool>("accepted");
        // Seven characters are refused, eight accepted.
        QTest::newRow("7") << "abcdefg" << "abcdefg" << false;
        QTest::newRow("8") << "abcdefgh" << "abcdefgh" << true;
        QTest::newRow("differ") << "abcdefgh" << "abcdefgH" << false;
        // Eight composed letters against eight base letters with combining accents, sixteen code
        // units: they match after normalization and count as eight characters.
        QTest::newRow("composed vs decomposed") << QString(8, QChar(0x00E9))
                                                << QStringLiteral("e\u0301").repeated(8) << true;
        // Six letters plus one joined emoji are seven characters, though UTF-16 holds 6 + 2 + 1 +
        // 2 = 11 units, so the length check refuses them.
        QTest::newRow("emoji is one character") << QStringLiteral("abcdef\U0001F469\u200D\U0001F4BB")
                                                << QStringLiteral("abcdef\U0001F469\u200D\U0001F4BB") << false;
    }

    void canCreate()
    {
        QFETCH(QString, passphrase);
        QFETCH(QString, confirmation);
        QFETCH(bool, accepted);
        Fixture f;
        // The picker flag does not affect the passphrase check.
        BackupSetupFlow flow(f.sync(), Mode::enable, true, [] {});
        flow.setPassphrase(passphrase);
        flow.setConfirmation(confirmation);
        QCOMPARE(flow.canCreate(), accepted);
    }

    void onboardingChoices()
    {
        Fixture f;
        std::unique_ptr<QDialog> sheet(OnboardingView::makeSheet(f.sync(), [&] { ++f.finished; }, nullptr));
        sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(sheet.get()));
        auto *view = sheet->findChild<OnboardingView *>();

        // Neither Escape nor close() dismisses the first-run sheet.
        QTest::keyClick(sheet.get(), Qt::Key_Escape);
        sheet->close();
        QVERIFY(sheet->isVisible());

        // The backup card opens the set-up view in enable mode inside the same sheet.
        QTest::mouseClick(child<QAbstractButton>(sheet.get(), "backupChoice"), Qt::LeftButton);
        QCOMPARE(view->setupMode(), std::optional<Mode>(Mode::enable));
        QCOMPARE(child<QLabel>(view->setupView(), "title")->text(), QStringLiteral("Private cloud backup"));
        // Cancelling without an account goes back to the choices.
        QTest::mouseClick(child<QPushButton>(view->setupView(), "cancelButton"), Qt::LeftButton);
        // Cancelling without an account clears the set-up mode and does not finish onboarding.
        QVERIFY(!view->setupMode());
        QCOMPARE(f.finished, 0);

        // The restore link opens the same set-up view titled for restoring.
        QTest::mouseClick(child<QPushButton>(sheet.get(), "restoreLink"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(view->setupView(), "title")->text(), QStringLiteral("Restore your writing"));
        QTest::mouseClick(child<QPushButton>(view->setupView(), "cancelButton"), Qt::LeftButton);

        // A click on the empty part of a card chooses it.
        QAbstractButton *local = child<QAbstractButton>(sheet.get(), "localChoice");
        // Only the backup card carries a badge.
        QVERIFY(!local->findChild<QLabel *>(QStringLiteral("badge")));
        QVERIFY(child<QAbstractButton>(sheet.get(), "backupChoice")->findChild<QLabel *>(QStringLiteral("badge")));
        // Clicked forty pixels from the right edge at mid height; choosing the local card ends
        // onboarding.
        QTest::mouseClick(local, Qt::LeftButton, {}, QPoint(local->width() - 40, local->height() / 2));
        QCOMPARE(f.finished, 1);
    }

    // On the first run Escape in the set-up goes back to the choices, as its "Cancel"
    // does; on the choices themselves it does nothing.
    void escapeInTheFirstRunsSetUpGoesBack()
    {
        Fixture f;
        std::unique_ptr<QDialog> sheet(OnboardingView::makeSheet(f.sync(), [&] { ++f.finished; }, nullptr));
        auto *view = sheet->findChild<OnboardingView *>();
        QVERIFY(KeyboardDriving::activate(sheet.get()));
        QVERIFY(KeyboardDriving::tabTo(sheet.get(), child<QAbstractButton>(sheet.get(), "backupChoice")));
        KeyboardDriving::press(sheet.get(), Qt::Key_Return);
        QCOMPARE(view->setupMode(), std::optional<Mode>(Mode::enable));
        // Focus moves to the e-mail field after the screen is built, so the test waits for it.
        QTRY_COMPARE(QApplication::focusWidget(), child<QLineEdit>(view->setupView(), "emailField"));

        // Escape in the set-up returns to the choices.
        KeyboardDriving::press(sheet.get(), Qt::Key_Escape);
        QVERIFY(!view->setupMode());
        // A second Escape on the choices leaves the sheet open and onboarding unfinished.
        KeyboardDriving::press(sheet.get(), Qt::Key_Escape);
        QVERIFY(sheet->isVisible());
        QCOMPARE(f.finished, 0);
    }

    // The recovery key's screen opens with the focus on the key, which a screen reader
    // reads as the recovery key with the key itself; Tab goes on to "Copy".
    void recoveryKeyScreenFocusesTheKey()
    {
        Fixture f;
        std::unique_ptr<QDialog> sheet(BackupSetupView::makeSheet(f.sync(), Mode::enable, false, [] {}, nullptr));
        auto *view = sheet->findChild<BackupSetupView *>();
        BackupSetupFlow &flow = view->flow();
        QVERIFY(KeyboardDriving::activate(sheet.get()));
        signIn(f, flow, QStringLiteral("writer@example.org"));
        QTest::keyClicks(child<QLineEdit>(view, "passphraseField"), passphrase);
        QTest::keyClicks(child<QLineEdit>(view, "confirmationField"), passphrase);
        // Return goes to the sheet and creates the backup, as the primary button would.
        KeyboardDriving::press(sheet.get(), Qt::Key_Return);
        settle(flow);
        QCOMPARE(flow.step().kind, Kind::recoveryKey);

        // The key label itself takes focus on the key screen.
        QCOMPARE(QApplication::focusWidget(), child<QLabel>(view, "recoveryKeyLabel"));
        // A screen reader hears the label's name followed by the key.
        QCOMPARE(ScreenReading::focusedName(), QStringLiteral("Recovery key: ") + flow.step().key.description());
        // The sheet's own accessible name is the key screen's title.
        QCOMPARE(QAccessible::queryAccessibleInterface(sheet.get())->text(QAccessible::Name),
                 QStringLiteral("Save your recovery key"));
        // Tab moves from the key to Copy.
        KeyboardDriving::press(sheet.get(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), child<QPushButton>(view, "copyButton"));
    }

    void restoreDuringOnboardingEndsIt()
    {
        Fixture f;
        const QString email = QStringLiteral("writer@example.org");
        f.putKnownKeyRecord(email);
        // Built without a sheet; restore comes from the link, and an unlock ends onboarding.
        OnboardingView view(f.sync(), [&] { ++f.finished; });
        QTest::mouseClick(child<QPushButton>(&view, "restoreLink"), Qt::LeftButton);
        BackupSetupFlow &flow = view.setupView()->flow();
        signIn(f, flow, email);
        flow.setPassphrase(passphrase);
        // Unlocking finishes the onboarding view, not only the set-up inside it.
        run(flow, &BackupSetupFlow::unlockBackup);
        QCOMPARE(f.finished, 1);
    }

    // The first run's set-up ended on the recovery key: the application quit there, or it
    // quit on the error of a new backup whose answer was lost. The next start on the same
    // journal shows the kept key, not the first-run choices, and the first run is over
    // with backup on.
    void quitOnTheFirstRunsKeyShowsItAtTheNextStart_data()
    {
        QTest::addColumn<bool>("answerLost");
        QTest::newRow("quit on the key screen") << false;
        QTest::newRow("quit after a lost answer") << true;
    }
    void quitOnTheFirstRunsKeyShowsItAtTheNextStart()
    {
        QFETCH(bool, answerLost);
        const QString email = QStringLiteral("writer@example.org");
        Fixture f;
        // A fake clock gives the model a fixed time, its scheduler and its uptime.
        FakeClock clock{Instant::fromUtc(2024, 3, 10, 12, 0, 0), QTimeZone::utc()};
        SystemEvents events;
        std::shared_ptr<SyncEngine> sync;
        std::unique_ptr<AppModel> model;
        std::unique_ptr<RootView> root;
        // Builds an engine, a model on the fixture's store and a root view, as an application
        // start would; used for both starts.
        const auto start = [&] {
            sync = f.makeEngine();
            model = std::make_unique<AppModel>(
                f.store, sync, clock.scheduler(), &events,
                AppModel::Clocks{clock.nowFunction(), clock.timeZoneFunction(), clock.uptimeFunction()});
            root = std::make_unique<RootView>(*model);
            root->show();
        };
        // Finds a visible dialog with that object name under the root view.
        const auto visibleSheet = [&](const char *name) -> QDialog * {
            for (QDialog *sheet : root->findChildren<QDialog *>(QString::fromLatin1(name)))
                if (sheet->isVisible())
                    return sheet;
            return nullptr;
        };

        start();
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
        QDialog *onboarding = visibleSheet("onboardingSheet");
        QVERIFY(onboarding);
        QTest::mouseClick(child<QAbstractButton>(onboarding, "backupChoice"), Qt::LeftButton);
        BackupSetupFlow &flow = onboarding->findChild<OnboardingView *>()->setupView()->flow();
        signIn(f, flow, email);
        flow.setPassphrase(passphrase);
        flow.setConfirmation(passphrase);
        // The lost-answer row arms the loss only around creation.
        if (answerLost)
            f.service.loseKeysAnswer(0, 3);
        run(flow, &BackupSetupFlow::confirmPassphrase);
        // A lost answer leaves the create screen with an error and backup off; otherwise the key
        // screen shows and backup is on.
        QCOMPARE(flow.step().kind, answerLost ? Kind::createPassphrase : Kind::recoveryKey);
        QCOMPARE(flow.error().has_value(), answerLost);
        QCOMPARE(sync->isOn(), !answerLost);
        // The key on screen is known only in the row that reached the key screen.
        const std::optional<RecoveryKey> onScreen =
            answerLost ? std::nullopt : std::optional<RecoveryKey>(flow.step().key);
        f.service.loseKeysAnswer(0, 0);

        // The application ends; the next start opens the same journal file.
        root.reset();
        // Torn down in reverse of construction: the root view, already gone, was built on the
        // model, and the model holds the engine; the fixture's engine and store go too, so the
        // store is reopened from its file.
        model.reset();
        sync.reset();
        f.engine.reset();
        f.store.reset();
        // The same journal file as the first start.
        f.store = JournalStore::open(f.dir.filePath(QStringLiteral("journal.sqlite")));
        // The second start builds a new engine, model and root view on the reopened store.
        start();
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));

        // The sheet that shows a key kept by the run before.
        const auto keySheet = [&]() -> QWidget * {
            for (BackupSetupView *view : root->findChildren<BackupSetupView *>())
                if (view->isVisible() && view->flow().keyFromEarlierRun())
                    return view->window();
            return nullptr;
        };
        // The key sheet may appear after the start, so the test waits for it and for the first-run
        // sheet to be gone.
        QTRY_VERIFY(keySheet());
        QTRY_VERIFY(!visibleSheet("onboardingSheet"));
        QWidget *sheet = keySheet();
        const RecoveryKey key = RecoveryKey::parsing(child<QLabel>(sheet, "recoveryKeyLabel")->text());
        // When the first start showed a key, the second shows the same one.
        if (onScreen)
            QCOMPARE(key, *onScreen);
        // The reason given is what happened: a quit, or an answer that never came.
        QVERIFY(child<QLabel>(sheet, "message")
                    ->text()
                    .startsWith(answerLost ? QStringLiteral("Your new keys reached the backup server, but its answer "
                                                            "didn't reach Tamsel. Your backup now uses this key. ")
                                           : QStringLiteral("Tamsel closed before you confirmed saving this key, and "
                                                            "your backup already uses it. ")));
        QVERIFY(sync->isOn());
        // Showing the kept key also marked the first run as over.
        QVERIFY(f.store->isOnboarded());
        // The key shown opens the service's record to the local account key.
        QVERIFY(f.keyOpensTheRecord(email, key, sync->account()->userId));

        // Ticking the box and pressing Done closes the sheet and clears the kept key.
        QTest::mouseClick(child<QCheckBox>(sheet, "savedCheck"), Qt::LeftButton);
        QPointer<QWidget> open(sheet);
        QTest::mouseClick(child<QPushButton>(sheet, "primaryButton"), Qt::LeftButton);
        // Closing may be deferred, so the test waits for the sheet's deletion.
        QTRY_VERIFY(!open);
        QVERIFY(!f.secrets->read(SyncEngine::unshownKeysName()));
        QVERIFY(!visibleSheet("onboardingSheet"));
    }

    // A rotation's answer was lost and the key sheet was closed: the pass after it asks
    // the service, and the main window shows the key that opens the backup.
    void passAfterALostRotationAnswerShowsTheKey()
    {
        const QString email = QStringLiteral("writer@example.org");
        Fixture f;
        FakeClock clock{Instant::fromUtc(2024, 3, 10, 12, 0, 0), QTimeZone::utc()};
        SystemEvents events;
        // Marked as onboarded, so no first-run sheet appears in the root view.
        f.store->markOnboarded();
        std::shared_ptr<SyncEngine> sync = f.makeEngine();
        // The engine's pass is replaced with a coroutine that returns at once.
        sync->replacePassForTesting([]() -> QCoro::Task<void> { co_return; });
        AppModel model{f.store, sync, clock.scheduler(), &events,
                       AppModel::Clocks{clock.nowFunction(), clock.timeZoneFunction(), clock.uptimeFunction()}};
        RootView root(model);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        f.signIn(*sync, email);
        // Reporting the first key as shown leaves only the rotation's key to be shown later.
        sync->recoveryKeyShown(awaitTask(sync->createBackup(passphrase, BackupScope::allHistory)));
        // The service loses its answer to the next key upload, the rotation's.
        f.service.loseKeysAnswer(0);
        // The rotation throws, yet the service now holds version 2.
        QVERIFY_THROWS_EXCEPTION(SyncAPIError, awaitTask(sync->rotateCredentials(QStringLiteral("a new passphrase"))));
        QCOMPARE(f.service.keyVersion(email), 2);
        // No key sheet appears from the failed rotation itself.
        QVERIFY(!root.findChild<BackupSetupView *>());

        // The next pass brings up the sheet with the key that opens the current record.
        awaitTask(sync->syncNow());

        // The sheet appears asynchronously, so the test waits for it and then for it to show.
        QTRY_VERIFY(root.findChild<BackupSetupView *>());
        auto *sheet = root.findChild<BackupSetupView *>();
        QTRY_VERIFY(sheet->isVisible());
        const RecoveryKey shown = RecoveryKey::parsing(child<QLabel>(sheet, "recoveryKeyLabel")->text());
        const QString userId = sync->account()->userId;
        HTTPSyncAPI api(f.serviceURL(), QUuid::createUuid(), &f.network);
        const KeyEnvelopes record = awaitTask(api.fetchKeys(f.service.createSession(email))).value();
        QCOMPARE(SyncCrypto::unwrap(record.recoveryEnvelope, shown, userId).bytes(),
                 f.secrets->read(SyncEngine::accountKeyName(userId)).value());
        // The account now uses version 2, the rotation's record.
        QCOMPARE(sync->account()->keyVersion, 2);
    }

    void finishingOnboardingMarksTheJournal()
    {
        // No fixture here: the offline engine needs only a journal in its own temporary folder.
        QTemporaryDir dir;
        FakeClock clock{Instant::fromUtc(2024, 3, 10, 12, 0, 0), QTimeZone::utc()};
        SystemEvents events;
        auto store = JournalStore::open(dir.filePath(QStringLiteral("journal.sqlite")));
        // An engine that talks to no service.
        std::shared_ptr<SyncEngine> sync = makeOfflineSyncEngine(store, clock.scheduler());
        AppModel model{store, sync, clock.scheduler(), &events,
                       AppModel::Clocks{clock.nowFunction(), clock.timeZoneFunction(), clock.uptimeFunction()}};
        RootView root(model);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        auto *sheet = root.findChild<QDialog *>(QStringLiteral("onboardingSheet"));
        QVERIFY(sheet && sheet->isVisible());
        // Keeping the journal here ends onboarding and marks the journal at once.
        QTest::mouseClick(child<QAbstractButton>(sheet, "localChoice"), Qt::LeftButton);
        QVERIFY(store->isOnboarded());
        // Runs deferred deletions, so the closed sheet is gone from the root view's children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!root.findChild<QDialog *>(QStringLiteral("onboardingSheet")));
    }
};

// Creates the application object widget tests need and runs every private slot; the moc include
// provides the meta-object for a QObject class declared in a .cpp file.
QTEST_MAIN(TestBackupSetup)
#include "tst_backupsetup.moc"
