// Tamsel's window as the start-up benchmark starts it: a program of its own that links what
// the application links and nothing of the benchmarks (bench_startup's other row is
// bare_window, the same for a bare Qt window).
//
//   tamsel_window paint
//       the application on the journal in XDG_DATA_HOME as its own start opens it (without
//       the single-instance lock); prints its first paint (BenchWindow.h) and quits, closing
//       the journal properly, so that the next start finds it as after a quit
#include "BenchWindow.h"
#include "TamselApp.h"

#include <QMainWindow>
#include <cstring>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc != 2 || std::strcmp(argv[1], "paint") != 0) {
        std::fprintf(stderr, "usage: tamsel_window paint\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    TamselApp tamsel;
    QWidget *window = tamsel.mainWindow();
    BenchWindow::reportFirstPaint(window);
    window->show();
    return QApplication::exec();
}
