#include "JsonReader.h"

#include "DecodingError.h"

#include <nlohmann/json.hpp>
#include <cmath>
#include <limits>

namespace JsonRead {

namespace {
std::string quotedKey(const char *key)
{
    return std::string("\"") + key + "\"";
}
} // namespace

const nlohmann::json &requireObject(const nlohmann::json &json)
{
    if (!json.is_object())
        throw DecodingError("Expected a JSON object");
    return json;
}

const nlohmann::json &required(const nlohmann::json &object, const char *key)
{
    requireObject(object);
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DecodingError("Missing member " + quotedKey(key));
    return *it;
}

const nlohmann::json *optional(const nlohmann::json &object, const char *key)
{
    requireObject(object);
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

qint64 integer(const nlohmann::json &value, const char *key)
{
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return static_cast<qint64>(u);
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        // A whole number written with a fraction or an exponent (5.0, 1e3) is still an integer.
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<qint64>(d);
    }
    throw DecodingError("Expected an integer for member " + quotedKey(key));
}

QString string(const nlohmann::json &value, const char *key)
{
    if (!value.is_string())
        throw DecodingError("Expected a string for member " + quotedKey(key));
    return QString::fromStdString(value.get_ref<const std::string &>());
}

double number(const nlohmann::json &value, const char *key)
{
    if (!value.is_number())
        throw DecodingError("Expected a number for member " + quotedKey(key));
    return value.get<double>();
}

bool boolean(const nlohmann::json &value, const char *key)
{
    if (!value.is_boolean())
        throw DecodingError("Expected a boolean for member " + quotedKey(key));
    return value.get<bool>();
}

QUuid uuid(const nlohmann::json &value, const char *key)
{
    const QString text = string(value, key);
    // QUuid also takes braces and other spellings; only the bare 36-character form counts.
    bool wellFormed = text.size() == 36;
    for (qsizetype i = 0; wellFormed && i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23)
            wellFormed = ch == u'-';
        else
            wellFormed = (ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f') || (ch >= u'A' && ch <= u'F');
    }
    if (!wellFormed)
        throw DecodingError("Expected a UUID for member " + quotedKey(key));
    return QUuid::fromString(text);
}

} // namespace JsonRead

void JsonWrite::appendString(QByteArray &out, const QByteArray &utf8, bool escapeSlash)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const char *p = utf8.constData();
    const char *const end = p + utf8.size();
    while (p < end) {
        const char *run = p;
        // Bytes of multi-byte characters are all 0x80 or above and pass unchanged.
        while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\' && (*p != '/' || !escapeSlash))
            ++p;
        out.append(run, p - run);
        if (p == end)
            break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '/': out += "\\/"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char text[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(text, sizeof text);
        }
        }
    }
    out += '"';
}
