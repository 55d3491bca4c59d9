/*
 * Tests how MarkdownStyler styles a QTextDocument: the character formats and paragraph styles it
 * gives each construct, that styling leaves undo history and modification alone, and that
 * restyling after random edits in a WritingEditor matches a restyle of the whole text. The helpers
 * read formats back from block layouts. Page builds a journal store, sync engine and coordinator
 * around an editor, plus a read-only editor of the same width. differenceFromAFullRestyle compares
 * the two block by block: formats, underlined words, paragraph styles and line layout. Random
 * edits come from a seeded generator, so a failing row repeats exactly.
 */
#include "EditorLayout.h"
#include "FakeClock.h"
#include "MarkdownStyler.h"
#include "OfflineSyncEngine.h"
#include "ScreenStyle.h"
#include "SpellChecker.h"
#include "WritingEditor.h"
#include "journal/JournalStore.h"
#include "writing/WritingCoordinator.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPalette>
#include <QPlainTextDocumentLayout>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// The layout format at a position of the whole text (an empty format where none is set).
QTextCharFormat formatAt(const QTextDocument &doc, int position)
{
    // Formats are stored per block in local offsets, so the whole-text position is made local. For
    // example, in "a\n\n**b**" position 5 lies in the block starting at 3, which gives local
    // offset 2.
    const QTextBlock block = doc.findBlock(position);
    const int local = position - block.position();
    // Ranges are half-open, [start, start + length), and the first one containing the offset wins.
    for (const QTextLayout::FormatRange &r : block.layout()->formats()) {
        if (r.start <= local && local < r.start + r.length)
            return r.format;
    }
    // A default QTextCharFormat has no properties, which the plain-text row checks for.
    return {};
}

// A document laid out as the editor lays it out (contents changes need a layout).
struct PlainDocument : QTextDocument {
    PlainDocument() { setDocumentLayout(new QPlainTextDocumentLayout(this)); }
};

// True when any block's layout carries formats; used to tell styled from unstyled documents.
bool hasAnyFormat(const QTextDocument &doc)
{
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (!b.layout()->formats().isEmpty())
            return true;
    }
    return false;
}

// Monospacing as a reader sees it: a narrow and a wide letter take the same room. Some
// monospaced fonts (Noto Sans Mono) do not set the flag that QFontInfo::fixedPitch reads.
bool hasEqualAdvances(const QFont &font)
{
    const QFontMetricsF metrics(font);
    // In a proportional font 'i' is much narrower than 'M', so equal advances mean every letter
    // takes the same room.
    return qFuzzyCompare(metrics.horizontalAdvance(u'i'), metrics.horizontalAdvance(u'M'));
}

// A page with the Markdown a writer uses, misspellings, and the constructs whose blocks
// reach past blank lines (lists, fenced and indented code, HTML comments, references).
const char *const richPage = R"(# Morning pages

I wrote a sentense today, **slowly** and *quietly*, with `code` and [a link](u).

- one item
- two items

  still the second item
  - nested item

1. first
2. second

> a quote with a [link](u)
> and *more*

```
fenced code

still code
```

    indented code

after the code ~~gone~~

<!-- a comment

still a comment -->

| a | b |
|---|---|
| 1 | 2 |

Title
=====

The end of teh page.
)";

// Snippets typed at random places, one key each.
const QStringList snippets = {
    "a", "e", " ", "teh", "wrng", "word", "#", "# ", "*", "**", "_", "`", "```", "~~~", "~~", ">", "> ",
    "- ", "1. ", "  ", "    ", "[", "](u)", "]: /u", "<!--", "-->", "<pre>", "</pre>", "|", "| a |", "---",
    "===", "é", "😀",
};

// One paragraph, never a Return pressed, with misspellings, code and addresses, a dozen
// lines long: the faults it shows (lines not moved by the page's inset, words not checked
// again where an edit changed what is skipped) show within its first edits.
QString longParagraph()
{
    // With eleven entries and a step of 7, which is coprime with 11, each run of eleven words
    // visits every entry once. The i / 11 term shifts each round's order by one.
    static const char *pool[] = {"morning", "teh", "river", "wrng", "`a code`", "and", "https://example.org/pathh",
                                 "[linkk](https://exmple.org \"a titel\")", "<mailto:me@exmple.org>", "sentense", "of"};
    QString text;
    // Stops at 700 UTF-16 units or more; each word adds at least two, so the loop ends.
    for (int i = 0; text.size() < 700; ++i) {
        text += QLatin1String(pool[(i * 7 + i / 11) % 11]);
        text += u' ';
    }
    return text;
}

