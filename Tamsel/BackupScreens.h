#pragma once

#include <functional>

class JournalStore;
class QDialog;
class QWidget;
class SyncEngine;
class Updater;

// Where the application hosts the backup screens. Until those screens exist each
// function returns null and the host shows nothing in their place.
namespace BackupScreens {

// The first-run choice; `finish` marks the journal onboarded and closes it. The sheet
// must not close on Escape or a click outside.
QDialog *makeOnboardingSheet(SyncEngine &sync, std::function<void()> finish, QWidget *parent);

// The conflict review; `finish` closes it.
QDialog *makeConflictsSheet(SyncEngine &sync, std::function<void()> finish, QWidget *parent);

// The one-line backup status for the writing page's footer.
QWidget *makeBackupStatusLine(SyncEngine &sync, QWidget *parent);

// The backup pane of the Settings window (with its Updates section).
QWidget *makeBackupSettingsPane(SyncEngine &sync, JournalStore &store, Updater &updater, QWidget *parent);

} // namespace BackupScreens
