/*
 * Compares the sync crypto with bare library floors: Argon2id key derivation against libsodium's
 * crypto_pwhash, and sealing a 1 MB payload against a bare OpenSSL AES-256-GCM seal, with and
 * without Base64. The inputs are made before each timed loop, so only the derivation or the seal
 * is timed. main pairs each product benchmark with its floor for runWithRatios, and
 * encryptEntry1MB is measured against both floors.
 */
#include "BenchRatio.h"

#include "crypto/SyncCrypto.h"
#include "journal/LocalDate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace {

// Sixteen bytes, the salt length crypto_pwhash takes; one fixed value so every derivation does the
// same work.
const QByteArray salt(16, '\x5a');
const QString passphrase = QStringLiteral("correct horse battery staple");

void argon2idStandard(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncCrypto::deriveKey(passphrase, salt, KDFParameters::standard()));
}
// Fixed at five iterations; the names paired in main must carry the same "/iterations:5" suffix to
// match this row.
BENCHMARK(argon2idStandard)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: libsodium's own call with the same settings.
void sodiumPwhashStandard(benchmark::State &state)
{
    if (sodium_init() < 0)
        state.SkipWithError("sodium_init failed");
    const QByteArray bytes = passphrase.toUtf8();
    unsigned char out[32];
    for (auto _ : state) {
        // An opslimit of 3 passes and a memlimit of 268435456 bytes (256 × 1024 × 1024), deriving
        // 32 bytes.
        if (crypto_pwhash(out, sizeof out, bytes.constData(), bytes.size(),
                          reinterpret_cast<const unsigned char *>(salt.constData()), 3, 268435456,
                          crypto_pwhash_alg_argon2id13())
            != 0)
            state.SkipWithError("crypto_pwhash failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(sodiumPwhashStandard)->Unit(benchmark::kMillisecond)->Iterations(5);

QByteArray dayPayload()
{
    // The letters a to z repeated: byte 0 is 'a', byte 25 'z', byte 26 'a' again, for 1,000,000
    // bytes.
    QByteArray bytes(1'000'000, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

void encryptEntry1MB(benchmark::State &state)
{
    const SymmetricKey accountKey = SyncCrypto::generateAccountKey();
    // The entry key is derived once, outside the timed loop.
    const QString entryKey = SyncCrypto::entryKey(LocalDate{2024, 3, 9}, accountKey);
    const QByteArray payload = dayPayload();
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncCrypto::encryptEntry(payload, accountKey, entryKey));
}
BENCHMARK(encryptEntry1MB)->Unit(benchmark::kMicrosecond);

// A bare AES-256-GCM seal of the same bytes into a fresh buffer, without key derivation.
std::vector<unsigned char> bareSeal(const QByteArray &payload, const unsigned char *key)
{
    unsigned char nonce[12];
    RAND_bytes(nonce, sizeof nonce);
    // Ciphertext followed by the 16-byte tag: 1,000,000 payload bytes give 1,000,016.
    std::vector<unsigned char> out(static_cast<size_t>(payload.size()) + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, out.data(), &length, reinterpret_cast<const unsigned char *>(payload.constData()),
                      static_cast<int>(payload.size()));
    // GCM emits no bytes here; the call completes the tag before it is read.
    EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
    // The tag goes into the last 16 bytes, right after the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + payload.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The floor of the cipher alone.
void bareGcmSeal1MB(benchmark::State &state)
{
    const QByteArray payload = dayPayload();
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    for (auto _ : state)
        benchmark::DoNotOptimize(bareSeal(payload, key));
}
BENCHMARK(bareGcmSeal1MB)->Unit(benchmark::kMicrosecond);

// The floor of the format: the bare seal plus OpenSSL's Base64 of its output, which the
// sealed form needs anyway.
void bareGcmSealBase64_1MB(benchmark::State &state)
{
    const QByteArray payload = dayPayload();
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    for (auto _ : state) {
        const auto sealed = bareSeal(payload, key);
        // Four characters per three bytes, rounded up, plus one for the terminating NUL
        // EVP_EncodeBlock writes: 1,000,016 bytes give 333,339 × 4 + 1 = 1,333,357.
        std::vector<unsigned char> text((sealed.size() + 2) / 3 * 4 + 1);
        EVP_EncodeBlock(text.data(), sealed.data(), static_cast<int>(sealed.size()));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(bareGcmSealBase64_1MB)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return runWithRatios(argc, argv,
                         {{"argon2idStandard/iterations:5", "sodiumPwhashStandard/iterations:5"},
                          {"encryptEntry1MB", "bareGcmSeal1MB"},
                          {"encryptEntry1MB", "bareGcmSealBase64_1MB"}});
}