// Types a text one key per character (one key for a surrogate pair).
void type(QWidget *editor, const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A high surrogate takes its low surrogate with it, so an emoji is one key; i then skips
        // the second unit.
        const qsizetype units = text[i].isHighSurrogate() ? 2 : 1;
        const QString key = text.mid(i, units);
        i += units - 1;
        // ASCII goes through keyClick, which maps the character to a key code. Other text is sent
        // as a press and a release with Key_unknown, carrying only the text.
        if (key[0].unicode() < 128) {
            QTest::keyClick(editor, key[0].toLatin1());
            continue;
        }
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, key);
        QApplication::sendEvent(editor, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, key);
        QApplication::sendEvent(editor, &release);
    }
}

// Prints each range as start+length with weight, italic, point size and underline style, for
// failure messages.
QString describeFormats(const QList<QTextLayout::FormatRange> &formats)
{
    QStringList parts;
    for (const QTextLayout::FormatRange &r : formats)
        parts.append(QStringLiteral("%1+%2 w%3 i%4 s%5 u%6")
                         .arg(r.start)
                         .arg(r.length)
                         .arg(r.format.fontWeight())
                         .arg(r.format.fontItalic())
                         .arg(r.format.fontPointSize())
                         .arg(r.format.underlineStyle()));
    return parts.join(QStringLiteral(", "));
}

// Where the editor differs from the whole text styled afresh, or an empty text: the
// formats of each block from the styling of the whole text, each block's paragraph style
// from a new editor, and the lines that editor's layout gives each block.
QString differenceFromAFullRestyle(const WritingEditor &editor, WritingEditor &fresh, const SpellChecker *checker)
{
    const QTextDocument &doc = *editor.document();
    // This is the text the styler reads. Its positions are matched against block positions below.
    const QString text = MarkdownStyler::plainText(&doc);
    if (editor.text() != text)
        return QStringLiteral("the editor's text differs from its document's");
    // Styling the whole text once gives the reference ranges, in whole-text positions.
    const QList<QTextLayout::FormatRange> all = MarkdownStyler::formats(text);
    // The same blocks, line separators inside blocks kept.
    QStringList blocks;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        blocks.append(block.text());
    // The fresh editor gets the same blocks joined by newlines, so both documents have the same
    // block count and are walked in step.
    fresh.setText(blocks.join(u'\n'));
    QTextBlock expected = fresh.document()->begin();
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next(), expected = expected.next()) {
        const int start = block.position();
        // end leaves out the block's paragraph separator, which block.length() counts. A block
        // "ab" at 0 has length 3 and end 2.
        const int end = start + block.length() - 1;
        QList<QTextLayout::FormatRange> wanted;
        // Each whole-text range is clipped to [start, end) and made local; ranges that miss the
        // block (to <= from) are dropped. A range 3+5 against a block at 5..10 becomes 0+3.
        for (const QTextLayout::FormatRange &r : all) {
            const int from = std::max(r.start, start);
            const int to = std::min(r.start + r.length, end);
            if (to > from)
                wanted.append({from - start, to - from, r.format});
        }
        const QString where = QStringLiteral("block %1 (%2): ").arg(block.blockNumber()).arg(block.text());
        // The list comparison is ordered, so the ranges must come in the same order as well.
        if (block.layout()->formats() != wanted)
            return where + QStringLiteral("formats [%1], a full restyle gives [%2]")
                               .arg(describeFormats(block.layout()->formats()), describeFormats(wanted));
        // Underlined words live in the block's BlockData; a block without it counts as having
        // none.
        const auto *data = dynamic_cast<const BlockData *>(block.userData());
        const QList<SpellChecker::Word> underlined = data ? data->underlined : QList<SpellChecker::Word>{};
        const QString blockText = text.mid(start, end - start); // line separators as the styler reads them
        // A fresh check of the block's text alone must find exactly the underlined words. Without
        // a checker (no en_US dictionary) nothing may be underlined.
        if (underlined != (checker ? checker->misspelledWords(blockText) : QList<SpellChecker::Word>{}))
            return where + QStringLiteral("other words underlined than a full check finds");
        if (EditorLayout::paragraphStyle(block) != EditorLayout::paragraphStyle(expected))
            return where + QStringLiteral("another paragraph style");
        const QRectF rect = editor.document()->documentLayout()->blockBoundingRect(block);
        const QRectF expectedRect = fresh.document()->documentLayout()->blockBoundingRect(expected);
        // Equal line counts here also keep lineAt(i) valid for both blocks in the loop below.
        if (rect.size() != expectedRect.size() || block.lineCount() != expected.lineCount())
            return where + QStringLiteral("laid out in another size");
        for (int i = 0; i < block.layout()->lineCount(); ++i) {
            const QTextLine line = block.layout()->lineAt(i);
            const QTextLine other = expected.layout()->lineAt(i);
            if (line.position() != other.position() || line.textLength() != other.textLength())
                return where + QStringLiteral("line %1 laid out elsewhere").arg(i);
        }
    }
    // An empty string means no difference was found.
    return {};
}

