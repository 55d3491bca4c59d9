/*
 * Wraps a random 32-byte account key into KeyEnvelopes and opens them again. The wrapping key
 * comes either from a passphrase, through Argon2id, or from a recovery key, through HKDF-SHA256.
 * Journal entries get a per-date identifier from an HMAC of the date. Each entry is sealed with
 * AES-256-GCM under a key derived from the account key and that identifier. Every seal passes a
 * label as associated data, so a ciphertext opened under another label, kdf or context fails
 * authentication. Temporary key copies and derived buffers are wiped once a SymmetricKey holds
 * them.
 */
#include "SyncCrypto.h"

#include "Base64.h"
#include "SyncCryptoError.h"
#include "journal/LocalDate.h"
#include "versions/Hex.h"

#include <climits>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace {

// AES-256-GCM uses a 12-byte nonce and a 16-byte tag here. seal draws a fresh random nonce on each
// call, and aesGcmOpen refuses nonces of any other length.
constexpr int nonceLength = 12;
constexpr int tagLength = 16;

// sizeof minus one counts each label without its terminating zero. A change to a label's length
// therefore stops the build. Any change to a label's text alters every key or associated data
// built from it.
static_assert(sizeof(SyncCrypto::envelopeLabelText) - 1 == 16);
static_assert(sizeof(SyncCrypto::recoveryWrapLabel) - 1 == 20);
static_assert(sizeof(SyncCrypto::entryIdLabel) - 1 == 15);
static_assert(sizeof(SyncCrypto::entryLabel) - 1 == 13);

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// Overwrites the bytes in place; an empty array has nothing to zero.
void wipe(QByteArray &data)
{
    if (!data.isEmpty())
        sodium_memzero(data.data(), static_cast<size_t>(data.size()));
}

// Makes the key from a derived buffer and wipes the buffer.
SymmetricKey keyFromDerived(QByteArray &derived)
{
    // The buffer is wiped whether or not its length fits, so a failed length check still leaves no
    // key bytes behind.
    const auto key = SymmetricKey::fromBytes(derived);
    wipe(derived);
    if (!key)
        throw CipherError("derived key has the wrong length");
    return *key;
}

QByteArray aesGcmSeal(const QByteArray &plaintext, const SymmetricKey &key, const QByteArray &nonce,
                      const QByteArray &aad)
{
    // OpenSSL takes int lengths, and the output also holds the tag, so the plaintext may be at
    // most INT_MAX − 16 bytes.
    if (plaintext.size() > INT_MAX - tagLength || aad.size() > INT_MAX)
        throw CipherError("AES-256-GCM input too large");
    CipherContext ctx(EVP_CIPHER_CTX_new());
    // The ciphertext has the plaintext's length and the tag follows it; for example, 32 key bytes
    // seal to 48.
    QByteArray out(plaintext.size() + tagLength, Qt::Uninitialized);
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int total = 0;
    // Each step runs only if the one before succeeded. The first init picks the cipher, the IV
    // length is set before the second init supplies key and nonce, the AAD goes in through an
    // update with no output buffer, and the tag is read only after final.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytesOf(nonce)) == 1
        && (aad.isEmpty()
            || EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytesOf(aad), static_cast<int>(aad.size())) == 1)
        && (plaintext.isEmpty()
            || EVP_EncryptUpdate(ctx.get(), outBytes, &total, bytesOf(plaintext), static_cast<int>(plaintext.size()))
                   == 1)
        && EVP_EncryptFinal_ex(ctx.get(), outBytes + total, &length) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, outBytes + plaintext.size()) == 1;
    if (!ok)
        throw CipherError("AES-256-GCM seal failed");
    return out;
}

// Nothing when authentication fails or the cipher refuses its input.
std::optional<QByteArray> aesGcmOpen(const QByteArray &sealed, const SymmetricKey &key, const QByteArray &nonce,
                                     const QByteArray &aad)
{
    // Input that is not at least a whole tag is rejected before OpenSSL is touched. A 16-byte
    // input opens to an empty plaintext if its tag checks.
    if (nonce.size() != nonceLength || sealed.size() < tagLength || sealed.size() > INT_MAX || aad.size() > INT_MAX)
        return std::nullopt;
    const qsizetype cipherLength = sealed.size() - tagLength;
    // The tag is the last 16 bytes; everything before it is ciphertext.
    QByteArray tag = sealed.right(tagLength);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    QByteArray out(cipherLength, Qt::Uninitialized);
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int total = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytesOf(nonce)) == 1
        && (aad.isEmpty()
            || EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytesOf(aad), static_cast<int>(aad.size())) == 1)
        && (cipherLength == 0
            || EVP_DecryptUpdate(ctx.get(), outBytes, &total, bytesOf(sealed), static_cast<int>(cipherLength)) == 1)
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx.get(), outBytes + total, &length) == 1;
    // Output written before the tag check is unauthenticated, so it is zeroed rather than
    // returned.
    if (!ok) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

