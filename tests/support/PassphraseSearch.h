#pragma once

#include <QByteArray>
#include <QString>

// A passphrase that the test itself keeps only masked, so that inMemory() finds the
// program's copies and not the test's. reveal() makes a plain copy in one buffer of
// its own (no buffer it grew out of holds a part of it).
struct HiddenPassphrase {
    static constexpr char testMask = char(0xA5);
    QByteArray masked;

    // 24 random lower-case letters.
    static HiddenPassphrase make();
    QString reveal() const;
};

// Overwrites the text's own buffer, as a field cleared with care would.
void wipe(QString &text);

// Whether the passphrase, as UTF-8 or UTF-16, is anywhere in this process's writable
// anonymous memory, freed blocks included: read through /proc/self/mem, so the
// allocator's checks do not see the reads. Regions of more than 192 MB (the sanitizers'
// shadow) are left out. The search runs on memory masked with a mask of this call, so
// that no buffer of the test or of an earlier search matches.
bool inMemory(const HiddenPassphrase &passphrase);
