#pragma once

#include <QHashFunctions>
#include <exception>

// Why setting up, unlocking or signing in to the backup cannot go on. what() gives the
// case name.
class SyncSetupError : public std::exception {
public:
    enum class Case { notSignedIn, backupAlreadyExists, noBackupFound, unsupportedFormat, integrityCheckFailed, differentAccount,
                      keyOperationRunning };

    explicit SyncSetupError(Case c) : m_case(c) {}
    static SyncSetupError notSignedIn() { return SyncSetupError(Case::notSignedIn); }
    static SyncSetupError backupAlreadyExists() { return SyncSetupError(Case::backupAlreadyExists); }
    static SyncSetupError noBackupFound() { return SyncSetupError(Case::noBackupFound); }
    static SyncSetupError unsupportedFormat() { return SyncSetupError(Case::unsupportedFormat); }
    static SyncSetupError integrityCheckFailed() { return SyncSetupError(Case::integrityCheckFailed); }
    static SyncSetupError differentAccount() { return SyncSetupError(Case::differentAccount); }
    // Another set-up, unlock or key rotation of this engine has not ended yet.
    static SyncSetupError keyOperationRunning() { return SyncSetupError(Case::keyOperationRunning); }

    Case errorCase() const { return m_case; }
    const char *what() const noexcept override;

    friend bool operator==(const SyncSetupError &a, const SyncSetupError &b) { return a.m_case == b.m_case; }
    friend size_t qHash(const SyncSetupError &error, size_t seed = 0) noexcept
    {
        return ::qHash(static_cast<int>(error.m_case), seed);
    }

private:
    Case m_case;
};

// What a verified sign-in code leads to. The "replaced" outcomes: the service knows the
// stored account's address under a new account, as it does once the backup used here was
// deleted (perhaps on another computer); the new account has no backup yet, or one to unlock.
enum class SignInOutcome { needsNewBackup, needsUnlock, resumed, replacedNeedsNewBackup, replacedNeedsUnlock };
