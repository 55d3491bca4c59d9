#include "JsonReader.h"

#include "DecodingError.h"

#include <nlohmann/json.hpp>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {
// The short escapes of JSON strings: the letter after the backslash, and its character.
struct ShortEscape {
    char letter, character;
};
constexpr ShortEscape shortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                        {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};

const ShortEscape *findEscape(char ShortEscape::*field, char value)
{
    for (const ShortEscape &escape : shortEscapes)
        if (escape.*field == value)
            return &escape;
    return nullptr;
}

// What each byte is inside a JSON string: one that stands for itself, one that is escaped
// (a quote, a backslash, a control character), the slash (which the writer may escape), or
// a byte of a multi-byte character (which the reader checks). A table: strings hold whole pages.
enum StringByte : unsigned char { plainByte = 0, escapedByte = 1, slashByte = 2, multiByteByte = 4 };
constexpr auto stringBytes = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = c >= 0x80                             ? multiByteByte
                   : c < 0x20 || c == '"' || c == '\\' ? escapedByte
                   : c == '/'                            ? slashByte
                                                         : plainByte;
    return table;
}();
} // namespace

namespace JsonRead {

namespace {

// Reads the JSON that our writers and the service's give; false ("not mine to judge") for
// anything else, which the library then reads or refuses with its own message. Whatever it
// accepts, the library accepts as the same value.
class DirectParser {
public:
    DirectParser(const char *begin, const char *end) : m_p(begin), m_end(end) {}

    bool document(nlohmann::json &out)
    {
        // The library skips a byte order mark; it is left to it.
        if (m_p != m_end && static_cast<unsigned char>(*m_p) == 0xEF)
            return false;
        if (!value(out))
            return false;
        skipSpace();
        return m_p == m_end;
    }

private:
    const char *m_p;
    const char *const m_end;
    int m_depth = 0;
    // Deeper text is the library's, which keeps no stack of calls.
    static constexpr int maxDepth = 64;

    void skipSpace()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    bool take(char c)
    {
        skipSpace();
        if (m_p == m_end || *m_p != c)
            return false;
        ++m_p;
        return true;
    }

    bool value(nlohmann::json &out)
    {
        skipSpace();
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '{': return object(out);
        case '[': return array(out);
        case '"': {
            std::string text;
            if (!string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't': return literal("true", out, true);
        case 'f': return literal("false", out, false);
        case 'n': return literal("null", out, nullptr);
        default: return number(out);
        }
    }

    template <typename V>
    bool literal(const char *text, nlohmann::json &out, V v)
    {
        const size_t length = std::strlen(text);
        if (size_t(m_end - m_p) < length || std::memcmp(m_p, text, length) != 0)
            return false;
        m_p += length;
        out = v;
        return true;
    }

    bool object(nlohmann::json &out)
    {
        return container(out, nlohmann::json::object(), '}', [&] {
            skipSpace();
            std::string key;
            if (m_p == m_end || *m_p != '"' || !string(key) || !take(':'))
                return false;
            // A repeated member: the last one counts, as in the library.
            return value(out[std::move(key)]);
        });
    }

    bool array(nlohmann::json &out)
    {
        return container(out, nlohmann::json::array(), ']', [&] {
            out.push_back(nullptr);
            return value(out.back());
        });
    }

    // An object or an array: elements between commas up to `close`.
    template <typename Element>
    bool container(nlohmann::json &out, nlohmann::json empty, char close, Element element)
    {
        if (++m_depth > maxDepth)
            return false;
        ++m_p;
        out = std::move(empty);
        skipSpace();
        if (m_p != m_end && *m_p == close) {
            ++m_p;
            --m_depth;
            return true;
        }
        for (;;) {
            if (!element())
                return false;
            skipSpace();
            if (m_p == m_end)
                return false;
            const char c = *m_p++;
            if (c == close)
                break;
            if (c != ',')
                return false;
        }
        --m_depth;
        return true;
    }

    // Valid UTF-8 as the library checks it; runs without escapes are copied whole.
    bool string(std::string &out)
    {
        ++m_p;
        const char *run = m_p;
        while (m_p != m_end) {
            while (m_p != m_end && (stringBytes[static_cast<unsigned char>(*m_p)] & (escapedByte | multiByteByte)) == 0)
                ++m_p;
            if (m_p == m_end)
                break;
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                out.append(run, size_t(m_p - run));
                ++m_p;
                return true;
            }
            if (c == '\\') {
                out.append(run, size_t(m_p - run));
                if (++m_p == m_end)
                    return false;
                const ShortEscape *escape = findEscape(&ShortEscape::letter, *m_p++);
                if (!escape)
                    return false; // \u and anything else
                out += escape->character;
                run = m_p;
                continue;
            }
            if (c < 0x20 || !multiByte())
                return false;
        }
        return false;
    }

