// The editor's text as raw UTF-16, lone surrogates included.
#include "SpansCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkSpans(utf16Of(data, size));
    return 0;
}
