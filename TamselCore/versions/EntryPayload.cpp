/*
 * Implements the day payload and its versions: session ordering, content and payload hashes as
 * SHA-256 hex of the JSON writer's output, validation limits, and the comparisons sync relies on.
 * sameContent matches the canonical hash and the set of alternate hashes. equivalent tolerates
 * total active time differing by under a second, and ignores completion time and individual
 * sessions. Because decodePayload validates after reading, any payload it returns has passed
 * validate.
 */
#include "EntryPayload.h"

#include "Hex.h"
#include "journal/Text.h"

#include <QSet>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <openssl/evp.h>

namespace {

// Byte length of the text's UTF-8 form as the payload writer produces it, counted without
// building it (QString::toUtf8 writes a lone surrogate as one "?").
qsizetype utf8Length(QStringView text)
{
    qsizetype bytes = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        // These are UTF-8 sizes per UTF-16 unit: one byte below 0x80, two below 0x800, and three
        // for other BMP units.
        if (c < 0x80)
            bytes += 1;
        else if (c < 0x800)
            bytes += 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            // A high surrogate followed by a low one counts as 4 bytes and skips the low unit. A
            // lone surrogate counts as 1 byte, matching the single "?".
            bytes += 4;
            ++i;
        } else if (QChar::isSurrogate(c))
            bytes += 1;
        else
            bytes += 3;
    }
    return bytes;
}

// The identifier's 16 bytes in order, which is also the order of its upper-case text.
bool sessionIdLess(const QUuid &a, const QUuid &b)
{
    // data1, data2 and data3 are the first 4, 2 and 2 bytes, so comparing them numerically and
    // then data4 bytewise equals a big-endian comparison of all 16 bytes.
    if (a.data1 != b.data1)
        return a.data1 < b.data1;
    if (a.data2 != b.data2)
        return a.data2 < b.data2;
    if (a.data3 != b.data3)
        return a.data3 < b.data3;
    return std::memcmp(a.data4, b.data4, sizeof a.data4) < 0;
}

QString sha256Hex(const QByteArray &bytes)
{
    // EVP_MAX_MD_SIZE holds any digest, and length receives the actual size (32 for SHA-256). A
    // failed digest throws rather than returning a partial hash.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return hexString(QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(length)));
}

bool validDuration(double seconds)
{
    // The range is 0 to 172,800 seconds inclusive. NaN and infinities fail isfinite.
    return std::isfinite(seconds) && seconds >= 0 && seconds <= 172'800;
}

QSet<QString> alternateHashes(const EntryPayload &payload)
{
    // Because this is a set, the order of alternates and repeated alternates do not change the
    // comparison.
    QSet<QString> hashes;
    for (const EntryVersion &v : payload.alternates)
        hashes.insert(v.contentHash());
    return hashes;
}

std::string errorText(EntryPayloadError::Case c, qint64 version, const QString &reason)
{
    if (c == EntryPayloadError::Case::unsupportedFormat)
        return "unsupportedFormat(" + std::to_string(version) + ")";
    return "invalid(" + reason.toStdString() + ")";
}

} // namespace

// --- EntryVersion ------------------------------------------------------------

EntryVersion::EntryVersion(QString markdown_, std::optional<qint64> goalSeconds_, std::optional<Instant> completedAt_,
                           std::vector<SessionPayload> sessions_)
    : markdown(std::move(markdown_)), goalSeconds(goalSeconds_), completedAt(completedAt_), sessions(std::move(sessions_))
{
    // Sorting in the constructor lets versions built from the same sessions in any input order
    // compare equal, since operator== compares the session vectors element by element.
    sortSessions(sessions);
}

void EntryVersion::sortSessions(std::vector<SessionPayload> &sessions)
{
    // stable_sort keeps sessions with equal identifiers in their input order. validate rejects
    // such duplicates, but unvalidated versions can still carry them.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const SessionPayload &a, const SessionPayload &b) { return sessionIdLess(a.id, b.id); });
}

double EntryVersion::totalActiveSeconds() const
{
    double total = 0;
    for (const SessionPayload &s : sessions)
        total += s.activeSeconds;
    return total;
}

QString EntryVersion::contentHash() const
{
    QByteArray bytes;
    try {
        bytes = EntryPayload::jsonEncoder().writeContent(*this);
    } catch (const EncodingError &) {
        // Unwritable versions all hash as empty input rather than failing their callers.
        bytes.clear();
    }
    return sha256Hex(bytes);
}

bool operator==(const EntryVersion &a, const EntryVersion &b)
{
    return a.goalSeconds == b.goalSeconds && a.completedAt == b.completedAt && a.sessions == b.sessions
        && Text::equal(a.markdown, b.markdown);
}

// --- EntryPayloadError -------------------------------------------------------

EntryPayloadError::EntryPayloadError(Case c, qint64 version, QString reason)
    : m_case(c), m_version(version), m_reason(std::move(reason)), m_text(errorText(c, version, m_reason))
{
}

EntryPayloadError EntryPayloadError::unsupportedFormat(qint64 version)
{
    // unsupportedFormat carries an empty reason, and invalid carries version 0. Each builds its
    // text once in the constructor.
    return EntryPayloadError(Case::unsupportedFormat, version, {});
}

EntryPayloadError EntryPayloadError::invalid(const QString &reason)
{
    return EntryPayloadError(Case::invalid, 0, reason);
}

