// A key envelope and Argon2id settings as the sync service hands them back.
#include "FuzzInput.h"

#include "crypto/KeyEnvelope.h"
#include "crypto/RecoveryKey.h"
#include "crypto/SyncCrypto.h"
#include "crypto/SyncCryptoError.h"
#include "journal/DecodingError.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception &) {
        return 0;
    }
    try {
        const auto parameters = json.get<KDFParameters>();
        SyncCrypto::parametersInBounds(parameters);
    } catch (const nlohmann::json::exception &) {
    } catch (const DecodingError &) {
    }
    try {
        const auto envelope = json.get<KeyEnvelope>();
        // Opening a recovery envelope is cheap; a passphrase one would run Argon2id.
        if (envelope.kdf == KeyEnvelope::KDF::hkdf)
            SyncCrypto::unwrap(envelope, RecoveryKey{QByteArray(RecoveryKey::byteCount, '\x5a')}, QStringLiteral("user"));
    } catch (const nlohmann::json::exception &) {
    } catch (const DecodingError &) {
    } catch (const SyncCryptoError &) {
    }
    return 0;
}
