/*
 * Checks the sync service's JSON wire types and its error values with Qt Test. Each readsRevision
 * row patches the valid object from revisionJSON() and decodes it as RemoteRevision, expecting
 * DecodingError where the row is marked unreadable. Change pages, revision writing and key
 * envelopes are read and round-tripped the same way. readsJsonAsTheLibrary feeds the same bytes to
 * JsonRead::parse and to nlohmann's json::parse, and requires an equal value or the identical
 * exception text. The last tests fix the text form and equality of SyncAPIError and the equality
 * of UploadResult.
 */
#include "journal/DecodingError.h"
#include "journal/JsonReader.h"
#include "service/SyncAPIError.h"
#include "service/SyncWireTypes.h"

#include <QTest>
#include <nlohmann/json.hpp>

using nlohmann::json;

// Lets SyncAPIError serve as a QTest data column in errorTextForm_data and be read back with
// QFETCH.
Q_DECLARE_METATYPE(SyncAPIError)

namespace {

// The base every patch row starts from. It decodes cleanly with revision 3 and changeId 17, which
// readsRevision checks, and its operationId is upper-case, which is the form writesRevision
// expects to be written back.
json revisionJSON()
{
    return {{"entryKey", std::string(64, 'a')},
            {"revision", 3},
            {"changeId", 17},
            {"formatVersion", 2},
            {"nonce", "bm9uY2Vub25jZQ=="},
            {"ciphertext", "Y2lwaGVy/dGV4dA=="},
            {"deviceId", "9b2c6f0e-4b1a-4c55-8f7e-1d2a3b4c5d6e"},
            {"operationId", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}};
}

// An argon2id envelope with every field set. keyEnvelopesRoundTrip pairs it with an hkdf envelope
// that leaves salt and limits at their defaults, so both shapes must round-trip.
KeyEnvelope passphraseEnvelope()
{
    KeyEnvelope envelope;
    envelope.kdf = KeyEnvelope::KDF::argon2id;
    envelope.salt = QStringLiteral("c2FsdHNhbHRzYWx0c2FsdA==");
    envelope.opslimit = 3;
    envelope.memlimit = 268435456;
    envelope.nonce = QStringLiteral("bm9uY2Vub25jZQ==");
    envelope.ciphertext = QStringLiteral("a2V5/a2V5");
    return envelope;
}

} // namespace

class TestSyncWireTypes : public QObject {
    Q_OBJECT

private slots:
    // These rows show that the reader takes 3.0 as the whole number 3 and treats a null or absent
    // operationId as none. They also show that it refuses fractions, values past 64 bits, numbers
    // given as text, null or missing required members, and an operationId that is braced or cut
    // short, even though QUuid itself could parse braces.
    void readsRevision_data()
    {
        QTest::addColumn<QByteArray>("patch"); // members replaced in a valid revision; "-" removes one
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("hasOperationId");

        QTest::newRow("complete") << QByteArray("{}") << true << true;
        QTest::newRow("no operationId") << QByteArray(R"({"operationId":"-"})") << true << false;
        QTest::newRow("null operationId") << QByteArray(R"({"operationId":null})") << true << false;
        QTest::newRow("lower-case operationId")
            << QByteArray(R"({"operationId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"})") << true << true;
        QTest::newRow("operationId not a UUID") << QByteArray(R"({"operationId":"3F2504E0"})") << false << false;
        QTest::newRow("operationId in braces")
            << QByteArray(R"({"operationId":"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"})") << false << false;
        QTest::newRow("unknown member") << QByteArray(R"({"extra":[1,2]})") << true << true;
        QTest::newRow("whole number with a fraction") << QByteArray(R"({"revision":3.0})") << true << true;
        QTest::newRow("fractional number") << QByteArray(R"({"revision":3.5})") << false << false;
        QTest::newRow("beyond 64 bits") << QByteArray(R"({"changeId":1e30})") << false << false;
        // This value fits an unsigned 64-bit integer, yet the row expects it to be refused.
        QTest::newRow("unsigned beyond 64 bits") << QByteArray(R"({"changeId":18446744073709551615})") << false << false;
        QTest::newRow("number as text") << QByteArray(R"({"revision":"3"})") << false << false;
        QTest::newRow("required member null") << QByteArray(R"({"nonce":null})") << false << false;
        QTest::newRow("required member missing") << QByteArray(R"({"entryKey":"-"})") << false << false;
        QTest::newRow("deviceId a number") << QByteArray(R"({"deviceId":7})") << false << false;
    }

