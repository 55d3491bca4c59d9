#include "BenchPage.h"
#include "BenchRatio.h"

#include "WritingEditor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <memory>

// One typed key as a person feels it: the key event into a shown widget holding a long
// page, through whatever the widget does with it, and the layout and painting it asks
// for before the next frame. The product's editor (Markdown styling, spell checking, the
// page's coordinator) against a bare plain-text widget holding the same page.
namespace {

// A journal page of prose with the Markdown a writer uses and a misspelling now and then.
QString markdownPage(int words)
{
    static const char *pool[] = {"morning", "light", "the", "river", "wrote", "slowly", "and", "quiet", "pages", "of",
                                 "walked", "along", "water", "remembered", "everything", "small", "wrng", "kitchen"};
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
        QString word = QLatin1String(pool[(i * 7 + i / 18) % 18]);
        if (i % 23 == 5)
            word = QStringLiteral("**") + word + QStringLiteral("**");
        else if (i % 31 == 9)
            word = u'*' + word + u'*';
        else if (i % 97 == 40)
            word = u'`' + word + u'`';
        else if (i % 89 == 60)
            word = u'[' + word + QStringLiteral("](https://example.org)");
        text += word;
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

// Types one letter (timed: the event, then the layout and paint it posted), then takes it
// back (not timed) so that every key meets the same page.
void typeLetters(benchmark::State &state, QPlainTextEdit &editor)
{
    warmUp(editor, Qt::Key_A, QStringLiteral("a"));
    for (auto _ : state) {
        timedKey(&editor, Qt::Key_A, QStringLiteral("a"));
        state.PauseTiming();
        sendKey(&editor, Qt::Key_Backspace, QString());
        QCoreApplication::sendPostedEvents();
        state.ResumeTiming();
    }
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
    warmUp(editor, Qt::Key_NumberSign, QStringLiteral("#"));
    for (auto _ : state) {
        timedKey(&editor, Qt::Key_NumberSign, QStringLiteral("#"));
        state.PauseTiming();
        sendKey(&editor, Qt::Key_Backspace, QString());
        QCoreApplication::sendPostedEvents();
        state.ResumeTiming();
    }
    if (!editor.toPlainText().mid(at).startsWith(QStringLiteral("# Day notes")))
        state.SkipWithError("the heading was not restored");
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
                          {"writingEditorHeading/10000", "bareWidgetHeading/10000"}});
}
