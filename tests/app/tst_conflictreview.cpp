/*
 * Tests the conflict review sheet and view against a real journal store. Each test builds a fresh
 * store fixture and sync engine, and records conflicts through the store's applyRemoteDay as a
 * download would. Tests that record conflicts reload the engine's state before building the sheet
 * with ConflictListView::makeSheet, then drive it by mouse or keyboard. They check both the
 * widgets (buttons offered, captions, focus, accessible names, error text) and the store
 * afterwards (conflicts left, canonical markdown). The last few tests build a
 * ConflictResolutionView directly from a SyncConflict, with no engine behind it.
 */
#include "../sync/SyncStoreFixture.h"
#include "AppModel.h"
#include "ConflictResolutionView.h"
#include "FakeClock.h"
#include "KeyboardDriving.h"
#include "ManualScheduler.h"
#include "OfflineSyncEngine.h"
#include "RootView.h"
#include "ScreenReading.h"
#include "ScreenStyle.h"
#include "SystemEvents.h"
#include "crypto/InMemorySecretStore.h"
#include "crypto/SyncCrypto.h"
#include "sync/SyncEngine.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

// The conflict review over a real journal file: conflicts recorded by the store as a
// download would, settled through the engine.
class ConflictReviewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncStoreFixture> f;
    // Built in init over the fixture's store and released in cleanup before the fixture, so it
    // never outlives the store it was given.
    std::unique_ptr<SyncEngine> engine;
    // Gives every session a fresh number across makeConflict calls: each conflict takes two, one
    // local and one remote, so three conflicts use 1 to 6.
    int sessions = 0;

    // A page written here and a different version of it downloaded, kept as a conflict.
    void makeConflict(const LocalDate &day, bool archived, const QString &mine = QStringLiteral("mine"),
                      const QString &theirs = QStringLiteral("theirs"))
    {
        // The local version has 89 active seconds and the remote one 150, which the captions later
        // show as "1 min" and "3 min" (see caption_data).
        f->page(day, mine, 900, {SyncStoreFixture::session(89, f->device(), 3, ++sessions)});
        if (archived)
            f->archive(day);
        const EntryPayload remote =
            f->remote(day, SyncStoreFixture::version(theirs, 900, {SyncStoreFixture::session(150, f->otherDevice, 1, ++sessions)}));
        // The store must keep the download as a conflict rather than apply it; the remaining
        // arguments are the fixture's key, start time and today.
        QCOMPARE(f->store->applyRemoteDay(remote, 5, f->key, f->t0, f->today, true), RemoteApplyResult::conflict);
    }
    // Returns the list's current review, which is null once every conflict is settled; the sheet
    // must contain a ConflictListView, or this dereferences null.
    ConflictResolutionView *review(QWidget *sheet) { return sheet->findChild<ConflictListView *>()->review(); }
    // Lists the push buttons in findChildren order, which is creation order; the expected lists
    // read it as left to right, with "*" after the default button.
    QStringList buttons(QWidget *view)
    {
        QStringList names;
        for (QPushButton *b : view->findChildren<QPushButton *>())
            names << b->objectName() + (b->isDefault() ? "*" : "");
        return names;
    }
    // The main window's content over this journal, past its first run.
    struct MainWindow {
        // C++ builds members in declaration order, so the clock must come first: events, the
        // engine, the model and the view each take something from the members above them.
        FakeClock clock;
        SystemEvents events{nullptr, clock.uptimeFunction(), clock.scheduler()};
        std::shared_ptr<SyncEngine> sync;
        AppModel model;
        RootView root;

        explicit MainWindow(SyncStoreFixture &f)
            : clock(f.t0, QTimeZone::utc()), sync(makeOfflineSyncEngine(f.store, clock.scheduler())),
              model(f.store, sync, clock.scheduler(), &events,
                    AppModel::Clocks{clock.nowFunction(), clock.timeZoneFunction(), clock.uptimeFunction()}),
              root(model)
        {
            // Loads the store's state, including any conflict recorded before the window was made,
            // so the model can see it.
            sync->reloadState(true);
        }
    };
    // The sheet's "Close", as the keyboard reaches it.
    static QWidget *closeButton(QWidget *sheet)
    {
        // "Close" is the toolbar's last action; its button is returned so that Tab can be aimed at
        // it.
        auto *toolBar = sheet->findChild<QToolBar *>();
        return toolBar->widgetForAction(toolBar->actions().last());
    }
    // Shared rows for the _data functions: the three keys expected to press a focused button.
    static void keysThatPressAButton()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    QWidget *settled(QWidget *sheet)
    {
        // Returns the first visible widget named "settled", or null if none is shown; tests use it
        // both to confirm the end state and to reach the "Done" button.
        QCoreApplication::processEvents(); // new content shows on the next turn of the loop
        for (QWidget *w : sheet->findChildren<QWidget *>(QStringLiteral("settled")))
            if (!w->isHidden())
                return w;
        return nullptr;
    }

