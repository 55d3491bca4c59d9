#include "BackupScreens.h"

namespace BackupScreens {

QDialog *makeOnboardingSheet(SyncEngine &, std::function<void()>, QWidget *)
{
    return nullptr;
}

QDialog *makeConflictsSheet(SyncEngine &, std::function<void()>, QWidget *)
{
    return nullptr;
}

QWidget *makeBackupSettingsPane(SyncEngine &, JournalStore &, Updater &, QWidget *)
{
    return nullptr;
}

} // namespace BackupScreens
