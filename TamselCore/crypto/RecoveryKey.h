#pragma once

#include <QByteArray>
#include <QString>

// The second way into an account's key: 16 random bytes the user keeps.
struct RecoveryKey {
    static constexpr int byteCount = 16;

    QByteArray bytes;

    // From 16 bytes of the secure random source; throws CipherError when it fails.
    static RecoveryKey generate();
    // The key as the user typed it: 32 hexadecimal digits in either case, with any white
    // space and "-" between them, the letter O read as zero. Throws
    // SyncCryptoError::invalidRecoveryKey for anything else.
    static RecoveryKey parsing(const QString &text);

    // 32 upper-case hexadecimal digits in eight groups of four joined by "-".
    QString description() const;

    friend bool operator==(const RecoveryKey &, const RecoveryKey &) = default;
};
