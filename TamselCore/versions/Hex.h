#pragma once

#include <QByteArray>
#include <QString>

// Bytes as lower-case hexadecimal, two digits per byte: the text of the content and
// payload hashes, of a day's entry key and of the recovery key.
inline QString hexString(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}
