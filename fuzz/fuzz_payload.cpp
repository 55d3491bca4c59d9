// The day payload as it arrives decrypted from another computer.
#include "FuzzInput.h"

#include "journal/DecodingError.h"
#include "versions/EntryPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        const EntryPayload payload = EntryPayload::decodePayload(bytesOf(data, size));
        FUZZ_REQUIRE(payload.sameContent(payload));
        FUZZ_REQUIRE(payload.payloadHash().size() == 64);
    } catch (const EntryPayloadError &) {
    } catch (const DecodingError &) {
    }
    return 0;
}
