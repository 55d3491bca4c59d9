/*
 * Converts a recovery key between its 16 raw bytes and text. generate draws fresh bytes, parsing
 * cleans typed text and hex-decodes it, and description prints the bytes as grouped upper-case
 * hex.
 */
#include "RecoveryKey.h"

#include "SyncCrypto.h"
#include "SyncCryptoError.h"
#include "versions/Hex.h"

#include <QStringList>
#include <sodium.h>

RecoveryKey RecoveryKey::generate()
{
    return RecoveryKey{SyncCrypto::randomBytes(byteCount)};
}

RecoveryKey RecoveryKey::parsing(const QString &text)
{
    QString cleaned;
    cleaned.reserve(text.size());
    // Lower-casing first means one check for 'o' catches both O and o, and the decoder sees only
    // one case; for example "AB-cd O1" becomes "abcd01".
    for (QChar c : text.toLower()) {
        if (c.isSpace() || c == u'-')
            continue;
        cleaned.append(c == u'o' ? QChar(u'0') : c);
    }
    if (cleaned.size() != 2 * byteCount)
        throw SyncCryptoError::invalidRecoveryKey();
    // Non-Latin-1 characters become "?" here and fail the decode below.
    const QByteArray hex = cleaned.toLatin1();
    unsigned char bytes[byteCount];
    size_t length = 0;
    const char *end = nullptr;
    const int rc = sodium_hex2bin(bytes, sizeof bytes, hex.constData(), static_cast<size_t>(hex.size()), nullptr,
                                  &length, &end);
    // sodium_hex2bin stops at the first character it cannot read and reports where it stopped.
    // Requiring end to reach the last character turns a stray "?" or "g" into a rejection.
    const bool whole = end == hex.constData() + hex.size();
    RecoveryKey key{QByteArray(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(length))};
    // The decoded bytes are wiped before any throw, so a rejected key leaves nothing on the stack.
    sodium_memzero(bytes, sizeof bytes);
    if (rc != 0 || !whole || length != byteCount)
        throw SyncCryptoError::invalidRecoveryKey();
    return key;
}

QString RecoveryKey::description() const
{
    const QString digits = hexString(bytes).toUpper();
    QStringList groups;
    for (qsizetype i = 0; i < digits.size(); i += 4)
        groups.append(digits.mid(i, 4));
    return groups.join(u'-');
}
