// The editor's text as typed: Markdown in UTF-8.
#include "SpansCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkSpans(utf8Of(data, size));
    return 0;
}
