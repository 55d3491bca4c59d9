#include "TamselApp.h"

#include "AppModel.h"
#include "BackupSettingsView.h"
#include "BuildConfig.h"
#include "DialogFolder.h"
#include "ExportJob.h"
#include "Icons.h"
#include "Launch.h"
#include "LaunchErrorView.h"
#include "RootView.h"
#include "ScreenReader.h"
#include "SystemEvents.h"
#include "Updater.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QImageReader>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QShortcut>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

TamselApp::TamselApp(QObject *parent) : QObject(parent), m_events(std::make_unique<SystemEvents>())
{
    // Reading the desktop's font configuration takes a while; it goes on beside the journal's
    // opening rather than when the window first measures text.
    QThreadPool::globalInstance()->start([] { QFontDatabase::families(); });
    // The toolbar's overflow button reads the style's PNG icons, and the image reader loads
    // every image format plugin to ask which reads PNG; they are loaded here meanwhile.
    QThreadPool::globalInstance()->start([] { QImageReader::supportedImageFormats(); });
    m_events->start();
}

TamselApp::~TamselApp()
{
    delete m_settingsWindow.data();
    delete m_mainWindow.data();
}

Launch &TamselApp::launch()
{
    if (!m_launch)
        m_launch = std::make_unique<Launch>(m_events.get());
    return *m_launch;
}

void TamselApp::refuseLaunch(const LaunchFailure &failure)
{
    m_launch = std::make_unique<Launch>(failure);
}

Updater &TamselApp::updater()
{
    if (!m_updater)
        m_updater = std::make_unique<Updater>();
    return *m_updater;
}

QMainWindow *TamselApp::mainWindow()
{
    if (m_mainWindow)
        return m_mainWindow;
    auto *window = new QMainWindow;
    window->setObjectName(QStringLiteral("main"));
    window->setWindowTitle(QStringLiteral("Tamsel"));
    // Named also while its title bar shows no title.
    window->setAccessibleName(QStringLiteral("Tamsel"));
    window->resize(defaultWidth, defaultHeight);

    QWidget *content = nullptr;
    if (AppModel *model = launch().model()) {
        content = new RootView(*model, window);
        // The page shows no title while the root view is there.
        window->setWindowTitle(QString());
    } else {
        content = new LaunchErrorView(launch().failure(), window);
    }
    content->setMinimumSize(minimumWidth, minimumHeight);
    window->setCentralWidget(content);
    buildMenus(window);
    m_mainWindow = window;
    return window;
}

