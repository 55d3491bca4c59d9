#include "BuildConfig.h"
#include "ExportJob.h"
#include "Icons.h"
#include "TamselApp.h"

#include <QApplication>
#include <QMainWindow>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    QApplication::setApplicationVersion(QString::fromUtf8(BuildConfig::version));
    QApplication::setDesktopFileName(QString::fromUtf8(BuildConfig::appId));
    QApplication::setWindowIcon(Icons::application());

    int status = 0;
    {
        TamselApp tamsel;
        tamsel.mainWindow()->show();
        status = QApplication::exec();
    }
    // Everything is saved and the journal closed. An export still writing finishes its
    // files. A key derivation still running belongs to a set-up or unlock that ended with
    // the application; the application object would wait for it on its way out.
    ExportJob::pool().waitForDone();
    if (QThreadPool::globalInstance()->activeThreadCount() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
