// The recovery key as the user types or pastes it.
#include "FuzzInput.h"

#include "crypto/RecoveryKey.h"
#include "crypto/SyncCryptoError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Each input is tried twice, as UTF-8 and as raw UTF-16 code units; the UTF-16 reading drops
    // an odd last byte.
    for (const QString &text : {utf8Of(data, size), utf16Of(data, size)}) {
        try {
            const RecoveryKey key = RecoveryKey::parsing(text);
            FUZZ_REQUIRE(key.bytes.size() == RecoveryKey::byteCount);
            // A key that was read must read back equal from its own description; a refused text
            // throws SyncCryptoError and ends only that pass.
            FUZZ_REQUIRE(RecoveryKey::parsing(key.description()) == key);
        } catch (const SyncCryptoError &) {
        }
    }
    return 0;
}
