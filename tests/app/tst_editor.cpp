/*
 * Drives the writing editor end to end. Before every test, init builds a fresh temporary journal
 * database, a fake clock, an offline sync engine and a writing coordinator, then shows an 800×600
 * editor over that coordinator. Tests send it keys, input-method events, clipboard and drag
 * events. They compare the editor's text with the coordinator's copy, and with what the store
 * holds once the fake clock passes the save delay. Layout tests measure block rectangles and text
 * lines. Rendering tests compare pixels, from the widget rendered anew or from the window as the
 * screen holds it, against a full repaint or a freshly opened editor.
 */
#include "FakeClock.h"
#include "OfflineSyncEngine.h"
#include "WritingEditor.h"
#include "journal/JournalStore.h"
#include "journal/Text.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <algorithm>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>
#include <xcb/xcb.h>

namespace {

// The notice expected after every refused paste and every refused insertion that arrives without a
// key, so several tests compare against this one string.
const QString pasteNotice = QStringLiteral("Paste is turned off. Every word here is typed.");

// Sends one input-method event: a non-empty preedit starts or updates a composition, and a commit
// string ends it. The commit can replace replaceLength characters starting replaceFrom from the
// caret. A null commit with replaceLength 0 leaves the commit unset, so passing {} gives a
// preedit-only event.
void sendInputMethod(QWidget *w, const QString &preedit, const QString &commit, int replaceFrom = 0,
                     int replaceLength = 0)
{
    // No attributes are attached, so the event carries no cursor or formatting information, only
    // the preedit text.
    QInputMethodEvent e(preedit, {});
    if (!commit.isNull() || replaceLength)
        e.setCommitString(commit, replaceFrom, replaceLength);
    QApplication::sendEvent(w, &e);
}

// Counts the paint events a widget gets.
class PaintCounter final : public QObject {
public:
    // Installs itself as the widget's event filter on construction, so only paints after that
    // moment are counted; tests create it once their setup has settled.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    // Read directly by tests after the keys they want to measure.
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        // The comparison yields 1 for a paint event and 0 otherwise, and returning false lets
        // every event go on to the widget unchanged.
        count += e->type() == QEvent::Paint;
        return false;
    }
};

// Sends a single press or release, unlike QTest's clicks. Callers choose the text, empty for a key
// an input method swallows, and the autorepeat flag; modifiers are always none.
void sendKey(QWidget *w, QEvent::Type type, Qt::Key key, const QString &text, bool autoRepeat = false)
{
    QKeyEvent e(type, key, Qt::NoModifier, text, autoRepeat);
    QApplication::sendEvent(w, &e);
}

} // namespace