// Today's page in an editor with the en_US spell checker (when installed), and a
// read-only editor as wide to style texts afresh in.
struct Page {
    // Members initialise in declaration order: the directory before the store's file path, and the
    // clock and store before the sync engine and coordinator that use them.
    QTemporaryDir dir;
    FakeClock clock{Instant::fromUtc(2024, 3, 5, 9, 0), QTimeZone(3600)};
    std::shared_ptr<JournalStore> store = JournalStore::open(dir.filePath("journal.sqlite"));
    std::shared_ptr<SyncEngine> sync = makeOfflineSyncEngine(store, clock.scheduler());
    WritingCoordinator coordinator{store,
                                   sync,
                                   WritingDayPolicy::standard(),
                                   true,
                                   clock.nowFunction(),
                                   clock.timeZoneFunction(),
                                   clock.uptimeFunction(),
                                   clock.scheduler()};
    SpellChecker english{QStringList{QStringLiteral("en_US")}};
    // Null when en_US is not installed; every comparison then expects no underlines.
    const SpellChecker *checker = english.isAvailable() ? &english : nullptr;
    std::unique_ptr<WritingEditor> editor;
    std::unique_ptr<WritingEditor> fresh{WritingEditor::readOnly(QString())};

    explicit Page(const QString &text)
    {
        // The coordinator holds the starting text before the editor is constructed on it.
        coordinator.textDidChange(text);
        editor = std::make_unique<WritingEditor>(coordinator);
        for (WritingEditor *e : {editor.get(), fresh.get()}) {
            e->setSpellChecker(checker);
            // The same size in both editors, so lines wrap at the same width, which the layout
            // comparison needs.
            e->resize(500, 400);
            e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn); // the same column in both
            e->show();
        }
    }
};

} // namespace

class MarkdownStylerTest : public QObject {
    Q_OBJECT

private slots:
    void stylesAtTheSpansRanges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("position");
        QTest::addColumn<double>("pixels"); // 0: no format at all
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<bool>("monospaced");
        QTest::addColumn<QString>("colour"); // "", secondary, tertiary, link
        QTest::addColumn<bool>("struck");

