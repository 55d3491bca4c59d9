// Strict Base64: only the canonical encoding is read, so it must come back unchanged.
#include "FuzzInput.h"

#include "crypto/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (const QString &text : {utf8Of(data, size), utf16Of(data, size)}) {
        if (const auto bytes = Base64::decode(text))
            FUZZ_REQUIRE(Base64::encode(*bytes) == text);
    }
    return 0;
}
