/*
 * Gives each SyncCryptoError case its enumerator's name as a fixed message string, so what()
 * returns only constant text.
 */
#include "SyncCryptoError.h"

const char *SyncCryptoError::what() const noexcept
{
    switch (m_case) {
    case Case::unlockFailed:
        return "unlockFailed";
    case Case::decryptionFailed:
        return "decryptionFailed";
    case Case::invalidRecoveryKey:
        return "invalidRecoveryKey";
    case Case::unsupportedEnvelope:
        return "unsupportedEnvelope";
    case Case::keyDerivationFailed:
        return "keyDerivationFailed";
    }
    // Reached only when m_case holds a value outside the five cases, such as one cast from an
    // integer.
    return "unknown";
}
