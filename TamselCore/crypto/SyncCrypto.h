#pragma once

#include "KeyEnvelope.h"
#include "RecoveryKey.h"
#include "SymmetricKey.h"

#include <QByteArray>
#include <QString>

struct LocalDate;

// Key derivation, key envelopes and per-day encryption of the sync formats. Keeps no
// state; every operation may run on any thread. Argon2id at the standard settings is
// slow, so callers run passphrase wrapping and unwrapping off the main thread.
//
// Failures: SyncCryptoError as each operation says; CipherError when the cipher or the
// secure random source itself fails.
namespace SyncCrypto {

// Fixed for the life of the formats: changing one makes stored envelopes, day
// identifiers or day ciphertexts unreadable.
inline constexpr char envelopeLabelText[] = "key-envelope-v1/"; // starts every envelope's authenticated data
inline constexpr char recoveryWrapLabel[] = "recovery-wrap-key-v1"; // HKDF info of the recovery wrapping key
inline constexpr char entryIdLabel[] = "entry-id-key-v1";         // HKDF info of the day identifier key
inline constexpr char entryLabel[] = "entry-enc-v1/";             // followed by the entry key: HKDF info and authenticated data of a day

// Argon2id bounds accepted for a passphrase key.
inline constexpr qint64 maxOpslimit = 10;
inline constexpr qint64 maxMemlimit = 536870912;
qint64 minOpslimit(); // crypto_pwhash_argon2id_opslimit_min()
qint64 minMemlimit(); // crypto_pwhash_argon2id_memlimit_min()
bool parametersInBounds(const KDFParameters &parameters);

// A sealed value: Base64 of the 12-byte nonce, and Base64 of the ciphertext followed by its 16-byte tag.
struct Sealed {
    QString nonce;
    QString ciphertext;
    friend bool operator==(const Sealed &, const Sealed &) = default;
};

SymmetricKey generateAccountKey();
// That many bytes from the system's secure random source; throws CipherError when it fails.
QByteArray randomBytes(qsizetype count);

// HKDF-SHA256 (RFC 5869); an empty salt is the absent salt.
QByteArray hkdfSHA256(const QByteArray &inputKeyMaterial, const QByteArray &salt, const QByteArray &info, int length);

// Argon2id over the NFC form of the passphrase. Throws keyDerivationFailed.
SymmetricKey deriveKey(const QString &passphrase, const QByteArray &salt, const KDFParameters &parameters);

// The envelope label, the kdf's text, "/", the context (the account's user identifier).
QByteArray envelopeLabel(KeyEnvelope::KDF kdf, const QString &context);

// AES-256-GCM with a fresh random nonce.
Sealed seal(const QByteArray &plaintext, const SymmetricKey &key, const QByteArray &label);
// Throws decryptionFailed for bad Base64, a short ciphertext, a refused nonce or failed authentication.
QByteArray open(const QString &nonce, const QString &ciphertext, const SymmetricKey &key, const QByteArray &label);

KeyEnvelope wrap(const SymmetricKey &accountKey, const QString &passphrase, const QString &context,
                 const KDFParameters &parameters);
SymmetricKey recoveryWrappingKey(const QByteArray &recoveryKeyBytes);
KeyEnvelope wrap(const SymmetricKey &accountKey, const RecoveryKey &recoveryKey, const QString &context);

// Throw unsupportedEnvelope, keyDerivationFailed or unlockFailed.
SymmetricKey unwrap(const KeyEnvelope &envelope, const QString &passphrase, const QString &context);
SymmetricKey unwrap(const KeyEnvelope &envelope, const RecoveryKey &recoveryKey, const QString &context);

// The day's opaque identifier: 64 lower-case hexadecimal digits.
QString entryKey(const LocalDate &date, const SymmetricKey &accountKey);
// The same in two steps, for many days: the key identifiers are made with, then each day's.
SymmetricKey entryIdentifierKey(const SymmetricKey &accountKey);
QString entryKeyWith(const LocalDate &date, const SymmetricKey &identifierKey);
SymmetricKey entryEncryptionKey(const SymmetricKey &accountKey, const QString &entryKey);
Sealed encryptEntry(const QByteArray &plaintext, const SymmetricKey &accountKey, const QString &entryKey);
// Throws decryptionFailed.
QByteArray decryptEntry(const QString &nonce, const QString &ciphertext, const SymmetricKey &accountKey,
                        const QString &entryKey);

} // namespace SyncCrypto
