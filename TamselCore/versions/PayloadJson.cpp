#include "EntryPayload.h"

#include "journal/DecodingError.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// --- writing ---------------------------------------------------------------

json instantJson(Instant instant)
{
    return static_cast<std::int64_t>(instant.roundedMSecsSinceEpoch());
}

std::string uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// Whole values as integers so that a value always gives the same text (and -0.0 gives 0);
// others in the shortest form that reads back exactly.
json durationJson(double seconds, const char *field)
{
    if (!std::isfinite(seconds))
        throw EncodingError(std::string(field) + " is not a finite number");
    constexpr double exactIntegers = 9007199254740992.0; // 2^53
    if (seconds == std::trunc(seconds) && std::fabs(seconds) < exactIntegers)
        return static_cast<std::int64_t>(seconds);
    return seconds;
}

std::string utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

json sessionJson(const SessionPayload &s, bool forContent)
{
    json j = json::object();
    j["activeSeconds"] = durationJson(s.activeSeconds, "activeSeconds");
    j["editCount"] = static_cast<std::int64_t>(s.editCount);
    if (s.endedAt)
        j["endedAt"] = instantJson(*s.endedAt);
    j["id"] = uuidText(s.id);
    j["openSeconds"] = durationJson(s.openSeconds, "openSeconds");
    j["startedAt"] = instantJson(s.startedAt);
    j["wordsAtEnd"] = static_cast<std::int64_t>(s.wordsAtEnd);
    j["wordsAtStart"] = static_cast<std::int64_t>(s.wordsAtStart);
    if (!forContent) {
        j["revision"] = static_cast<std::int64_t>(s.revision);
        if (s.writerDeviceId)
            j["writerDeviceId"] = uuidText(*s.writerDeviceId);
    }
    return j;
}

json versionJson(const EntryVersion &v, bool forContent)
{
    json j = json::object();
    if (!forContent && v.completedAt)
        j["completedAt"] = instantJson(*v.completedAt);
    if (v.goalSeconds)
        j["goalSeconds"] = static_cast<std::int64_t>(*v.goalSeconds);
    j["markdown"] = utf8(v.markdown);
    json sessions = json::array();
    for (const SessionPayload &s : v.sessions)
        sessions.push_back(sessionJson(s, forContent));
    j["sessions"] = std::move(sessions);
    return j;
}

json payloadJson(const EntryPayload &p)
{
    json j = json::object();
    json alternates = json::array();
    for (const EntryVersion &v : p.alternates)
        alternates.push_back(versionJson(v, false));
    j["alternates"] = std::move(alternates);
    if (p.archivedAt)
        j["archivedAt"] = instantJson(*p.archivedAt);
    j["canonical"] = versionJson(p.canonical, false);
    j["createdAt"] = instantJson(p.createdAt);
    j["entryDate"] = p.entryDate;
    j["formatVersion"] = static_cast<std::int64_t>(p.formatVersion);
    j["timezoneId"] = utf8(p.timezoneId);
    return j;
}

QByteArray dump(const json &j)
{
    std::string text;
    try {
        // nlohmann's objects keep keys sorted; it never escapes "/" and, without
        // ensure_ascii, writes non-ASCII characters as they are.
        text = j.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception &e) {
        throw EncodingError(e.what());
    }
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// --- reading ---------------------------------------------------------------

[[noreturn]] void fail(const std::string &what)
{
    throw DecodingError("Day payload: " + what);
}

json parse(const QByteArray &bytes)
{
    try {
        return json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const json::exception &e) {
        // Not only syntax: a number too large for a double ("1e400") is refused here too.
        fail(std::string("not valid JSON (") + e.what() + ")");
    }
}

const json &object(const json &j, const char *what)
{
    if (!j.is_object())
        fail(std::string(what) + " is not a JSON object");
    return j;
}

// The member, or null when it is missing (optional members).
const json *member(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const json &required(const json &object, const char *key)
{
    const json *value = member(object, key);
    if (!value)
        fail(std::string("missing value for \"") + key + "\"");
    return *value;
}

qint64 integer(const json &value, const char *key)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()
            && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            fail(std::string("\"") + key + "\" is out of range");
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // A number written with a fraction part or exponent still reads when it is whole.
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<qint64>(d);
        fail(std::string("\"") + key + "\" is not a whole number");
    }
    fail(std::string("\"") + key + "\" is not an integer");
}

double number(const json &value, const char *key)
{
    if (!value.is_number())
        fail(std::string("\"") + key + "\" is not a number");
    return value.get<double>();
}

