/*
 * Qt Test suite that builds a WritingEditor over a real WritingCoordinator, backed by a fresh
 * temporary JournalStore and an offline sync engine, and checks spell-check underlining against
 * the en_US dictionary. The helpers in the anonymous namespace read results in three ways:
 * underline ranges from each block's BlockData, styles from the layout's format ranges, and what
 * is drawn by grabbing the widget and collecting strongly red pixels. initTestCase makes one
 * shared SpellChecker for the whole run. init rebuilds the clock, store, sync engine, coordinator
 * and editor for every test function and row, and cleanup destroys them in reverse order. Tests
 * that depend on the dictionary skip when it is not installed.
 */
#include "FakeClock.h"
#include "MarkdownStyler.h"
#include "OfflineSyncEngine.h"
#include "ScreenStyle.h"
#include "SpellChecker.h"
#include "WritingEditor.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

using Ranges = QList<QPair<int, int>>; // start, length in UTF-16 units

namespace {

// The notice the coordinator gives when a two-word suggestion is refused; the refused row compares
// the page's notice with it.
const QString pasteNotice = QStringLiteral("Paste is turned off. Every word here is typed.");

// The layout format at a position of the whole text (an empty format where none is set).
QTextCharFormat formatAt(const QTextDocument &doc, int position)
{
    // findBlock gives the paragraph that holds the whole-text position. The offset inside that
    // block is what QTextLayout format ranges are measured in.
    const QTextBlock block = doc.findBlock(position);
    const int local = position - block.position();
    // These are the layout's additional formats, not character formats stored in the document, so
    // styling read here never shows up as an edit. The first range that covers the offset wins.
    for (const QTextLayout::FormatRange &r : block.layout()->formats()) {
        if (r.start <= local && local < r.start + r.length)
            return r.format;
    }
    return {};
}

// The words underlined as misspelled, in positions of the whole text.
Ranges underlined(const QTextDocument &doc)
{
    Ranges result;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        // The dynamic_cast skips blocks whose user data is missing or of another type, so a
        // document styled without a checker yields an empty list.
        if (const auto *data = dynamic_cast<const BlockData *>(block.userData())) {
            // Word starts are block-local, so the block's position is added. For example, in
            // "fine\n\nsome wrng" the third block starts at 6 and "wrng" is at local 5, giving 11.
            for (const SpellChecker::Word &word : data->underlined)
                result.append({block.position() + word.start, word.length});
        }
    }
    return result;
}

// The red pixels of a grabbed widget: the underlines; no text or other mark is red.
QList<QPoint> redPoints(QWidget *widget)
{
    // Converting to RGB32 lets each scan line be read as QRgb whatever format the grab produced.
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QList<QPoint> points;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Only a pixel that is strongly red and low in green and blue counts. Antialiased grey
            // text never meets all three limits.
            if (qRed(line[x]) > 160 && qGreen(line[x]) < 120 && qBlue(line[x]) < 120)
                points.append({x, y});
        }
    }
    return points;
}

// Tests use only whether this is zero, not the exact count, so it does not depend on font
// rendering.
int redPixels(QWidget *widget)
{
    return int(redPoints(widget).size());
}

// Where the red pixels are, in device-independent pixels of the widget.
QRect redArea(QWidget *widget)
{
    // Grows a bounding box one pixel at a time over every red point, in device pixels.
    QRect area;
    for (const QPoint &p : redPoints(widget))
        area |= QRect(p, QSize(1, 1));
    // Dividing by the device pixel ratio puts the box in the same coordinates as cursorRect. With
    // ratio 2, device pixel 201 becomes 100 through truncation.
    const qreal ratio = widget->devicePixelRatioF();
    return QRect(QPoint(int(area.left() / ratio), int(area.top() / ratio)),
                 QPoint(int(area.right() / ratio), int(area.bottom() / ratio)));
}

// Action labels, used to look for a suggestion and to print the whole menu when a check fails.
QStringList menuTexts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *a : menu->actions())
        texts.append(a->text());
    return texts;
}

} // namespace

