#pragma once

#include <QString>

// The rule for insertions that come neither from a key press nor from an input
// method's composition nor from undo or redo.
namespace TypedInput {

enum class Blocked { paste, dictation };

QString message(Blocked reason);

// One character always passes; one word (no white space) of at most 32 characters
// passes only when it replaces a non-empty range.
bool allowsNonKeyboardInsertion(const QString &text, qsizetype replacedLength);

} // namespace TypedInput
