/*
 * Builds the backup widgets that the application places in its windows. Most functions forward to
 * the view type that owns the screen, so callers only need this namespace. The conflicts sheet
 * alone is assembled here, as a dialog with a toolbar holding a trailing Close action above a
 * ConflictListView. Close, the dialog's rejection and the list itself all end the sheet through
 * the caller's finish callback.
 */
#include "BackupScreens.h"

#include "BackupStatusText.h"
#include "ConflictResolutionView.h"
#include "OnboardingView.h"

#include <QAction>
#include <QDialog>
#include <QToolBar>
#include <QVBoxLayout>
#include "BackupSettingsView.h"

namespace BackupScreens {

QDialog *makeOnboardingSheet(SyncEngine &sync, std::function<void()> finish, QWidget *parent)
{
    return OnboardingView::makeSheet(sync, std::move(finish), parent);
}

QDialog *makeConflictsSheet(SyncEngine &sync, std::function<void()> finish, QWidget *parent)
{
    auto *sheet = new QDialog(parent);
    sheet->setObjectName(QStringLiteral("conflictsSheet"));
    sheet->setMinimumSize(820, 520);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *toolBar = new QToolBar(sheet);
    // An expanding spacer pushes the Close action to the toolbar's trailing end.
    auto *spacer = new QWidget(toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolBar->addWidget(spacer);
    QAction *close = toolBar->addAction(QDialog::tr("Close"));
    close->setObjectName(QStringLiteral("close"));
    // finish is copied into each lambda, so the callbacks still work after this function returns.
    QObject::connect(close, &QAction::triggered, sheet, [finish] { finish(); });
    layout->addWidget(toolBar);
    // Stretch 1 gives the list all the height below the toolbar; the list gets the same finish
    // callback.
    layout->addWidget(new ConflictListView(sync, finish, sheet), 1);
    // Escape dismisses the sheet like "Close" does.
    QObject::connect(sheet, &QDialog::rejected, sheet, [finish] { finish(); });
    return sheet;
}

QWidget *makeBackupStatusLine(SyncEngine &sync, QWidget *parent)
{
    return new BackupStatusText(sync, parent);
}

QWidget *makeBackupSettingsPane(SyncEngine &sync, JournalStore &store, Updater &updater, QWidget *parent)
{
    return new BackupSettingsView(sync, store, updater, parent);
}

} // namespace BackupScreens