        // When pixels is 0, only the empty format is checked and the other columns go unused.
        QTest::newRow("plain text") << "plain words" << 3 << 0.0 << 400 << false << false << "" << false;
        QTest::newRow("level-1 heading") << "# Title" << 2 << 26.0 << 600 << false << false << "" << false;
        QTest::newRow("level-1 heading's marker") << "# Title" << 0 << 26.0 << 600 << false << false << "tertiary"
                                                  << false;
        QTest::newRow("level-2 heading") << "## Title" << 4 << 22.0 << 600 << false << false << "" << false;
        QTest::newRow("level-4 heading") << "#### Four" << 5 << 17.0 << 600 << false << false << "" << false;
        QTest::newRow("strong in emphasis") << "*a **b** c*" << 5 << 17.0 << 700 << true << false << "" << false;
        QTest::newRow("strong in a heading") << "# a **b**" << 6 << 26.0 << 700 << false << false << "" << false;
        // The code span keeps its own smaller size inside a 26-pixel heading.
        QTest::newRow("inline code in a heading") << "# `x`" << 3 << 15.5 << 400 << false << true << "" << false;
        QTest::newRow("block quote") << "> quote [l](u)" << 3 << 17.0 << 400 << true << false << "secondary" << false;
        QTest::newRow("link in a block quote") << "> quote [l](u)" << 9 << 17.0 << 400 << true << false << "link"
                                               << false;
        QTest::newRow("strikethrough") << "~~gone~~" << 3 << 17.0 << 400 << false << false << "secondary" << true;
        // Position 5 is the 'o' of "code", after the four units of "```\n".
        QTest::newRow("code block") << "```\ncode\n```" << 5 << 15.5 << 400 << false << true << "" << false;
        // The emoji takes two units, so "😀 **" puts 'b' at position 5.
        QTest::newRow("after a surrogate pair") << "😀 **b**" << 5 << 17.0 << 700 << false << false << "" << false;
        // Position 5 is the 'b' of the third block, which starts at 3 after "a" and an empty
        // block.
        QTest::newRow("in a later block") << "a\n\n**b**" << 5 << 17.0 << 700 << false << false << "" << false;
    }
    void stylesAtTheSpansRanges()
    {
        QFETCH(QString, text);
        QFETCH(int, position);
        QFETCH(double, pixels);
        QFETCH(int, weight);
        QFETCH(bool, italic);
        QFETCH(bool, monospaced);
        QFETCH(QString, colour);
        QFETCH(bool, struck);

        PlainDocument doc;
        // The styler is attached before the text is set, so it styles through the document's
        // content changes.
        MarkdownStyler styler(&doc);
        doc.setPlainText(text);
        const QTextCharFormat f = formatAt(doc, position);
        if (pixels == 0) {
            QVERIFY(f.properties().isEmpty());
            return;
        }
        QCOMPARE(ScreenStyle::pixelSize(f.font()), pixels);
        QCOMPARE(f.fontWeight(), weight);
        QCOMPARE(f.fontItalic(), italic);
        QCOMPARE(f.fontStrikeOut(), struck);
        // Only inline code spans get a background: the text has a backtick but does not open a
        // fence. The code block row expects none.
        QCOMPARE(f.background().style() != Qt::NoBrush, monospaced && text.contains(u'`') && !text.startsWith("```"));
        QCOMPARE(hasEqualAdvances(f.font()), monospaced);
        const QColor textColour = QApplication::palette().color(QPalette::Text);
        const QColor page = QApplication::palette().color(QPalette::Base);
        if (colour.isEmpty())
            QVERIFY(!f.hasProperty(QTextFormat::ForegroundBrush));
        else if (colour == "link")
            QCOMPARE(f.foreground().color(), ScreenStyle::readable(QApplication::palette().color(QPalette::Link), page));
        else {
            // Fainter than the text and still readable: dimmed text at 4.5:1, marks at 3:1.
            const qreal ratio = ScreenStyle::contrast(f.foreground().color(), page);
            QVERIFY(ratio < ScreenStyle::contrast(textColour, page));
            QVERIFY(ratio >= (colour == "tertiary" ? ScreenStyle::markContrast : ScreenStyle::textContrast));
            // Marks (tertiary) fall below the text contrast; dimmed text (secondary) stays at or
            // above it.
            QCOMPARE(ratio < ScreenStyle::textContrast, colour == "tertiary");
        }
    }

    void formatsCoverWholeUnitRanges()
    {
        // "**b**": marker, letter, marker as three runs in UTF-16 units.
        const QList<QTextLayout::FormatRange> f = MarkdownStyler::formats(QStringLiteral("😀 **b**"));
        // Only the three runs of "**b**" are formatted; the emoji and space before them get no
        // range.
        QCOMPARE(f.size(), 3);
        QCOMPARE(std::pair(f[0].start, f[0].length), std::pair(3, 2));
        QCOMPARE(std::pair(f[1].start, f[1].length), std::pair(5, 1));
        QCOMPARE(std::pair(f[2].start, f[2].length), std::pair(6, 2));
    }

    void paragraphStyles_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("block");
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("after");
        QTest::addColumn<double>("indent"); // of the first line
        QTest::addColumn<QString>("prefix"); // drawn before the wrapped lines' start

        QTest::newRow("plain paragraph") << "words" << 0 << 0.0 << 6.0 << 0.0 << "";
        QTest::newRow("level-1 heading") << "# Title" << 0 << 10.0 << 6.0 << 0.0 << "";
        QTest::newRow("level-2 heading") << "## Title" << 0 << 10.0 << 6.0 << 0.0 << "";
        QTest::newRow("level-4 heading") << "#### Four" << 0 << 6.0 << 6.0 << 0.0 << "";
        QTest::newRow("block quote") << "> quote" << 0 << 0.0 << 6.0 << 0.0 << "";
        QTest::newRow("list item") << "- item" << 0 << 0.0 << 2.0 << 0.0 << "- ";
        // The second block "  - b" is indented 14 for its nesting, and its prefix is "  - ".
        QTest::newRow("nested list item") << "- a\n  - b" << 1 << 0.0 << 2.0 << 14.0 << "  - ";
        QTest::newRow("ordered list item") << "10. item" << 0 << 0.0 << 2.0 << 0.0 << "10. ";
        QTest::newRow("paragraph after a heading") << "# Title\nwords" << 1 << 0.0 << 6.0 << 0.0 << "";
    }
    void paragraphStyles()
    {
        QFETCH(QString, text);
        QFETCH(int, block);
        QFETCH(double, before);
        QFETCH(double, after);
        QFETCH(double, indent);
        QFETCH(QString, prefix);

        PlainDocument doc;
        MarkdownStyler styler(&doc);
        doc.setPlainText(text);
        const std::optional<ParagraphStyle> style = EditorLayout::paragraphStyle(doc.findBlockByNumber(block));
        QVERIFY(style);
        // Every styled block gets the same line height multiple.
        QCOMPARE(style->lineHeightMultiple, 1.45);
        QCOMPARE(style->spacingBefore, before);
        QCOMPARE(style->spacingAfter, after);
        QCOMPARE(style->firstLineHeadIndent, indent);
        // Wrapped lines start after the prefix: the head indent is the first-line indent plus the
        // prefix's width in the editor font.
        QCOMPARE(style->headIndent, indent + QFontMetricsF(WritingEditor::editorFont()).horizontalAdvance(prefix));
    }

    void removingTheMarkerRestoresTheBaseStyle()
    {
        PlainDocument doc;
        MarkdownStyler styler(&doc);
        QTextCursor cursor(&doc);
        cursor.insertText(QStringLiteral("# Title"));
        QCOMPARE(ScreenStyle::pixelSize(formatAt(doc, 3).font()), 26.0);
        QCOMPARE(EditorLayout::paragraphStyle(doc.begin())->spacingBefore, 10.0);
        cursor.setPosition(0);
        // Deleting '#' leaves " Title", which is no heading, so every format goes and the editor's
        // base paragraph style returns.
        cursor.deleteChar();
        QVERIFY(!hasAnyFormat(doc));
        QCOMPARE(EditorLayout::paragraphStyle(doc.begin()), WritingEditor::editorParagraphStyle());
        // An emptied page keeps no paragraph style of its own.
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        // On an empty document paragraphStyle gives no value at all.
        QVERIFY(!EditorLayout::paragraphStyle(doc.begin()));
    }

    void stylingLeavesTheHistoryAndModificationAlone()
    {
        PlainDocument doc;
        QTextCursor cursor(&doc);
        cursor.insertText(QStringLiteral("# Title"));
        cursor.insertBlock();
        cursor.insertText(QStringLiteral("*more*"));
        cursor.insertBlock();
        cursor.insertText(QStringLiteral("- item"));
        doc.setModified(false);
        const int undoSteps = doc.availableUndoSteps();
        const int revision = doc.revision();

        // The text is there before the styler; constructing it styles the existing text at once.
        MarkdownStyler styler(&doc);
        QVERIFY(hasAnyFormat(doc));
        // The last block "- item" gets the list spacing after.
        QCOMPARE(EditorLayout::paragraphStyle(doc.lastBlock())->spacingAfter, 2.0);
        // Styling must add no undo step, leave the revision unchanged and not mark the document
        // modified.
        QCOMPARE(doc.availableUndoSteps(), undoSteps);
        QCOMPARE(doc.revision(), revision);
        QVERIFY(!doc.isModified());
        QCOMPARE(doc.toPlainText(), QStringLiteral("# Title\n*more*\n- item"));
    }

    // Edits restyle only what they change; what the person sees stays that of a restyle
    // of the whole text.
    void editsLookAsAFullRestyle_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("edits");
        QTest::addColumn<int>("checkedFrom"); // the edits before it are made, not compared
        // A long run in rows of their own, each making the edits before its share again; the
        // first edits meet the longest text, and their shares are shorter.
        const int shares[] = {0, 250, 500, 1000, 1500};
        for (const auto &[seed, name] : {std::pair{1u, "rich page"}, std::pair{2u, "rich page, other edits"}})
            for (int i = 0; i + 1 < int(std::size(shares)); ++i)
                QTest::addRow("%s, edits %d-%d", name, shares[i] + 1, shares[i + 1])
                    << seed << QString::fromUtf8(richPage) << shares[i + 1] << shares[i];
        // From an empty page all 1000 edits are compared.
        QTest::newRow("from an empty page") << 3u << QString() << 1000 << 0;
        QTest::newRow("one long paragraph") << 4u << longParagraph() << 60 << 0;
    }
    void editsLookAsAFullRestyle()
    {
        QFETCH(quint32, seed);
        QFETCH(QString, text);
        QFETCH(int, edits);
        QFETCH(int, checkedFrom);
        Page page(text);
        WritingEditor &editor = *page.editor;
        const SpellChecker *checker = page.checker;
        WritingEditor &fresh = *page.fresh;

        // Seeded, so a failing row repeats the same edits.
        QRandomGenerator random(seed);
        QStringList log;
        for (int step = 0; step < edits; ++step) {
            const int length = int(editor.text().size());
            QTextCursor cursor = editor.textCursor();
            // Positions are in UTF-16 units; bounded(length + 1) allows the end of the text.
            cursor.setPosition(random.bounded(length + 1));
            // One edit in eight acts on a selection reaching up to 39 units forward, capped at the
            // end.
            if (random.bounded(8) == 0)
                cursor.setPosition(std::min(length, cursor.position() + random.bounded(40)), QTextCursor::KeepAnchor);
            editor.setTextCursor(cursor);
            // The shares of choice are 50 typing, 12 Return, 3 Shift+Return, 15 Backspace, 8
            // Delete, 8 undo and 4 redo, out of 100.
            const int choice = random.bounded(100);
            QString edit = QStringLiteral("at %1-%2: ").arg(cursor.anchor()).arg(cursor.position());
            if (choice < 50) {
                const QString snippet = snippets[random.bounded(snippets.size())];
                edit += QStringLiteral("type \"%1\"").arg(snippet);
                type(&editor, snippet);
            } else if (choice < 62) {
                edit += QStringLiteral("return");
                QTest::keyClick(&editor, Qt::Key_Return);
            } else if (choice < 65) {
                edit += QStringLiteral("shift+return");
                // Shift+Return makes a line separator inside the block rather than a new block.
                QTest::keyClick(&editor, Qt::Key_Return, Qt::ShiftModifier);
            } else if (choice < 80) {
                edit += QStringLiteral("backspace");
                QTest::keyClick(&editor, Qt::Key_Backspace);
            } else if (choice < 88) {
                edit += QStringLiteral("delete");
                QTest::keyClick(&editor, Qt::Key_Delete);
            } else if (choice < 96) {
                edit += QStringLiteral("undo");
                editor.undo();
            } else {
                edit += QStringLiteral("redo");
                editor.redo();
            }
            log.append(edit);
            // Uncompared steps still edit, so the text at the first compared step is the same in
            // every row of a seed.
            if (step < checkedFrom)
                continue;
            const QString difference = differenceFromAFullRestyle(editor, fresh, checker);
            // The message gives the seed, the step, the edit, the difference, the last eight edits
            // and the whole text, enough to replay it.
            QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("seed %1, edit %2 (%3): %4\nlast edits: %5\ntext: %6")
                                                          .arg(seed)
                                                          .arg(step)
                                                          .arg(edit, difference, log.mid(log.size() - 8).join(u'|'),
                                                               editor.text())));
        }
        // After every edit, the coordinator ends up with the editor's text.
        QCOMPARE(page.coordinator.text(), editor.text());
    }

    // The document does not report the undo that takes a refused insertion back.
    void aRefusedInsertionLeavesTheStyling()
    {
        Page page(QStringLiteral("a **b** c"));
        QTextCursor cursor(page.editor->document());
        cursor.setPosition(2);
        // The insertion lands at 2, just before "**b**"; it is taken back, and the styling must
        // still match a full restyle.
        cursor.insertText(QStringLiteral("two words ")); // without a key press: refused
        QCOMPARE(page.editor->text(), QStringLiteral("a **b** c"));
        const QString difference = differenceFromAFullRestyle(*page.editor, *page.fresh, page.checker);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    void noRestyleWhileComposing()
    {
        bool composing = true;
        PlainDocument doc;
        // While the callback reports composing, the styler leaves the document unstyled.
        MarkdownStyler styler(&doc, [&] { return composing; });
        doc.setPlainText(QStringLiteral("**b**"));
        QVERIFY(!hasAnyFormat(doc));
        composing = false;
        // After composing ends, an explicit restyle() applies the formats: position 2 is the 'b',
        // in bold weight 700.
        styler.restyle();
        QCOMPARE(formatAt(doc, 2).fontWeight(), 700);
    }
};

// Runs each private slot in declaration order, each one with every row of its _data slot.
QTEST_MAIN(MarkdownStylerTest)
#include "tst_markdownstyler.moc"
