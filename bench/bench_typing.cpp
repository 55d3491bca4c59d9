#include "BenchPage.h"
#include "BenchRatio.h"

#include "WritingEditor.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <algorithm>
#include <memory>

// One typed key as a person feels it: the key event into a shown widget holding a long
// page, through whatever the widget does with it, and the layout and painting it asks
// for before the next frame. The product's editor (Markdown styling, spell checking, the
// page's coordinator) against a bare plain-text widget holding the same page.
namespace {

// The i-th word of a journal page's prose, with a misspelling now and then.
QString plainWord(int i)
{
    static const char *pool[] = {"morning", "light", "the", "river", "wrote", "slowly", "and", "quiet", "pages", "of",
                                 "walked", "along", "water", "remembered", "everything", "small", "wrng", "kitchen"};
    return QLatin1String(pool[(i * 7 + i / 18) % 18]);
}

// The i-th word with the Markdown a writer uses now and then: links only where asked for.
QString proseWord(int i, bool links = true)
{
    const QString word = plainWord(i);
    if (i % 23 == 5)
        return QStringLiteral("**") + word + QStringLiteral("**");
    if (i % 31 == 9)
        return u'*' + word + u'*';
    if (i % 97 == 40)
        return u'`' + word + u'`';
    if (links && i % 89 == 60)
        return u'[' + word + QStringLiteral("](https://example.org)");
    return word;
}

// A journal page of prose in paragraphs of 60 words, with section headings, list items
// and quotes.
QString markdownPage(int words)
{
    QString text;
    int paragraph = 0;
    int inParagraph = 0;
    for (int i = 0; i < words; ++i) {
        if (inParagraph == 0) {
            if (paragraph % 12 == 0)
                text += QStringLiteral("## Day notes\n\n");
            if (paragraph % 5 == 3)
                text += QStringLiteral("- ");
            else if (paragraph % 7 == 4)
                text += QStringLiteral("> ");
        }
        text += proseWord(i);
        if (++inParagraph == 60) {
            text += QStringLiteral(".\n\n");
            inParagraph = 0;
            ++paragraph;
        } else {
            text += u' ';
        }
    }
    return text;
}

// A page of prose in one-line paragraphs of 7 or 8 words, 132 paragraphs to 1,000 words
// (1,320 lines of text, and as many blank lines between them, in 10,000 words). The
// paragraph that holds the page's middle is the one being written: the page's widest
// line, with room left on it.
QString shortParagraphPage(int words)
{
    QString text;
    const int paragraphs = words * 132 / 1000;
    for (int i = 0; i < words; ++i) {
        text += proseWord(i, false);
        const bool ends = (i + 1) * qint64(paragraphs) / words != i * qint64(paragraphs) / words;
        text += ends ? QStringLiteral(".\n\n") : QStringLiteral(" ");
    }
    const QFontMetricsF metrics(WritingEditor::editorFont());
    qreal widest = 0;
    for (const QStringView line : QStringView(text).split(u'\n'))
        widest = std::max(widest, metrics.horizontalAdvance(line.toString()));
    // Short words added at its end leave the page's middle inside it.
    const qsizetype end = text.indexOf(QStringLiteral(".\n\n"), text.size() / 2);
    const qsizetype start = text.lastIndexOf(u'\n', end) + 1;
    QString added;
    for (int i = 0; metrics.horizontalAdvance(text.mid(start, end - start) + added + u'.') <= widest; ++i)
        added += i % 2 ? QStringLiteral(" of") : QStringLiteral(" and");
    text.insert(end, added);
    return text;
}

// One paragraph of `characters` characters, never a Return pressed: one word in
// `misspeltEvery` misspelled (0: none).
QString longParagraph(int characters, int misspeltEvery)
{
    static const char *pool[] = {"morning", "light", "the", "river", "wrote", "slowly", "and", "quiet", "pages", "of",
                                 "walked", "along", "water", "remembered", "everything", "small", "kitchen"};
    QString text;
    for (int i = 0; text.size() < characters; ++i) {
        text += misspeltEvery > 0 && i % misspeltEvery == 1 ? QStringLiteral("wrng") : QLatin1String(pool[(i * 7 + i / 17) % 17]);
        text += i % 15 == 14 ? QStringLiteral(". ") : QStringLiteral(" ");
    }
    text.truncate(characters);
    return text;
}

// The text of a benchmark's row: a page of `words` words, or, for the long-paragraph
// rows (second argument > 0), one paragraph of `characters` characters.
QString textOf(const benchmark::State &state)
{
    if (state.range(1) == 0)
        return markdownPage(int(state.range(0)));
    return longParagraph(int(state.range(0)), int(state.range(1)) == 1 ? 0 : int(state.range(1)));
}

void setUp(QPlainTextEdit &editor)
{
    // The column is 680 wide in the product's editor; the bare widget gets the same.
    editor.resize(900, 700);
    editor.show();
    // The caret at the end of a paragraph in the middle of the page, where a person writes;
    // in one long paragraph, at a word's end in its middle.
    const QString text = editor.toPlainText();
    QTextCursor cursor(editor.document());
    qsizetype at = text.indexOf(QStringLiteral(".\n\n"), text.size() / 2);
    if (at < 0)
        at = text.indexOf(u' ', text.size() / 2);
    cursor.setPosition(int(at));
    editor.setTextCursor(cursor);
    QCoreApplication::processEvents();
}

void sendKey(QWidget *target, int key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

// The timed part of a key: the key, then the layout and painting it posted. Out of line so
// that a profiler can collect it alone (valgrind --toggle-collect='*timedKey*').
__attribute__((noinline)) void timedKey(QWidget *target, int key, const QString &text)
{
    sendKey(target, key, text);
    QCoreApplication::sendPostedEvents();
}

// A key and its taking back, neither timed: the first key of a day does what later ones
// don't (the day's goal and a writing session start with it), and a run of repetitions
// would count it once each.
void warmUp(QPlainTextEdit &editor, int key, const QString &text)
{
    sendKey(&editor, key, text);
    sendKey(&editor, Qt::Key_Backspace, QString());
    QCoreApplication::sendPostedEvents();
}

// Types the key (timed: the event, then the layout and paint it posted), then takes it back
// (not timed) so that every key meets the same page.
void typeAndTakeBack(benchmark::State &state, QPlainTextEdit &editor, int key, const QString &text)
{
    warmUp(editor, key, text);
    for (auto _ : state) {
        timedKey(&editor, key, text);
        state.PauseTiming();
        sendKey(&editor, Qt::Key_Backspace, QString());
        QCoreApplication::sendPostedEvents();
        state.ResumeTiming();
    }
}

void typeLetters(benchmark::State &state, QPlainTextEdit &editor)
{
    typeAndTakeBack(state, editor, Qt::Key_A, QStringLiteral("a"));
}

// A narrow letter, as many are ("t", "i", "l", "r"): after the Backspace that took the last
// one back, it makes the line being written wider by less than it shrank.
void typeNarrowLetters(benchmark::State &state, QPlainTextEdit &editor)
{
    typeAndTakeBack(state, editor, Qt::Key_T, QStringLiteral("t"));
}

// A page of {words} words whose section headings are level 1 ("# Day notes").
QString headingPage(const benchmark::State &state)
{
    return markdownPage(int(state.range(0))).replace(QStringLiteral("## Day notes"), QStringLiteral("# Day notes"));
}

// Types "#" at the start of a heading line in the middle of the page (timed: "# Day notes"
// becomes "## Day notes", a taller line in the styled editor), then takes it back (not timed).
void typeHeadingMarkers(benchmark::State &state, QPlainTextEdit &editor)
{
    const QString text = editor.toPlainText();
    const int at = int(text.indexOf(QStringLiteral("\n# "), text.size() / 2)) + 1;
    QTextCursor cursor(editor.document());
    cursor.setPosition(at);
    editor.setTextCursor(cursor);
    QCoreApplication::processEvents();
    typeAndTakeBack(state, editor, Qt::Key_NumberSign, QStringLiteral("#"));
    if (!editor.toPlainText().mid(at).startsWith(QStringLiteral("# Day notes")))
        state.SkipWithError("the heading was not restored");
}

// Types "#" at the start of a paragraph in the middle of the page (not timed), then the space
// that makes the line a heading (timed), then takes the space back (not timed).
void typeHeadingSpaces(benchmark::State &state, QPlainTextEdit &editor)
{
    const QString text = editor.toPlainText();
    qsizetype at = text.indexOf(QStringLiteral("\n\n"), text.size() / 2);
    while (at >= 0 && at + 2 < text.size() && !text.at(at + 2).isLetter())
        at = text.indexOf(QStringLiteral("\n\n"), at + 2);
    QTextCursor cursor(editor.document());
    cursor.setPosition(int(at + 2));
    editor.setTextCursor(cursor);
    QCoreApplication::processEvents();
    sendKey(&editor, Qt::Key_NumberSign, QStringLiteral("#"));
    QCoreApplication::processEvents();
    typeAndTakeBack(state, editor, Qt::Key_Space, QStringLiteral(" "));
    if (editor.toPlainText() != text.left(at + 2) + u'#' + text.mid(at + 2))
        state.SkipWithError("the paragraph was not restored");
}

// The product's text column: 680 wide within the same window.
struct BareWidget : QPlainTextEdit {
    explicit BareWidget(const QString &text)
    {
        setFrameShape(QFrame::NoFrame);
        const int inset = WritingEditor::horizontalInset(900);
        setViewportMargins(inset, 0, inset, 0);
        setFont(WritingEditor::editorFont());
        setPlainText(text);
    }
};

using Typing = void (*)(benchmark::State &, QPlainTextEdit &);

// The same keys in the bare widget and in the product's editor over its coordinator.
void bare(benchmark::State &state, const QString &text, Typing type)
{
    BareWidget editor(text);
    setUp(editor);
    type(state, editor);
}

void styled(benchmark::State &state, const QString &text, Typing type)
{
    BenchPage page(text);
    WritingEditor editor(*page.coordinator);
    setUp(editor);
    type(state, editor);
    if (page.coordinator->text() != editor.text())
        state.SkipWithError("the coordinator did not receive the text");
}

void bareWidget(benchmark::State &state) { bare(state, textOf(state), typeLetters); }
void writingEditor(benchmark::State &state) { styled(state, textOf(state), typeLetters); }
void bareWidgetHeading(benchmark::State &state) { bare(state, headingPage(state), typeHeadingMarkers); }
void writingEditorHeading(benchmark::State &state) { styled(state, headingPage(state), typeHeadingMarkers); }
// Typed in a page of short paragraphs, as most journal pages are.
void bareWidgetShort(benchmark::State &state) { bare(state, shortParagraphPage(int(state.range(0))), typeNarrowLetters); }
void writingEditorShort(benchmark::State &state)
{
    styled(state, shortParagraphPage(int(state.range(0))), typeNarrowLetters);
}
void bareWidgetHeadingSpace(benchmark::State &state)
{
    bare(state, shortParagraphPage(int(state.range(0))), typeHeadingSpaces);
}
void writingEditorHeadingSpace(benchmark::State &state)
{
    styled(state, shortParagraphPage(int(state.range(0))), typeHeadingSpaces);
}

// Pages of {words, 0} words; one long paragraph of {characters, 1} characters, or with one
// word in {characters, 3} three misspelled.
void rows(benchmark::internal::Benchmark *b)
{
    b->Args({1'000, 0})->Args({10'000, 0})->Args({100'000, 0});
    b->Args({25'000, 1})->Args({25'000, 3})->Args({250'000, 1});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(bareWidget)->Apply(rows);
BENCHMARK(writingEditor)->Apply(rows);
BENCHMARK(bareWidgetHeading)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(writingEditorHeading)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(bareWidgetShort)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(writingEditorShort)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(bareWidgetHeadingSpace)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(writingEditorHeadingSpace)->Arg(10'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return runWithRatios(argc, argv,
                          {{"writingEditor/1000/0", "bareWidget/1000/0"},
                          {"writingEditor/10000/0", "bareWidget/10000/0"},
                          {"writingEditor/100000/0", "bareWidget/100000/0"},
                          {"writingEditor/25000/1", "bareWidget/25000/1"},
                          {"writingEditor/25000/3", "bareWidget/25000/3"},
                          {"writingEditor/250000/1", "bareWidget/250000/1"},
                          {"writingEditorHeading/10000", "bareWidgetHeading/10000"},
                          {"writingEditorShort/10000", "bareWidgetShort/10000"},
                          {"writingEditorHeadingSpace/10000", "bareWidgetHeadingSpace/10000"}});
}
