// A day's text form, as stored rows and payloads carry it.
#include "FuzzInput.h"

#include "journal/LocalDate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = utf8Of(data, size);
    if (const auto date = LocalDate::fromString(text)) {
        const auto again = LocalDate::fromString(date->description());
        FUZZ_REQUIRE(again && *again == *date);
    }
    return 0;
}
