#include "BuildConfig.h"
#include "Icons.h"
#include "TamselApp.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    QApplication::setApplicationVersion(QString::fromUtf8(BuildConfig::version));
    QApplication::setDesktopFileName(QString::fromUtf8(BuildConfig::appId));
    QApplication::setWindowIcon(Icons::application());

    TamselApp tamsel;
    tamsel.mainWindow()->show();
    return QApplication::exec();
}
