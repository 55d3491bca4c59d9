#include "EntryPayload.h"

#include "journal/DecodingError.h"
#include "journal/JsonReader.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace JsonRead;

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

// Milliseconds since 1970, kept exactly; counts beyond the instant's range are refused.
Instant instant(const json &value, const char *key)
{
    const qint64 ms = integer(value, key);
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1'000'000;
    if (ms > limit || ms < -limit)
        fail(std::string("\"") + key + "\" is outside the supported range of instants");
    return Instant::fromMSecsSinceEpoch(ms);
}

SessionPayload readSession(const json &j)
{
    requireObject(j);
    SessionPayload s;
    s.id = uuid(required(j, "id"), "id");
    s.startedAt = instant(required(j, "startedAt"), "startedAt");
    if (const json *v = optional(j, "endedAt"))
        s.endedAt = instant(*v, "endedAt");
    s.openSeconds = number(required(j, "openSeconds"), "openSeconds");
    s.activeSeconds = number(required(j, "activeSeconds"), "activeSeconds");
    s.wordsAtStart = integer(required(j, "wordsAtStart"), "wordsAtStart");
    s.wordsAtEnd = integer(required(j, "wordsAtEnd"), "wordsAtEnd");
    s.editCount = integer(required(j, "editCount"), "editCount");
    if (const json *v = optional(j, "writerDeviceId"))
        s.writerDeviceId = uuid(*v, "writerDeviceId");
    if (const json *v = optional(j, "revision"))
        s.revision = integer(*v, "revision");
    return s;
}

EntryVersion readVersion(const json &j)
{
    requireObject(j);
    EntryVersion v;
    v.markdown = string(required(j, "markdown"), "markdown");
    if (const json *g = optional(j, "goalSeconds"))
        v.goalSeconds = integer(*g, "goalSeconds");
    if (const json *c = optional(j, "completedAt"))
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
    requireObject(j);
    EntryPayload p;
    p.formatVersion = integer(required(j, "formatVersion"), "formatVersion");
    try {
        p.entryDate = required(j, "entryDate").get<LocalDate>();
    } catch (const json::exception &e) {
        fail(e.what());
    }
    p.timezoneId = string(required(j, "timezoneId"), "timezoneId");
    p.createdAt = instant(required(j, "createdAt"), "createdAt");
    if (const json *a = optional(j, "archivedAt"))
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

EntryPayload PayloadJsonReader::payload(const QByteArray &bytes) const
{
    const json j = parse(bytes);
    requireObject(j);
    const qint64 formatVersion = integer(required(j, "formatVersion"), "formatVersion");
    if (!EntryPayload::supportsFormatVersion(formatVersion))
        throw EntryPayloadError::unsupportedFormat(formatVersion);
    return readPayload(j);
}

EntryVersion PayloadJsonReader::version(const QByteArray &bytes) const
{
    return readVersion(parse(bytes));
}