// Today's editor over a real coordinator, checked against the installed en_US dictionary.
class SpellCheckTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SpellChecker> english;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<FakeClock> clock;
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<SyncEngine> sync;
    // The editor is built on *page, so the editor must go before the page; cleanup keeps that
    // order.
    std::unique_ptr<WritingCoordinator> page;
    std::unique_ptr<WritingEditor> editor;

    // Maps "no notice" to an empty string, so data rows can expect "" when nothing was refused.
    QString notice() const { return page->notice().value_or(QString()); }

    // Opens the editor's context menu over a position of the text.
    QMenu *openContextMenu(int position)
    {
        // The position is turned into the caret's rectangle so that the right-click lands on the
        // word's glyphs, in viewport coordinates.
        QTextCursor c(editor->document());
        c.setPosition(position);
        const QPoint at = editor->cursorRect(c).center();
        QContextMenuEvent e(QContextMenuEvent::Mouse, at, editor->viewport()->mapToGlobal(at));
        // sendEvent delivers the event synchronously. The menu is therefore already a child of the
        // editor when it is searched for, and it is still open.
        QApplication::sendEvent(editor->viewport(), &e);
        // findChild returns null if no menu was made; every caller checks this with QVERIFY before
        // using it.
        QMenu *menu = editor->findChild<QMenu *>();
        return menu;
    }

