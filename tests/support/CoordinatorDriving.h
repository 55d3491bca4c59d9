#pragma once

#include "FakeClock.h"
#include "writing/WritingCoordinator.h"

// One keystroke as the editor reports it: the typed edit, then the whole text.
inline void typeOnPage(WritingCoordinator &page, const QString &more = QStringLiteral("w "))
{
    page.noteEdit();
    page.textDidChange(page.text() + more);
}

// The application's 0.25-second tick for a while, typing at every tick when asked.
inline void tickPage(FakeClock &clock, WritingCoordinator &page, double seconds, bool typing)
{
    for (double t = 0; t < seconds - 1e-9; t += 0.25) {
        if (typing)
            typeOnPage(page);
        clock.advance(0.25);
        page.tick();
    }
}
