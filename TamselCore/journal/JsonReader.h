#pragma once

#include <QString>
#include <QUuid>
#include <nlohmann/json_fwd.hpp>

// Strict readers of JSON members, shared by every JSON form we read (day payloads, key
// envelopes, the service's answers). Each failure throws DecodingError naming the member.
namespace JsonRead {
// A whole JSON text read as nlohmann::json::parse(begin, end) reads it: the same value, and
// its parse_error for what it refuses. Most text is read here without the library's
// character-by-character lexer (a day or a feed page is mostly long strings); what this
// reader does not take on (\u escapes, numbers beyond 64 bits, deep nesting, a byte order
// mark, any error) is left to the library.
nlohmann::json parse(const char *begin, const char *end);
const nlohmann::json &requireObject(const nlohmann::json &json);
// A required member: missing or null throws.
const nlohmann::json &required(const nlohmann::json &object, const char *key);
// An optional member: missing or null gives nullptr.
const nlohmann::json *optional(const nlohmann::json &object, const char *key);
// A whole JSON number that fits in 64 signed bits; "5.0" and "1e3" are whole too.
qint64 integer(const nlohmann::json &value, const char *key);
double number(const nlohmann::json &value, const char *key);
QString string(const nlohmann::json &value, const char *key);
bool boolean(const nlohmann::json &value, const char *key);
// A string in the 8-4-4-4-12 hexadecimal form, either letter case.
QUuid uuid(const nlohmann::json &value, const char *key);
} // namespace JsonRead

namespace JsonWrite {
// Appends UTF-8 text as a JSON string, escaped as nlohmann's dump escapes it ("\"", "\\",
// the short forms of \b \f \n \r \t, other controls as \u00xx), and "/" as "\/" when
// asked. Runs that need no escape are copied whole.
void appendString(QByteArray &out, const QByteArray &utf8, bool escapeSlash = false);
// Appends the bytes [p, end) with each "/" escaped and nothing else changed.
void appendEscapingSlashes(QByteArray &out, const char *p, const char *end);
} // namespace JsonWrite

namespace Utf8 {
// The sequence that starts at `in` (`left` > 0 bytes there): `length`, the bytes its lead
// byte asks for (1 for ASCII, 0 for a byte that leads none), and `fitting`, how many of them
// are there within the ranges of RFC 3629 (at least 1: the maximal subpart of a bad one).
struct Sequence {
    int length = 0;
    int fitting = 1;
    bool valid() const { return length > 0 && fitting == length; }
};
Sequence sequence(const unsigned char *in, qsizetype left);
} // namespace Utf8