private slots:
    // Made once for the whole run. If the dictionary or library is missing, isAvailable is false
    // and the dictionary tests skip.
    void initTestCase() { english = std::make_unique<SpellChecker>(QStringList{QStringLiteral("en_US")}); }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        // A fixed instant in a zone one hour (3600 s) ahead of UTC, so the coordinator's notion of
        // today and its timers depend only on the fake clock.
        clock = std::make_unique<FakeClock>(Instant::fromUtc(2024, 3, 5, 9, 0), QTimeZone(3600));
        // A new database file in a new temporary directory for every test function and row, so no
        // text carries over between them.
        store = JournalStore::open(dir->filePath("journal.sqlite"));
        sync = makeOfflineSyncEngine(store, clock->scheduler());
        page = std::make_unique<WritingCoordinator>(store, sync, WritingDayPolicy::standard(), true,
                                                    clock->nowFunction(), clock->timeZoneFunction(),
                                                    clock->uptimeFunction(), clock->scheduler());
        editor = std::make_unique<WritingEditor>(*page);
        // Shown at a fixed size so the text is laid out and painted, which the pixel checks need.
        editor->resize(800, 600);
        editor->show();
        // Without a dictionary the editor is left with no checker, which is also the state that
        // nullptr restores.
        if (english->isAvailable())
            editor->setSpellChecker(english.get());
    }
    void cleanup()
    {
        // Reverse order of construction: the editor before the coordinator it uses, the
        // coordinator before the store and sync engine, and the temporary directory last, after
        // the database is closed.
        editor.reset();
        page.reset();
        sync.reset();
        store.reset();
        clock.reset();
        dir.reset();
    }

    void misspelledWordsAreUnderlined_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Ranges>("expected");
        // The curly apostrophe in "don’t" must be accepted as part of a correct word.
        QTest::newRow("correct words") << "All these words are right, don’t you think?" << Ranges{};
        QTest::newRow("one misspelling") << "I wrote a sentense today." << Ranges{{10, 8}};
        // The emoji is a surrogate pair of two UTF-16 units, so after it and the space "teh"
        // starts at 3.
        QTest::newRow("after a surrogate pair") << "😀 teh end" << Ranges{{3, 3}};
        QTest::newRow("in a later block") << "fine\n\nsome wrng" << Ranges{{11, 4}};
        // "**boldd**" puts "boldd" at 2; the 9 characters and " and " bring "[" to 14, so
        // "itallic" is at 15.
        QTest::newRow("inside Markdown syntax") << "**boldd** and [itallic](x)" << Ranges{{2, 5}, {15, 7}};
        QTest::newRow("numbers are not checked") << "3rd 42 a1b2" << Ranges{};
        QTest::newRow("bare URL") << "see https://exmple.org/pathh?qury=1 now" << Ranges{};
        QTest::newRow("address without a scheme") << "at www.exmple.org today" << Ranges{};
        QTest::newRow("e-mail address") << "write to me.myslf@exmple.org." << Ranges{};
        QTest::newRow("inline code") << "run `teh wrng` and ``a `teh` b`` here" << Ranges{};
        // Everything inside the parentheses is skipped. Counting "[a link](", the 24-unit URL, the
        // 9-unit title, ")" and a space puts "wrng" at 45.
        QTest::newRow("link destination and title") << "[a link](https://exmple.org/pathh \"a titel\") wrng"
                                                    << Ranges{{45, 4}};
        QTest::newRow("reference definition") << "[x]: https://exmple.org/pathh \"titel\"" << Ranges{};
        QTest::newRow("autolinks") << "<https://exmple.org/pathh> and <me@exmple.org>" << Ranges{};
        // The 18-unit address fills 4 to 21, so after the space "sentense" starts at 23.
        QTest::newRow("words beside an address") << "teh https://exmple.org sentense" << Ranges{{0, 3}, {23, 8}};
        QTest::newRow("unclosed code is text") << "a `teh" << Ranges{{3, 3}};
    }
    void misspelledWordsAreUnderlined()
    {
        if (!english->isAvailable())
            QSKIP("no en_US dictionary installed");
        QFETCH(QString, text);
        QFETCH(Ranges, expected);
        // Setting the text through the coordinator, not by typing, checks that text arriving from
        // the page is styled as well.
        page->textDidChange(text);
        QCOMPARE(editor->text(), text);
        QCOMPARE(underlined(*editor->document()), expected);
        // What the person sees: a red underline where, and only where, a word is misspelled.
        QCOMPARE(redPixels(editor.get()) > 0, !expected.isEmpty());
    }

    // The dictionary is read while the window shows: what was typed until it is there is
    // checked then, as if it had been there all along, unless another checker (or none) was
    // chosen meanwhile.
    void wordsTypedBeforeTheDictionaryIsMadeAreCheckedOnceItIs_data()
    {
        QTest::addColumn<bool>("chosenMeanwhile");
        QTest::newRow("the dictionary comes") << false;
        QTest::newRow("checking turned off meanwhile") << true;
    }
    void wordsTypedBeforeTheDictionaryIsMadeAreCheckedOnceItIs()
    {
        if (!english->isAvailable())
            QSKIP("no en_US dictionary installed");
        QFETCH(bool, chosenMeanwhile);
        // Starting without a checker makes the pending future the only way one can arrive.
        editor->setSpellChecker(nullptr); // as a new editor has none
        QPromise<const SpellChecker *> making;
        // A started promise with no result yet stands for a dictionary that is still being read.
        making.start();
        editor->setSpellCheckerWhenMade(making.future());
        editor->setFocus();
        QTest::keyClicks(editor.get(), QStringLiteral("I wrote a sentense"));
        QTest::keyClick(editor.get(), Qt::Key_Return);
        QTest::keyClick(editor.get(), Qt::Key_Return);
        QTest::keyClicks(editor.get(), QStringLiteral("fine wrng"));
        QCOMPARE(page->text(), QStringLiteral("I wrote a sentense\n\nfine wrng"));
        QVERIFY(underlined(*editor->document()).isEmpty());
        QCOMPARE(redPixels(editor.get()), 0);

        // A checker chosen after the future was handed over, here none, must win over the late
        // result.
        if (chosenMeanwhile)
            editor->setSpellChecker(nullptr);
        making.addResult(english.get());
        making.finish();
        // "sentense" is at 10. The third block begins at 20 and "wrng" follows "fine ", at 25.
        const Ranges expected = chosenMeanwhile ? Ranges{} : Ranges{{10, 8}, {25, 4}};
        // QTRY waits because the future's result reaches the editor through the event loop, not
        // inside addResult.
        QTRY_COMPARE(underlined(*editor->document()), expected);
        // Running the event loop once more and comparing again shows that nothing later adds or
        // removes an underline.
        QCoreApplication::processEvents();
        QCOMPARE(underlined(*editor->document()), expected);
        QCOMPARE(redPixels(editor.get()) > 0, !chosenMeanwhile);
        // The typed text and its history are as they were.
        QCOMPARE(page->text(), QStringLiteral("I wrote a sentense\n\nfine wrng"));
    }

    // Today's page reads the user's dictionary once it has shown: a word typed meanwhile
    // gets its mark then.
    void theUsersDictionaryComesOnceThePageShows()
    {
        if (!english->isAvailable())
            QSKIP("no en_US dictionary installed");
        // Assigning a new editor replaces the one from init, so this editor starts with no checker
        // set.
        editor = std::make_unique<WritingEditor>(*page);
        editor->resize(800, 600);
        editor->show();
        editor->setFocus();
        QTest::keyClicks(editor.get(), QStringLiteral("a wrng"));
        // QTRY waits for the dictionary to arrive after the page is shown; "wrng" follows "a " at
        // 2.
        QTRY_COMPARE(underlined(*editor->document()), (Ranges{{2, 4}}));
    }

    // An edit checks only the words it touched, and finds what a check of the whole
    // paragraph finds.
    void recheckingAnEditFindsWhatAFullCheckFinds_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        // Each row pairs a text with an edited form of it. The rows cover edits that change word
        // boundaries, code spans, links and addresses, and surrogate pairs.
        QTest::newRow("typing after a word") << "a wrng b teh" << "a wrngx b teh";
        QTest::newRow("correcting a word") << "I wrote teh end wrng" << "I wrote the end wrng";
        QTest::newRow("misspelling a word") << "the end of it" << "the ned of it";
        QTest::newRow("splitting a word") << "the endof it" << "the end of it";
        QTest::newRow("joining words") << "teh end of it" << "tehend of it";
        QTest::newRow("at the start") << "teh end wrng" << "xteh end wrng";
        QTest::newRow("at the end") << "teh end wrng" << "teh end wrn";
        QTest::newRow("emptied") << "teh end wrng" << "";
        QTest::newRow("from empty") << "" << "teh end wrng";
        QTest::newRow("replaced") << "teh end wrng" << "sentense";
        QTest::newRow("opening code") << "a teh b wrng c" << "a `teh b wrng c";
        QTest::newRow("closing code") << "a `teh b wrng c" << "a `teh b` wrng c";
        QTest::newRow("opening code far away") << "`a teh b wrng c` wrng teh" << "``a teh b wrng c` wrng teh";
        QTest::newRow("making a link") << "[a] wrng \"a titel\") teh" << "[a](wrng \"a titel\") teh";
        QTest::newRow("making an address") << "teh wrng:/exmple teh" << "teh wrng://exmple teh";
        QTest::newRow("unmaking an address") << "teh me@exmple.org teh" << "teh meexmple.org teh";
        QTest::newRow("after a surrogate pair") << "😀 teh 😀 wrng" << "😀 teh 😀x wrng";
        // Repeated identical words check that reused results are matched to the right occurrences,
        // not just by spelling.
        QTest::newRow("repeated text") << "teh teh teh teh" << "teh teh tehteh teh";
    }
    void recheckingAnEditFindsWhatAFullCheckFinds()
    {
        if (!english->isAvailable())
            QSKIP("no en_US dictionary installed");
        QFETCH(QString, before);
        QFETCH(QString, after);
        // A full check of the edited text is the reference result.
        const QList<SpellChecker::Word> full = english->misspelledWords(after);
        // This overload is given the previous text and its previous findings, and must return
        // exactly the same list as the full check.
        QCOMPARE(english->misspelledWords(after, before, english->misspelledWords(before)), full);
    }

    void underlineKeepsTheMarkdownStyle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("position");
        QTest::addColumn<double>("pixels");
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("italic");
        // The position lies inside the misspelled word, such as "o" of "boldd" at 3. The columns
        // are the expected pixel size, font weight and italic flag there.
        QTest::newRow("strong") << "**boldd**" << 3 << 17.0 << 700 << false;
        QTest::newRow("emphasis") << "*itallic*" << 3 << 17.0 << 400 << true;
        // "wrng" spans 5 to 8 inside both markers, so position 6 must carry bold and italic
        // together.
        QTest::newRow("strong in emphasis") << "*a **wrng** b*" << 6 << 17.0 << 700 << true;
        QTest::newRow("level-1 heading") << "# Headng" << 3 << 26.0 << 600 << false;
    }
    void underlineKeepsTheMarkdownStyle()
    {
        if (!english->isAvailable())
            QSKIP("no en_US dictionary installed");
        QFETCH(QString, text);
        QFETCH(int, position);
        QFETCH(double, pixels);
        QFETCH(int, weight);
        QFETCH(bool, italic);
        // Typed without a checker first, so that turning it on restyles typed text.
        editor->setSpellChecker(nullptr);
        editor->setFocus();
        QTest::keyClicks(editor.get(), text);
        QCOMPARE(page->text(), text);
        // Recorded before the checker is turned on, so restyling can be shown to add no undo step.
        const int undoSteps = editor->document()->availableUndoSteps();
        editor->setSpellChecker(english.get());

        const QTextCharFormat f = formatAt(*editor->document(), position);
        const Ranges words = underlined(*editor->document());
        // Confirms the sampled position really is underlined, so the style checks below apply to
        // an underlined word.
        QVERIFY(std::any_of(words.begin(), words.end(),
                            [&](const auto &w) { return w.first <= position && position < w.first + w.second; }));
        QCOMPARE(ScreenStyle::pixelSize(f.font()), pixels);
        QCOMPARE(f.fontWeight(), weight);
        QCOMPARE(f.fontItalic(), italic);
        QCOMPARE(editor->document()->availableUndoSteps(), undoSteps); // formats are not edits
    }

    // Once a line was painted with its underline, the underline still goes where its word
    // is: moved along its line, to another line, or with its paragraph.
    void underlineFollowsItsWord_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("typedAt");
        QTest::addColumn<int>("width");
        // typedAt is where the text is typed; width is the editor width after typing. 200 pixels
        // forces the paragraph to wrap.
        QTest::newRow("typed before it in its line") << "so " << 7 << 800;
        QTest::newRow("the column narrows") << "" << 0 << 200;
        QTest::newRow("a heading made above it") << "# " << 0 << 800;
        // -1 means the end of the text. After the trailing newline, "===" turns the line above
        // into a heading.
        QTest::newRow("its line made a heading") << "===" << -1 << 800; // the same words and lines
    }
    void underlineFollowsItsWord()
    {
        if (!english->isAvailable())
            QSKIP("no en_US dictionary installed");
        QFETCH(QString, typed);
        QFETCH(int, typedAt);
        QFETCH(int, width);
        // The trailing newline leaves an empty last line for the "===" row.
        page->textDidChange(QStringLiteral("Intro\n\nThen there was a wrng word.\n"));
        QWidget *view = editor->viewport();
        // An underline must already be painted before the change, so the test is about moving an
        // existing mark.
        QVERIFY(!redArea(view).isNull());

        QTextCursor cursor(editor->document());
        cursor.setPosition(typedAt >= 0 ? typedAt : int(page->text().size()));
        editor->setTextCursor(cursor);
        editor->setFocus();
        QTest::keyClicks(editor.get(), typed);
        editor->resize(width, 600);
        // The word's position is found again because typing may have shifted it.
        const int word = int(page->text().indexOf(QStringLiteral("wrng")));
        QCOMPARE(underlined(*editor->document()), (Ranges{{word, 4}}));
        const auto caretAt = [&](int position) {
            QTextCursor c(editor->document());
            c.setPosition(position);
            return editor->cursorRect(c);
        };
        const QRect start = caretAt(word);
        const QRect end = caretAt(word + 4);
        // Equal tops at the word's start and end show that the word is not split across lines, so
        // a single box can be compared.
        QCOMPARE(end.top(), start.top()); // one line
        const QRect red = redArea(view);
        // The underline must start and end within 2 px of the word's ends, lie below the middle of
        // its line, and not reach more than 2 px below the line's bottom.
        QVERIFY2(std::abs(red.left() - start.left()) <= 2 && std::abs(red.right() - end.left()) <= 2
                     && red.top() > start.center().y() && red.bottom() <= start.bottom() + 2,
                 qPrintable(QStringLiteral("underline at %1,%2 %3x%4, word's line from %5 to %6 at %7-%8")
                                .arg(red.x())
                                .arg(red.y())
                                .arg(red.width())
                                .arg(red.height())
                                .arg(start.left())
                                .arg(end.left())
                                .arg(start.top())
                                .arg(start.bottom())));
    }

    void choosingASuggestionReplacesTheWord_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("suggestion");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("expectedNotice");
        // Position 9 is inside "teh" (8 to 10).
        QTest::newRow("one word") << "I wrote teh end" << 9 << "the" << "I wrote the end" << "";
        // Position 11 is just past the last letter, at the end of the text; the word there must
        // still be found.
        QTest::newRow("at the word's end") << "I wrote teh" << 11 << "the" << "I wrote the" << "";
        // "alot" spans 10 to 13. A suggestion with a space is refused, so the text stays and the
        // notice is shown.
        QTest::newRow("two words are refused") << "I like it alot." << 11 << "a lot" << "I like it alot." << pasteNotice;
    }
    void choosingASuggestionReplacesTheWord()
    {
        if (!english->isAvailable())
            QSKIP("no en_US dictionary installed");
        QFETCH(QString, text);
        QFETCH(int, position);
        QFETCH(QString, suggestion);
        QFETCH(QString, result);
        QFETCH(QString, expectedNotice);
        page->textDidChange(text);

        QMenu *menu = openContextMenu(position);
        QVERIFY(menu);
        const QList<QAction *> actions = menu->actions();
        const auto chosen = std::find_if(actions.begin(), actions.end(),
                                         [&](QAction *a) { return a->text() == suggestion; });
        QVERIFY2(chosen != actions.end(), qPrintable(menuTexts(menu).join(u'|')));
        (*chosen)->trigger();
        // The menu is closed by hand because it was opened without exec and triggering an action
        // does not dismiss it.
        menu->close();

        QCOMPARE(editor->text(), result);
        QCOMPARE(page->text(), result);
        QCOMPARE(notice(), expectedNotice);
        QVERIFY(!page->isWritingActive()); // not a typed edit
        // After a replacement no misspelling is left; after a refusal "alot" keeps its underline.
        QCOMPARE(underlined(*editor->document()).isEmpty(), expectedNotice.isEmpty());
        if (expectedNotice.isEmpty()) {
            // The replacement must be a single undoable step that also restores the coordinator's
            // text.
            editor->undo();
            QCOMPARE(page->text(), text);
        }
    }

    void correctWordsOfferNoSuggestions()
    {
        if (!english->isAvailable())
            QSKIP("no en_US dictionary installed");
        page->textDidChange(QStringLiteral("the end"));
        QMenu *menu = openContextMenu(1);
        QVERIFY(menu);
        // "then" would be a likely suggestion for "the" if correct words were offered
        // alternatives.
        QVERIFY(!menuTexts(menu).contains(QStringLiteral("then")));
        menu->close();
    }

    void withoutADictionaryNothingIsChecked_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QByteArray>("library");
        // The default library name. The last two rows name a library that does not exist, and a
        // real library that lacks Enchant's functions.
        const QByteArray enchant = SpellChecker::enchantLibrary;
        const QStringList english{QStringLiteral("en_US")};
        QTest::newRow("unknown language") << QStringList{QStringLiteral("zz_ZZ")} << enchant;
        QTest::newRow("no language") << QStringList{} << enchant;
        QTest::newRow("empty tag") << QStringList{QString()} << enchant;
        QTest::newRow("no Enchant library") << english << QByteArray("libtamsel-no-enchant.so.2");
        QTest::newRow("a library without Enchant's functions") << english << QByteArray("libz.so.1");
    }
    void withoutADictionaryNothingIsChecked()
    {
        QFETCH(QStringList, languages);
        QFETCH(QByteArray, library);
        // Built per row with its own language list and library name; it is independent of the
        // shared checker.
        const SpellChecker none(languages, library.constData());
        QVERIFY(!none.isAvailable());
        // A checker that is not available treats every word as correct and offers nothing.
        QVERIFY(none.isCorrect(QStringLiteral("teh")));
        QVERIFY(none.suggestions(QStringLiteral("teh")).isEmpty());

        editor->setSpellChecker(&none);
        page->textDidChange(QStringLiteral("**teh** wrng"));
        QVERIFY(underlined(*editor->document()).isEmpty());
        // Markdown styling still applies without a dictionary: position 3 inside "**teh**" is
        // bold.
        QCOMPARE(formatAt(*editor->document(), 3).fontWeight(), 700);
        QMenu *menu = openContextMenu(3);
        QVERIFY(menu);
        QVERIFY(!menuTexts(menu).contains(QStringLiteral("the")));
        menu->close();
        // Detached before the local checker is destroyed at the end of the function.
        editor->setSpellChecker(nullptr);
    }

    void theArchiveReaderIsNotChecked()
    {
        // The read-only editor is made from a plain string, without the coordinator or any
        // checker.
        std::unique_ptr<WritingEditor> reader(WritingEditor::readOnly(QStringLiteral("teh wrng")));
        QVERIFY(underlined(*reader->document()).isEmpty());
    }
};

// QTEST_MAIN makes a QApplication here, which the widget tests need.
QTEST_MAIN(SpellCheckTest)
#include "tst_spellcheck.moc"
