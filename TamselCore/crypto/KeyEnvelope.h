#pragma once

#include <QString>
#include <QtGlobal>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// Argon2id settings of a passphrase key.
struct KDFParameters {
    qint64 opslimit = 3;         // passes
    qint64 memlimit = 268435456; // bytes

    // 3 passes over 256 MiB: what new passphrase envelopes are made with.
    static KDFParameters standard() { return KDFParameters{3, 268435456}; }

    friend bool operator==(const KDFParameters &, const KDFParameters &) = default;
};

// JSON form: {"opslimit": n, "memlimit": n}, both required integers.
void to_json(nlohmann::json &json, const KDFParameters &parameters);
void from_json(const nlohmann::json &json, KDFParameters &parameters);

// One wrapped copy of the account key, as the sync service keeps it.
struct KeyEnvelope {
    // How the wrapping key was derived.
    enum class KDF {
        argon2id, // "argon2id13": passphrase envelope
        hkdf,     // "hkdf-sha256": recovery envelope
    };

    static QString text(KDF kdf);
    static std::optional<KDF> kdfFromText(const QString &text);

    qint64 version = 1;
    KDF kdf = KDF::argon2id;
    std::optional<QString> salt;     // Base64 of the 16-byte Argon2id salt (passphrase envelopes)
    std::optional<qint64> opslimit;  // Argon2id passes used (passphrase envelopes)
    std::optional<qint64> memlimit;  // Argon2id memory in bytes used (passphrase envelopes)
    QString nonce;                   // Base64 of the 12-byte AES-GCM nonce
    QString ciphertext;              // Base64 of the encrypted key followed by the 16-byte tag

    friend bool operator==(const KeyEnvelope &, const KeyEnvelope &) = default;
};

// JSON form: keys named as the fields; absent optionals are left out. Reading fails with
// DecodingError on a missing or mistyped required key or an unknown kdf text; other keys
// are ignored, and an optional key holding null counts as absent.
void to_json(nlohmann::json &json, const KeyEnvelope::KDF &kdf);
void from_json(const nlohmann::json &json, KeyEnvelope::KDF &kdf);
void to_json(nlohmann::json &json, const KeyEnvelope &envelope);
void from_json(const nlohmann::json &json, KeyEnvelope &envelope);
