// The bare windows that the benchmarks started as processes measure Tamsel against: a
// program of its own that links Qt alone and does nothing else.
//
//   bare_window paint
//       an empty window of the main window's size; prints its first paint (BenchWindow.h)
//   bare_window idle <settle seconds> <seconds> <caret blinks: 0 or 1> <text file>
//       a focused plain-text editor of that size holding the file's text in the editor's
//       font; prints its idle processor time and wake-ups (BenchWindow.h)
#include "BenchWindow.h"

#include <QFile>
#include <QPlainTextEdit>
#include <cstring>

namespace {

// The editor's text column, 680 wide and centred.
struct ColumnEditor : QPlainTextEdit {
    ColumnEditor()
    {
        setFrameShape(QFrame::NoFrame);
        const int inset = (BenchWindow::width - 680) / 2;
        setViewportMargins(inset, 0, inset, 0);
        setFont(BenchWindow::editorFont());
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "paint") == 0) {
        QWidget window;
        window.resize(BenchWindow::width, BenchWindow::height);
        BenchWindow::reportFirstPaint(&window);
        window.show();
        return QApplication::exec();
    }
    if (argc == 6 && std::strcmp(argv[1], "idle") == 0) {
        if (std::strcmp(argv[4], "0") == 0)
            QApplication::setCursorFlashTime(0);
        QFile file(QString::fromLocal8Bit(argv[5]));
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        ColumnEditor editor;
        editor.setPlainText(QString::fromUtf8(file.readAll()));
        editor.moveCursor(QTextCursor::End);
        editor.resize(BenchWindow::width, BenchWindow::height);
        BenchWindow::reportIdle(&editor, std::atof(argv[2]), std::atof(argv[3]));
        editor.show();
        editor.activateWindow();
        editor.setFocus();
        return QApplication::exec();
    }
    std::fprintf(stderr, "usage: bare_window paint | idle <settle> <seconds> <blink 0|1> <text file>\n");
    return 2;
}
