/*
 * Writes and reads day-payload JSON. Writing appends bytes through JsonOut, whose one flag tracks
 * whether the next item needs a comma. writePayload, writeVersion and writeSession emit each key
 * by hand in ascending order, so the bytes match what nlohmann's dump would give. Their forContent
 * flag drops completedAt, revision and writerDeviceId to form the projection the content hash is
 * taken over. Reading parses with nlohmann and then walks required and optional keys, throwing
 * DecodingError through fail. PayloadJsonReader::payload checks formatVersion before anything else
 * is read.
 */
#include "EntryPayload.h"

#include "journal/DecodingError.h"
#include "journal/JsonReader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace JsonRead;

namespace {

// --- writing ---------------------------------------------------------------

// Writes day-payload JSON straight into bytes, exactly as nlohmann's dump of the same
// values would (keys given in ascending order, strings escaped as it escapes them): the
// hashes stored in the journal are of those bytes. Days are written for every hash and
// every upload, so no value tree is built for them.
class JsonOut {
public:
    QByteArray bytes;

    // The rule the methods keep: m_first is true exactly when the next item follows without a
    // comma. That holds at the start of an object or array and right after a key. Each written
    // value or close sets it false, so a sibling gets its comma.
    void open() { separate(); bytes += '{'; m_first = true; }
    void close() { bytes += '}'; m_first = false; }
    void openArray(const char *name) { key(name); bytes += '['; m_first = true; }
    void closeArray() { bytes += ']'; m_first = false; }
    // The next value of an array.
    void element() { separate(); m_first = true; }

    void key(const char *name)
    {
        separate();
        bytes += '"';
        bytes += name;
        bytes += "\":";
        m_first = true; // the value follows without a comma
    }
    void integer(const char *name, qint64 value)
    {
        key(name);
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        bytes.append(buffer, end - buffer);
        m_first = false;
    }
    // The instant is written as whole milliseconds, rounded.
    void instant(const char *name, Instant value) { integer(name, value.roundedMSecsSinceEpoch()); }
    void uuid(const char *name, const QUuid &id)
    {
        key(name);
        bytes += '"';
        // Upper-casing the braceless text changes only its hex letters.
        bytes += id.toByteArray(QUuid::WithoutBraces).toUpper();
        bytes += '"';
        m_first = false;
    }
    // Whole values as integers so that a value always gives the same text (and -0.0 gives 0);
    // others in the shortest form that reads back exactly.
    void duration(const char *name, double seconds)
    {
        // This throws out of the whole write, so no partial bytes are returned.
        if (!std::isfinite(seconds))
            throw EncodingError(std::string(name) + " is not a finite number");
        constexpr double exactIntegers = 9007199254740992.0; // 2^53
        // For example, 90.0 is written "90" and -0.0 is written "0" (it equals its truncation and
        // is below the limit), while 1.5 falls through to the library's form. Whole values at or
        // beyond 2^53 also take the library's form.
        if (seconds == std::trunc(seconds) && std::fabs(seconds) < exactIntegers) {
            integer(name, static_cast<qint64>(seconds));
            return;
        }
        key(name);
        // The library's own number form, as its dump writes it.
        char buffer[64];
        const char *end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, seconds);
        bytes.append(buffer, end - buffer);
        m_first = false;
    }
    void string(const char *name, const QString &text) { string(name, text.toUtf8()); }
    void string(const char *name, const QByteArray &utf8)
    {
        key(name);
        JsonWrite::appendString(bytes, utf8);
        m_first = false;
    }

private:
    bool m_first = true;

    void separate()
    {
        if (!m_first)
            bytes += ',';
    }
};

// The keys are in ascending byte order (activeSeconds through writerDeviceId). A new key must go
// at its sorted place, or the bytes stop matching the library's dump and the hashes change.
void writeSession(JsonOut &out, const SessionPayload &s, bool forContent)
{
    out.element();
    out.open();
    out.duration("activeSeconds", s.activeSeconds);
    out.integer("editCount", s.editCount);
    if (s.endedAt)
        out.instant("endedAt", *s.endedAt);
    out.uuid("id", s.id);
    out.duration("openSeconds", s.openSeconds);
    if (!forContent)
        out.integer("revision", s.revision);
    out.instant("startedAt", s.startedAt);
    out.integer("wordsAtEnd", s.wordsAtEnd);
    out.integer("wordsAtStart", s.wordsAtStart);
    if (!forContent && s.writerDeviceId)
        out.uuid("writerDeviceId", *s.writerDeviceId);
    out.close();
}