    void readsRevision()
    {
        QFETCH(QByteArray, patch);
        QFETCH(bool, readable);
        QFETCH(bool, hasOperationId);

        // Applies the patch. A member whose patch value is "-" is erased, and any other value,
        // null included, replaces or adds it. So "null operationId" keeps the key with a null
        // value, while "no operationId" drops the key.
        json value = revisionJSON();
        const json changes = json::parse(patch.toStdString());
        for (const auto &[key, member] : changes.items()) {
            if (member == "-")
                value.erase(key);
            else
                value[key] = member;
        }
        // The failure must surface as DecodingError, not as some other exception, for
        // QVERIFY_THROWS_EXCEPTION to pass.
        if (!readable) {
            QVERIFY_THROWS_EXCEPTION(DecodingError, value.get<RemoteRevision>());
            return;
        }
        const auto revision = value.get<RemoteRevision>();
        QCOMPARE(revision.revision, 3);
        QCOMPARE(revision.changeId, 17);
        QCOMPARE(revision.operationId.has_value(), hasOperationId);
        // QUuid compares by value, so the upper-case base and the lower-case row both equal this
        // lower-case form.
        if (hasOperationId)
            QCOMPARE(*revision.operationId, QUuid::fromString(u"3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
    }

    // Writing keeps the operationId that was read in upper-case form and omits the key entirely
    // once the optional is empty, rather than writing null. Each written form must read back equal
    // to the source.
    void writesRevision()
    {
        auto revision = revisionJSON().get<RemoteRevision>();
        json written = revision;
        QCOMPARE(written["operationId"].get<std::string>(), std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
        QCOMPARE(written.get<RemoteRevision>(), revision);

        revision.operationId.reset();
        written = revision;
        QVERIFY(!written.contains("operationId"));
        QCOMPARE(written.get<RemoteRevision>(), revision);
    }

    // These rows show that hasMore is required and must be a JSON boolean, that changes must be an
    // array, and that a top-level array is refused. They also show that a single revision failing
    // to decode fails the whole page instead of being skipped.
    void readsChangesPage_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("changes"); // -1: unreadable

        // One valid revision serialized to text, spliced into the page bodies so that those pages
        // hold real revisions.
        const QByteArray revision = QByteArray::fromStdString(revisionJSON().dump());
        QTest::newRow("empty last page") << QByteArray(R"({"changes":[],"cursor":0,"hasMore":false})") << 0;
        QTest::newRow("one change") << QByteArray(R"({"hasMore":true,"cursor":9,"changes":[)" + revision + "]}") << 1;
        QTest::newRow("no hasMore") << QByteArray(R"({"changes":[],"cursor":0})") << -1;
        QTest::newRow("hasMore as number") << QByteArray(R"({"changes":[],"cursor":0,"hasMore":0})") << -1;
        QTest::newRow("changes not an array") << QByteArray(R"({"changes":{},"cursor":0,"hasMore":false})") << -1;
        // The second element carries only entryKey, so it lacks every other required member.
        QTest::newRow("one bad revision spoils the page")
            << QByteArray(R"({"changes":[)" + revision + R"(,{"entryKey":"x"}],"cursor":0,"hasMore":false})") << -1;
        QTest::newRow("not an object") << QByteArray(R"([])") << -1;
    }

    void readsChangesPage()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, changes);
        const json value = json::parse(body.toStdString());
        if (changes < 0) {
            QVERIFY_THROWS_EXCEPTION(DecodingError, value.get<ChangesPage>());
            return;
        }
        const auto page = value.get<ChangesPage>();
        // For readable pages only the number of decoded changes is compared.
        QCOMPARE(int(page.changes.size()), changes);
    }

