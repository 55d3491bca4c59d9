#pragma once

#include <QHashFunctions>
#include <exception>
#include <stdexcept>

// Why an envelope, a sealed value, a typed recovery key or a passphrase could not be used.
// Never carries key material or user input.
class SyncCryptoError : public std::exception {
public:
    enum class Case { unlockFailed, decryptionFailed, invalidRecoveryKey, unsupportedEnvelope, keyDerivationFailed };

    explicit SyncCryptoError(Case c) : m_case(c) {}
    static SyncCryptoError unlockFailed() { return SyncCryptoError(Case::unlockFailed); }
    static SyncCryptoError decryptionFailed() { return SyncCryptoError(Case::decryptionFailed); }
    static SyncCryptoError invalidRecoveryKey() { return SyncCryptoError(Case::invalidRecoveryKey); }
    static SyncCryptoError unsupportedEnvelope() { return SyncCryptoError(Case::unsupportedEnvelope); }
    static SyncCryptoError keyDerivationFailed() { return SyncCryptoError(Case::keyDerivationFailed); }

    Case errorCase() const { return m_case; }
    const char *what() const noexcept override;

    friend bool operator==(const SyncCryptoError &a, const SyncCryptoError &b) { return a.m_case == b.m_case; }
    friend size_t qHash(const SyncCryptoError &error, size_t seed = 0) noexcept
    {
        return ::qHash(static_cast<int>(error.m_case), seed);
    }

private:
    Case m_case;
};

// The cipher or the system's secure random source failed; nothing continues with
// weak or partial bytes.
class CipherError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
