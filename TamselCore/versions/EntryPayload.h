#pragma once

#include "journal/Instant.h"
#include "journal/LocalDate.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// One writing session inside a version of a day.
struct SessionPayload {
    QUuid id;
    Instant startedAt;
    std::optional<Instant> endedAt;
    double openSeconds = 0;
    double activeSeconds = 0;
    qint64 wordsAtStart = 0;
    qint64 wordsAtEnd = 0;
    qint64 editCount = 0;
    std::optional<QUuid> writerDeviceId;
    qint64 revision = 0;

    friend bool operator==(const SessionPayload &, const SessionPayload &) = default;
};

// One version of a day's page: text, goal, completion and sessions.
struct EntryVersion {
    QString markdown;
    std::optional<qint64> goalSeconds;
    std::optional<Instant> completedAt;
    std::vector<SessionPayload> sessions;

    EntryVersion() = default;
    // Puts the sessions in session order; assigning the fields directly keeps the given order.
    EntryVersion(QString markdown, std::optional<qint64> goalSeconds, std::optional<Instant> completedAt,
                 std::vector<SessionPayload> sessions);

    // Stable, ascending by the identifier's upper-case text (its 16 bytes in order).
    static void sortSessions(std::vector<SessionPayload> &sessions);

    double totalActiveSeconds() const;
    bool isEmpty() const { return markdown.isEmpty() && sessions.empty(); }
    // SHA-256 of the version's text, goal and sessions (without completion, writer device
    // and revision), as 64 lower-case hex digits. Never fails: a version that cannot be
    // written hashes as empty input.
    QString contentHash() const;

    friend bool operator==(const EntryVersion &a, const EntryVersion &b);
};

// The failures of reading and checking a day payload. what() gives the text form:
// "unsupportedFormat(3)", "invalid(time zone)".
class EntryPayloadError : public std::exception {
public:
    enum class Case { unsupportedFormat, invalid };

    static EntryPayloadError unsupportedFormat(qint64 version);
    static EntryPayloadError invalid(const QString &reason);

    Case errorCase() const { return m_case; }
    qint64 formatVersion() const { return m_version; }
    const QString &reason() const { return m_reason; }
    const char *what() const noexcept override { return m_text.c_str(); }

    friend bool operator==(const EntryPayloadError &a, const EntryPayloadError &b)
    {
        return a.m_case == b.m_case && a.m_version == b.m_version && a.m_reason == b.m_reason;
    }

private:
    EntryPayloadError(Case c, qint64 version, QString reason);
    Case m_case;
    qint64 m_version = 0;
    QString m_reason;
    std::string m_text;
};

// A value that the day-payload writer cannot write (a non-finite duration).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct EntryPayload;

// The one writer of day-payload JSON: sorted keys, "/" unescaped, non-ASCII as raw
// UTF-8, absent optionals left out, instants as whole milliseconds since 1970 rounded
// half away from zero, UUIDs in upper case, no white space. Whole-valued doubles are
// written as integers (-0.0 as 0). Throws EncodingError.
class PayloadJsonWriter {
public:
    QByteArray write(const EntryPayload &payload) const;
    QByteArray write(const EntryVersion &version) const;
    // The projection the content hash is taken over.
    QByteArray writeContent(const EntryVersion &version) const;
};

// The one reader of day-payload JSON. Strict: a missing required key or a value of the
// wrong type (a fraction or a string where an integer belongs) throws DecodingError;
// unknown keys are ignored; a missing or null optional reads as absent.
class PayloadJsonReader {
public:
    // A whole day, its format version checked first: an unsupported one throws
    // EntryPayloadError::unsupportedFormat before the rest is read.
    EntryPayload payload(const QByteArray &json) const;
    EntryVersion version(const QByteArray &json) const;
};

// All of one day: the shown version and every other retained version.
struct EntryPayload {
    static constexpr qint64 currentFormatVersion = 2;
    static constexpr qint64 minimumFormatVersion = 1;
    static constexpr qint64 maximumFormatVersion = 2;
    static constexpr qsizetype maxEncodedBytes = 1'400'000;

    qint64 formatVersion = currentFormatVersion;
    LocalDate entryDate;
    QString timezoneId;
    Instant createdAt;
    std::optional<Instant> archivedAt;
    EntryVersion canonical;
    std::vector<EntryVersion> alternates;

    static const PayloadJsonWriter &jsonEncoder();
    static const PayloadJsonReader &jsonDecoder();

    static bool supportsFormatVersion(qint64 version)
    {
        return version >= minimumFormatVersion && version <= maximumFormatVersion;
    }

    // canonical first, then the alternates in order.
    std::vector<EntryVersion> allVersions() const;

    QByteArray jsonData() const { return jsonEncoder().write(*this); }
    // Format version first (EntryPayloadError::unsupportedFormat), then the whole payload
    // (DecodingError), then validate().
    static EntryPayload decodePayload(const QByteArray &json);

    // Throws EntryPayloadError::invalid with the reason of the first broken limit.
    void validate() const;
    // SHA-256 of jsonData() as lower-case hex; throws EncodingError when it cannot be written.
    QString payloadHash() const;
    // The same hash of bytes that jsonData() gave, for a caller that keeps them.
    static QString payloadHash(const QByteArray &jsonData);

    // Same canonical content hash and the same set of alternate content hashes.
    bool sameContent(const EntryPayload &other) const;
    // Same canonical text and goal, canonical active time less than a second apart, and
    // the same set of alternate content hashes.
    bool equivalent(const EntryPayload &other) const;

    friend bool operator==(const EntryPayload &a, const EntryPayload &b);
};
