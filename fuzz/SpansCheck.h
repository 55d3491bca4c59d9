#pragma once

#include "FuzzInput.h"

#include "markdown/MarkdownSpans.h"

// Every span lies within the text. The run's time limit per input catches slow texts.
inline void checkSpans(const QString &text)
{
    for (const MarkdownSpan &span : MarkdownSpans::spans(text)) {
        FUZZ_REQUIRE(span.range.location >= 0 && span.range.length >= 0);
        FUZZ_REQUIRE(span.range.end() <= text.size());
    }
}
