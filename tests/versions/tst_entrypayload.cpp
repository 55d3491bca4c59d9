/*
 * Pins down how journal entries are written to JSON, read back, hashed, validated and compared,
 * using one fixed sample payload whose exact bytes and hashes must never change. Helpers build the
 * fixed sample, a known-valid payload and edited copies of the golden JSON. Each test then sends
 * values through EntryPayload's encoder, decoder, validate() and the hash and comparison methods.
 * The instant test also sends values through a temporary SQLite database. Most data-driven tests
 * hand a QByteArray, a number or a Mutation to a slot that applies it to a fresh copy of the
 * sample or valid payload and checks the result or the exact error.
 */
#include "journal/Database.h"
#include "journal/DecodingError.h"
#include "versions/EntryPayload.h"
#include "versions/Hex.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

// QUuid::fromString gives a null QUuid for text it cannot parse, so every literal passed here must
// be a well-formed UUID.
QUuid uuid(const char *text)
{
    return QUuid::fromString(QLatin1String(text));
}

// Builds a closed ten-minute session with fixed counts. Only the id and active seconds vary per
// caller, so two sessions from this helper differ only in those fields.
SessionPayload session(const char *id, double active = 10)
{
    SessionPayload s;
    s.id = uuid(id);
    s.startedAt = Instant::fromUtc(2024, 3, 5, 9, 0, 0);
    s.endedAt = Instant::fromUtc(2024, 3, 5, 9, 10, 0);
    s.openSeconds = 600;
    s.activeSeconds = active;
    s.wordsAtEnd = 100;
    s.editCount = 500;
    return s;
}

