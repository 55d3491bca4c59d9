#include "BuildConfig.h"
#include "ExportJob.h"
#include "Icons.h"
#include "SingleInstance.h"
#include "TamselApp.h"
#include "crypto/SerialWorker.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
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

    // One process per journal: a second start brings the first one's window forward.
    SingleInstance instance;
    const SingleInstance::Outcome outcome = instance.claim();
    switch (outcome) {
    case SingleInstance::Outcome::first:
    case SingleInstance::Outcome::refused:
        break;
    case SingleInstance::Outcome::handedOver:
        return 0;
    case SingleInstance::Outcome::unreachable:
    case SingleInstance::Outcome::openElsewhere:
    case SingleInstance::Outcome::otherUser: {
        const QString text = QApplication::translate("main", "Tamsel is already open");
        // One that could not be reached may be working: it is not to be ended.
        QString detail;
        if (outcome == SingleInstance::Outcome::openElsewhere)
            detail = QApplication::translate("main", "Your journal is open in another Tamsel window. Go on writing there.");
        else if (outcome == SingleInstance::Outcome::otherUser)
            detail = QApplication::translate("main", "Your journal is open in a Tamsel that another user started, an "
                                                     "administrator perhaps. Quit that Tamsel first, then start Tamsel "
                                                     "again.");
        else
            detail = QApplication::translate("main", "The Tamsel that has your journal open does not answer. Quit it, or "
                                                     "end it, and start Tamsel again.");
        std::fprintf(stderr, "%s. %s\n", qPrintable(text), qPrintable(detail));
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Tamsel"), text, QMessageBox::Ok);
        box.setInformativeText(detail);
        box.exec();
        return 1;
    }
    }

    int status = 0;
    {
        TamselApp tamsel;
        if (outcome == SingleInstance::Outcome::refused) {
            // The window says what is wrong; the journal is never opened without the lock.
            tamsel.refuseLaunch(instance.problem());
            std::fprintf(stderr, "%s (%s)\n", qPrintable(instance.problem().sentence),
                         qPrintable(instance.problem().detail));
        }
        QMainWindow *window = tamsel.mainWindow();
        QObject::connect(&instance, &SingleInstance::raiseRequested, window, [window] {
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            window->show();
            window->raise();
            window->activateWindow();
            // A sheet in front of the window stays in front of it.
            if (QWidget *modal = QApplication::activeModalWidget()) {
                modal->raise();
                modal->activateWindow();
            }
        });
        window->show();
        status = QApplication::exec();
    }
    // Everything is saved and the journal closed. An export still writing finishes its
    // files. A key derivation still running belongs to a set-up or unlock that ended with
    // the application; the application object would wait for it on its way out. A keyring
    // call that hangs is left behind too.
    ExportJob::pool().waitForDone();
    if (QThreadPool::globalInstance()->activeThreadCount() > 0 || SerialWorker::threadsLeftRunning() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