void TamselApp::buildMenus(QMainWindow *window)
{
    QMenu *file = window->menuBar()->addMenu(tr("&File"));
    QAction *exportAction = file->addAction(tr("Export All Writing as Markdown…"));
    exportAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    connect(exportAction, &QAction::triggered, this, [this] {
        // After a failed start-up there is nothing to export.
        if (AppModel *model = launch().model())
            exportAllWriting(model->sharedStore(), model->writing().writableDate(), m_mainWindow);
    });
    file->addSeparator();
    QAction *quit = file->addAction(tr("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Quitting works from every window; the sheets that block the main window carry it too.
    // Closing the windows would not do: the first-run sheet refuses to close.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, m_events.get(), &SystemEvents::terminate);

    QMenu *edit = window->menuBar()->addMenu(tr("&Edit"));
    const struct {
        const char *label; // none: a separator
        QKeySequence::StandardKey key;
        const char *slot;
    } commands[] = {
        {"Undo", QKeySequence::Undo, "undo"},
        {"Redo", QKeySequence::Redo, "redo"},
        {nullptr, QKeySequence::UnknownKey, nullptr},
        {"Cut", QKeySequence::Cut, "cut"},
        {"Copy", QKeySequence::Copy, "copy"},
        {"Paste", QKeySequence::Paste, "paste"},
        {"Select All", QKeySequence::SelectAll, "selectAll"},
    };
    for (const auto &item : commands) {
        if (!item.label) {
            edit->addSeparator();
            continue;
        }
        QAction *action = edit->addAction(tr(item.label));
        action->setObjectName(QLatin1String(item.slot));
        // An editable text field takes these keys before the menu does, so each reaches it once.
        action->setShortcut(item.key);
        const char *slot = item.slot;
        connect(action, &QAction::triggered, this, [this, slot] { sendToFocusWidget(slot); });
    }
    edit->addSeparator();
    QAction *settings = edit->addAction(tr("Settings…"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, &TamselApp::showSettings);

    QMenu *help = window->menuBar()->addMenu(tr("&Help"));
    QAction *about = help->addAction(tr("About Tamsel"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, window, [window] { showAbout(window); });
    QAction *check = help->addAction(tr("Check for Updates…"));
    check->setObjectName(QStringLiteral("checkForUpdates"));
    Updater &u = updater();
    check->setEnabled(u.canCheckForUpdates());
    connect(&u, &Updater::canCheckForUpdatesChanged, check, [check, &u] { check->setEnabled(u.canCheckForUpdates()); });
    connect(check, &QAction::triggered, &u, &Updater::checkForUpdates);

    // F10 opens the first menu, as on GNOME and KDE.
    connect(new QShortcut(QKeySequence(Qt::Key_F10), window), &QShortcut::activated, window,
            [bar = window->menuBar()] { bar->setActiveAction(bar->actions().value(0)); });
}

void TamselApp::showAbout(QWidget *parent)
{
    auto *box = new QMessageBox(QMessageBox::NoIcon, tr("About Tamsel"), tr("Tamsel"), QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setIconPixmap(Icons::application().pixmap(64));
    box->setInformativeText(tr("Version %1").arg(QString::fromUtf8(BuildConfig::version)) + u'\n'
                            + tr("Keep a daily writing practice, one typed page a day."));
    box->open();
}

// The focused widget handles the command itself: the page's editor refuses a paste,
// other text fields act normally.
void TamselApp::sendToFocusWidget(const char *slot)
{
    QWidget *target = QApplication::focusWidget();
    if (!target)
        return;
    const QByteArray signature = QByteArray(slot) + "()";
    if (target->metaObject()->indexOfMethod(signature.constData()) >= 0)
        QMetaObject::invokeMethod(target, slot);
}

QWidget *TamselApp::settingsWindow()
{
    if (m_settingsWindow)
        return m_settingsWindow;
    auto *window = new QWidget(nullptr, Qt::Window);
    ScreenReader::makeWindow(window);
    window->setObjectName(QStringLiteral("settings"));
    window->setWindowTitle(tr("Settings"));
    auto *layout = new QVBoxLayout(window);
    // The window follows the pane's size as sections and rows come and go.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    for (const QKeySequence &key : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)})
        connect(new QShortcut(key, window), &QShortcut::activated, window, &QWidget::close);
    if (AppModel *model = launch().model())
        layout->addWidget(new BackupSettingsView(model->sync(), model->store(), updater(), window));
    m_settingsWindow = window;
    return window;
}

void TamselApp::showSettings()
{
    QWidget *window = settingsWindow();
    window->show();
    window->raise();
    window->activateWindow();
}

void TamselApp::exportAllWriting(std::shared_ptr<JournalStore> store, const LocalDate &writableDate, QWidget *parent,
                                 FolderOpener openFolder)
{
    QFileDialog dialog(parent, tr("Each day is saved as its own Markdown file."));
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, tr("Export Here"));
    dialog.setDirectory(dialogStartFolder());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString folder = dialog.selectedFiles().constFirst();
    if (!openFolder)
        openFolder = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    // The files are written in the background; the window shows the progress.
    ExportJob *job = ExportJob::start(std::move(store), folder, writableDate, parent);
    connect(job, &ExportJob::succeeded, job,
            [openFolder = std::move(openFolder), window = QPointer(parent)](const QString &exported, qsizetype days) {
                if (openFolder(QUrl::fromLocalFile(exported)))
                    return;
                // With no file manager the folder cannot be shown: say where the files went.
                const QString written =
                    days == 1 ? tr("1 day was written to %1.") : tr("%1 days were written to %2.").arg(days);
                auto *alert = new QMessageBox(QMessageBox::Information, tr("Export All Writing as Markdown"),
                                              tr("The export is done, but its folder could not be shown.") + u' '
                                                  + written.arg(QDir::toNativeSeparators(exported)),
                                              QMessageBox::Ok, window);
                alert->setAttribute(Qt::WA_DeleteOnClose);
                alert->setWindowModality(Qt::WindowModal);
                alert->open();
            });
}