// Opening an envelope: any failure, or a plaintext that is not a key, is unlockFailed.
SymmetricKey openEnvelope(const KeyEnvelope &envelope, const SymmetricKey &wrappingKey, const QString &context)
{
    // The label is rebuilt from the envelope's own kdf and the caller's context. An envelope used
    // under another context, or relabelled with another kdf, therefore fails authentication.
    QByteArray plaintext;
    try {
        plaintext = SyncCrypto::open(envelope.nonce, envelope.ciphertext, wrappingKey,
                                     SyncCrypto::envelopeLabel(envelope.kdf, context));
    } catch (const SyncCryptoError &) {
        throw SyncCryptoError::unlockFailed();
    }
    const auto key = SymmetricKey::fromBytes(plaintext);
    wipe(plaintext);
    if (!key)
        throw SyncCryptoError::unlockFailed();
    return *key;
}

QByteArray entryLabelBytes(const QString &entryKey)
{
    // The entry key's UTF-8 follows the fixed label, so entries with different identifiers get
    // different HKDF info and different associated data.
    return QByteArray(SyncCrypto::entryLabel) + entryKey.toUtf8();
}

} // namespace

qint64 SyncCrypto::minOpslimit()
{
    return static_cast<qint64>(crypto_pwhash_argon2id_opslimit_min());
}

qint64 SyncCrypto::minMemlimit()
{
    return static_cast<qint64>(crypto_pwhash_argon2id_memlimit_min());
}

bool SyncCrypto::parametersInBounds(const KDFParameters &parameters)
{
    // Both limits are bounded on each side. The minimums come from libsodium; maxOpslimit and
    // maxMemlimit cap the time and memory that stored parameters can demand.
    return parameters.opslimit >= minOpslimit() && parameters.opslimit <= maxOpslimit
        && parameters.memlimit >= minMemlimit() && parameters.memlimit <= maxMemlimit;
}

QByteArray SyncCrypto::randomBytes(qsizetype count)
{
    // RAND_bytes takes an int count, hence the INT_MAX bound. A count of zero returns an empty
    // array without calling it.
    if (count < 0 || count > INT_MAX)
        throw CipherError("random byte count out of range");
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(count)) != 1) {
        wipe(bytes);
        throw CipherError("the secure random source failed");
    }
    return bytes;
}

SymmetricKey SyncCrypto::generateAccountKey()
{
    // Passing the random bytes through keyFromDerived wipes the temporary buffer once the key
    // holds its copy.
    QByteArray bytes = randomBytes(SymmetricKey::byteCount);
    return keyFromDerived(bytes);
}

QByteArray SyncCrypto::hkdfSHA256(const QByteArray &inputKeyMaterial, const QByteArray &salt, const QByteArray &info,
                                  int length)
{
    // The fetched algorithm is freed right after the context is made. On failure, both a missing
    // algorithm and a missing context surface as "HKDF unavailable".
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx)
        throw CipherError("HKDF unavailable");
    char digest[] = "SHA256";
    // Five slots: digest, key, optional salt, optional info, and the end marker.
    OSSL_PARAM params[5];
    OSSL_PARAM *p = params;
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(inputKeyMaterial.constData()),
                                             static_cast<size_t>(inputKeyMaterial.size()));
    // An empty salt or empty info is left out of the list; every caller in this file passes an
    // empty salt.
    if (!salt.isEmpty())
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.constData()),
                                                 static_cast<size_t>(salt.size()));
    if (!info.isEmpty())
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.constData()),
                                                 static_cast<size_t>(info.size()));
    *p = OSSL_PARAM_construct_end();
    QByteArray out(length, Qt::Uninitialized);
    const int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char *>(out.data()), static_cast<size_t>(length), params);
    EVP_KDF_CTX_free(ctx);
    // A failed derivation may have written part of the output, so it is wiped before the throw.
    if (rc != 1) {
        wipe(out);
        throw CipherError("HKDF failed");
    }
    return out;
}

