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

void setUp(QPlainTextEdit &editor)
{
    editor.resize(900, 700);
    editor.show();
    // The caret at the end of a paragraph in the middle of the page, where a person writes.
    const QString text = editor.toPlainText();
    QTextCursor cursor(editor.document());
    cursor.setPosition(int(text.indexOf(QStringLiteral(".\n\n"), text.size() / 2)));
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

// Types one letter (timed: the event, then the layout and paint it posted), then takes it
// back (not timed) so that every key meets the same page.
void typeLetters(benchmark::State &state, QPlainTextEdit &editor)
{
    for (auto _ : state) {
        sendKey(&editor, Qt::Key_A, QStringLiteral("a"));
        QCoreApplication::sendPostedEvents();
        state.PauseTiming();
        sendKey(&editor, Qt::Key_Backspace, QString());
        QCoreApplication::sendPostedEvents();
        state.ResumeTiming();
    }
}

void bareWidget(benchmark::State &state)
{
    QPlainTextEdit editor;
    editor.setFont(WritingEditor::editorFont());
    editor.setPlainText(markdownPage(int(state.range(0))));
    setUp(editor);
    typeLetters(state, editor);
}

void writingEditor(benchmark::State &state)
{
    BenchPage page(markdownPage(int(state.range(0))));
    WritingEditor editor(*page.coordinator);
    setUp(editor);
    typeLetters(state, editor);
    if (page.coordinator->text() != editor.text())
        state.SkipWithError("the coordinator did not receive the text");
}

BENCHMARK(bareWidget)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(writingEditor)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return runWithRatios(argc, argv,
                         {{"writingEditor/1000", "bareWidget/1000"},
                          {"writingEditor/10000", "bareWidget/10000"},
                          {"writingEditor/100000", "bareWidget/100000"}});
}
