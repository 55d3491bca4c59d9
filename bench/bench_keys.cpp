#include "BenchRatio.h"
#include "BenchWindow.h"

#include "MarkdownStyler.h"
#include "SpellChecker.h"
#include "TamselApp.h"
#include "WritingEditor.h"
#include "journal/JournalStore.h"

#include <QEventLoop>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

// The processor time of a key on the real window, as a person types: Tamsel's main window
// with today's page holding {words} words, against a bare plain-text editor of the same size
// holding the same text in the same font. Keys come eight a second, a letter and its taking
// back by turns (so that the page stays as it was), with the event loop running in between as
// it does between a person's keys: everything a key sets off (styling, spelling, layout,
// painting, the page's saves and its writing session's checkpoints) falls into the time. An
// iteration is five seconds of typing; its time is the process's processor time (all threads)
// divided by its keys. Where the keys go ({where}):
//   end        the page's end
//   top        a paragraph near the page's top
//   paragraph  a paragraph's middle, in the page's middle
//   list       the end of a list item
//   table      a table's cell
//   code       a line of a fenced code block
//   quote      a block quote's line
//   heading    the space after a "#" at a paragraph's start, that makes the line a heading
namespace {

constexpr int keysPerIteration = 40;
constexpr int keyInterval = 125; // milliseconds

enum Where { end, top, paragraph, list, table, code, quote, heading };

// A journal page of `words` words: sections with a heading, prose, a list, a quote, a table
// and a code block.
QString pageOf(int words)
{
    static const char *pool[] = {"morning", "light", "the", "river", "wrote", "slowly", "and", "quiet", "pages", "of",
                                 "walked", "along", "water", "remembered", "everything", "small", "wrng", "kitchen"};
    int next = 0;
    const auto prose = [&](int count) {
        QString text;
        for (int i = 0; i < count; ++i, ++next) {
            QString word = QLatin1String(pool[(next * 7 + next / 18) % 18]);
            if (next % 23 == 5)
                word = QStringLiteral("**") + word + QStringLiteral("**");
            else if (next % 31 == 9)
                word = u'*' + word + u'*';
            text += word;
            text += i + 1 == count ? QStringLiteral(".") : QStringLiteral(" ");
        }
        return text;
    };
    QString text;
    while (next < words) {
        text += QStringLiteral("## Day notes\n\n");
        text += prose(60) + QStringLiteral("\n\n");
        for (int i = 0; i < 3; ++i)
            text += QStringLiteral("- ") + prose(8) + u'\n';
        text += u'\n';
        text += QStringLiteral("> ") + prose(20) + QStringLiteral("\n\n");
        text += QStringLiteral("| Day | Words | Mood |\n|---|---|---|\n| Monday | 420 | calm |\n"
                               "| Tuesday | 515 | busy |\n\n");
        text += QStringLiteral("```text\nlet words = 420\nprint(words)\n```\n\n");
        text += prose(40) + QStringLiteral("\n\n");
        next += 16; // the table's and the code's words
    }
    return text;
}

// Where the keys go in the text, for a row.
int positionOf(const QString &text, Where where)
{
    const qsizetype middle = text.size() / 2;
    const auto lineEnd = [&](qsizetype from) { return int(text.indexOf(u'\n', from)); };
    switch (where) {
    case end:
        return int(text.size());
    case top:
        return int(text.indexOf(u' ', text.indexOf(QStringLiteral("\n\n")) + 100));
    case paragraph: {
        qsizetype at = text.indexOf(QStringLiteral("\n\n"), middle);
        while (!text.at(at + 2).isLetter())
            at = text.indexOf(QStringLiteral("\n\n"), at + 2);
        return int(text.indexOf(u' ', at + 100));
    }
    case list:
        return lineEnd(text.indexOf(QStringLiteral("\n- "), middle) + 1);
    case table:
        return int(text.indexOf(QStringLiteral("| Monday"), middle) + 8);
    case code:
        return lineEnd(text.indexOf(QStringLiteral("```text\n"), middle) + 8);
    case quote:
        return lineEnd(text.indexOf(QStringLiteral("\n> "), middle) + 1);
    case heading: {
        qsizetype at = text.indexOf(QStringLiteral("\n\n"), middle);
        while (!text.at(at + 2).isLetter())
            at = text.indexOf(QStringLiteral("\n\n"), at + 2);
        return int(at + 2);
    }
    }
    return 0;
}

void runEventLoopFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// One iteration's keys at the pace: a letter and its taking back by turns. Out of line so
// that a profiler can collect the timed keys alone (valgrind --toggle-collect='*timedKeys*').
__attribute__((noinline)) void timedKeys(QWidget *editor, Qt::Key key)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < keysPerIteration; ++i) {
        QTest::keyClick(editor, i % 2 == 0 ? key : Qt::Key_Backspace);
        const qint64 due = qint64(i + 1) * keyInterval;
        runEventLoopFor(int(std::max<qint64>(due - clock.elapsed(), 0)));
    }
}

