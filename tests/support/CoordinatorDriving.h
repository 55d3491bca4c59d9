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

// What the page shows after "Not saved: " when the journal file refused a write.
inline WritingCoordinator::SaveState notWritten(const QString &detail)
{
    return WritingCoordinator::SaveState::failed(QStringLiteral("Tamsel couldn't write to its journal on this computer. Your text stays on "
                                            "this page, and saving is tried again as you type; check that the disk "
                                            "has free space. Details: ")
                             + detail + QLatin1Char('.'));
}