    // One multi-byte character at m_p, within the ranges of RFC 3629.
    bool multiByte()
    {
        const Utf8::Sequence sequence = Utf8::sequence(reinterpret_cast<const unsigned char *>(m_p), m_end - m_p);
        if (!sequence.valid())
            return false;
        m_p += sequence.length;
        return true;
    }

    // Whole numbers as the library keeps them (unsigned when not negative); fractions and
    // exponents as the nearest double, as its strtod gives them.
    bool number(nlohmann::json &out)
    {
        const char *const start = m_p;
        const bool negative = *m_p == '-';
        if (negative)
            ++m_p;
        const auto isDigit = [this] { return m_p != m_end && *m_p >= '0' && *m_p <= '9'; };
        // One digit or more.
        const auto skipDigits = [&] {
            if (!isDigit())
                return false;
            while (isDigit())
                ++m_p;
            return true;
        };
        const char *const digits = m_p;
        if (m_p != m_end && *m_p == '0')
            ++m_p;
        else if (!skipDigits())
            return false;
        const char *const digitsEnd = m_p;
        bool whole = true;
        if (m_p != m_end && *m_p == '.') {
            ++m_p;
            if (!skipDigits())
                return false;
            whole = false;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (!skipDigits())
                return false;
            whole = false;
        }
        if (whole) {
            std::uint64_t magnitude = 0;
            const auto [end, error] = std::from_chars(digits, digitsEnd, magnitude);
            if (error != std::errc() || end != digitsEnd)
                return false; // beyond 64 bits: the library makes it a double
            if (!negative) {
                out = magnitude;
                return true;
            }
            constexpr std::uint64_t lowest = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
            if (magnitude > lowest)
                return false;
            out = magnitude == lowest ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
            return true;
        }
        double d = 0;
        const auto [end, error] = std::from_chars(start, m_p, d);
        if (error != std::errc() || end != m_p || !std::isfinite(d))
            return false;
        out = d;
        return true;
    }
};

std::string quotedKey(const char *key)
{
    return std::string("\"") + key + "\"";
}
} // namespace

nlohmann::json parse(const char *begin, const char *end)
{
    nlohmann::json result;
    if (DirectParser(begin, end).document(result))
        return result;
    return nlohmann::json::parse(begin, end);
}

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

void JsonWrite::appendEscapingSlashes(QByteArray &out, const char *p, const char *const end)
{
    while (p < end) {
        const char *slash = static_cast<const char *>(std::memchr(p, '/', size_t(end - p)));
        const char *stop = slash ? slash : end;
        out.append(p, stop - p);
        if (!slash)
            break;
        out += "\\/";
        p = slash + 1;
    }
}

void JsonWrite::appendString(QByteArray &out, const QByteArray &utf8, bool escapeSlash)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Text without a quote, a backslash or a control character (Base64: a day's sealed
    // payload) is checked and copied a run at a time rather than a byte at a time.
    unsigned char special = 0;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        special |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\'));
    }
    if (!special) {
        if (escapeSlash)
            appendEscapingSlashes(out, utf8.constData(), utf8.constData() + utf8.size());
        else
            out += utf8;
        out += '"';
        return;
    }
    const char *p = utf8.constData();
    const char *const end = p + utf8.size();
    // Bytes of multi-byte characters are all 0x80 or above and pass unchanged.
    const unsigned char escaped = escapeSlash ? escapedByte | slashByte : escapedByte;
    while (p < end) {
        const char *run = p;
        while (p < end && (stringBytes[static_cast<unsigned char>(*p)] & escaped) == 0)
            ++p;
        out.append(run, p - run);
        if (p == end)
            break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        if (const ShortEscape *escape = findEscape(&ShortEscape::character, char(c))) {
            out += '\\';
            out += escape->letter;
        } else {
            const char text[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(text, sizeof text);
        }
    }
    out += '"';
}

Utf8::Sequence Utf8::sequence(const unsigned char *in, qsizetype left)
{
    const unsigned char lead = in[0];
    Sequence sequence;
    unsigned char low = 0x80;
    unsigned char high = 0xbf; // allowed range of the second byte
    if (lead < 0x80)
        sequence.length = 1;
    else if (lead >= 0xc2 && lead <= 0xdf)
        sequence.length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        sequence.length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        sequence.length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    }
    while (sequence.fitting < sequence.length && sequence.fitting < left) {
        const unsigned char next = in[sequence.fitting];
        const bool fits = sequence.fitting == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
        if (!fits)
            break;
        ++sequence.fitting;
    }
    return sequence;
}