// Today's editor over a real coordinator on a journal file.
class EditorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Supplies the now, time-zone and uptime functions and the scheduler given to the coordinator
    // and the sync engine; tests advance it by saveDelay to reach the scheduled save.
    std::unique_ptr<FakeClock> clock;
    // Shared with the coordinator and the sync engine; tests read saved entries straight from it
    // to see what was stored.
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<SyncEngine> sync;
    // The coordinator the editor edits; its text, notice, word count and save state are what most
    // checks compare against.
    std::unique_ptr<WritingCoordinator> page;
    // Built over *page and holding a reference to it, so it has to be destroyed before the
    // coordinator, which cleanup does first.
    std::unique_ptr<WritingEditor> editor;

    // An absent notice becomes an empty string, so QCOMPARE against a string works whether or not
    // a notice is shown.
    QString notice() const { return page->notice().value_or(QString()); }
    // Places the anchor at from and the caret at to; with from equal to to it just moves the
    // caret, which is how tests position it before typing.
    void select(int from, int to)
    {
        QTextCursor c = editor->textCursor();
        c.setPosition(from);
        c.setPosition(to, QTextCursor::KeepAnchor);
        editor->setTextCursor(c);
    }
    // keyClicks sends a press and a release with text for each character, so every character
    // arrives as a real key, unlike the key-less insertions that sendInputMethod makes.
    void typeText(const QString &text)
    {
        QTest::keyClicks(editor.get(), text);
    }
    // A block's rectangle (laying it out) and its top in the viewport of an unscrolled editor.
    QRectF blockRect(const QTextBlock &block) const
    {
        return editor->document()->documentLayout()->blockBoundingRect(block);
    }
    // Sums the heights of the blocks above, starting from 0 because the viewport begins at the
    // editor's top and the first block's height includes the inset; it only holds while the editor
    // is unscrolled.
    qreal blockTop(const QTextBlock &block) const
    {
        qreal top = 0;
        for (QTextBlock b = editor->document()->begin(); b != block; b = b.next())
            top += blockRect(b).height();
        return top;
    }
    // Thirty copies of a 14-character phrase, 420 characters, long enough to wrap over several
    // lines at every width used here.
    static QString longText() { return QStringLiteral("wrapped words ").repeated(30); }
    // The rows of the editor, as drawn, with text in the text column (the caret left out).
    QList<int> inkRows() const
    {
        // Hides the caret so its blinking can't add or remove a row; the width stays 0 afterwards,
        // so later grabs in the same test show no caret either.
        editor->setCursorWidth(0);
        // grab() renders the whole editor anew, so the image shows every line as a paint now would
        // draw it, not what the screen currently holds.
        const QImage image = editor->grab().toImage();
        const QColor paper = editor->viewport()->palette().color(editor->viewport()->backgroundRole());
        // Only columns inside the viewport, in editor coordinates, are scanned, which leaves out
        // the side margins and the scroll bar.
        const QRect column = editor->viewport()->geometry();
        QList<int> rows;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = column.left(); x <= column.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // A pixel is ink when its red, green and blue differences from the paper colour
                // add up to more than 120; the first such pixel marks its row and the scan moves
                // on, so rows come out ascending.
                if (std::abs(c.red() - paper.red()) + std::abs(c.green() - paper.green())
                        + std::abs(c.blue() - paper.blue()) > 120) {
                    rows << y;
                    break;
                }
            }
        }
        return rows;
    }

    // The editor as the screen shows it: only what was painted since, over what was there.
    QImage onScreen() const
    {
        // Flushes pending events first, so the partial repaints the last edit scheduled have
        // reached the window before it is read.
        QCoreApplication::processEvents();
        // grabWindow reads the window back from the screen instead of rendering the widget, so any
        // region an edit failed to repaint still shows old pixels; that is what makes comparing
        // with a full repaint meaningful.
        return editor->screen()->grabWindow(editor->winId()).toImage();
    }
    // The editor's scroll range equals that of an editor that laid the same text out anew.
    void compareRangeWithAFreshEditor()
    {
        // readOnly hands back a pointer the caller owns; the unique_ptr deletes the reference
        // editor when this helper returns.
        std::unique_ptr<WritingEditor> fresh(WritingEditor::readOnly(editor->text()));
        // Same size, so both editors wrap at the same column and have the same viewport height;
        // only then are their scroll maxima comparable.
        fresh->resize(editor->size());
        fresh->show();
        QVERIFY(QTest::qWaitForWindowExposed(fresh.get()));
        // Lets the reference editor finish deferred layout and range updates before its maximum is
        // read.
        QCoreApplication::processEvents();
        QCOMPARE(editor->verticalScrollBar()->maximum(), fresh->verticalScrollBar()->maximum());
    }
    // Presses keys: "\x7f" Delete, "\b" Backspace, "\x1a" Ctrl+Z, "\x19" Ctrl+Shift+Z, "\n"
    // Return, "\x01" Ctrl+Home, "\x05" Ctrl+End, "\x0e" Shift+Right, others typed; "\x15"
    // chooses Undo in the Edit menu; "\x02" composes "é" and "\x03" "カナ" in an input method.
    void press(const QString &keys)
    {
        // Each character is one action, taken in order; any character not in the table is sent as
        // a key click of its Latin-1 value, which for the ASCII keys used here is the character
        // itself.
        for (const QChar c : keys) {
            if (c == u'\x02' || c == u'\x03') {
                // The input method swallows the key's text; only its press is seen.
                sendKey(editor.get(), QEvent::KeyPress, Qt::Key_K, {});
                // The preedit arrives while the key is still down, which
                // compositionStartedByAKeyIsTyping shows is treated as typing rather than
                // dictation; "e" or "か" is only interim text.
                sendInputMethod(editor.get(), c == u'\x02' ? QStringLiteral("e") : QStringLiteral("か"), {});
                sendKey(editor.get(), QEvent::KeyRelease, Qt::Key_K, {});
                // The commit after the release ends the composition and puts "é" or "カナ" in place
                // of the preedit.
                sendInputMethod(editor.get(), QString(), c == u'\x02' ? QStringLiteral("é") : QStringLiteral("カナ"));
            } else if (c == u'\x15')
                editor->undo();
            else if (c == u'\x19')
                QTest::keyClick(editor.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
            else if (c == u'\x05')
                QTest::keyClick(editor.get(), Qt::Key_End, Qt::ControlModifier);
            else if (c == u'\x0e')
                QTest::keyClick(editor.get(), Qt::Key_Right, Qt::ShiftModifier);
            else if (c == u'\x7f')
                QTest::keyClick(editor.get(), Qt::Key_Delete);
            else if (c == u'\b')
                QTest::keyClick(editor.get(), Qt::Key_Backspace);
            else if (c == u'\x1a')
                QTest::keyClick(editor.get(), Qt::Key_Z, Qt::ControlModifier);
            else if (c == u'\n')
                QTest::keyClick(editor.get(), Qt::Key_Return);
            else if (c == u'\x01')
                QTest::keyClick(editor.get(), Qt::Key_Home, Qt::ControlModifier);
            else
                QTest::keyClick(editor.get(), c.toLatin1());
        }
    }

private slots:
    // Runs before every test function and every data row, so no text, notice, undo history or
    // database content carries over between them.
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        // Starts the clock at a fixed instant in a fixed zone one hour ahead of UTC (QTimeZone
        // takes the offset in seconds), so results don't depend on the machine's clock or zone.
        clock = std::make_unique<FakeClock>(Instant::fromUtc(2024, 3, 5, 9, 0), QTimeZone(3600));
        // The database file lives inside the temporary directory and disappears with it in
        // cleanup.
        store = JournalStore::open(dir->filePath("journal.sqlite"));
        sync = makeOfflineSyncEngine(store, clock->scheduler());
        // The coordinator gets its time from the clock's functions and schedules on its scheduler,
        // so the tests move its delays, such as the save, by advancing the clock.
        page = std::make_unique<WritingCoordinator>(store, sync, WritingDayPolicy::standard(), true,
                                                    clock->nowFunction(), clock->timeZoneFunction(),
                                                    clock->uptimeFunction(), clock->scheduler());
        editor = std::make_unique<WritingEditor>(*page);
        // 800×600 is the size several checks assume; aLineBreakIsShownAsThePageOpensAgain rebuilds
        // its editor at the same size so the pixels can match.
        editor->resize(800, 600);
        editor->show();
        // Activated and focused so that the editor is the focus widget when key and input-method
        // events arrive.
        editor->activateWindow();
        editor->setFocus();
    }
    // Resets in dependency order. The editor refers to the coordinator, and the coordinator uses
    // the store, the sync engine and the clock's functions. The directory holds the database file,
    // so it goes last.
    void cleanup()
    {
        editor.reset();
        page.reset();
        sync.reset();
        store.reset();
        clock.reset();
        dir.reset();
    }

    void typedTextReachesTheCoordinator()
    {
        // A fresh page starts with writing inactive; real keys are what switch it on.
        QVERIFY(!page->isWritingActive());
        typeText(QStringLiteral("Hi *you*"));
        QCOMPARE(page->text(), QStringLiteral("Hi *you*"));
        QCOMPARE(editor->text(), page->text());
        QVERIFY(page->isWritingActive());
        // Typing creates the day's entry with a writing goal.
        QVERIFY(page->entry()->goalSeconds.has_value());
        // Pending rather than saved, because the clock hasn't yet passed the save delay, so the
        // scheduled save hasn't run.
        QCOMPARE(page->saveState(), WritingCoordinator::SaveState::pending());
    }

    // The coordinator changes its own copy of the page from each edit's account: whatever the
    // keys do (lines split and joined, undo, redo, a selection replaced, the caret moved), it
    // holds the text the editor shows, and its word count is that text's.
    void theCoordinatorHoldsWhatTheEditorShows()
    {
        // Seeds the page through the coordinator; the editor is expected to take the text up,
        // which the comparison after exposure checks.
        page->textDidChange(QStringLiteral("# Notes\n\nSome words here.\n- a list\n\nThe end"));
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        QCOMPARE(editor->text(), page->text());
        // A key with its modifiers, or, when text is non-zero, a character clicked as a character
        // so that the event carries text.
        struct Key {
            int key;
            Qt::KeyboardModifiers modifiers;
            char text;
        };
        // Sixteen entries: four type characters and twelve move, delete, split or join lines,
        // extend a selection, undo or redo.
        const Key keys[] = {{Qt::Key_A, {}, 'a'},          {Qt::Key_Space, {}, ' '},
                            {Qt::Key_NumberSign, {}, '#'}, {Qt::Key_Asterisk, {}, '*'},
                            {Qt::Key_Return, {}, 0},       {Qt::Key_Backspace, {}, 0},
                            {Qt::Key_Delete, {}, 0},       {Qt::Key_Left, {}, 0},
                            {Qt::Key_Right, {}, 0},        {Qt::Key_Up, {}, 0},
                            {Qt::Key_Down, {}, 0},         {Qt::Key_Home, {}, 0},
                            {Qt::Key_End, {}, 0},          {Qt::Key_Left, Qt::ShiftModifier, 0},
                            {Qt::Key_Z, Qt::ControlModifier, 0},
                            {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, 0}};
        // The fixed seed makes the 600-key sequence the same on every run, so a failing key can be
        // reproduced.
        QRandomGenerator random(7);
        for (int i = 0; i < 600; ++i) {
            // bounded(n) returns 0 to n − 1, here an index from 0 to 15.
            const Key &k = keys[random.bounded(int(std::size(keys)))];
            if (k.text)
                QTest::keyClick(editor.get(), k.text);
            else
                QTest::keyClick(editor.get(), Qt::Key(k.key), k.modifiers);
            // Checked after every key, so the first key that lets the two copies drift apart fails
            // the test at once.
            QCOMPARE(page->text(), editor->text());
            QCOMPARE(page->wordCount(), WordCounter::count(page->text()));
        }
    }

    // What is stored is what the editor shows, whatever the keys did where: inserted in the
    // middle or at the start, lines split and joined, taken back by undo.
    void theSavedTextIsTheShownText_data()
    {
        QTest::addColumn<int>("at");
        QTest::addColumn<QString>("keys"); // as press() takes them
        // Offset 6 falls just after "alpha ", so this row inserts a word before "beta".
        QTest::newRow("in the middle") << 6 << "new ";
        QTest::newRow("at the start") << 0 << "# ";
        // Offset 5 is the end of "alpha": two Returns split the line, then Backspace and Delete
        // join text back.
        QTest::newRow("lines split and joined") << 5 << "\n\n\b\x7f";
        QTest::newRow("undone by a key") << 11 << "xyz\x1a";
        // Offset 3 is inside "alpha"; the menu's undo removes the q, and r is then typed at the
        // same place.
        QTest::newRow("undone from the menu, then typed") << 3 << "q\x15r";
    }
    void theSavedTextIsTheShownText()
    {
        QFETCH(int, at);
        QFETCH(QString, keys);
        page->textDidChange(QStringLiteral("alpha beta\n\n- gamma\ndelta"));
        // Saving first makes the seeded text the stored baseline, so the entry read back
        // afterwards reflects only the keys' edits.
        QVERIFY(page->saveNow());
        QTextCursor cursor(editor->document());
        cursor.setPosition(at);
        editor->setTextCursor(cursor);
        press(keys);
        // Passing saveDelay reaches the save the edits scheduled; the saved state is expected
        // afterwards.
        clock->advance(WritingCoordinator::saveDelay);
        // writableDate picks the day's entry; an empty result would mean nothing was stored for
        // it.
        const auto saved = store->entry(page->writableDate());
        QVERIFY(saved);
        QCOMPARE(saved->markdown, editor->text());
        QCOMPARE(page->saveState(), WritingCoordinator::SaveState::saved());
    }

    // The same on a long page, key by key, with the page saved between some of them: wherever
    // an edit falls (the top, the middle, the end, or by turns), of one unit or several,
    // composed, over a selection, undone or redone, the coordinator holds the text shown and
    // counts its words, and what it stores is what is shown.
    void aLongPageIsSavedAsShownKeyByKey_data()
    {
        QTest::addColumn<int>("at"); // per mille of the page
        QTest::addColumn<QString>("keys"); // as press() takes them
        // Rows place edits at the top, middle and end. They mix press() codes: composed input,
        // Shift+Right selections, undo and redo by key and by menu, and jumps between the top and
        // the end.
        QTest::newRow("a word at the top") << 0 << "new ";
        QTest::newRow("a word in the middle") << 500 << "new ";
        QTest::newRow("a word at the end") << 1000 << " new";
        QTest::newRow("lines split and joined") << 500 << "\n\nab\b\b\b\x7f";
        QTest::newRow("composed") << 500 << "\x02\x02 \x03";
        QTest::newRow("two characters at once at the top") << 0 << "\x03\x03";
        QTest::newRow("over a selection") << 500 << "\x0e\x0e\x0ex\x0e\b";
        QTest::newRow("undone and redone") << 500 << "xyz\x1a\x1a\x19\x15q";
        QTest::newRow("the top and the end by turns") << 500 << "a\x01b\x05c\x01\x7f\x05\b";
        // Ninety letters, then ninety-five Backspaces: after erasing all the typed letters, the
        // last five also delete characters of the stored page before the caret.
        QTest::newRow("more than the gap holds") << 300 << QString(90, u'w') + QString(95, u'\b');
    }
    void aLongPageIsSavedAsShownKeyByKey()
    {
        QFETCH(int, at);
        QFETCH(QString, keys);
        // Twenty sections of 66 characters for days 0 to 9 and 67 for days 10 to 19 give a page of
        // 1330 characters.
        QString text;
        for (int i = 0; i < 20; ++i)
            text += QStringLiteral("## Day %1\n\nSome words for the day, and more.\n\n- an item\n- another\n\n").arg(i);
        page->textDidChange(text);
        QVERIFY(page->saveNow());
        QTextCursor cursor(editor->document());
        // Per mille becomes an offset: at 500, 1330 × 500 / 1000 = 665; at 1000 the caret sits at
        // the very end of the text.
        cursor.setPosition(int(text.size() * at / 1000));
        editor->setTextCursor(cursor);
        for (qsizetype i = 0; i < keys.size(); ++i) {
            // One character at a time, so the text and word count comparisons run after each key.
            press(keys.mid(i, 1));
            QCOMPARE(page->text(), editor->text());
            QCOMPARE(page->wordCount(), WordCounter::count(editor->text()));
            // On every third key (i = 2, 5, 8, …) the save delay passes, so saves fall between
            // edits and each stored snapshot has to match the editor.
            if (i % 3 == 2) {
                clock->advance(WritingCoordinator::saveDelay);
                QCOMPARE(page->saveState(), WritingCoordinator::SaveState::saved());
                QCOMPARE(store->entry(page->writableDate())->markdown, editor->text());
            }
        }
        // None of these keys may produce a refusal notice, composed input included.
        QVERIFY(!page->notice());
        // saveNow stores at once; the final entry must match both the shown text and its word
        // count.
        QVERIFY(page->saveNow());
        QCOMPARE(store->entry(page->writableDate())->markdown, editor->text());
        QCOMPARE(store->entry(page->writableDate())->wordCount, WordCounter::count(editor->text()));
    }

    void heldKeyRepeatsAreNotTypedEdits()
    {
        // Both presses carry autoRepeat set, as a held key produces; their text still goes in,
        // giving "aa", but they must not start writing.
        sendKey(editor.get(), QEvent::KeyPress, Qt::Key_A, QStringLiteral("a"), true);
        sendKey(editor.get(), QEvent::KeyPress, Qt::Key_A, QStringLiteral("a"), true);
        QCOMPARE(page->text(), QStringLiteral("aa"));
        QVERIFY(!page->isWritingActive());
    }

    // A held key as the X server sends it, and Qt missing every repeat: the server's events,
    // read before Qt hands each key on, still tell a repeat from a new press. Each press
    // comes five seconds after the last, so each typed edit adds its own four seconds.
    // Script: P<time> and R<time> press and release the key at the server's time, O and I
    // move the focus out of and into the window (a release may then go elsewhere).
    void heldKeysAreToldFromTheServersEvents_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("typed");
        QTest::newRow("repeats as a release and a press at one instant")
            << "P1000 R1500 P1500 R1540 P1540 R1580 P1580 R1700" << 1;
        // With no releases at all, the four presses of a held key count as one typed edit.
        QTest::newRow("detectable auto-repeat: presses only") << "P2000 P2500 P2540 P2580 R2700" << 1;
        // A press one millisecond after a release counts as new here, unlike the first row, where
        // each release and the following press share an instant.
        QTest::newRow("pressed again after a release") << "P3000 R3100 P3101 R3200 P3400 R3500" << 3;
        // Two presses with no release between them count as two typed edits when the focus left
        // and came back in between.
        QTest::newRow("released while the focus was elsewhere") << "P4000 O I P9000 R9100" << 2;
        QTest::newRow("held while the focus went and came back") << "P10000 O I P10500 P10540 R10600" << 2;
    }
    void heldKeysAreToldFromTheServersEvents()
    {
        QFETCH(QString, script);
        QFETCH(int, typed);
        constexpr quint8 keyCode = 53; // x
        // Hands the raw event to the application's native event filters as if it had come from the
        // X connection; the filter result is ignored.
        const auto fromServer = [](void *event) {
            qintptr result = 0;
            QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", event, &result);
        };
        // Steps are separated by single spaces.
        for (const QString &step : script.split(u' ')) {
            if (step == u'O' || step == u'I') {
                // xcb uses one layout for focus-in and focus-out events, so a single struct serves
                // both, with response_type choosing which. The nonlinear detail is the kind
                // reported when focus moves between unrelated windows.
                xcb_focus_in_event_t focus{};
                focus.response_type = step == u'O' ? XCB_FOCUS_OUT : XCB_FOCUS_IN;
                focus.detail = XCB_NOTIFY_DETAIL_NONLINEAR;
                fromServer(&focus);
                continue;
            }
            // Other steps start with P or R followed by the server time, which X gives in
            // milliseconds.
            const bool press = step.front() == u'P';
            xcb_key_press_event_t key{};
            key.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
            key.detail = keyCode;
            key.time = step.mid(1).toUInt();
            // Each press moves the fake clock five seconds before it is delivered, as the comment
            // above describes.
            if (press)
                clock->advance(5);
            // The server's event is filtered before the matching Qt key event is sent, the order
            // in which the native event is read before Qt hands the key on.
            fromServer(&key);
            // The Qt event carries the native scan code and the server time as its timestamp but
            // no autorepeat flag, so only the server's events can reveal a repeat.
            QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, keyCode, 0, 0,
                        QStringLiteral("x"));
            e.setTimestamp(key.time);
            QApplication::sendEvent(editor.get(), &e);
        }
        // A last five seconds and a tick let the coordinator account for the final typed edit.
        clock->advance(5);
        page->tick();
        // Every press inserts an x, repeat or not, so the text has one x per P step.
        QCOMPARE(page->text(), QString(script.count(u'P'), u'x'));
        // For example, the first row has four presses but one typed edit, so 4 seconds are
        // expected. The third row has three typed edits, so 12.
        QCOMPARE(page->totalActiveSeconds(), 4.0 * typed);
    }

    void pasteIsRefused_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("Ctrl+V") << 0;
        QTest::newRow("Ctrl+Shift+V") << 1;
        QTest::newRow("Ctrl+Alt+Shift+V") << 2;
        QTest::newRow("Shift+Insert") << 3;
        QTest::newRow("paste slot") << 4;
        QTest::newRow("paste through the base class (insertFromMimeData)") << 5;
    }
    void pasteIsRefused()
    {
        QFETCH(int, how);
        // The clipboard holds text, so a refusal can't come from there being nothing to paste.
        QApplication::clipboard()->setText(QStringLiteral("pasted words"));
        // Two letters typed first, giving text to compare and one undo step to count.
        typeText(QStringLiteral("ab"));
        switch (how) {
        case 0:
            QTest::keyClick(editor.get(), Qt::Key_V, Qt::ControlModifier);
            break;
        case 1:
            QTest::keyClick(editor.get(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
            break;
        case 2:
            QTest::keyClick(editor.get(), Qt::Key_V, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
            break;
        case 3:
            QTest::keyClick(editor.get(), Qt::Key_Insert, Qt::ShiftModifier);
            break;
        case 4:
            editor->paste();
            break;
        case 5:
            // QPlainTextEdit::paste is not virtual, so calling it through the base type skips the
            // editor's own paste and takes the base class's route, which ends in the virtual
            // insertFromMimeData.
            static_cast<QPlainTextEdit *>(editor.get())->paste();
            break;
        }
        // Whatever the route, the paste notice shows and both copies stay at "ab".
        QCOMPARE(notice(), pasteNotice);
        QCOMPARE(editor->text(), QStringLiteral("ab"));
        QCOMPARE(page->text(), QStringLiteral("ab"));
        // The two typed letters give the single undo step expected here; a refused paste must add
        // none.
        QCOMPARE(editor->document()->availableUndoSteps(), 1);
    }

    void dropsAreRefused()
    {
        // Text mime data, as a drag from another application would carry.
        QMimeData data;
        data.setText(QStringLiteral("dropped"));
        const QPoint at(50, 50);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(editor->viewport(), &enter);
        // The unaccepted enter event refuses the drag; the drop is then sent directly anyway, to
        // check that it too is refused.
        QVERIFY(!enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(editor->viewport(), &drop);
        QVERIFY(!drop.isAccepted());
        QVERIFY(editor->text().isEmpty());
        QVERIFY(page->text().isEmpty());
    }

    void dictationIsRefused()
    {
        // A preedit arriving with no key down is treated as dictation.
        sendInputMethod(editor.get(), QStringLiteral("hello"), {});
        QCOMPARE(notice(), QStringLiteral("Dictation is turned off. Every word here is typed."));
        // The refused preedit must neither remain as a composition nor reach the text.
        QVERIFY(!editor->isComposing());
        QVERIFY(editor->text().isEmpty());
        QVERIFY(!page->isWritingActive());
    }

    void releasedKeysNoLongerCountAsHeld_data()
    {
        QTest::addColumn<int>("pressed");
        QTest::addColumn<int>("released");
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("scanCode"); // 0: events without one
        // The press and the release share scan code 10 while their keys differ, '!' pressed with
        // Shift and '1' released after it, so only the scan code pairs them.
        QTest::newRow("Shift+1 released as 1 after Shift") << int(Qt::Key_Exclam) << int(Qt::Key_1) << "!" << 10u;
        QTest::newRow("no scan codes") << int(Qt::Key_A) << int(Qt::Key_A) << "a" << 0u;
    }
    void releasedKeysNoLongerCountAsHeld()
    {
        QFETCH(int, pressed);
        QFETCH(int, released);
        QFETCH(QString, text);
        QFETCH(quint32, scanCode);
        // Shift gets scan code 50 when the row uses scan codes, and 0 otherwise, like every other
        // event in that row.
        const quint32 shiftScanCode = scanCode ? 50 : 0;
        auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, quint32 scan, const QString &t) {
            QKeyEvent e(type, key, modifiers, scan, 0, 0, t);
            QApplication::sendEvent(editor.get(), &e);
        };
        // Order: Shift down, the key down with Shift, Shift up, then the key up with no modifiers.
        send(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, shiftScanCode, {});
        send(QEvent::KeyPress, pressed, Qt::ShiftModifier, scanCode, text);
        send(QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, shiftScanCode, {});
        send(QEvent::KeyRelease, released, Qt::NoModifier, scanCode, text);
        // The key's text went in once.
        QCOMPARE(editor->text(), text);
        // No key is down any more, so marked text now is dictation.
        sendInputMethod(editor.get(), QStringLiteral("hello"), {});
        QCOMPARE(notice(), QStringLiteral("Dictation is turned off. Every word here is typed."));
        QVERIFY(!editor->isComposing());
        QCOMPARE(editor->text(), text);
    }

    void compositionStartedByAKeyIsTyping()
    {
        // The input method swallows the key's text; only its press is seen.
        sendKey(editor.get(), QEvent::KeyPress, Qt::Key_K, {});
        // The preedit arrives while K is down, so the composition counts as typed.
        sendInputMethod(editor.get(), QStringLiteral("か"), {});
        sendKey(editor.get(), QEvent::KeyRelease, Qt::Key_K, {});
        // Composing stays on after the key's release, until a commit arrives.
        QVERIFY(editor->isComposing());
        sendInputMethod(editor.get(), QString(), QStringLiteral("カナ"));
        QVERIFY(!editor->isComposing());
        QCOMPARE(editor->text(), QStringLiteral("カナ"));
        QCOMPARE(page->text(), QStringLiteral("カナ"));
        // A composition that a key began counts as typing: writing starts and no dictation notice
        // appears.
        QVERIFY(page->isWritingActive());
        QVERIFY(!page->notice());
    }

    void insertionsWithoutAKeyFollowTheRule_data()
    {
        // Chooses a commit string or a direct QTextCursor insertion; neither has a key behind it.
        QTest::addColumn<bool>("throughInputMethod");
        QTest::addColumn<int>("selectFrom");
        QTest::addColumn<int>("selectTo");
        QTest::addColumn<QString>("insertion");
        QTest::addColumn<QString>("expected"); // empty: refused

        // Each row is added once per route and named after it, so both routes face the same cases.
        for (bool im : {true, false}) {
            const char *via = im ? "input method" : "cursor";
            // Caret 7 is the end of "teh cat", so single characters are appended.
            QTest::addRow("%s: one character at the caret", via) << im << 7 << 7 << "é" << "teh caté";
            // The emoji is two UTF-16 units yet is accepted like the single accented letter above.
            QTest::addRow("%s: one emoji at the caret", via) << im << 7 << 7 << "😀" << "teh cat😀";
            QTest::addRow("%s: a word over a selection", via) << im << 0 << 3 << "the" << "the cat";
            // A five-letter word at a plain caret is refused, whereas a word over a selection,
            // above, is accepted.
            QTest::addRow("%s: a word at the caret", via) << im << 7 << 7 << "hello" << "";
            QTest::addRow("%s: two words over a selection", via) << im << 0 << 3 << "the dog" << "";
            // Thirty-two characters replacing "teh" are accepted and thirty-three refused, so the
            // accepted length stops at 32.
            QTest::addRow("%s: 32 characters over a selection", via)
                << im << 0 << 3 << QString(32, u'x') << QString(32, u'x') + " cat";
            QTest::addRow("%s: 33 characters over a selection", via) << im << 0 << 3 << QString(33, u'x') << "";
        }
    }
    void insertionsWithoutAKeyFollowTheRule()
    {
        QFETCH(bool, throughInputMethod);
        QFETCH(int, selectFrom);
        QFETCH(int, selectTo);
        QFETCH(QString, insertion);
        QFETCH(QString, expected);
        // Typed by real keys, so selecting 0 to 3 picks "teh".
        typeText(QStringLiteral("teh cat"));
        // Recorded so a refused insertion can be shown to add no undo step.
        const int undoSteps = editor->document()->availableUndoSteps();
        // A notice set in advance also shows that an accepted insertion leaves it untouched.
        page->showBlockedNotice(TypedInput::Blocked::dictation); // replaced by a refusal below
        const QString before = notice();
        select(selectFrom, selectTo);
        if (throughInputMethod) {
            // A commit with no preedit and no key down.
            sendInputMethod(editor.get(), QString(), insertion);
        } else {
            // Inserting through a copy of the editor's cursor edits the document directly, without
            // any key or input-method event.
            QTextCursor c = editor->textCursor();
            c.insertText(insertion);
        }
        if (expected.isEmpty()) {
            QCOMPARE(notice(), pasteNotice);
            QCOMPARE(editor->text(), QStringLiteral("teh cat"));
            QCOMPARE(page->text(), QStringLiteral("teh cat"));
            QCOMPARE(editor->document()->availableUndoSteps(), undoSteps);
            // Only the input-method route is checked for keeping the selection as it was before
            // the refusal.
            if (throughInputMethod) {
                QCOMPARE(editor->textCursor().selectionStart(), selectFrom);
                QCOMPARE(editor->textCursor().selectionEnd(), selectTo);
            }
        } else {
            // An accepted insertion leaves the earlier notice as it was.
            QCOMPARE(notice(), before);
            QCOMPARE(editor->text(), expected);
            QCOMPARE(page->text(), expected);
        }
    }

    void aNonKeyInsertionIsNotATypedEdit()
    {
        // A commit with no key down inserts its text but, as checked below, doesn't start writing.
        sendInputMethod(editor.get(), QString(), QStringLiteral("é"));
        QCOMPARE(page->text(), QStringLiteral("é"));
        QVERIFY(!page->isWritingActive());
    }

    void undoAndRedoAreAllowed_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("editor slots") << 0;
        QTest::newRow("document") << 1;
        QTest::newRow("keys") << 2;
    }
    void undoAndRedoAreAllowed()
    {
        QFETCH(int, how);
        typeText(QStringLiteral("hello"));
        QTest::keyClick(editor.get(), Qt::Key_Return);
        typeText(QStringLiteral("world"));
        const QString full = QStringLiteral("hello\nworld");
        QCOMPARE(page->text(), full);
        // Undo by the editor's slot, by the QTextDocument itself, or by the Ctrl+Z key.
        auto undo = [&] {
            if (how == 0)
                editor->undo();
            else if (how == 1)
                editor->document()->undo();
            else
                QTest::keyClick(editor.get(), Qt::Key_Z, Qt::ControlModifier);
        };
        // Redo by the same three routes, with Ctrl+Shift+Z as the key.
        auto redo = [&] {
            if (how == 0)
                editor->redo();
            else if (how == 1)
                editor->document()->redo();
            else
                QTest::keyClick(editor.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        };
        // Undo runs until no step is left, so the checks don't depend on how the typing was
        // grouped into steps.
        while (editor->document()->isUndoAvailable())
            undo();
        QCOMPARE(editor->text(), QString());
        QCOMPARE(page->text(), QString());
        while (editor->document()->isRedoAvailable())
            redo();
        QCOMPARE(editor->text(), full);
        QCOMPARE(page->text(), full);
        // Undo and redo, unlike paste, must not raise a notice.
        QVERIFY(!page->notice());
    }

    void readOnlyEditorTakesNoInput()
    {
        // readOnly returns a pointer the unique_ptr now owns; the editor is never shown.
        std::unique_ptr<WritingEditor> reader(WritingEditor::readOnly(QStringLiteral("# Past day")));
        QVERIFY(reader->isReadOnly());
        QTest::keyClicks(reader.get(), QStringLiteral("xyz"));
        QTest::keyClick(reader.get(), Qt::Key_V, Qt::ControlModifier);
        sendInputMethod(reader.get(), QString(), QStringLiteral("é"));
        // A direct cursor insertion, which must not show in the text either.
        reader->textCursor().insertText(QStringLiteral("x"));
        QCOMPARE(reader->text(), QStringLiteral("# Past day"));
        // The read-only editor still has a styler and uses EditorLayout as its document layout.
        QVERIFY(reader->styler());
        QVERIFY(qobject_cast<EditorLayout *>(reader->document()->documentLayout()));
    }

    void paragraphsGrowByTheLineHeightAndSpacing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("block");
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("after");
        // before and after are the spacing the block adds above and below its one line box.
        QTest::newRow("plain paragraph") << "one\ntwo\nthree" << 1 << 0.0 << 6.0;
        QTest::newRow("level-1 heading") << "words\n# Title\nwords" << 1 << 10.0 << 6.0;
        QTest::newRow("list item") << "words\n- item\nwords" << 1 << 0.0 << 2.0;
        // The first and last blocks carry extra space above and below, consistent with textInset,
        // where the viewport starts at the editor's top and the inset belongs to the text.
        QTest::newRow("first paragraph: the inset above") << "one\ntwo" << 0 << 28.0 << 6.0;
        QTest::newRow("last paragraph: the inset below") << "one\ntwo" << 1 << 0.0 << 34.0;
    }
    void paragraphsGrowByTheLineHeightAndSpacing()
    {
        QFETCH(QString, text);
        QFETCH(int, block);
        QFETCH(double, before);
        QFETCH(double, after);
        // setText replaces the text without counting as the user's edit, as
        // replacementKeepsAFittingSelection shows.
        editor->setText(text);
        const QTextBlock b = editor->document()->findBlockByNumber(block);
        // Measuring the rectangle lays the block out, so its layout has lines from here on.
        const QRectF r = blockRect(b);
        QCOMPARE(b.layout()->lineCount(), 1);
        const QTextLine line = b.layout()->lineAt(0);
        // The line's natural height: its height plus any positive leading; a negative leading is
        // ignored.
        const qreal natural = line.height() + std::max<qreal>(line.leading(), 0);
        const qreal lineHeight = std::ceil(natural * 1.45);
        // Rounding up from the line's own height must never fall below 1.45 times the editor
        // font's height.
        QVERIFY(lineHeight >= 1.45 * QFontMetricsF(WritingEditor::editorFont()).height());
        // For example, a natural height of 20 gives a line height of ceil(29) = 29; a plain
        // paragraph then measures 0 + 29 + 6 = 35, and its line sits at 29 − 20 = 9.
        QCOMPARE(r.height(), before + lineHeight + after);
        QCOMPARE(line.y(), before + lineHeight - natural); // the added height lies above the text
    }

    void listItemsHangTheirWrappedLines_data()
    {
        QTest::addColumn<QString>("lead");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<double>("indent");
        // indent is the first line's x: 0 for a top-level item, 14 for an item nested by two
        // spaces.
        QTest::newRow("list item") << "" << "- " << 0.0;
        QTest::newRow("nested list item") << "- a\n" << "  - " << 14.0;
    }
    void listItemsHangTheirWrappedLines()
    {
        QFETCH(QString, lead);
        QFETCH(QString, prefix);
        QFETCH(double, indent);
        // lead adds a parent item before the nested case; the block under test is always the last
        // one.
        editor->setText(lead + prefix + longText());
        const QTextBlock b = editor->document()->lastBlock();
        // The block's width is the text column's width, which every line is expected to reach.
        const qreal width = blockRect(b).width();
        const QTextLayout *layout = b.layout();
        QVERIFY(layout->lineCount() >= 3);
        QCOMPARE(layout->lineAt(0).x(), indent);
        // The x just after the marker and its space; wrapped lines should start here, hanging
        // under the text.
        const qreal afterMarker = layout->lineAt(0).cursorToX(int(prefix.size()));
        QVERIFY(afterMarker > indent);
        for (int i = 1; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            // Within a pixel, allowing for fractional glyph positions.
            QVERIFY2(std::abs(line.x() - afterMarker) < 1, qPrintable(QString::number(line.x())));
            QCOMPARE(line.x() + line.width(), width); // every line ends at the column's edge
        }
        // The document's visual lines equal this block's plus one for the lead line, when there is
        // one.
        QCOMPARE(editor->document()->lineCount(), layout->lineCount() + (lead.isEmpty() ? 0 : 1));
    }

    void theCaretIsScrolledIntoViewAtTheEnd()
    {
        // Taller lines and list items that wrap more than plain text would.
        QStringList items;
        // Thirty nested items of 28 to 32 repetitions of "word ", the count cycling with i % 5.
        for (int i = 0; i < 30; ++i)
            items << QStringLiteral("  - ") + QStringLiteral("word ").repeated(28 + i % 5);
        editor->setText(items.join(u'\n'));
        // Moving the cursor to the end has to scroll the view.
        editor->moveCursor(QTextCursor::End);
        QVERIFY(editor->verticalScrollBar()->value() > 0);
        // cursorRect is in viewport coordinates, so it is compared with the viewport's own
        // rectangle.
        QVERIFY(editor->viewport()->rect().contains(editor->cursorRect()));
    }

    // Today's page opened on more than a screenful of paragraphs that wrap: styled, with the
    // caret at its end and in view, and once the page has painted the scroll range counts
    // every line, as it does where the whole page was measured, the caret staying put.
    void anOpenedPageCountsEveryLine()
    {
        // Sixty paragraphs of over 420 characters each, every one wrapping onto several lines,
        // then a heading to close the page.
        QStringList paragraphs;
        for (int i = 0; i < 60; ++i)
            paragraphs << QStringLiteral("Paragraph %1 ").arg(i) + longText();
        paragraphs << QStringLiteral("## The last heading");
        const QString text = paragraphs.join(u'\n');
        page->textDidChange(text);
        // A second editor over the same coordinator, as when the day's page is opened; it lives on
        // the stack for this test only.
        WritingEditor opened(*page);
        opened.resize(editor->size());
        opened.show();
        QVERIFY(QTest::qWaitForWindowExposed(&opened));
        QCOMPARE(opened.text(), text);
        // Opened with the caret at the end of the text.
        QCOMPARE(opened.textCursor().position(), text.size());
        // Loading the page is not an undoable edit.
        QVERIFY(!opened.document()->isUndoAvailable());
        // Non-empty formats on the last block, the heading, show that styling was applied when the
        // page opened.
        QVERIFY(!opened.document()->lastBlock().layout()->formats().isEmpty());
        // The caret's place is kept so it can be compared once the range has settled.
        const QRect caret = opened.cursorRect();
        QVERIFY(opened.viewport()->rect().contains(caret));

        std::unique_ptr<WritingEditor> measured(WritingEditor::readOnly(text));
        measured->resize(opened.size());
        measured->show();
        QVERIFY(QTest::qWaitForWindowExposed(measured.get()));
        // Lays out every block of the reference editor so its scroll range counts every wrapped
        // line.
        for (QTextBlock b = measured->document()->begin(); b.isValid(); b = b.next())
            measured->document()->documentLayout()->blockBoundingRect(b);
        QCoreApplication::processEvents();
        const int everyLine = measured->verticalScrollBar()->maximum();
        // More than one unit per block shows that wrapped lines are counted, not only blocks.
        QVERIFY(everyLine > measured->document()->blockCount());
        // QTRY_COMPARE polls while processing events, giving the opened editor time to reach the
        // full range.
        QTRY_COMPARE(opened.verticalScrollBar()->maximum(), everyLine);
        // The scroll value must sit at the end of the full range, and the caret must not move on
        // screen.
        QCOMPARE(opened.verticalScrollBar()->value(), everyLine);
        QCOMPARE(opened.cursorRect(), caret);
    }

    // The inset above the first line and below the last scrolls with the text: scrolled into
    // the middle, text shows right up to the editor's top and bottom edges.
    void theInsetScrollsWithTheText()
    {
        // Forty lines whose letters reach above and below the line, so ink shows close to each
        // line's edges.
        editor->setText(QStringList(40, QStringLiteral("jumpy gypsy quip")).join(u'\n'));
        const QList<int> atTop = inkRows();
        QVERIFY(!atTop.isEmpty());
        // Unscrolled, the first ink lies at or below the top inset.
        QVERIFY2(atTop.first() >= WritingEditor::verticalInset, qPrintable(QString::number(atTop.first())));
        // Scrolled to value 10, text fills the inset areas at the top and the bottom too.
        editor->verticalScrollBar()->setValue(10);
        const QList<int> inMiddle = inkRows();
        QVERIFY2(inMiddle.first() < WritingEditor::verticalInset, qPrintable(QString::number(inMiddle.first())));
        QVERIFY2(inMiddle.last() >= editor->height() - WritingEditor::verticalInset,
                 qPrintable(QString::number(inMiddle.last())));
    }

    // After Ctrl+End, and while typing at the end, the last line is drawn whole, descenders
    // included, with the inset below it.
    void theLastLineIsWholeAtTheEnd_data()
    {
        QTest::addColumn<bool>("typing");
        QTest::addColumn<int>("height");
        // Heights 560, 567, …, 595 (six rows), so the last line meets the editor's bottom at
        // different offsets.
        for (int height = 560; height < 600; height += 7)
            QTest::addRow("Ctrl+End, %d high", height) << false << height;
        QTest::newRow("typing at the end") << true << 600;
    }
    void theLastLineIsWholeAtTheEnd()
    {
        QFETCH(bool, typing);
        QFETCH(int, height);
        editor->resize(800, height);
        const QString line = QStringLiteral("jumpy gypsy quip");
        if (typing) {
            // The page already taller than the view; the keys make its last line.
            editor->setText(QStringList(12, line + u' ' + longText()).join(u'\n'));
            editor->moveCursor(QTextCursor::End);
            QTest::keyClick(editor.get(), Qt::Key_Return);
            typeText(line);
        } else {
            // The same page with its last line already present; Ctrl+End reaches it.
            editor->setText(QStringList(12, line + u' ' + longText()).join(u'\n') + u'\n' + line);
            QTest::keyClick(editor.get(), Qt::Key_End, Qt::ControlModifier);
        }
        // The view has to have scrolled, or the bottom edge would not be in question.
        QVERIFY(editor->verticalScrollBar()->value() > 0);
        const QTextLine last = editor->document()->lastBlock().layout()->lineAt(0);
        // cursorRect is in viewport coordinates; shifting by the viewport's position gives editor
        // coordinates, the ones inkRows reports.
        const QRect caret = editor->cursorRect().translated(editor->viewport()->pos());
        // Takes the caret's top as the line's top: the baseline is that top plus the ascent, and
        // the bottom that top plus the height rounded up.
        const int baseline = caret.top() + int(last.ascent());
        const int bottom = caret.top() + int(std::ceil(last.height()));
        // The line's bottom plus the inset must still fit inside the editor.
        QVERIFY2(bottom + WritingEditor::verticalInset <= editor->height(),
                 qPrintable(QStringLiteral("line ends at %1 of %2").arg(bottom).arg(editor->height())));
        const QList<int> rows = inkRows();
        // Any ink more than one pixel below the baseline counts as descenders, from letters such
        // as g, j, p, q and y.
        const bool descenders = std::any_of(rows.begin(), rows.end(), [&](int y) { return y > baseline + 1; });
        QVERIFY2(descenders, "the descenders are not drawn");
        // No ink may lie below the line's bottom.
        QVERIFY2(rows.last() <= bottom, qPrintable(QString::number(rows.last())));
    }

    void clicksInTheAddedSpaceReachTheirLine_data()
    {
        QTest::addColumn<int>("line"); // of the list item; -1: its last
        QTest::addColumn<bool>("below");
        QTest::newRow("above the first line's text") << 0 << false;
        QTest::newRow("above a wrapped line's text") << 1 << false;
        QTest::newRow("in the spacing after the last line") << -1 << true;
    }
    void clicksInTheAddedSpaceReachTheirLine()
    {
        QFETCH(int, line);
        QFETCH(bool, below);
        // "Intro", then a list item that wraps; the item is the last block.
        editor->setText(QStringLiteral("Intro\n- ") + longText());
        const QTextBlock b = editor->document()->lastBlock();
        const QRectF r = blockRect(b);
        const qreal top = blockTop(b);
        const QTextLine l = b.layout()->lineAt(line < 0 ? b.layout()->lineCount() - 1 : line);
        // x is the middle of the line's text; used as a viewport x because the editor is
        // unscrolled and line x is measured from the column's left.
        const int x = int(l.x() + l.naturalTextWidth() / 2);
        // Above: two pixels over the line's text. Below: the block's last pixel row, inside the
        // spacing after its last line.
        const int y = below ? int(top + r.height()) - 1 : int(top + l.y()) - 2;
        QVERIFY(y < top + l.y() || y >= top + l.y() + l.height()); // outside the line's text
        const QPoint point(x, y);
        const int expected = b.position() + l.xToCursor(x);
        // Ensures x falls past the line's start, so a result at the line's start couldn't pass by
        // chance.
        QVERIFY(expected > b.position() + l.textStart());
        // Both the computed position and a real click must land on the line the added space
        // belongs to.
        QCOMPARE(editor->cursorForPosition(point).position(), expected);
        QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, point);
        QCOMPARE(editor->textCursor().position(), expected);
    }

    // Whatever a restyle changes (a block's height, its spacing, the blocks below) is shown
    // at once: the pixels after the edit equal those of a full repaint.
    void restylesAreShownAtOnce_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("result");
        const QString below = QStringLiteral("\nA paragraph below it.\nAnd one more line.");
        QTest::newRow("no style changed") << "Section 1" + below << 9 << "s" << "Section 1s" + below;
        QTest::newRow("heading to paragraph") << "# Section 1" + below << 0 << "\x7f" << " Section 1" + below;
        QTest::newRow("paragraph to heading") << "Section 1" + below << 0 << "# " << "# Section 1" + below;
        QTest::newRow("heading level") << "# Section 1" + below << 0 << "#" << "## Section 1" + below;
        QTest::newRow("list item") << "Item" + below << 0 << "- " << "- Item" + below;
        QTest::newRow("list item to paragraph") << "- Item" + below << 2 << "\b" << "-Item" + below;
        QTest::newRow("quote") << "Quoted" + below << 0 << ">" << ">Quoted" + below;
        // Caret 6 is the empty second line; "=" typed under "Title" changes it into a heading.
        QTest::newRow("underline makes a heading") << "Title\n\nwords" << 6 << "=" << "Title\n=\nwords";
        QTest::newRow("code fence opened")
            << "Intro\n\n\n# Code\nmore code\n\nlast" << 7 << "```" << "Intro\n\n```\n# Code\nmore code\n\nlast";
        QTest::newRow("code fence closed") << "```\ncode\n\n# After\nwords" << 9 << "```"
                                           << "```\ncode\n```\n# After\nwords";
        // Deleting the x at the start turns the line into a heading, and Ctrl+Z turns it back into
        // a paragraph.
        QTest::newRow("undo to a paragraph") << "x# Section 1" + below << 0 << "\x7f\x1a" << "x# Section 1" + below;
        QTest::newRow("undo to a heading, from the menu")
            << "# Section 1" + below << 0 << "\x7f\x15" << "# Section 1" + below;
        QTest::newRow("slanted heading level") << "# *Half f*" + below << 0 << "#" << "## *Half f*" + below;
        QTest::newRow("heading to a long paragraph") << "# " + longText() + below << 0 << "\x7f\x7f"
                                                     << longText() + below;
        // The block typed in keeps its shaped lines until typing moves to another block.
        QTest::newRow("typed in a second block") << "# Section 1" + below << 33 << "x\x01#"
                                                 << "## Section 1\nA paragraph below it.x\nAnd one more line.";
        QTest::newRow("undone in the block typed in before")
            << "# Section 1" + below << 33 << "x\x01#\x1a\x1a" << "# Section 1" + below;
    }
    void restylesAreShownAtOnce()
    {
        QFETCH(QString, text);
        QFETCH(int, caret);
        QFETCH(QString, keys);
        QFETCH(QString, result);
        editor->setCursorWidth(0); // the caret blinks
        editor->setText(text);
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        // A caret with no selection.
        select(caret, caret);
        // All keys but the last, then a full repaint, so the before image shows a settled state
        // and the last key's restyle is the only change left.
        press(keys.chopped(1));
        editor->viewport()->repaint();
        const QImage before = onScreen();
        press(keys.right(1));
        QCOMPARE(editor->text(), result);
        // What the incremental painting left on screen.
        const QImage shown = onScreen();
        // repaint() paints the whole viewport synchronously, giving the reference image.
        editor->viewport()->repaint();
        const QImage repainted = onScreen();
        QVERIFY(!repainted.isNull());
        // The edit must change something visible, or equal images would prove nothing.
        QVERIFY2(repainted != before, "the edit changed nothing on screen");
        // Counts differing pixels so the failure message reports how many.
        int differing = 0;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x)
                differing += shown.pixel(x, y) != repainted.pixel(x, y);
        }
        QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1 pixels differ from a full repaint").arg(differing)));
    }

    // The scroll range follows a restyle that changes heights: the end of the page can be
    // reached, and no further, as on a page shown with that text from the start.
    void restylesKeepTheScrollRange_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("keys");
        // A long first line, then thirty heading and paragraph pairs, enough text to scroll.
        QStringList lines{QStringLiteral("The widest line of the page, wider than any heading")};
        for (int i = 0; i < 30; ++i)
            lines << QStringLiteral("# Heading %1").arg(i) << QStringLiteral("words");
        const QString page = lines.join(u'\n');
        // Caret at the last "#", so Delete changes the last heading into a paragraph.
        QTest::newRow("heading to paragraph") << page << int(page.lastIndexOf(u'#')) << "\x7f";
        // The fence is opened on the empty first line, before every heading.
        QTest::newRow("code fence opened") << "\n" + page << 0 << "```";
        // Caret 4 is the empty line after the opening fence.
        QTest::newRow("code fence closed") << "```\n\n" + page << 4 << "```";
    }
    void restylesKeepTheScrollRange()
    {
        QFETCH(QString, text);
        QFETCH(int, caret);
        QFETCH(QString, keys);
        editor->setText(text);
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        select(caret, caret);
        press(keys);
        // Lets deferred range updates run before comparing with a fresh editor.
        QCoreApplication::processEvents();
        compareRangeWithAFreshEditor();
    }

    // A page that wraps its lines never slides sideways, wherever the caret goes: a caret past
    // the column's edge after trailing spaces is drawn at the edge. The page's first line,
    // which the edits leave alone, is drawn where it was.
    void thePageNeverSlidesSideways_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("keys"); // "\x05" End, "\x0e" Ctrl+End, others typed
        const QString prose = QStringLiteral("While the kettle warmed I wrote nothing at all, then everything: "
                                             "the morning light along the river, ")
                                  .repeated(6);
        const QString words = QStringLiteral("and slowly the quiet pages filled ").repeated(6);
        // Four widths with two rows each; the remaining rows use 800.
        for (const int width : {720, 800, 1000, 1600}) {
            QTest::addRow("words typed at the end, %d wide", width) << width << prose << words;
            QTest::addRow("spaces typed at the end, %d wide", width) << width << prose << QString(40, u' ');
        }
        QTest::newRow("in a second paragraph") << 800 << "Morning pages.\n" + prose << words;
        // Sixty spaces after the prose; Ctrl+End puts the caret after them.
        QTest::newRow("Ctrl+End after trailing spaces") << 800 << prose + QString(60, u' ') << "\x0e";
        QTest::newRow("End of a line of spaces")
            << 800 << QStringLiteral("word") + QString(300, u' ') + QStringLiteral("more") << "\x05";
        QTest::newRow("one long word") << 800 << QString(400, u'm') << "mmmm \x0e";
    }
    void thePageNeverSlidesSideways()
    {
        QFETCH(int, width);
        QFETCH(QString, text);
        QFETCH(QString, keys);
        editor->resize(width, 600);
        editor->setText(text);
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        // End starts from the first line; everything else from the end of the text.
        const int caret = keys.startsWith(u'\x05') ? 0 : int(text.size());
        select(caret, caret);
        // The left half of the first line, without the caret (it blinks).
        const QRect firstLine(0, 0, editor->width() / 2, WritingEditor::verticalInset + 20);
        const auto grabFirstLine = [&] {
            // The caret is hidden for the grab, then restored at width 1.
            editor->setCursorWidth(0);
            const QImage image = editor->grab(firstLine).toImage();
            editor->setCursorWidth(1);
            return image;
        };
        const QImage before = grabFirstLine();
        for (const QChar c : keys) {
            if (c == u'\x05')
                QTest::keyClick(editor.get(), Qt::Key_End);
            else if (c == u'\x0e')
                QTest::keyClick(editor.get(), Qt::Key_End, Qt::ControlModifier);
            else
                QTest::keyClick(editor.get(), c.toLatin1());
            // Checked after every key, reporting how far the view slid and where the caret was.
            QVERIFY2(editor->horizontalScrollBar()->value() == 0,
                     qPrintable(QStringLiteral("slid %1 px at %2")
                                    .arg(editor->horizontalScrollBar()->value())
                                    .arg(editor->textCursor().position())));
        }
        // The first line must be drawn exactly where it was before the keys.
        QCOMPARE(grabFirstLine(), before);

        // The caret, drawn, shows inside the column.
        editor->setCursorWidth(2);
        const QRect at = editor->cursorRect();
        const QImage shown = editor->viewport()->grab().toImage();
        const QColor ink = editor->palette().color(QPalette::Text);
        bool drawn = false;
        // Scans the caret's middle row from two pixels left of its rectangle to the viewport's
        // right edge; the grab covers only the viewport, so a caret drawn beyond the column is not
        // found.
        for (int x = std::max(at.left() - 2, 0); x < shown.width() && !drawn; ++x)
            drawn = shown.pixelColor(x, at.center().y()) == ink;
        QVERIFY2(drawn, qPrintable(QStringLiteral("no caret at %1 in a column %2 wide").arg(at.left()).arg(shown.width())));
    }

    // A restyle that changes a line's height sets the scroll range once at most, and only
    // when the range's end moved: typing heading markers in the middle of a page leaves the
    // scroll bar alone, and at the end the range is the one a page shown so would have.
    void restylesSetTheScrollRangeOnce_data()
    {
        QTest::addColumn<QString>("heading");
        QTest::newRow("in the middle") << "# Heading 20";
        QTest::newRow("at the end") << "# Last";
    }
    void restylesSetTheScrollRangeOnce()
    {
        QFETCH(QString, heading);
        QStringList lines;
        // Forty heading and paragraph pairs, then "# Last": 81 lines in all.
        for (int i = 0; i < 40; ++i)
            lines << QStringLiteral("# Heading %1").arg(i) << QStringLiteral("A line of words under it.");
        lines << QStringLiteral("# Last");
        editor->setText(lines.join(u'\n'));
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        const int at = int(editor->text().indexOf(heading));
        select(at, at);
        // Lets layout and range updates settle before anything is counted.
        QCoreApplication::processEvents();
        QVERIFY(editor->verticalScrollBar()->isVisible());
        // The counter and the spy are made after setup, so only what the three keys cause is
        // counted.
        const PaintCounter paints(editor->verticalScrollBar());
        const QSignalSpy ranges(editor->verticalScrollBar(), &QScrollBar::rangeChanged);
        const int keys = 3;
        const int value = editor->verticalScrollBar()->value();
        for (int i = 0; i < keys; ++i) {
            // Each key is followed by event processing, so deferred range and paint work falls
            // inside the count.
            press(QStringLiteral("#"));
            QCoreApplication::processEvents();
        }
        // The three "#" sit just before the heading.
        QCOMPARE(editor->text().mid(at, heading.size() + keys), QString(keys, u'#') + heading);
        if (heading.endsWith(QStringLiteral("20"))) {
            // In the middle, a taller heading must not signal a range change, repaint the scroll
            // bar or move its value.
            QCOMPARE(ranges.count(), 0);
            QCOMPARE(paints.count, 0);
            QCOMPARE(editor->verticalScrollBar()->value(), value);
        } else {
            // At the end, the range may change at most once per key.
            QVERIFY2(ranges.count() <= keys, qPrintable(QStringLiteral("%1 ranges set").arg(ranges.count())));
        }
        compareRangeWithAFreshEditor();
    }

    // A key that adds a line to the page (a heading that wraps) paints the scroll bar again
    // when its slider moved, and only then; what is shown equals a full repaint.
    void theScrollBarIsPaintedWhenItsSliderMoves_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("moves");
        QTest::newRow("long page") << 600 << false;
        QTest::newRow("short page") << 30 << true;
    }
    void theScrollBarIsPaintedWhenItsSliderMoves()
    {
        QFETCH(int, lines);
        QFETCH(bool, moves);
        QStringList text;
        // Each line has about 50 characters and a number.
        for (int i = 0; i < lines; ++i)
            text << QStringLiteral("A line of words, and some more words to fill it %1").arg(i);
        editor->setText(text.join(u'\n'));
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        // A block in the middle of the page.
        const QTextBlock block = editor->document()->findBlockByNumber(lines / 2);
        select(block.position(), block.position());
        // "#" first, so the next key, a space, makes the line a heading.
        press(QStringLiteral("#"));
        QScrollBar *bar = editor->verticalScrollBar();
        QVERIFY(bar->isVisible());
        // The bar's area in editor coordinates, which match the window grab, the editor being the
        // window.
        const QRect barArea(bar->mapTo(editor.get(), QPoint()), bar->size());
        const QImage before = onScreen().copy(barArea);
        const int maximum = bar->maximum();
        // Paints counted from here cover only the space key.
        const PaintCounter paints(bar);
        press(QStringLiteral(" "));
        // The heading now wraps onto a second line, so the page grew and the maximum must rise.
        QCOMPARE(block.layout()->lineCount(), 2);
        QVERIFY(bar->maximum() > maximum);
        const QImage shown = onScreen().copy(barArea);
        const int painted = paints.count;
        bar->repaint();
        const QImage repainted = onScreen().copy(barArea);
        // What was shown must equal a full repaint of the bar.
        QCOMPARE(shown, repainted);
        // The data expect the slider to move on the short page and not on the long one; a changed
        // image and a paint must go together.
        QCOMPARE(repainted != before, moves);
        QCOMPARE(painted > 0, moves);
    }

    // A line break typed with Shift+Return is stored as the page's plain text stores it, and
    // shown as a page opened with that text shows it: the same pixels, the same text as
    // after Return.
    void aLineBreakIsShownAsThePageOpensAgain_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<Qt::Key>("key");
        QTest::newRow("list item") << "- an item" << Qt::Key_Return;
        QTest::newRow("list item, Enter") << "- an item" << Qt::Key_Enter;
        QTest::newRow("quote") << "> quoted words" << Qt::Key_Return;
        QTest::newRow("paragraph") << "Plain words" << Qt::Key_Return;
    }
    void aLineBreakIsShownAsThePageOpensAgain()
    {
        QFETCH(QString, before);
        QFETCH(Qt::Key, key);
        // A blank line and a paragraph follow, so the break sits inside the page.
        const QString below = QStringLiteral("\n\nA paragraph below it.");
        page->textDidChange(before + below);
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        // Caret at the end of the first block.
        select(int(before.size()), int(before.size()));
        // Return or Enter held with Shift.
        QTest::keyClick(editor.get(), key, Qt::ShiftModifier);
        typeText(QStringLiteral("second line"));
        // Both copies hold the break as a plain "\n", as after an unshifted Return.
        const QString typed = before + QStringLiteral("\nsecond line") + below;
        QCOMPARE(editor->text(), typed);
        QCOMPARE(page->text(), typed);

        editor->setCursorWidth(0); // the caret blinks
        const QImage shown = onScreen();
        // The old editor goes first; the new one opens the same page at init's size so the screens
        // are comparable.
        editor.reset();
        editor = std::make_unique<WritingEditor>(*page);
        editor->resize(800, 600);
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        editor->setCursorWidth(0);
        QCOMPARE(editor->text(), typed);
        const QImage reopened = onScreen();
        QVERIFY(!shown.isNull());
        // The shown and reopened screens must match pixel for pixel.
        QCOMPARE(shown, reopened);
    }

    void replacementKeepsAFittingSelection_data()
    {
        QTest::addColumn<int>("caret");
        QTest::addColumn<bool>("kept");
        // Caret 6 lies beyond the three characters of the new text, so it can't be kept.
        QTest::newRow("caret beyond the new text") << 6 << false;
        QTest::newRow("caret within the new text") << 2 << true;
    }
    void replacementKeepsAFittingSelection()
    {
        QFETCH(int, caret);
        QFETCH(bool, kept);
        editor->setText(QStringLiteral("abcdef"));
        select(caret, caret);
        editor->setText(QStringLiteral("abc"));
        QCOMPARE(editor->text(), QStringLiteral("abc"));
        // The caret is kept only when it still fits in the new text.
        QCOMPARE(editor->textCursor().position() == caret, kept);
        QVERIFY(page->text().isEmpty()); // a replacement is not an edit by the user
    }

    void textInset_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("inset");
        // 1000 wide gives an inset of 160; 700 and 744 both give 32.
        QTest::newRow("1000") << 1000 << 160;
        QTest::newRow("700") << 700 << 32;
        QTest::newRow("744") << 744 << 32;
    }
    void textInset()
    {
        QFETCH(int, width);
        QFETCH(int, inset);
        QCOMPARE(WritingEditor::horizontalInset(width), inset);
        editor->resize(width, 400);
        const QRect viewport = editor->viewport()->geometry();
        // The viewport's geometry is in editor coordinates, so its left edge equals the inset.
        QCOMPARE(viewport.left(), inset);
        QCOMPARE(viewport.top(), 0); // the vertical inset is part of the text
        QCOMPARE(viewport.height(), 400);

        // Shown inside a window, as the page shows it: the text wraps at the column's edge,
        // not at the width the viewport had before its margins were set.
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        // addWidget reparents the editor to the window, which deletes it when the window goes out
        // of scope.
        auto *shown = WritingEditor::readOnly(QString());
        column->addWidget(shown);
        window.resize(width, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The text is set after the layout has sized the editor, as the page does.
        shown->setText(QString("words that wrap ").repeated(60));
        const QTextBlock block = shown->document()->firstBlock();
        // Measuring the block lays it out, so its lines exist.
        shown->document()->documentLayout()->blockBoundingRect(block);
        const QTextLayout *layout = block.layout();
        QVERIFY(layout->lineCount() > 1);
        // Each line's right edge must stay within half a pixel of the viewport's width.
        for (int i = 0; i < layout->lineCount(); ++i)
            QVERIFY2(layout->lineAt(i).x() + layout->lineAt(i).width() <= shown->viewport()->width() + 0.5,
                     qPrintable(QStringLiteral("line %1 runs past the column").arg(i)));
    }
};

// QTEST_MAIN creates the QApplication and runs every private slot as a test, calling init and
// cleanup around each one and each data function for its rows.
QTEST_MAIN(EditorTest)
#include "tst_editor.moc"
