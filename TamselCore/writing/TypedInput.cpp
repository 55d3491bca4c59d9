/*
 * Decides whether an insertion that does not come from typing may enter the page, and gives the
 * notice shown when paste or dictation is refused.
 */
#include "TypedInput.h"

#include "journal/Text.h"

#include <QList>

namespace {

bool isWhitespaceOrNewline(char32_t c)
{
    // Tab, LF through CR, and NEL are checked directly because their Unicode category is Control,
    // not a separator.
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85)
        return true;
    switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

QString TypedInput::message(Blocked reason)
{
    switch (reason) {
    case Blocked::paste:
        return QStringLiteral("Paste is turned off. Every word here is typed.");
    case Blocked::dictation:
        return QStringLiteral("Dictation is turned off. Every word here is typed.");
    }
    return {};
}

bool TypedInput::allowsNonKeyboardInsertion(const QString &text, qsizetype replacedLength)
{
    // The length is counted in graphemes, so an emoji made of several code points still counts as
    // one character.
    const qsizetype characters = Text::graphemeCount(text);
    if (characters == 1)
        return true;
    if (characters > 32)
        return false;
    // Longer text passes only when it replaces a selection, as a correction does; the white-space
    // check below refuses anything of more than one word.
    if (replacedLength <= 0)
        return false;
    for (char32_t c : text.toUcs4())
        if (isWhitespaceOrNewline(c))
            return false;
    return true;
}