SymmetricKey SyncCrypto::deriveKey(const QString &passphrase, const QByteArray &salt, const KDFParameters &parameters)
{
    // libsodium must be initialised before crypto_pwhash; a failure here is reported like any
    // other derivation failure.
    if (sodium_init() < 0)
        throw SyncCryptoError::keyDerivationFailed();
    // Out-of-range limits or a salt of the wrong size fail before any Argon2id work is done.
    if (!parametersInBounds(parameters) || salt.size() != static_cast<qsizetype>(crypto_pwhash_saltbytes()))
        throw SyncCryptoError::keyDerivationFailed();
    // NFC normalization makes a passphrase typed with composed or decomposed accents (é as one
    // code point, or e plus a combining accent) derive the same key.
    QByteArray secret = passphrase.normalized(QString::NormalizationForm_C).toUtf8();
    unsigned char out[SymmetricKey::byteCount];
    const int rc = crypto_pwhash(out, sizeof out, secret.constData(), static_cast<unsigned long long>(secret.size()),
                                 bytesOf(salt), static_cast<unsigned long long>(parameters.opslimit),
                                 static_cast<size_t>(parameters.memlimit), crypto_pwhash_alg_argon2id13());
    wipe(secret);
    if (rc != 0) {
        sodium_memzero(out, sizeof out);
        throw SyncCryptoError::keyDerivationFailed();
    }
    // The key copies the stack buffer, which is zeroed before returning.
    const SymmetricKey key(out);
    sodium_memzero(out, sizeof out);
    return key;
}

QByteArray SyncCrypto::envelopeLabel(KeyEnvelope::KDF kdf, const QString &context)
{
    // For argon2id and context c, the label is envelopeLabelText, then
    // KeyEnvelope::text(argon2id), then "/", then c, all as bytes, so both kdf and context are
    // bound into the AAD.
    return QByteArray(envelopeLabelText) + KeyEnvelope::text(kdf).toUtf8() + '/' + context.toUtf8();
}

SyncCrypto::Sealed SyncCrypto::seal(const QByteArray &plaintext, const SymmetricKey &key, const QByteArray &label)
{
    const QByteArray nonce = randomBytes(nonceLength);
    // Both parts are Base64 text, and the ciphertext carries the GCM tag at its end.
    return Sealed{Base64::encode(nonce), Base64::encode(aesGcmSeal(plaintext, key, nonce, label))};
}

QByteArray SyncCrypto::open(const QString &nonce, const QString &ciphertext, const SymmetricKey &key,
                            const QByteArray &label)
{
    // Bad Base64 and failed authentication both surface as decryptionFailed.
    const auto nonceBytes = Base64::decode(nonce);
    const auto sealed = Base64::decode(ciphertext);
    if (!nonceBytes || !sealed)
        throw SyncCryptoError::decryptionFailed();
    auto plaintext = aesGcmOpen(*sealed, key, *nonceBytes, label);
    if (!plaintext)
        throw SyncCryptoError::decryptionFailed();
    return std::move(*plaintext);
}

KeyEnvelope SyncCrypto::wrap(const SymmetricKey &accountKey, const QString &passphrase, const QString &context,
                             const KDFParameters &parameters)
{
    // A random salt per envelope means wrapping the same key twice with one passphrase uses
    // different wrapping keys. The salt and both limits are stored so that unwrap can repeat the
    // derivation.
    const QByteArray salt = randomBytes(static_cast<qsizetype>(crypto_pwhash_saltbytes()));
    const SymmetricKey wrappingKey = deriveKey(passphrase, salt, parameters);
    QByteArray keyBytes = accountKey.bytes();
    const Sealed sealed = seal(keyBytes, wrappingKey, envelopeLabel(KeyEnvelope::KDF::argon2id, context));
    wipe(keyBytes);
    KeyEnvelope envelope;
    // Version 1 is the only version either unwrap accepts.
    envelope.version = 1;
    envelope.kdf = KeyEnvelope::KDF::argon2id;
    envelope.salt = Base64::encode(salt);
    envelope.opslimit = parameters.opslimit;
    envelope.memlimit = parameters.memlimit;
    envelope.nonce = sealed.nonce;
    envelope.ciphertext = sealed.ciphertext;
    return envelope;
}

SymmetricKey SyncCrypto::recoveryWrappingKey(const QByteArray &recoveryKeyBytes)
{
    // HKDF runs with no salt and a fixed info label, so one recovery key always yields the same
    // wrapping key. Its envelope therefore needs no salt or limits.
    QByteArray derived = hkdfSHA256(recoveryKeyBytes, {}, QByteArray(recoveryWrapLabel), SymmetricKey::byteCount);
    return keyFromDerived(derived);
}

KeyEnvelope SyncCrypto::wrap(const SymmetricKey &accountKey, const RecoveryKey &recoveryKey, const QString &context)
{
    const SymmetricKey wrappingKey = recoveryWrappingKey(recoveryKey.bytes);
    QByteArray keyBytes = accountKey.bytes();
    const Sealed sealed = seal(keyBytes, wrappingKey, envelopeLabel(KeyEnvelope::KDF::hkdf, context));
    wipe(keyBytes);
    // A recovery envelope leaves salt, opslimit and memlimit unset.
    KeyEnvelope envelope;
    envelope.version = 1;
    envelope.kdf = KeyEnvelope::KDF::hkdf;
    envelope.nonce = sealed.nonce;
    envelope.ciphertext = sealed.ciphertext;
    return envelope;
}

