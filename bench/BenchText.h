#pragma once

#include <QString>

// A page of plain prose with paragraph breaks, the size of a long writing day.
inline QString pageOfWords(int words)
{
    static const char *pool[] = {"morning", "light", "the", "river", "wrote", "slowly", "and", "quiet", "pages", "of"};
    QString text;
    for (int i = 0; i < words; ++i) {
        text += QLatin1String(pool[i % 10]);
        text += (i % 17 == 16) ? QStringLiteral(".\n\n") : QStringLiteral(" ");
    }
    return text;
}