private slots:
    void init()
    {
        // A new fixture per test gives each test its own journal.
        f = std::make_unique<SyncStoreFixture>();
        // The engine uses the lowest key-derivation costs the crypto allows, an API factory that
        // hands back an empty pointer, and a manual scheduler, so nothing runs unless a test
        // drives it.
        engine = std::make_unique<SyncEngine>(
            f->store, std::make_shared<InMemorySecretStore>(),
            KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()}, [this] { return f->t0; },
            [this] { return f->today; }, [](const QUrl &, const QUuid &) { return std::shared_ptr<SyncAPI>(); },
            std::make_shared<ManualScheduler>());
    }
    void cleanup()
    {
        // The engine goes first, since it was built over the fixture's store.
        engine.reset();
        f.reset();
    }

    void choices_data()
    {
        QTest::addColumn<bool>("archived");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("offered"); // left to right, * marks the default
        QTest::addColumn<QString>("shownAfter");
        QTest::addColumn<int>("pressed"); // a key pressed on the focused button; none: a click

        // Today's conflict offers three choices with "keepLocal" as the default; an archived day
        // offers two and has no default.
        const QStringList today{"combine", "keepRemote", "keepLocal*"};
        const QStringList archived{"keepLocal", "keepRemote"};
        QTest::newRow("today: keep this") << false << "keepLocal" << today << "mine" << 0;
        QTest::newRow("today: keep other") << false << "keepRemote" << today << "theirs" << 0;
        // Combining joins this computer's text and the other one's, separated by a blank line.
        QTest::newRow("today: combine") << false << "combine" << today << "mine\n\ntheirs" << 0;
        QTest::newRow("archived: show this") << true << "keepLocal" << archived << "mine" << 0;
        QTest::newRow("archived: show other") << true << "keepRemote" << archived << "theirs" << 0;
        // Return presses the focused choice, not the default one.
        QTest::newRow("today: combine, Return") << false << "combine" << today << "mine\n\ntheirs"
                                                << int(Qt::Key_Return);
        QTest::newRow("today: keep other, Enter") << false << "keepRemote" << today << "theirs"
                                                  << int(Qt::Key_Enter);
        QTest::newRow("archived: show other, Return") << true << "keepRemote" << archived << "theirs"
                                                      << int(Qt::Key_Return);
    }
    void choices()
    {
        QFETCH(bool, archived);
        QFETCH(QString, button);
        QFETCH(QStringList, offered);
        QFETCH(QString, shownAfter);
        QFETCH(int, pressed);

        // An archived conflict is placed on yesterday, which makeConflict archives; a live one is
        // placed on today.
        const LocalDate day = archived ? f->yesterday : f->today;
        makeConflict(day, archived);
        engine->reloadState(true);
        // The sheet has no parent, so the unique_ptr below deletes it; the finish callback does
        // nothing here.
        QDialog *sheet = ConflictListView::makeSheet(*engine, [] {}, nullptr);
        std::unique_ptr<QDialog> owner(sheet);

        ConflictResolutionView *view = review(sheet);
        QVERIFY(view);
        QCOMPARE(buttons(view), offered);
        // The explanation begins with "Today" only for a conflict that has not been archived.
        QCOMPARE(view->findChild<QLabel *>("explanation")->text().startsWith("Today"), !archived);
        QCOMPARE(view->findChild<QWidget *>("localColumn")->findChild<QLabel *>("title")->text(), "This computer");
        // 89 seconds round to 1 minute and 150 to 3; each version holds a single word.
        QCOMPARE(view->findChild<QWidget *>("localColumn")->findChild<QLabel *>("caption")->text(), "1 min · 1 words");
        QCOMPARE(view->findChild<QWidget *>("remoteColumn")->findChild<QLabel *>("caption")->text(), "3 min · 1 words");
        QCOMPARE(view->findChild<QWidget *>("remoteColumn")->findChild<QPlainTextEdit *>()->toPlainText(), "theirs");

        // On the keyboard path, the button is reached with Tab and pressed by its key. Since the
        // default is "keepLocal", the rows with other buttons show that the focused button takes
        // the press.
        if (pressed) {
            QVERIFY(KeyboardDriving::activate(sheet));
            QVERIFY(KeyboardDriving::tabTo(sheet, view->findChild<QPushButton *>(button)));
            KeyboardDriving::press(sheet, Qt::Key(pressed));
        } else {
            QTest::mouseClick(view->findChild<QPushButton *>(button), Qt::LeftButton);
        }

        // After any choice the engine holds no conflict, the store's canonical text is the chosen
        // one, and the sheet has moved to its settled content with no review left.
        QVERIFY(engine->conflicts().empty());
        QCOMPARE(f->store->payload(day)->canonical.markdown, shownAfter);
        QVERIFY(settled(sheet));
        QVERIFY(!review(sheet));
    }

    // Three conflicts are settled in turn; the sheet closes only on "Done" or "Close".
    void sheetWalksThroughConflicts()
    {
        // The expected order of reviews is the fixed earlier day, then yesterday, then today; both
        // earlier days are archived.
        makeConflict(LocalDate{2025, 3, 9}, true);
        makeConflict(f->yesterday, true);
        makeConflict(f->today, false);
        engine->reloadState(true);
        int finished = 0;
        QDialog *sheet = ConflictListView::makeSheet(*engine, [&] { ++finished; }, nullptr);
        std::unique_ptr<QDialog> owner(sheet);
        sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QCOMPARE(sheet->minimumSize(), QSize(820, 520));

        const QLocale locale;
        for (const LocalDate &day : {LocalDate{2025, 3, 9}, f->yesterday}) {
            ConflictResolutionView *view = review(sheet);
            QCOMPARE(view->conflict().date, day);
            QCOMPARE(view->findChild<QLabel *>("dayTitle")->text(), ConflictResolutionView::dayTitle(day, locale));
            QVERIFY(view->findChild<QLabel *>("error")->isHidden());
            QCoreApplication::processEvents(); // a new review shows on the next turn of the loop
            // An archived review has no default button, so Return settles nothing; the count check
            // confirms it: 3 conflicts are left on the first day and 2 on yesterday.
            QTest::keyClick(sheet, Qt::Key_Return); // no default choice on an archived day
            QCOMPARE(engine->conflicts().size(), size_t(day == f->yesterday ? 2 : 3));
            QTest::mouseClick(view->findChild<QPushButton *>("keepRemote"), Qt::LeftButton);
        }
        QCOMPARE(review(sheet)->conflict().date, f->today);
        QCoreApplication::processEvents();
        // Today's review has "keepLocal" as its default, so Return keeps "mine".
        QTest::keyClick(sheet, Qt::Key_Return); // keeps this computer's version
        QVERIFY(engine->conflicts().empty());
        QCOMPARE(f->entry(f->today).markdown, "mine");

        QWidget *done = settled(sheet);
        QVERIFY(done);
        QCOMPARE(done->findChild<QLabel *>()->text(), "All settled.");
        // Settling the last conflict does not call the finish callback; Return on the settled
        // content ("Done") calls it once, and triggering "Close" calls it again.
        QCOMPARE(finished, 0);
        QTest::keyClick(sheet, Qt::Key_Return);
        QCOMPARE(finished, 1);
        sheet->findChild<QToolBar *>()->actions().last()->trigger();
        QCOMPARE(finished, 2);
    }

    // The main window's conflicts button opens the review from the keyboard as from the
    // mouse, and the review opens with the focus on this computer's version, named so.
    void conflictsButtonTakesTheKeyboard_data() { keysThatPressAButton(); }
    // The journal is marked onboarded so that the window opens on its usual content instead of a
    // first run.
    void conflictsButtonTakesTheKeyboard()
    {
        QFETCH(int, key);
        makeConflict(f->yesterday, true);
        f->store->markOnboarded();
        MainWindow window(*f);
        RootView &root = window.root;
        QVERIFY(KeyboardDriving::activate(&root));
        QWidget *button = root.conflictsButton();
        QVERIFY(button->isVisible());
        // Out of the page's editor, where Tab is typed, the way back.
        for (int i = 0; i < 30 && QApplication::focusWidget() != button; ++i)
            QTest::keyClick(root.windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
        // Bounded at 30 Backtabs, so a missing button ends in this comparison failing rather than
        // in an endless loop.
        QCOMPARE(QApplication::focusWidget(), button);

        KeyboardDriving::press(&root, Qt::Key(key));

        QVERIFY(root.showingConflicts());
        // The sheet is found by its object name as a child of the root, and must be visible and
        // active before focus is checked.
        auto *sheet = root.findChild<QDialog *>(QStringLiteral("conflictsSheet"));
        QVERIFY(sheet && sheet->isVisible());
        QVERIFY(QTest::qWaitForWindowActive(sheet));
        QAccessibleInterface *named = QAccessible::queryAccessibleInterface(sheet);
        QCOMPARE(named->role(), QAccessible::Dialog);
        QCOMPARE(named->text(QAccessible::Name), QStringLiteral("Conflicts"));
        // The review opens with the focus on this computer's text pane, and the screen reader
        // hears that pane's column title.
        QCOMPARE(QApplication::focusWidget(), review(sheet)->findChild<QWidget *>("localColumn")->findChild<QPlainTextEdit *>());
        QCOMPARE(ScreenReading::focusedName(), QStringLiteral("This computer"));
    }

    // "Close" is in the sheet's Tab order and answers Return, keypad Enter and Space.
    void closeTakesTheKeyboard_data() { keysThatPressAButton(); }
    // Pressing "Close" calls the finish callback once and settles nothing, so the one conflict
    // remains.
    void closeTakesTheKeyboard()
    {
        QFETCH(int, key);
        makeConflict(f->today, false);
        engine->reloadState(true);
        int finished = 0;
        std::unique_ptr<QDialog> sheet(ConflictListView::makeSheet(*engine, [&] { ++finished; }, nullptr));
        QVERIFY(KeyboardDriving::activate(sheet.get()));
        QVERIFY(KeyboardDriving::tabTo(sheet.get(), closeButton(sheet.get())));
        KeyboardDriving::press(sheet.get(), Qt::Key(key));
        QCOMPARE(finished, 1);
        QCOMPARE(engine->conflicts().size(), size_t(1));
    }

    // Each version's text is named by its column's title; after a choice the next conflict
    // has the focus on its first version, and "Done" has it once all are settled.
    void nextConflictTakesTheFocus()
    {
        // Yesterday's conflict is reviewed before today's, matching the order of the loop below.
        makeConflict(f->yesterday, true);
        makeConflict(f->today, false);
        engine->reloadState(true);
        std::unique_ptr<QDialog> sheet(ConflictListView::makeSheet(*engine, [] {}, nullptr));
        QVERIFY(KeyboardDriving::activate(sheet.get()));
        for (const LocalDate &day : {f->yesterday, f->today}) {
            ConflictResolutionView *view = review(sheet.get());
            QCOMPARE(view->conflict().date, day);
            auto *mine = view->findChild<QWidget *>("localColumn")->findChild<QPlainTextEdit *>();
            auto *theirs = view->findChild<QWidget *>("remoteColumn")->findChild<QPlainTextEdit *>();
            // QTRY waits because the next review shows, and takes the focus, on a later turn of
            // the event loop.
            QTRY_COMPARE(QApplication::focusWidget(), mine);
            QCOMPARE(ScreenReading::focusedName(), QStringLiteral("This computer"));
            QCOMPARE(QAccessible::queryAccessibleInterface(theirs)->text(QAccessible::Name),
                     QStringLiteral("Other computer"));
            // Choosing the other version of each day, by keyboard, moves the sheet on to the next
            // conflict.
            QVERIFY(KeyboardDriving::tabTo(sheet.get(), view->findChild<QPushButton *>("keepRemote")));
            KeyboardDriving::press(sheet.get(), Qt::Key_Return);
        }
        QVERIFY(engine->conflicts().empty());
        QWidget *done = settled(sheet.get());
        QVERIFY(done);
        QTRY_COMPARE(QApplication::focusWidget(), done->findChild<QPushButton *>("done"));
    }

    // With no conflict recorded, the sheet shows its settled content at once, and "Done" calls the
    // finish callback.
    void emptyListShowsSettledAtOnce()
    {
        int finished = 0;
        QDialog *sheet = ConflictListView::makeSheet(*engine, [&] { ++finished; }, nullptr);
        std::unique_ptr<QDialog> owner(sheet);
        QWidget *done = settled(sheet);
        QVERIFY(done);
        QTest::mouseClick(done->findChild<QPushButton *>("done"), Qt::LeftButton);
        QCOMPARE(finished, 1);
    }

    // The store's own error text is shown; a second failure replaces it and the review stays.
    void failedResolutionShowsTheError()
    {
        makeConflict(f->today, false);
        engine->reloadState(true);
        // The list is used without a sheet; its review can still be clicked and read.
        ConflictListView list(*engine, [] {});
        // The trigger makes every update of sync_entries abort with the given message. It is
        // dropped first so that the second message replaces the first. The message is pasted into
        // an SQL literal, so it must contain no single quote.
        auto failWith = [&](const char *message) {
            f->db([&](Database &d) {
                d.execute("DROP TRIGGER IF EXISTS refuse");
                d.execute(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON sync_entries "
                                         "BEGIN SELECT RAISE(ABORT, '%1'); END")
                              .arg(QLatin1String(message)));
            });
        };

        ConflictResolutionView *view = list.review();
        for (const char *message : {"disk on fire", "still on fire"}) {
            failWith(message);
            QTest::mouseClick(view->findChild<QPushButton *>("combine"), Qt::LeftButton);
            // After a failure the same review object stays in place, so a choice can be tried
            // again.
            QCOMPARE(list.review(), view);
            QLabel *error = view->findChild<QLabel *>("error");
            QVERIFY(!error->isHidden());
            QCOMPARE(error->text(), QStringLiteral("Tamsel couldn't use its journal on this computer. Check that "
                                                   "the disk has free space, then try again. Details: %1.")
                                        .arg(QLatin1String(message)));
            // The error text is red, adjusted by ScreenStyle::readable against the label's own
            // background.
            QCOMPARE(error->palette().color(QPalette::WindowText),
                     ScreenStyle::readable(Qt::red, ScreenStyle::backgroundOf(error)));
        }
        // A failed choice leaves the conflict in place and the entry unchanged.
        QCOMPARE(engine->conflicts().size(), size_t(1));
        QCOMPARE(f->entry(f->today).markdown, "mine");
        QVERIFY(view->findChild<QWidget *>("localColumn"));
    }

    void caption_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("activeSeconds");
        QTest::addColumn<QString>("caption");
        // Minutes round to the nearest whole, with halves rounding up: 89 s gives 1, 90 s gives 2
        // (1.5 rounds up), 150 s gives 3 (2.5 rounds up). Words are counted by spaces, as in "one
        // two" giving 2, and "words" stays plural even for 1.
        QTest::newRow("empty") << "" << 0.0 << "0 min · 0 words";
        QTest::newRow("89 seconds") << "one two" << 89.0 << "1 min · 2 words";
        QTest::newRow("90 seconds") << "one" << 90.0 << "2 min · 1 words";
        QTest::newRow("half rounds up") << "one" << 150.0 << "3 min · 1 words";
    }
    void caption()
    {
        QFETCH(QString, text);
        QFETCH(double, activeSeconds);
        QFETCH(QString, caption);
        std::vector<SessionPayload> sessions;
        // A zero row gets no session at all, so the empty version shows "0 min".
        if (activeSeconds > 0)
            sessions.push_back(SyncStoreFixture::session(activeSeconds, f->device()));
        QCOMPARE(ConflictResolutionView::captionText(SyncStoreFixture::version(text, std::nullopt, sessions)), caption);
    }

    // The versions' panes show a scroll bar only for a text longer than the pane, and no
    // caret: they are read, not edited, though their text can be selected and copied.
    void textPanes()
    {
        // The other version has 80 lines, more than fits in a pane of the 800 by 600 host, so only
        // its scroll bar shows.
        const SyncConflict conflict{f->today, SyncStoreFixture::version("mine"),
                                    SyncStoreFixture::version(QStringLiteral("line\n").repeated(80)), false};
        QWidget host;
        auto *layout = new QVBoxLayout(&host);
        layout->addWidget(new ConflictResolutionView(conflict, [](ConflictResolution) {}));
        host.resize(800, 600);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        auto *mine = host.findChild<QWidget *>("localColumn")->findChild<QPlainTextEdit *>();
        auto *theirs = host.findChild<QWidget *>("remoteColumn")->findChild<QPlainTextEdit *>();
        QVERIFY(!mine->verticalScrollBar()->isVisible());
        QVERIFY(theirs->verticalScrollBar()->isVisible());
        for (QPlainTextEdit *pane : {mine, theirs}) {
            QVERIFY(pane->isReadOnly());
            // Without keyboard selection the pane shows no caret, yet Ctrl+A and Ctrl+C below
            // still copy its whole text to the clipboard.
            QVERIFY(!(pane->textInteractionFlags() & Qt::TextSelectableByKeyboard)); // keeps no caret
            QVERIFY(pane->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        mine->setFocus();
        QTest::keyClick(mine, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(mine, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("mine"));
    }

    // The host's locale passes to the view, so the day title is spelled out in that locale; an
    // empty local version shows the placeholder "(empty)".
    void emptyVersionAndTitle()
    {
        const SyncConflict conflict{LocalDate{2024, 3, 3}, SyncStoreFixture::version(""),
                                    SyncStoreFixture::version("theirs"), false};
        QWidget host;
        host.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        auto *view = new ConflictResolutionView(conflict, [](ConflictResolution) {}, &host);
        QCOMPARE(view->findChild<QLabel *>("dayTitle")->text(), "Sunday, March 3, 2024");
        QCOMPARE(view->findChild<QWidget *>("localColumn")->findChild<QPlainTextEdit *>()->toPlainText(), "(empty)");
    }
};

// QTEST_MAIN creates a QApplication, which these tests need because they show widgets.
QTEST_MAIN(ConflictReviewTest)
#include "tst_conflictreview.moc"