SymmetricKey SyncCrypto::unwrap(const KeyEnvelope &envelope, const QString &passphrase, const QString &context)
{
    // The envelope's shape is checked first: version 1, argon2id, a salt that decodes to
    // crypto_pwhash_saltbytes, and both limits present. Any other shape is unsupportedEnvelope,
    // not unlockFailed.
    if (envelope.version != 1 || envelope.kdf != KeyEnvelope::KDF::argon2id || !envelope.salt)
        throw SyncCryptoError::unsupportedEnvelope();
    const auto salt = Base64::decode(*envelope.salt);
    if (!salt || salt->size() != static_cast<qsizetype>(crypto_pwhash_saltbytes()) || !envelope.opslimit
        || !envelope.memlimit)
        throw SyncCryptoError::unsupportedEnvelope();
    const KDFParameters parameters{*envelope.opslimit, *envelope.memlimit};
    // Refused before any derivation: an envelope must not make us spend unbounded time or memory.
    if (!parametersInBounds(parameters))
        throw SyncCryptoError::unsupportedEnvelope();
    // Only after these checks does the costly derivation run. A wrong passphrase is detected
    // later, by openEnvelope.
    const SymmetricKey wrappingKey = deriveKey(passphrase, *salt, parameters);
    return openEnvelope(envelope, wrappingKey, context);
}

SymmetricKey SyncCrypto::unwrap(const KeyEnvelope &envelope, const RecoveryKey &recoveryKey, const QString &context)
{
    // A passphrase envelope given to this overload is refused here rather than tried with the
    // recovery key.
    if (envelope.version != 1 || envelope.kdf != KeyEnvelope::KDF::hkdf)
        throw SyncCryptoError::unsupportedEnvelope();
    return openEnvelope(envelope, recoveryWrappingKey(recoveryKey.bytes), context);
}

QString SyncCrypto::entryKey(const LocalDate &date, const SymmetricKey &accountKey)
{
    // This derives the identifier key on every call. Callers handling many dates can derive it
    // once and use entryKeyWith.
    return entryKeyWith(date, entryIdentifierKey(accountKey));
}

SymmetricKey SyncCrypto::entryIdentifierKey(const SymmetricKey &accountKey)
{
    QByteArray ikm = accountKey.bytes();
    // The identifier key differs from the account key and from every entry encryption key because
    // its HKDF info label differs.
    QByteArray identifierKey = hkdfSHA256(ikm, {}, QByteArray(entryIdLabel), SymmetricKey::byteCount);
    wipe(ikm);
    return keyFromDerived(identifierKey);
}

QString SyncCrypto::entryKeyWith(const LocalDate &date, const SymmetricKey &identifierKey)
{
    // The HMAC over the date's text gives a name that is fixed for one date and account but
    // reveals the date only to holders of the key.
    const QByteArray message = date.description().toUtf8();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    const unsigned char *rc = HMAC(EVP_sha256(), identifierKey.data(), SymmetricKey::byteCount, bytesOf(message),
                                   static_cast<size_t>(message.size()), mac, &macLength);
    // HMAC-SHA256 always yields 32 bytes, so any other length counts as failure. The hex text is
    // 64 digits.
    if (!rc || macLength != 32)
        throw CipherError("HMAC-SHA256 failed");
    return hexString(QByteArray(reinterpret_cast<const char *>(mac), static_cast<qsizetype>(macLength)));
}

SymmetricKey SyncCrypto::entryEncryptionKey(const SymmetricKey &accountKey, const QString &entryKey)
{
    QByteArray ikm = accountKey.bytes();
    // Each entry gets its own AES key, so entries never share a GCM key and nonce pair, even if
    // two random nonces were equal.
    QByteArray derived = hkdfSHA256(ikm, {}, entryLabelBytes(entryKey), SymmetricKey::byteCount);
    wipe(ikm);
    return keyFromDerived(derived);
}

SyncCrypto::Sealed SyncCrypto::encryptEntry(const QByteArray &plaintext, const SymmetricKey &accountKey,
                                            const QString &entryKey)
{
    // The same label bytes serve as HKDF info and as associated data, so a ciphertext stored under
    // another entry key fails to open.
    return seal(plaintext, entryEncryptionKey(accountKey, entryKey), entryLabelBytes(entryKey));
}

QByteArray SyncCrypto::decryptEntry(const QString &nonce, const QString &ciphertext, const SymmetricKey &accountKey,
                                    const QString &entryKey)
{
    // decryptEntry rebuilds the key and label exactly as encryptEntry did; any difference in the
    // entry key throws decryptionFailed.
    return open(nonce, ciphertext, entryEncryptionKey(accountKey, entryKey), entryLabelBytes(entryKey));
}
