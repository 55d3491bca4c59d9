/*
 * Gives each setup error its case name as the what() text; every returned string is a literal, so
 * the pointer stays valid after the error is gone.
 */
#include "SyncSetupError.h"

const char *SyncSetupError::what() const noexcept
{
    switch (m_case) {
    case Case::notSignedIn:
        return "notSignedIn";
    case Case::backupAlreadyExists:
        return "backupAlreadyExists";
    case Case::noBackupFound:
        return "noBackupFound";
    case Case::unsupportedFormat:
        return "unsupportedFormat";
    case Case::integrityCheckFailed:
        return "integrityCheckFailed";
    case Case::differentAccount:
        return "differentAccount";
    case Case::keyOperationRunning:
        return "keyOperationRunning";
    }
    return "unknown";
}