QString string(const json &value, const char *key)
{
    if (!value.is_string())
        fail(std::string("\"") + key + "\" is not a string");
    const std::string &s = value.get_ref<const std::string &>();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Milliseconds since 1970, kept exactly; counts beyond the instant's range are refused.
Instant instant(const json &value, const char *key)
{
    const qint64 ms = integer(value, key);
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1'000'000;
    if (ms > limit || ms < -limit)
        fail(std::string("\"") + key + "\" is outside the supported range of instants");
    return Instant::fromMSecsSinceEpoch(ms);
}

QUuid uuid(const json &value, const char *key)
{
    const QString text = string(value, key);
    // Only the 36-character hyphenated form, in either case.
    bool ok = text.size() == 36;
    for (qsizetype i = 0; ok && i < 36; ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
            ok = c == u'-';
        else
            ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    }
    if (!ok)
        fail(std::string("\"") + key + "\" is not a UUID");
    return QUuid::fromString(text);
}

SessionPayload readSession(const json &j)
{
    object(j, "a session");
    SessionPayload s;
    s.id = uuid(required(j, "id"), "id");
    s.startedAt = instant(required(j, "startedAt"), "startedAt");
    if (const json *v = member(j, "endedAt"))
        s.endedAt = instant(*v, "endedAt");
    s.openSeconds = number(required(j, "openSeconds"), "openSeconds");
    s.activeSeconds = number(required(j, "activeSeconds"), "activeSeconds");
    s.wordsAtStart = integer(required(j, "wordsAtStart"), "wordsAtStart");
    s.wordsAtEnd = integer(required(j, "wordsAtEnd"), "wordsAtEnd");
    s.editCount = integer(required(j, "editCount"), "editCount");
    if (const json *v = member(j, "writerDeviceId"))
        s.writerDeviceId = uuid(*v, "writerDeviceId");
    if (const json *v = member(j, "revision"))
        s.revision = integer(*v, "revision");
    return s;
}

EntryVersion readVersion(const json &j)
{
    object(j, "a version");
    EntryVersion v;
    v.markdown = string(required(j, "markdown"), "markdown");
    if (const json *g = member(j, "goalSeconds"))
        v.goalSeconds = integer(*g, "goalSeconds");
    if (const json *c = member(j, "completedAt"))
        v.completedAt = instant(*c, "completedAt");
    const json &sessions = required(j, "sessions");
    if (!sessions.is_array())
        fail("\"sessions\" is not an array");
    v.sessions.reserve(sessions.size());
    // Kept in the order read, never re-sorted.
    for (const json &s : sessions)
        v.sessions.push_back(readSession(s));
    return v;
}

EntryPayload readPayload(const json &j)
{
    object(j, "the payload");
    EntryPayload p;
    p.formatVersion = integer(required(j, "formatVersion"), "formatVersion");
    try {
        p.entryDate = required(j, "entryDate").get<LocalDate>();
    } catch (const json::exception &e) {
        fail(e.what());
    }
    p.timezoneId = string(required(j, "timezoneId"), "timezoneId");
    p.createdAt = instant(required(j, "createdAt"), "createdAt");
    if (const json *a = member(j, "archivedAt"))
        p.archivedAt = instant(*a, "archivedAt");
    p.canonical = readVersion(required(j, "canonical"));
    const json &alternates = required(j, "alternates");
    if (!alternates.is_array())
        fail("\"alternates\" is not an array");
    p.alternates.reserve(alternates.size());
    for (const json &v : alternates)
        p.alternates.push_back(readVersion(v));
    return p;
}

} // namespace

QByteArray PayloadJsonWriter::write(const EntryPayload &payload) const
{
    return dump(payloadJson(payload));
}

QByteArray PayloadJsonWriter::write(const EntryVersion &version) const
{
    return dump(versionJson(version, false));
}

QByteArray PayloadJsonWriter::writeContent(const EntryVersion &version) const
{
    return dump(versionJson(version, true));
}

PayloadJsonReader::Header PayloadJsonReader::header(const QByteArray &bytes) const
{
    const json j = parse(bytes);
    object(j, "the payload");
    return Header{integer(required(j, "formatVersion"), "formatVersion")};
}

EntryPayload PayloadJsonReader::payload(const QByteArray &bytes) const
{
    return readPayload(parse(bytes));
}

EntryVersion PayloadJsonReader::version(const QByteArray &bytes) const
{
    return readVersion(parse(bytes));
}
