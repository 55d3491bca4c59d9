/*
 * Converts KDF parameters and key envelopes to and from JSON with nlohmann::json, and maps each
 * KDF to its fixed text name and back. Readers go through the JsonRead helpers for required,
 * optional and typed keys. Each reader fills a fresh local value and assigns it to the target only
 * after every key has been read.
 */
#include "KeyEnvelope.h"

#include "journal/DecodingError.h"
#include "journal/JsonReader.h"

#include <nlohmann/json.hpp>

using namespace JsonRead;

// Writes both limits as numbers into a fresh object, replacing whatever json held before.
void to_json(nlohmann::json &json, const KDFParameters &parameters)
{
    json = nlohmann::json::object();
    json["opslimit"] = parameters.opslimit;
    json["memlimit"] = parameters.memlimit;
}

void from_json(const nlohmann::json &json, KDFParameters &parameters)
{
    requireObject(json);
    KDFParameters result;
    result.opslimit = integer(required(json, "opslimit"), "opslimit");
    result.memlimit = integer(required(json, "memlimit"), "memlimit");
    parameters = result;
}

QString KeyEnvelope::text(KDF kdf)
{
    switch (kdf) {
    case KDF::argon2id:
        return QStringLiteral("argon2id13");
    case KDF::hkdf:
        return QStringLiteral("hkdf-sha256");
    }
    // Every enumerator returns above; only a value outside the enum gets here.
    Q_UNREACHABLE();
}

std::optional<KeyEnvelope::KDF> KeyEnvelope::kdfFromText(const QString &text)
{
    // An exact, case-sensitive match against each name, so "argon2id" without the suffix gives
    // nothing.
    for (KDF kdf : {KDF::argon2id, KDF::hkdf}) {
        if (text == KeyEnvelope::text(kdf))
            return kdf;
    }
    return std::nullopt;
}

void to_json(nlohmann::json &json, const KeyEnvelope::KDF &kdf)
{
    json = KeyEnvelope::text(kdf).toStdString();
}

void from_json(const nlohmann::json &json, KeyEnvelope::KDF &kdf)
{
    if (!json.is_string())
        throw DecodingError("Expected a kdf string");
    // get_ref runs only after the is_string check, so the requested type always matches.
    const auto parsed = KeyEnvelope::kdfFromText(QString::fromStdString(json.get_ref<const std::string &>()));
    if (!parsed)
        throw DecodingError("Unknown kdf");
    kdf = *parsed;
}

void to_json(nlohmann::json &json, const KeyEnvelope &envelope)
{
    json = nlohmann::json::object();
    json["version"] = envelope.version;
    json["kdf"] = envelope.kdf;
    if (envelope.salt)
        json["salt"] = envelope.salt->toStdString();
    if (envelope.opslimit)
        json["opslimit"] = *envelope.opslimit;
    if (envelope.memlimit)
        json["memlimit"] = *envelope.memlimit;
    json["nonce"] = envelope.nonce.toStdString();
    json["ciphertext"] = envelope.ciphertext.toStdString();
}

void from_json(const nlohmann::json &json, KeyEnvelope &envelope)
{
    requireObject(json);
    KeyEnvelope result;
    result.version = integer(required(json, "version"), "version");
    // Goes through the KDF from_json above, so a name other than the two known ones throws
    // DecodingError.
    result.kdf = required(json, "kdf").get<KeyEnvelope::KDF>();
    if (const auto *salt = optional(json, "salt"))
        result.salt = string(*salt, "salt");
    if (const auto *ops = optional(json, "opslimit"))
        result.opslimit = integer(*ops, "opslimit");
    if (const auto *mem = optional(json, "memlimit"))
        result.memlimit = integer(*mem, "memlimit");
    result.nonce = string(required(json, "nonce"), "nonce");
    result.ciphertext = string(required(json, "ciphertext"), "ciphertext");
    envelope = result;
}