// Two versions with sessions, optionals both present and absent, sub-millisecond instants.
EntryPayload samplePayload()
{
    // Mixes rounding edge cases into one payload. The closed session's start is 0.4 ms past the
    // second and its end 2.5 ms past, so they write as +0 ms and +3 ms. createdAt is 0.4 ms before
    // the hour and rounds up to the same millisecond as closed.startedAt (1709629200000 in the
    // golden bytes). The open session has no end, no writer device and a revision left at its
    // default, so those keys are omitted or written as 0.
    SessionPayload closed;
    closed.id = uuid("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
    closed.startedAt = Instant::fromUtc(2024, 3, 5, 9, 0, 0, 400'000);   // +0.0004 s: no millisecond
    closed.endedAt = Instant::fromUtc(2024, 3, 5, 9, 20, 0, 2'500'000); // +0.0025 s: 3 ms
    closed.openSeconds = 1200.5;
    closed.activeSeconds = 900;
    closed.wordsAtStart = 0;
    closed.wordsAtEnd = 412;
    closed.editCount = 2051;
    closed.writerDeviceId = uuid("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
    closed.revision = 7;

    SessionPayload open;
    open.id = uuid("0a0b0c0d-1111-4222-8333-444455556666");
    open.startedAt = Instant::fromUtc(2024, 3, 5, 21, 30, 0);
    open.openSeconds = 0.1;
    open.activeSeconds = -0.0;
    open.wordsAtStart = 412;
    open.wordsAtEnd = 415;
    open.editCount = 3;

    // formatVersion is left at its default here, yet the golden bytes carry "formatVersion":2, so
    // a default-constructed payload writes as format 2.
    EntryPayload p;
    p.entryDate = {2024, 3, 5};
    p.timezoneId = QStringLiteral("Europe/Amsterdam");
    p.createdAt = Instant::fromUtc(2024, 3, 5, 8, 59, 59, 999'600'000);
    p.archivedAt = Instant::fromUtc(2024, 3, 6, 3, 0, 0);
    p.canonical = EntryVersion(QStringLiteral("# Café ☕ and/or \"tea\"\n\n😀 a\\b\ttab"), 900,
                               Instant::fromUtc(2024, 3, 5, 9, 15, 0), {closed, open});
    // The alternate has no goal, no completion instant and no sessions. Its golden form is just
    // markdown plus an empty sessions array.
    p.alternates = {EntryVersion(QStringLiteral("Other draft"), std::nullopt, std::nullopt, {})};
    return p;
}

// The exact bytes every installation must write for samplePayload(): other devices hash them.
const QByteArray goldenJson =
    "{\"alternates\":[{\"markdown\":\"Other draft\",\"sessions\":[]}],\"archivedAt\":1709694000000,\"canonical\":{\"completedAt\":1709630100000,"
    "\"goalSeconds\":900,\"markdown\":\"# Café ☕ and/or \\\"tea\\\"\\n\\n😀 a\\\\b\\ttab\",\"sessions\":[{\"activeSeconds\":0,"
    "\"editCount\":3,\"id\":\"0A0B0C0D-1111-4222-8333-444455556666\",\"openSeconds\":0.1,\"revision\":0,\"startedAt\":1709674200000,"
    "\"wordsAtEnd\":415,\"wordsAtStart\":412},{\"activeSeconds\":900,\"editCount\":2051,\"endedAt\":1709630400003,"
    "\"id\":\"6F1C2D3E-4A5B-4C6D-8E7F-9A0B1C2D3E4F\",\"openSeconds\":1200.5,\"revision\":7,\"startedAt\":1709629200000,"
    "\"wordsAtEnd\":412,\"wordsAtStart\":0,\"writerDeviceId\":\"A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D\"}]},"
    "\"createdAt\":1709629200000,\"entryDate\":\"2024-03-05\",\"formatVersion\":2,\"timezoneId\":\"Europe/Amsterdam\"}";

// These are 64-character lowercase hex digests of the written bytes: the whole payload, the
// canonical version's content and the alternate's content. Changing any field, key order or number
// format in the writer changes them.
const QString goldenPayloadHash = QStringLiteral("e84d96cc621bc72521bb2a5eea34b23b180ee8c3f05cafd7bd2f83ca8832b906");
const QString goldenCanonicalHash = QStringLiteral("79ac4ccf04ae91822269a6f292be13c27c5036a5c5a9bb66b8a7ce914f4c1539");
const QString goldenAlternateHash = QStringLiteral("8024b04b365625265ea2be658c4d3f124c973ed59a2214d98400225db4540b94");
const QString emptyInputHash = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Q_ASSERT is compiled out in release builds, so there a missing pattern silently returns the
// input unchanged. QByteArray::replace swaps every occurrence, not just the first.
QByteArray replaced(QByteArray json, const char *from, const char *to)
{
    Q_ASSERT(json.contains(from));
    return json.replace(from, to);
}

// Passes validate() with no edits (the "valid" validation row). Its two sessions have distinct
// ids, so the duplicate check stays quiet until a test changes one.
EntryPayload validPayload()
{
    EntryPayload p;
    p.entryDate = {2024, 3, 5};
    p.timezoneId = QStringLiteral("Europe/Berlin");
    p.createdAt = Instant::fromUtc(2024, 3, 5, 8);
    p.canonical = EntryVersion(QStringLiteral("text"), 900, std::nullopt,
                               {session("00000000-0000-4000-8000-000000000001"),
                                session("00000000-0000-4000-8000-000000000002")});
    return p;
}

using Mutation = std::function<void(EntryPayload &)>;

} // namespace

// QTest::addColumn needs the column type registered with the meta-type system, so test data rows
// can carry these lambdas.
Q_DECLARE_METATYPE(Mutation)

class EntryPayloadTest : public QObject {
    Q_OBJECT

private slots:
    // Compares the writer's bytes with the golden bytes first, so a formatting change fails here
    // before any hash mismatch would explain it.
    void goldenVector()
    {
        const EntryPayload p = samplePayload();
        QCOMPARE(p.jsonData(), goldenJson);
        QCOMPARE(p.payloadHash(), goldenPayloadHash);
        QCOMPARE(p.canonical.contentHash(), goldenCanonicalHash);
        QCOMPARE(p.alternates[0].contentHash(), goldenAlternateHash);

        // Reading and writing again gives the same bytes; the instants now are whole milliseconds.
        const EntryPayload read = EntryPayload::decodePayload(goldenJson);
        // Decoding loses the sub-millisecond parts, but they were already rounded away when
        // writing, so re-encoding gives identical bytes.
        QCOMPARE(read.jsonData(), goldenJson);
        QCOMPARE(read.canonical.contentHash(), goldenCanonicalHash);
        // The 2.5 ms end was written as 3 ms, so the decoded instant holds exactly 3,000,000 ns
        // past the second.
        QCOMPARE(read.canonical.sessions[1].endedAt->nanosecondsSinceEpoch() % 1'000'000'000, 3'000'000);
        QCOMPARE(read.formatVersion, 2);
    }

    // The writer gives the bytes that the JSON library's own dump gives for the values it
    // wrote (hashes stored in journals are of those bytes), for every character and number.
    void writerGivesTheLibrarysBytes_data()
    {
        // Each text goes into the time zone, the canonical markdown and an alternate. Each number
        // replaces one session's active seconds.
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("seconds");
        QString controls;
        // All 32 C0 control characters, which JSON requires to be escaped.
        for (char16_t c = 0; c < 0x20; ++c)
            controls += QChar(c);
        QTest::newRow("controls") << controls + QStringLiteral("\x7f end") << 0.1;
        QTest::newRow("quotes and slashes") << QStringLiteral("\"a\\b/c\"") << 172'799.5;
        QTest::newRow("non-ASCII") << QStringLiteral("é ☕ 😀 \u0301 \uFEFF \u2028") << 1e-7;
        QTest::newRow("lone surrogates") << QString(QChar(0xD800)) + QStringLiteral("x") + QChar(0xDC00) << 123.456;
        // 0.30000000000000004 checks that the shortest digits that read back to the same double
        // are written.
        QTest::newRow("empty") << QString() << 0.30000000000000004;
        // These two rows, named for fixed and exponent notation, check that small numbers come out
        // in whichever notation the library itself picks.
        QTest::newRow("small fixed") << QStringLiteral("a") << 0.0001;
        QTest::newRow("small exponent") << QStringLiteral("b") << 1.5e-5;
        // 80,000 characters, to check that long strings pass through unchanged.
        QTest::newRow("long") << QStringLiteral("a line of words\n").repeated(5000) << 86'400.25;
    }
    void writerGivesTheLibrarysBytes()
    {
        QFETCH(QString, text);
        QFETCH(double, seconds);
        EntryPayload p = samplePayload();
        // The time zone must not be empty, so the empty row uses "UTC". Other rows keep at most 50
        // characters of the text.
        p.timezoneId = text.isEmpty() ? QStringLiteral("UTC") : text.left(50);
        p.canonical.markdown = text;
        p.canonical.sessions[0].activeSeconds = seconds;
        // The extreme qint64 values check that counts are written as exact integers, with no trip
        // through double.
        p.canonical.sessions[1].wordsAtEnd = std::numeric_limits<qint64>::max();
        p.canonical.sessions[1].editCount = std::numeric_limits<qint64>::min();
        // An instant 1 ms before the epoch checks that negative millisecond counts are written.
        p.alternates.push_back(EntryVersion(text, std::nullopt, Instant::fromMSecsSinceEpoch(-1), {}));
        // Checks three outputs: the full payload, a lone version, and the content-only form that
        // content hashes are computed from.
        for (const QByteArray &json : {p.jsonData(), EntryPayload::jsonEncoder().write(p.canonical),
                                       EntryPayload::jsonEncoder().writeContent(p.canonical)}) {
            // The library's parse-then-dump gives compact output with keys in sorted order.
            // Equality means the writer already produced exactly that form: same escapes, number
            // digits and key order.
            const auto parsed = nlohmann::json::parse(json.constData(), json.constData() + json.size());
            QCOMPARE(QByteArray::fromStdString(parsed.dump()), json);
        }
        // The expected text goes through UTF-8 and back because lone surrogates cannot survive
        // that trip. Whatever the conversion makes of them is what the decoder should return.
        const EntryPayload read = EntryPayload::jsonDecoder().payload(p.jsonData());
        QCOMPARE(read.canonical.markdown, QString::fromUtf8(text.toUtf8()));
        QCOMPARE(read.canonical.sessions[0].activeSeconds, seconds);
    }

    void lonePieces()
    {
        // This alternate has no optionals, so only markdown and an empty sessions array are
        // written.
        const EntryVersion v = samplePayload().alternates[0];
        QCOMPARE(EntryPayload::jsonEncoder().write(v), QByteArray("{\"markdown\":\"Other draft\",\"sessions\":[]}"));
        QCOMPARE(EntryPayload::jsonDecoder().version(EntryPayload::jsonEncoder().write(v)), v);
        // hexString writes lowercase digits and keeps leading zeros; empty input gives an empty
        // string.
        QCOMPARE(hexString(QByteArray::fromHex("00ab0f")), QStringLiteral("00ab0f"));
        QCOMPARE(hexString({}), QString());
    }

    // Instants round to the nearest millisecond, with halves away from zero. For example, +2.5 ms
    // writes 3 and -0.5 ms writes -1, while -0.4 ms writes 0.
    void instantMilliseconds_data()
    {
        QTest::addColumn<qint64>("nanoseconds");
        QTest::addColumn<qint64>("milliseconds");
        QTest::newRow("0.0004 s") << qint64(400'000) << qint64(0);
        QTest::newRow("0.0025 s") << qint64(2'500'000) << qint64(3);
        QTest::newRow("-0.0005 s") << qint64(-500'000) << qint64(-1);
        QTest::newRow("-0.0004 s") << qint64(-400'000) << qint64(0);
        QTest::newRow("today + 0.4999 ms") << qint64(1'709'629'200'000'499'999) << qint64(1'709'629'200'000);
        QTest::newRow("today + 0.5 ms") << qint64(1'709'629'200'000'500'000) << qint64(1'709'629'200'001);
    }
    // A default version with only completedAt set writes keys in sorted order, so completedAt
    // comes before markdown and sessions.
    void instantMilliseconds()
    {
        QFETCH(qint64, nanoseconds);
        QFETCH(qint64, milliseconds);
        EntryVersion v;
        v.completedAt = Instant::fromNanosecondsSinceEpoch(nanoseconds);
        const QByteArray json = EntryPayload::jsonEncoder().write(v);
        // Decoding the written milliseconds must give the whole-millisecond instant, not the
        // original nanoseconds.
        QCOMPARE(json, "{\"completedAt\":" + QByteArray::number(milliseconds) + ",\"markdown\":\"\",\"sessions\":[]}");
        QCOMPARE(EntryPayload::jsonDecoder().version(json).completedAt, Instant::fromMSecsSinceEpoch(milliseconds));
    }

    // A round trip through JSON and the database never moves an instant: both devices
    // hash a session the same way whichever road it took.
    void instantsSurviveJsonAndDatabase()
    {
        // The table has its own column of row numbers, n, so each stored instant can be matched to
        // its source.
        QTemporaryDir dir;
        auto writer = DatabaseWriter::open(dir.filePath("instants.sqlite"));
        writer->write([](Database &db) { db.execute(QStringLiteral("CREATE TABLE t (n INTEGER, at DATETIME)")); });
        // A fixed seed makes the 5000 instants the same on every run, so any failure can be
        // reproduced.
        QRandomGenerator random(20240305);
        std::vector<Instant> original;
        for (int i = 0; i < 5000; ++i) {
            // 1900 to 2200, with every sub-millisecond fraction, rounding halves included.
            qint64 ns = random.bounded(-2'208'988'800LL, 7'258'118'400LL) * 1'000'000'000LL + random.bounded(1'000'000'000LL);
            // Every tenth value is moved to exactly half a millisecond, where JSON rounding and a
            // floor disagree by one millisecond.
            if (i % 10 == 0)
                ns = ns / 1'000'000 * 1'000'000 + 500'000;
            original.push_back(Instant::fromNanosecondsSinceEpoch(ns));
        }
        // Returns the instant as the decoder gives it after one write and read through JSON,
        // rounded to the nearest millisecond.
        auto throughJson = [](Instant at) {
            EntryVersion v;
            v.completedAt = at;
            return *EntryPayload::jsonDecoder().version(EntryPayload::jsonEncoder().write(v)).completedAt;
        };
        // Rows 0 to 4999 hold the JSON-rounded instants; rows 5000 to 9999 hold the raw originals.
        std::vector<Instant> fromJson;
        writer->write([&](Database &db) {
            for (size_t i = 0; i < original.size(); ++i) {
                fromJson.push_back(throughJson(original[i]));
                db.execute(QStringLiteral("INSERT INTO t VALUES (?, ?)"), qint64(i), fromJson.back());
                db.execute(QStringLiteral("INSERT INTO t VALUES (?, ?)"), qint64(i + original.size()), original[i]);
            }
        });
        // The rows come back in no guaranteed order, so each one is matched by n, not by position.
        writer->read([&](Database &db) {
            db.query(QStringLiteral("SELECT n, at FROM t"), {}, {}, [&](const Row &row) {
                const auto n = size_t(row.value<qint64>(QStringLiteral("n")));
                const Instant stored = row.value<Instant>(QStringLiteral("at"));
                if (n < original.size()) {
                    // JSON, then the database, then JSON again: not a millisecond moved.
                    QCOMPARE(stored, fromJson[n]);
                    QCOMPARE(throughJson(stored), fromJson[n]);
                } else {
                    // The database first (cut to the millisecond), then JSON and back.
                    QCOMPARE(throughJson(stored), stored);
                    // For a half-millisecond original, the database floors while JSON would round
                    // up, so the check compares floors instead of expecting the JSON result.
                    QCOMPARE(stored.flooredMSecsSinceEpoch(), original[n - original.size()].flooredMSecsSinceEpoch());
                }
            });
        });
    }

    // Durations are written as the shortest decimal that reads back to the same double. Integral
    // values are written without a fraction.
    void durations_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("whole") << 600.0 << QByteArray("600");
        // Negative zero is written as 0. It still compares equal after decoding, because -0.0 ==
        // 0.0.
        QTest::newRow("negative zero") << -0.0 << QByteArray("0");
        QTest::newRow("fraction") << 0.1 << QByteArray("0.1");
        QTest::newRow("half") << 172'799.5 << QByteArray("172799.5");
    }
    // The comma after the value checks that the number ends exactly there, so "600" cannot match
    // "600.5".
    void durations()
    {
        QFETCH(double, seconds);
        QFETCH(QByteArray, text);
        EntryVersion v;
        v.sessions = {session("00000000-0000-4000-8000-000000000001", seconds)};
        const QByteArray json = EntryPayload::jsonEncoder().write(v);
        QVERIFY2(json.contains("\"activeSeconds\":" + text + ","), json.constData());
        QCOMPARE(EntryPayload::jsonDecoder().version(json).sessions[0].activeSeconds, seconds);
    }

    // A NaN or infinite duration cannot be written as JSON. Writing or hashing the whole payload
    // throws, but contentHash() does not.
    void nonFiniteDurations()
    {
        EntryPayload p = validPayload();
        p.canonical.sessions[0].openSeconds = std::numeric_limits<double>::quiet_NaN();
        // payloadHash() needs the written bytes, so it throws the same EncodingError that
        // jsonData() throws.
        QVERIFY_THROWS_EXCEPTION(EncodingError, p.jsonData());
        QVERIFY_THROWS_EXCEPTION(EncodingError, p.payloadHash());
        // Unwritable versions share the hash of empty input instead of failing.
        EntryVersion other = validPayload().canonical;
        other.markdown = QStringLiteral("something else");
        other.sessions[1].activeSeconds = std::numeric_limits<double>::infinity();
        // Two versions that differ in text and in which field is non-finite still get the same
        // hash. Equal content hashes therefore do not prove equal content when a duration is not
        // finite.
        QCOMPARE(p.canonical.contentHash(), emptyInputHash);
        QCOMPARE(other.contentHash(), emptyInputHash);
    }

    // A non-negative expected version means the reader must report an unsupported format with that
    // number. Otherwise it must throw a plain DecodingError.
    void decodingFailures_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("unsupportedVersion"); // -1: a reading error is expected
        // The body is broken, yet the format error is reported. The format number is checked
        // before anything else is read.
        QTest::newRow("format 3, rest broken") << QByteArray("{\"formatVersion\":3,\"canonical\":5}") << 3;
        QTest::newRow("format 3") << replaced(goldenJson, "\"formatVersion\":2", "\"formatVersion\":3") << 3;
        QTest::newRow("format 0") << replaced(goldenJson, "\"formatVersion\":2", "\"formatVersion\":0") << 0;
        QTest::newRow("not JSON") << QByteArray("not json at all") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("truncated") << goldenJson.left(goldenJson.size() / 2) << -1;
        QTest::newRow("array") << QByteArray("[1,2]") << -1;
        // A missing or mistyped formatVersion is a reading error, not an unsupported format.
        QTest::newRow("no format") << replaced(goldenJson, "\"formatVersion\":2,", "") << -1;
        QTest::newRow("format as text") << QByteArray("{\"formatVersion\":\"2\"}") << -1;
        QTest::newRow("format fraction") << QByteArray("{\"formatVersion\":2.5}") << -1;
        QTest::newRow("no alternates") << replaced(goldenJson, "\"alternates\":[{\"markdown\":\"Other draft\",\"sessions\":[]}],", "") << -1;
        QTest::newRow("alternates null") << replaced(goldenJson, "\"alternates\":[{\"markdown\":\"Other draft\",\"sessions\":[]}]", "\"alternates\":null") << -1;
        QTest::newRow("sessions object") << replaced(goldenJson, "\"sessions\":[]", "\"sessions\":{}") << -1;
        QTest::newRow("count fraction") << replaced(goldenJson, "\"editCount\":3,", "\"editCount\":1.5,") << -1;
        QTest::newRow("count text") << replaced(goldenJson, "\"editCount\":3,", "\"editCount\":\"3\",") << -1;
        QTest::newRow("count boolean") << replaced(goldenJson, "\"editCount\":3,", "\"editCount\":true,") << -1;
        // 9223372036854775808 is one more than the largest qint64, so it cannot be held as a
        // count.
        QTest::newRow("count too large") << replaced(goldenJson, "\"editCount\":3,", "\"editCount\":9223372036854775808,") << -1;
        QTest::newRow("duration text") << replaced(goldenJson, "\"openSeconds\":0.1", "\"openSeconds\":\"0.1\"") << -1;
        QTest::newRow("bad UUID") << replaced(goldenJson, "0A0B0C0D-1111-4222-8333-444455556666", "0A0B0C0D11114222833344445555666") << -1;
        // Braces are refused, while lowercase hex is accepted (see lenientReading).
        QTest::newRow("braced UUID") << replaced(goldenJson, "\"0A0B0C0D-1111-4222-8333-444455556666\"", "\"{0A0B0C0D-1111-4222-8333-444455556666}\"") << -1;
        QTest::newRow("bad day") << replaced(goldenJson, "2024-03-05", "2024-02-30") << -1;
        QTest::newRow("instant fraction") << replaced(goldenJson, "\"startedAt\":1709674200000", "\"startedAt\":1709674200000.5") << -1;
        QTest::newRow("instant huge") << replaced(goldenJson, "\"startedAt\":1709674200000", "\"startedAt\":1e300") << -1;
        QTest::newRow("number overflow") << replaced(goldenJson, "\"openSeconds\":0.1", "\"openSeconds\":1e400") << -1;
        // The overflowing number sits under a key the reader otherwise ignores, yet it still fails
        // the read.
        QTest::newRow("number overflow, unknown key") << replaced(goldenJson, "\"formatVersion\":2", "\"formatVersion\":2,\"x\":-1e400") << -1;
        // The largest qint64 as milliseconds is beyond the range an instant can hold.
        QTest::newRow("instant beyond range") << replaced(goldenJson, "\"startedAt\":1709674200000", "\"startedAt\":9223372036854775807") << -1;
        QTest::newRow("markdown missing") << replaced(goldenJson, "\"markdown\":\"Other draft\",", "") << -1;
        QTest::newRow("invalid UTF-8") << replaced(goldenJson, "Other draft", "Other \xff\xfe draft") << -1;
        // 200,000 open brackets must end in DecodingError.
        QTest::newRow("deep nesting") << (QByteArray("{\"formatVersion\":2,\"x\":") + QByteArray(200'000, '[')) << -1;
    }
    // The unsupported-format error must match both by equality and by its what() text,
    // "unsupportedFormat(N)".
    void decodingFailures()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, unsupportedVersion);
        if (unsupportedVersion >= 0) {
            try {
                EntryPayload::decodePayload(json);
                QFAIL("read");
            } catch (const EntryPayloadError &e) {
                QCOMPARE(e, EntryPayloadError::unsupportedFormat(unsupportedVersion));
                QCOMPARE(QByteArray(e.what()), "unsupportedFormat(" + QByteArray::number(unsupportedVersion) + ")");
            }
        } else {
            QVERIFY_THROWS_EXCEPTION(DecodingError, EntryPayload::decodePayload(json));
        }
    }

    // Only the day text is changed, so the message shows that the reader quotes the offending
    // text, here a day that does not exist.
    void dayTextInError()
    {
        try {
            EntryPayload::decodePayload(replaced(goldenJson, "2024-03-05", "2024-02-30"));
            QFAIL("read");
        } catch (const DecodingError &e) {
            QCOMPARE(QByteArray(e.what()), QByteArray("Invalid date 2024-02-30"));
        }
    }

    void lenientReading()
    {
        // Format 1 reads and stays 1; unknown keys are ignored; null optionals are absent.
        QByteArray json = replaced(goldenJson, "\"formatVersion\":2", "\"formatVersion\":1,\"future\":{\"a\":[1]}");
        // null is read as an absent optional, the same as a missing key.
        json = replaced(json, "\"goalSeconds\":900", "\"goalSeconds\":null");
        json = replaced(json, "\"archivedAt\":1709694000000", "\"archivedAt\":null");
        // This lowercasing must happen before the writerDeviceId removal, because that removal
        // searches for the lowercase text.
        json = replaced(json, "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D", "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
        // A session without writer device and revision.
        json = replaced(json, "\"revision\":7,", "");
        // Removing revision and writerDeviceId leaves a session written before either field
        // existed.
        json = replaced(json, ",\"writerDeviceId\":\"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d\"", "");
        const EntryPayload p = EntryPayload::decodePayload(json);
        QCOMPARE(p.formatVersion, 1);
        QCOMPARE(p.canonical.goalSeconds, std::nullopt);
        QCOMPARE(p.archivedAt, std::nullopt);
        QCOMPARE(p.canonical.sessions[1].revision, 0);
        QCOMPARE(p.canonical.sessions[1].writerDeviceId, std::nullopt);
        // On rewrite, the missing revision appears as 0, right before startedAt in sorted key
        // order. Absent optionals produce no key at all.
        const QByteArray again = EntryPayload::jsonEncoder().write(p.canonical);
        QVERIFY(again.contains("\"revision\":0,\"startedAt\":1709629200000"));
        QVERIFY(!again.contains("writerDeviceId"));
        QVERIFY(!again.contains("goalSeconds"));

        // A day without retained versions.
        const EntryPayload single = EntryPayload::decodePayload(
            replaced(goldenJson, "[{\"markdown\":\"Other draft\",\"sessions\":[]}]", "[]"));
        // An empty alternates array is valid and leaves the canonical version untouched.
        QVERIFY(single.alternates.empty());
        QCOMPARE(single.canonical.sessions.size(), size_t(2));
    }

    // The constructor orders sessions, but assigning the sessions field or decoding does not. The
    // content hash depends on that order.
    void sessionOrder()
    {
        const SessionPayload b = session("B0000000-0000-4000-8000-000000000000");
        const SessionPayload a = session("0F000000-0000-4000-8000-000000000000");
        SessionPayload a2 = a;
        a2.editCount = 1;
        // The initializer sorts (stable); reading keeps the order found.
        const EntryVersion made(QString(), std::nullopt, std::nullopt, {b, a, a2});
        // a and a2 share an id and keep their given order, which shows the sort is stable. b's id
        // sorts after them.
        QCOMPARE(made.sessions[0], a);
        QCOMPARE(made.sessions[1], a2);
        QCOMPARE(made.sessions[2], b);
        EntryVersion unsorted;
        unsorted.sessions = {b, a};
        // The decoder keeps b before a as written, so the read version differs from one built by
        // the constructor.
        const EntryVersion read = EntryPayload::jsonDecoder().version(EntryPayload::jsonEncoder().write(unsorted));
        QCOMPARE(read.sessions[0].id, b.id);
        QVERIFY(read.contentHash() != EntryVersion(QString(), std::nullopt, std::nullopt, {b, a}).contentHash());
    }

    // Empty means no text and no sessions; a goal alone does not make a version non-empty.
    void derivedValues()
    {
        EntryVersion v;
        QCOMPARE(v.totalActiveSeconds(), 0.0);
        QVERIFY(v.isEmpty());
        v.goalSeconds = 600;
        // goalSeconds is set here, yet the version still counts as empty.
        QVERIFY(v.isEmpty());
        v.sessions = {session("00000000-0000-4000-8000-000000000001", 1.5), session("00000000-0000-4000-8000-000000000002", 2)};
        QVERIFY(!v.isEmpty());
        QCOMPARE(v.totalActiveSeconds(), 3.5);
        // allVersions() holds the canonical version plus each alternate: one plus one here.
        QCOMPARE(samplePayload().allVersions().size(), size_t(2));

        // Text compares as Unicode text; alternates compare in order.
        EntryPayload x = samplePayload(), y = samplePayload();
        // The composed and decomposed forms of é are canonically equivalent in Unicode, so
        // equality compares text after normalization, not code unit by code unit.
        x.canonical.markdown = QStringLiteral("caf\u00e9");
        y.canonical.markdown = QStringLiteral("cafe\u0301");
        QCOMPARE(x, y);
        x.alternates.push_back(v);
        y.alternates.insert(y.alternates.begin(), v);
        // The same alternates in a different order make the payloads unequal.
        QVERIFY(x != y);
    }

    // Each row edits a copy of validPayload() and names the reason validate() must give. Where
    // several limits break at once, the named reason shows which check runs first.
    void validation_data()
    {
        // Mutation can be a column type only because of the meta-type declaration above.
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QString>("reason"); // empty: passes
        auto row = [](const char *name, Mutation m, const char *reason) { QTest::newRow(name) << m << QString::fromLatin1(reason); };
        auto first = [](EntryPayload &p) -> SessionPayload & { return p.canonical.sessions[0]; };
        row("valid", [](EntryPayload &) {}, "");
        // The time zone limit counts UTF-8 bytes. 100 ASCII characters pass; 101 fail.
        row("zone 100 bytes", [](EntryPayload &p) { p.timezoneId = QString(100, u'z'); }, "");
        row("zone 101 bytes", [](EntryPayload &p) { p.timezoneId = QString(101, u'z'); }, "time zone");
        row("zone empty", [](EntryPayload &p) { p.timezoneId.clear(); }, "time zone");
        // é takes two UTF-8 bytes: 34 of them make 68 bytes and pass, while 51 make 102 bytes and
        // fail.
        row("zone 34 two-byte characters", [](EntryPayload &p) { p.timezoneId = QString(34, QChar(0xe9)); }, "");
        row("zone 51 two-byte characters", [](EntryPayload &p) { p.timezoneId = QString(51, QChar(0xe9)); }, "time zone");
        row("100 alternates", [](EntryPayload &p) { p.alternates.resize(100); }, "");
        // The goal of 0 is also invalid, but the version count is reported, so the count is
        // checked before the versions themselves.
        row("101 alternates before versions", [](EntryPayload &p) {
            p.alternates.resize(101);
            p.canonical.goalSeconds = 0;
        }, "too many versions");
        row("text 1,000,000 bytes", [](EntryPayload &p) { p.canonical.markdown = QString(1'000'000, u'a'); }, "");
        row("text 1,000,001 bytes in alternate", [](EntryPayload &p) {
            p.alternates.resize(2);
            // The euro sign takes three UTF-8 bytes: 333,333 × 3 + 2 = 1,000,001 bytes, one over
            // the limit. The limit applies to alternates too.
            p.alternates[1].markdown = QString(333'333, QChar(0x20ac)) + QStringLiteral("ab");
        }, "text too long");
        // Goals must lie from 1 to 172,800 seconds inclusive, as the rows around this one show.
        row("goal 0", [](EntryPayload &p) { p.canonical.goalSeconds = 0; }, "goal");
        row("goal -60", [](EntryPayload &p) { p.canonical.goalSeconds = -60; }, "goal");
        row("goal 172,801", [](EntryPayload &p) { p.canonical.goalSeconds = 172'801; }, "goal");
        row("goal 1", [](EntryPayload &p) { p.canonical.goalSeconds = 1; }, "");
        row("goal 172,800", [](EntryPayload &p) { p.canonical.goalSeconds = 172'800; }, "");
        row("no goal", [](EntryPayload &p) { p.canonical.goalSeconds.reset(); }, "");
        // Gives each session a distinct id from its index, with the version-4 and variant bits
        // set, so large counts do not trip the duplicate check.
        auto sessions = [](int n) {
            return [n](EntryPayload &p) {
                p.canonical.sessions.clear();
                for (int i = 0; i < n; ++i) {
                    SessionPayload s = session("00000000-0000-4000-8000-000000000000");
                    s.id = QUuid(uint(i), 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0);
                    p.canonical.sessions.push_back(s);
                }
            };
        };
        row("1,000 sessions", sessions(1000), "");
        row("1,001 sessions", sessions(1001), "too many sessions");
        // The edit count of -5 would also fail, yet the duplicate is reported, so duplicates are
        // checked before counts.
        row("duplicate session", [first](EntryPayload &p) {
            p.canonical.sessions[1].id = first(p).id;
            p.canonical.sessions[1].editCount = -5;
        }, "duplicate session");
        // Duplicate ids are checked only within one version; copying the canonical version into
        // alternates is allowed.
        row("same session in two versions", [](EntryPayload &p) { p.alternates = {p.canonical}; }, "");
        row("open 172,800", [first](EntryPayload &p) { first(p).openSeconds = 172'800; }, "");
        // Durations must be finite and lie from 0 to 172,800 seconds; -0.0 passes.
        row("open 172,800.5", [first](EntryPayload &p) { first(p).openSeconds = 172'800.5; }, "session duration");
        row("open -1", [first](EntryPayload &p) { first(p).openSeconds = -1; }, "session duration");
        row("open NaN", [first](EntryPayload &p) { first(p).openSeconds = std::nan(""); }, "session duration");
        row("active infinity", [first](EntryPayload &p) { first(p).activeSeconds = INFINITY; }, "session duration");
        row("active -0.0", [first](EntryPayload &p) { first(p).activeSeconds = -0.0; }, "");
        // Ending even one millisecond before the start is refused, while an end equal to the start
        // passes.
        row("ends a millisecond early", [first](EntryPayload &p) { first(p).endedAt = first(p).startedAt.addingSeconds(-0.001); },
            "session ends before it starts");
        row("ends as it starts", [first](EntryPayload &p) { first(p).endedAt = first(p).startedAt; }, "");
        row("open session", [first](EntryPayload &p) { first(p).endedAt.reset(); }, "");
        row("negative edit count", [first](EntryPayload &p) { first(p).editCount = -1; }, "session counts");
        row("negative words", [first](EntryPayload &p) { first(p).wordsAtStart = -1; }, "session counts");
        row("negative revision", [first](EntryPayload &p) { first(p).revision = -1; }, "session revision");
        // The time zone is reported, not the goal, so payload-level fields are checked before the
        // versions.
        row("zone and goal broken", [](EntryPayload &p) {
            p.timezoneId.clear();
            p.canonical.goalSeconds = 0;
        }, "time zone");
    }
    // The invalid error must match both by equality and by its what() text, "invalid(reason)".
    void validation()
    {
        QFETCH(Mutation, mutate);
        QFETCH(QString, reason);
        EntryPayload p = validPayload();
        mutate(p);
        // An empty reason means validate() must not throw.
        if (reason.isEmpty()) {
            p.validate();
            return;
        }
        try {
            p.validate();
            QFAIL("passed");
        } catch (const EntryPayloadError &e) {
            QCOMPARE(e, EntryPayloadError::invalid(reason));
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("invalid(%1)").arg(reason));
        }
    }

    // jsonData() writes a negative count without validating, but decodePayload validates what it
    // reads and throws EntryPayloadError.
    void invalidPayloadIsRefusedWhenRead()
    {
        EntryPayload p = validPayload();
        p.canonical.sessions[0].editCount = -1;
        QVERIFY_THROWS_EXCEPTION(EntryPayloadError, EntryPayload::decodePayload(p.jsonData()));
    }

    // The content hash leaves out completedAt, writerDeviceId and revision. It includes session
    // order, the goal, and instants to the millisecond.
    void contentHashScope()
    {
        const EntryVersion base = validPayload().canonical;
        EntryVersion other = base;
        other.completedAt = Instant::fromUtc(2024, 3, 5, 10);
        other.sessions[0].writerDeviceId = QUuid::createUuid();
        other.sessions[1].revision = 9;
        // Completion, writer device and revision changes leave the hash as it was.
        QCOMPARE(other.contentHash(), base.contentHash());
        // Instants that write as the same millisecond hash alike.
        other.sessions[0].startedAt = base.sessions[0].startedAt.addingSeconds(0.0002);
        // +0.2 ms rounds back to the same millisecond; +0.6 ms rounds to the next one and changes
        // the hash.
        QCOMPARE(other.contentHash(), base.contentHash());
        other.sessions[0].startedAt = base.sessions[0].startedAt.addingSeconds(0.0006);
        QVERIFY(other.contentHash() != base.contentHash());
        other = base;
        // The two sessions are swapped in place, with no re-sort, so the hash sees a new order.
        std::swap(other.sessions[0], other.sessions[1]);
        QVERIFY(other.contentHash() != base.contentHash());
        other = base;
        // Removing the goal changes the hash, so an absent goal is distinct from any value.
        other.goalSeconds.reset();
        QVERIFY(other.contentHash() != base.contentHash());
        // 64 hex characters, i.e. 32 bytes.
        QCOMPARE(base.contentHash().size(), 64);
    }

    // Checks three looser comparisons. sameContent ignores createdAt and treats alternates as a
    // set, ignoring order and repeats. equivalent also tolerates small active-time differences,
    // the completion instant and Unicode normal forms.
    void comparisons()
    {
        EntryPayload a = validPayload();
        EntryVersion alt1(QStringLiteral("one"), std::nullopt, std::nullopt, {});
        EntryVersion alt2(QStringLiteral("two"), 60, std::nullopt, {});
        a.alternates = {alt1, alt2};
        EntryPayload b = a;
        b.alternates = {alt2, alt1, alt2};
        b.createdAt = Instant::fromUtc(2020, 1, 1);
        // {alt1, alt2} and {alt2, alt1, alt2} hold the same alternates, so they match even though
        // the created instant differs.
        QVERIFY(a.sameContent(b));
        QVERIFY(a.payloadHash() != b.payloadHash());
        b.alternates = {alt2};
        // Dropping alt1 changes the set, so the content no longer matches.
        QVERIFY(!a.sameContent(b));

        auto withActive = [](double total) {
            EntryPayload p = validPayload();
            p.canonical.sessions = {session("00000000-0000-4000-8000-000000000001", total)};
            return p;
        };
        // In these rows a 0.9-second difference in total active time is tolerated, while 1.0
        // second is not.
        QVERIFY(withActive(600.0).equivalent(withActive(600.9)));
        QVERIFY(!withActive(600.0).equivalent(withActive(601.0)));
        // NaN active time is never equivalent, not even to another NaN.
        QVERIFY(!withActive(NAN).equivalent(withActive(NAN)));
        EntryPayload c = withActive(600), d = withActive(600);
        d.canonical.completedAt = Instant::fromUtc(2024, 3, 5, 11);
        d.canonical.markdown = QStringLiteral("text").normalized(QString::NormalizationForm_D);
        QVERIFY(c.equivalent(d));
        d.canonical.goalSeconds = 60;
        QVERIFY(!c.equivalent(d));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(EntryPayloadTest)
#include "tst_entrypayload.moc"