    // The service's answers and the days are read without the library's lexer: the same
    // texts are taken, as the same values, and the same refused.
    void readsJsonAsTheLibrary_data()
    {
        QTest::addColumn<QByteArray>("text");
        const QByteArray revision = QByteArray::fromStdString(revisionJSON().dump());
        // Each row is parsed by both readers, so the table spans number ranges, UTF-8 validity,
        // escapes, raw control bytes, byte order marks, embedded NUL, literals, nesting depth and
        // trailing text, with no outcome fixed here beyond agreement.
        const QList<std::pair<const char *, QByteArray>> rows = {
            {"feed page", R"({"changes":[)" + revision + "," + revision + R"(],"cursor":9,"hasMore":true})"},
            {"spaces around", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n"},
            {"short escapes", "{\"m\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\te\"}"},
            {"multi-byte text", "[\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf\"]"},
            {"\\u escapes", "[\"\\u00e9\\ud83d\\ude00\"]"},
            {"lone surrogate escape", "[\"\\ud800\"]"},
            {"repeated member", R"({"a":1,"a":"two"})"},
            {"whole numbers", "[0,-0,7,18446744073709551615,-9223372036854775808,9223372036854775808]"},
            {"beyond 64 bits", "[18446744073709551616,-9223372036854775809]"},
            {"fractions", "[-0.0,1.5,2.5e3,1E-2,5e+1,0.1,123456789.123456789e-300]"},
            {"overflow", "[1e400]"},
            {"underflow", "[1e-400,-4e-320]"},
            {"leading zero", "[01]"},
            {"no fraction digit", "[1.]"},
            {"no integer digit", "[.5]"},
            {"bare minus", "[-]"},
            {"no exponent digit", "[1e]"},
            {"plus sign", "[+1]"},
            {"literals", "[true,false,null]"},
            {"cut literal", "[tru]"},
            {"longer literal", "[nulls]"},
            {"top-level number", "5"},
            {"top-level string", "\"s\""},
            {"trailing text", "{} x"},
            {"empty", ""},
            {"only spaces", "  "},
            {"byte order mark", "\xef\xbb\xbf{}"},
            {"broken byte order mark", "\xef\xbb{}"},
            {"raw control", "[\"a\x01\"]"},
            {"raw tab", "[\"a\tb\"]"},
            {"raw delete", "[\"a\x7f\"]"},
            {"overlong", "[\"\xc0\x80\"]"},
            {"encoded surrogate", "[\"\xed\xa0\x80\"]"},
            {"beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]"},
            {"cut character", "[\"\xe2\x82\"]"},
            {"lone continuation", "[\"\x80\"]"},
            {"unknown escape", "[\"\\x\"]"},
            {"unterminated string", "[\"abc"},
            {"unterminated array", "[1,2"},
            {"unterminated object", "{\"a\":1"},
            {"trailing comma in array", "[1,]"},
            {"trailing comma in object", "{\"a\":1,}"},
            {"missing colon", "{\"a\" 1}"},
            {"number as key", "{1:2}"},
            {"nul inside", QByteArray("[\"a\0b\"]", 7)},
            {"nul after", QByteArray("{}\0", 3)},
            {"deep nesting", QByteArray(200, '[') + QByteArray(200, ']')},
            {"comment", "{} // no"},
        };
        for (const auto &[name, text] : rows)
            QTest::newRow(name) << text;
    }

    void readsJsonAsTheLibrary()
    {
        QFETCH(QByteArray, text);
        // Explicit begin and end pointers let both parsers see every byte, so the NUL rows are not
        // cut at the first zero byte.
        const char *begin = text.constData();
        const char *end = begin + text.size();
        std::optional<json> expected;
        QString expectedError;
        // nlohmann's outcome sets the expectation: either a value, or the what() text of the
        // json::exception it threw.
        try {
            expected = json::parse(begin, end);
        } catch (const json::exception &e) {
            expectedError = QString::fromUtf8(e.what());
        }
        try {
            const json read = JsonRead::parse(begin, end);
            // If JsonRead accepts text that nlohmann refused, the test fails and prints nlohmann's
            // error message.
            QVERIFY2(expected, qPrintable(expectedError));
            // Comparing dump() as well as == catches values that == counts as equal, such as -0.0
            // and 0.0.
            QCOMPARE(read.dump(), expected->dump());
            QVERIFY(read == *expected);
        } catch (const json::exception &e) {
            QVERIFY(!expected);
            QCOMPARE(QString::fromUtf8(e.what()), expectedError);
        }
    }

    // After a round trip, an unknown member added to the written object is ignored on reading.
    // Erasing recoveryEnvelope makes decoding throw, so that member is required.
    void keyEnvelopesRoundTrip()
    {
        KeyEnvelope recovery;
        recovery.kdf = KeyEnvelope::KDF::hkdf;
        recovery.nonce = QStringLiteral("bm9uY2U=");
        recovery.ciphertext = QStringLiteral("Y2lwaGVy");
        const KeyEnvelopes envelopes{4, passphraseEnvelope(), recovery};

        json written = envelopes;
        written["unknown"] = "ignored";
        QCOMPARE(written.get<KeyEnvelopes>(), envelopes);

        written.erase("recoveryEnvelope");
        QVERIFY_THROWS_EXCEPTION(DecodingError, written.get<KeyEnvelopes>());
    }

    // The text form wraps messages in quotes and escapes quote, backslash, newline, carriage
    // return and tab. A %1 in the message passes through untouched, so the message is not treated
    // as a QString::arg pattern.
    void errorTextForm_data()
    {
        QTest::addColumn<SyncAPIError>("error");
        QTest::addColumn<QString>("text");

        QTest::newRow("keyVersionConflict") << SyncAPIError::keyVersionConflict(4) << "keyVersionConflict(currentVersion: 4)";
        QTest::newRow("server, empty message") << SyncAPIError::server(404, QString()) << "server(status: 404, message: \"\")";
        QTest::newRow("server, escaped message")
            << SyncAPIError::server(500, QStringLiteral("a \"b\" \\ c\nd\re\tf %1"))
            << "server(status: 500, message: \"a \\\"b\\\" \\\\ c\\nd\\re\\tf %1\")";
        QTest::newRow("transport") << SyncAPIError::transport(QStringLiteral("Connection refused"))
                                   << "transport(\"Connection refused\")";
        QTest::newRow("rateLimited") << SyncAPIError::rateLimited() << "rateLimited";
        QTest::newRow("invalidResponse") << SyncAPIError::invalidResponse() << "invalidResponse";
    }

    // description() and the UTF-8 text of what() must give the same string.
    void errorTextForm()
    {
        QFETCH(SyncAPIError, error);
        QFETCH(QString, text);
        QCOMPARE(error.description(), text);
        QCOMPARE(QString::fromUtf8(error.what()), text);
    }

    // Equality covers the payload as well as the case. The same case with a different message or
    // version differs, and different cases with alike empty payloads differ too.
    void errorEquality()
    {
        QVERIFY(SyncAPIError::server(500, QStringLiteral("a")) != SyncAPIError::server(500, QStringLiteral("b")));
        QVERIFY(SyncAPIError::keyVersionConflict(1) != SyncAPIError::keyVersionConflict(2));
        QVERIFY(SyncAPIError::unauthorized() == SyncAPIError::unauthorized());
        QVERIFY(SyncAPIError::transport(QString()) != SyncAPIError::server(0, QString()));
        QCOMPARE(UploadResult::accepted(5), UploadResult::accepted(5));
        QVERIFY(UploadResult::accepted(5) != UploadResult::accepted(6));
        QCOMPARE(UploadResult::conflict(std::nullopt), UploadResult::conflict(std::nullopt));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSyncWireTypes)
#include "tst_syncwiretypes.moc"
