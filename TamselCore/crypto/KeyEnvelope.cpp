#include "KeyEnvelope.h"

#include "journal/DecodingError.h"

#include <nlohmann/json.hpp>
#include <cmath>
#include <limits>

namespace {

qint64 readInteger(const nlohmann::json &value, const char *key)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return static_cast<qint64>(u);
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction or an exponent (3.0, 8e3) is still an
        // integer, as in the service's other bodies.
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<qint64>(d);
    }
    throw DecodingError(std::string("Expected an integer for \"") + key + "\"");
}

const nlohmann::json &required(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DecodingError(std::string("Missing key \"") + key + "\"");
    return *it;
}

const nlohmann::json *optional(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

QString readString(const nlohmann::json &value, const char *key)
{
    if (!value.is_string())
        throw DecodingError(std::string("Expected a string for \"") + key + "\"");
    return QString::fromStdString(value.get_ref<const std::string &>());
}

void requireObject(const nlohmann::json &json)
{
    if (!json.is_object())
        throw DecodingError("Expected an object");
}

} // namespace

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
    result.opslimit = readInteger(required(json, "opslimit"), "opslimit");
    result.memlimit = readInteger(required(json, "memlimit"), "memlimit");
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
    Q_UNREACHABLE();
}

std::optional<KeyEnvelope::KDF> KeyEnvelope::kdfFromText(const QString &text)
{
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
    result.version = readInteger(required(json, "version"), "version");
    result.kdf = required(json, "kdf").get<KeyEnvelope::KDF>();
    if (const auto *salt = optional(json, "salt"))
        result.salt = readString(*salt, "salt");
    if (const auto *ops = optional(json, "opslimit"))
        result.opslimit = readInteger(*ops, "opslimit");
    if (const auto *mem = optional(json, "memlimit"))
        result.memlimit = readInteger(*mem, "memlimit");
    result.nonce = readString(required(json, "nonce"), "nonce");
    result.ciphertext = readString(required(json, "ciphertext"), "ciphertext");
    envelope = result;
}