void writeVersion(JsonOut &out, const EntryVersion &v, bool forContent)
{
    out.open();
    // completedAt is left out of the content form, so completing a goal does not change a
    // version's content hash.
    if (!forContent && v.completedAt)
        out.instant("completedAt", *v.completedAt);
    if (v.goalSeconds)
        out.integer("goalSeconds", *v.goalSeconds);
    out.string("markdown", v.markdown);
    out.openArray("sessions");
    // Sessions are written in vector order, so the hash depends on that order. The EntryVersion
    // constructor sorts them, but a version read back keeps its order as read.
    for (const SessionPayload &s : v.sessions)
        writeSession(out, s, forContent);
    out.closeArray();
    out.close();
}

QByteArray writeVersion(const EntryVersion &v, bool forContent)
{
    JsonOut out;
    // The sizes are only a capacity hint; a low guess costs reallocations, nothing else.
    out.bytes.reserve(v.markdown.size() + 64 + 330 * qsizetype(v.sessions.size()));
    writeVersion(out, v, forContent);
    return out.bytes;
}

QByteArray writePayload(const EntryPayload &p)
{
    JsonOut out;
    qsizetype size = 256;
    size += p.canonical.markdown.size() + 330 * qsizetype(p.canonical.sessions.size());
    for (const EntryVersion &v : p.alternates)
        size += v.markdown.size() + 64 + 330 * qsizetype(v.sessions.size());
    out.bytes.reserve(size);
    out.open();
    // "alternates" sorts first among the payload's keys, and the array is always written, as []
    // when empty.
    out.openArray("alternates");
    for (const EntryVersion &v : p.alternates) {
        out.element();
        writeVersion(out, v, false);
    }
    out.closeArray();
    if (p.archivedAt)
        out.instant("archivedAt", *p.archivedAt);
    out.key("canonical");
    writeVersion(out, p.canonical, false);
    out.instant("createdAt", p.createdAt);
    // The date is written as its description text, the same text the reader's LocalDate conversion
    // expects back.
    out.string("entryDate", p.entryDate.description());
    out.integer("formatVersion", p.formatVersion);
    out.string("timezoneId", p.timezoneId);
    out.close();
    return out.bytes;
}

// --- reading ---------------------------------------------------------------

[[noreturn]] void fail(const std::string &what)
{
    // Every reading failure becomes a DecodingError with this prefix, so callers catch one type.
    throw DecodingError("Day payload: " + what);
}

json parse(const QByteArray &bytes)
{
    try {
        return JsonRead::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const json::exception &e) {
        // Not only syntax: a number too large for a double ("1e400") is refused here too.
        fail(std::string("not valid JSON (") + e.what() + ")");
    }
}

// Milliseconds since 1970, kept exactly; counts beyond the instant's range are refused.
Instant instant(const json &value, const char *key)
{
    // The limit is 9,223,372,036,854 ms either way, which is max/1,000,000. Anything beyond it is
    // refused rather than wrapped.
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
    // The content form never writes revision, and optional(...) skips an absent or null key, so a
    // missing revision reads as 0.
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
    // "sessions" is required even when a version has none; an empty array is expected then.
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
    // This value is not checked here; payload() checks it first. readVersion and the retained-row
    // path never look at a format version.
    p.formatVersion = integer(required(j, "formatVersion"), "formatVersion");
    try {
        // The library's exception from the LocalDate conversion is turned into a DecodingError,
        // like every other reading failure.
        p.entryDate = required(j, "entryDate").get<LocalDate>();
    } catch (const json::exception &e) {
        fail(e.what());
    }
    p.timezoneId = string(required(j, "timezoneId"), "timezoneId");
    p.createdAt = instant(required(j, "createdAt"), "createdAt");
    if (const json *a = optional(j, "archivedAt"))
        p.archivedAt = instant(*a, "archivedAt");
    p.canonical = readVersion(required(j, "canonical"));
    // "alternates" is required: a payload without the key fails even when the day has no other
    // versions.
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
    return writePayload(payload);
}

QByteArray PayloadJsonWriter::write(const EntryVersion &version) const
{
    // This is the full form, as stored for a retained version, with completedAt, revision and
    // writer device included.
    return writeVersion(version, false);
}

QByteArray PayloadJsonWriter::writeContent(const EntryVersion &version) const
{
    return writeVersion(version, true);
}

EntryPayload PayloadJsonReader::payload(const QByteArray &bytes) const
{
    const json j = parse(bytes);
    requireObject(j);
    // Reading formatVersion before any other key means a newer format whose keys differ still
    // reports unsupportedFormat, not a missing-key DecodingError.
    const qint64 formatVersion = integer(required(j, "formatVersion"), "formatVersion");
    if (!EntryPayload::supportsFormatVersion(formatVersion))
        throw EntryPayloadError::unsupportedFormat(formatVersion);
    return readPayload(j);
}

EntryVersion PayloadJsonReader::version(const QByteArray &bytes) const
{
    // There is no format check: a single version carries no format version of its own.
    return readVersion(parse(bytes));
}