// --- EntryPayload ------------------------------------------------------------

const PayloadJsonWriter &EntryPayload::jsonEncoder()
{
    // Function-local statics are built once on first use, with thread-safe initialisation, and are
    // then shared by every encode and decode.
    static const PayloadJsonWriter writer;
    return writer;
}

const PayloadJsonReader &EntryPayload::jsonDecoder()
{
    static const PayloadJsonReader reader;
    return reader;
}

std::vector<EntryVersion> EntryPayload::allVersions() const
{
    std::vector<EntryVersion> all;
    // The canonical version comes first, followed by the alternates in their stored order.
    all.reserve(alternates.size() + 1);
    all.push_back(canonical);
    all.insert(all.end(), alternates.begin(), alternates.end());
    return all;
}

EntryPayload EntryPayload::decodePayload(const QByteArray &json)
{
    // Validation runs after decoding, so a payload with out-of-range values throws here instead of
    // being returned.
    EntryPayload payload = jsonDecoder().payload(json);
    payload.validate();
    return payload;
}

void EntryPayload::validate() const
{
    // The time zone must take 1 to 100 bytes of UTF-8, so an empty zone fails.
    const qsizetype zoneBytes = utf8Length(timezoneId);
    if (zoneBytes < 1 || zoneBytes > 100)
        throw EntryPayloadError::invalid(QStringLiteral("time zone"));
    // At most 100 alternates are allowed, and each is checked exactly like the canonical version.
    if (alternates.size() > 100)
        throw EntryPayloadError::invalid(QStringLiteral("too many versions"));

    // The per-version limits are: text up to 1,000,000 UTF-8 bytes, a goal of 1 to 172,800 seconds
    // when set, and at most 1,000 sessions with distinct identifiers.
    auto check = [](const EntryVersion &v) {
        // A UTF-16 unit takes three bytes of UTF-8 at most: a shorter text is not counted.
        if (v.markdown.size() > 1'000'000 / 3 && utf8Length(v.markdown) > 1'000'000)
            throw EntryPayloadError::invalid(QStringLiteral("text too long"));
        if (v.goalSeconds && (*v.goalSeconds < 1 || *v.goalSeconds > 172'800))
            throw EntryPayloadError::invalid(QStringLiteral("goal"));
        if (v.sessions.size() > 1'000)
            throw EntryPayloadError::invalid(QStringLiteral("too many sessions"));
        // Duplicates are found in a first pass, so a version with a duplicate and a bad duration
        // reports the duplicate.
        QSet<QUuid> ids;
        ids.reserve(static_cast<qsizetype>(v.sessions.size()));
        for (const SessionPayload &s : v.sessions) {
            if (ids.contains(s.id))
                throw EntryPayloadError::invalid(QStringLiteral("duplicate session"));
            ids.insert(s.id);
        }
        for (const SessionPayload &s : v.sessions) {
            if (!validDuration(s.openSeconds) || !validDuration(s.activeSeconds))
                throw EntryPayloadError::invalid(QStringLiteral("session duration"));
            // An open session without endedAt passes. Only an end earlier than the start fails.
            if (s.endedAt && *s.endedAt < s.startedAt)
                throw EntryPayloadError::invalid(QStringLiteral("session ends before it starts"));
            if (s.wordsAtStart < 0 || s.wordsAtEnd < 0 || s.editCount < 0)
                throw EntryPayloadError::invalid(QStringLiteral("session counts"));
            if (s.revision < 0)
                throw EntryPayloadError::invalid(QStringLiteral("session revision"));
        }
    };
    check(canonical);
    for (const EntryVersion &v : alternates)
        check(v);
}

QString EntryPayload::payloadHash() const
{
    // This hashes the whole payload's JSON, whereas contentHash covers one version. The static
    // overload hashes bytes a caller has already encoded.
    return sha256Hex(jsonData());
}

QString EntryPayload::payloadHash(const QByteArray &jsonData)
{
    return sha256Hex(jsonData);
}

bool EntryPayload::sameContent(const EntryPayload &other) const
{
    // Alternates listed in a different order still match. The time zone, dates and archive time
    // are not compared.
    return canonical.contentHash() == other.canonical.contentHash() && alternateHashes(*this) == alternateHashes(other);
}

bool EntryPayload::equivalent(const EntryPayload &other) const
{
    if (!Text::equal(canonical.markdown, other.canonical.markdown))
        return false;
    // The goal must match exactly, then total active time must differ by under one second: 100.4
    // against 101.3 passes, while a difference of exactly 1.0 fails.
    if (canonical.goalSeconds != other.canonical.goalSeconds)
        return false;
    // A NaN difference fails the comparison as it should.
    if (!(std::fabs(canonical.totalActiveSeconds() - other.canonical.totalActiveSeconds()) < 1.0))
        return false;
    return alternateHashes(*this) == alternateHashes(other);
}

bool operator==(const EntryPayload &a, const EntryPayload &b)
{
    // This is full equality, unlike sameContent and equivalent: every field is compared, and the
    // alternates must be in the same order.
    return a.formatVersion == b.formatVersion && a.entryDate == b.entryDate && Text::equal(a.timezoneId, b.timezoneId)
        && a.createdAt == b.createdAt && a.archivedAt == b.archivedAt && a.canonical == b.canonical
        && a.alternates == b.alternates;
}