// Types at the editor's caret: for each iteration, keysPerIteration keys at the pace, timed
// on the process's processor clock.
void typeKeys(benchmark::State &state, QWidget *editor, Where where)
{
    const Qt::Key key = where == heading ? Qt::Key_Space : Qt::Key_A;
    if (where == heading) {
        QTest::keyClick(editor, Qt::Key_NumberSign);
        runEventLoopFor(keyInterval);
    }
    // The first key of a day does what later ones don't (the day's goal, a writing session).
    QTest::keyClick(editor, key);
    QTest::keyClick(editor, Qt::Key_Backspace);
    runEventLoopFor(1000);
    for (auto _ : state) {
        const qint64 before = BenchWindow::processorNanoseconds();
        timedKeys(editor, key);
        state.SetIterationTime(double(BenchWindow::processorNanoseconds() - before) / 1e9 / keysPerIteration);
    }
}

// The bare editor: the product's text column, 680 wide within the same window.
struct BareEditor : QPlainTextEdit {
    explicit BareEditor(const QString &text)
    {
        setFrameShape(QFrame::NoFrame);
        const int inset = (BenchWindow::width - 680) / 2;
        setViewportMargins(inset, 0, inset, 0);
        setFont(BenchWindow::editorFont());
        setPlainText(text);
    }
};

void placeCaret(QPlainTextEdit *editor, int position)
{
    QTextCursor cursor(editor->document());
    cursor.setPosition(position);
    editor->setTextCursor(cursor);
    editor->centerCursor();
}

void bareKeys(benchmark::State &state)
{
    const QString text = pageOf(int(state.range(0)));
    const auto where = Where(state.range(1));
    BareEditor editor(text);
    editor.resize(BenchWindow::width, BenchWindow::height);
    editor.show();
    editor.activateWindow();
    editor.setFocus();
    placeCaret(&editor, positionOf(text, where));
    runEventLoopFor(500);
    typeKeys(state, &editor, where);
}

void tamselKeys(benchmark::State &state)
{
    const QString text = pageOf(int(state.range(0)));
    const auto where = Where(state.range(1));
    QTemporaryDir home;
    {
        auto store = JournalStore::open(home.filePath(QStringLiteral("Tamsel/journal.sqlite")));
        store->markOnboarded();
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const LocalDate today = store->rollOver(Instant::now(), zone, WritingDayPolicy::standard());
        store->saveText(store->openEntry(today, zone, Instant::now()).id, text, Instant::now());
    }
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    TamselApp app;
    QMainWindow *window = app.mainWindow();
    window->show();
    window->activateWindow();
    runEventLoopFor(500);
    auto *editor = qobject_cast<WritingEditor *>(QApplication::focusWidget());
    if (!editor || editor->toPlainText() != text) {
        state.SkipWithError("today's page is not in the focused editor");
        return;
    }
    // The dictionary is read on a worker thread after the first paint, and the page is
    // checked once it arrives: the keys are timed after that, as a person's are after the
    // first moments.
    const SpellChecker *checker = SpellChecker::forUserLocale().result();
    if (!QTest::qWaitFor([&] { return editor->styler()->spellChecker() == checker; }, 120'000)) {
        state.SkipWithError("the dictionary did not reach the editor");
        return;
    }
    placeCaret(editor, positionOf(text, where));
    runEventLoopFor(500);
    typeKeys(state, editor, where);
}

void rows(benchmark::internal::Benchmark *b)
{
    for (const int words : {1'000, 10'000, 100'000})
        for (int where = end; where <= heading; ++where)
            b->Args({words, where});
    b->ArgNames({"words", "where"})->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(bareKeys)->Apply(rows);
BENCHMARK(tamselKeys)->Apply(rows);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    BenchWindow::useOwnSettings();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const int words : {1'000, 10'000, 100'000}) {
        for (int where = end; where <= heading; ++where) {
            const std::string args = "/words:" + std::to_string(words) + "/where:" + std::to_string(where)
                + "/iterations:1/manual_time";
            pairs.emplace_back("tamselKeys" + args, "bareKeys" + args);
        }
    }
    return runWithRatios(argc, argv, pairs);
}
