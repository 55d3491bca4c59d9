/*
 * Tests the text forms of key material: KDF parameter JSON, key envelope JSON in its passphrase
 * and recovery shapes, strict Base64, and the typed and displayed forms of a recovery key.
 * Accepted inputs are pinned either by comparing serialized JSON with a parsed literal or by round
 * trips through encode and parse. Refused inputs come from the _data functions, which QTest runs
 * one row at a time through the slot of the same name via QFETCH. That way each refused input
 * fails under its own row name, and each must raise the specific exception type the test names.
 */
#include "crypto/Base64.h"
#include "crypto/KeyEnvelope.h"
#include "crypto/RecoveryKey.h"
#include "crypto/SyncCryptoError.h"
#include "journal/DecodingError.h"

#include <QTest>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {
// Compact text with sorted keys: equal texts are equal documents.
QByteArray text(const json &value)
{
    // dump() with no indent gives the compact form, and nlohmann::json keeps object keys in a
    // std::map by default, so a written envelope and a literal typed in another key order still
    // give the same text.
    return QByteArray::fromStdString(value.dump());
}
} // namespace

class KeyFormatsTest : public QObject {
    Q_OBJECT
private slots:
    void kdfParametersJson()
    {
        const json standard = KDFParameters::standard();
        // The standard settings are pinned to exactly these two numbers, so changing the defaults
        // breaks this line.
        QCOMPARE(text(standard), text(json::parse(R"({"opslimit":3,"memlimit":268435456})")));
        // Unknown keys such as "extra" are ignored and key order does not matter; the aggregate
        // order is {opslimit, memlimit}.
        QCOMPARE(json::parse(R"({"memlimit":8192,"opslimit":1,"extra":true})").get<KDFParameters>(),
                 (KDFParameters{1, 8192}));
        // Whole numbers written as floats are accepted: 8.192e3 reads as 8192 and 1.0 as 1.
        QCOMPARE(json::parse(R"({"memlimit":8.192e3,"opslimit":1.0})").get<KDFParameters>(), (KDFParameters{1, 8192}));
        // Refused in turn: a missing memlimit, a numeric field given as a string, a fractional
        // 3.5, and an array in place of an object. Each must surface as DecodingError rather than
        // as a nlohmann exception.
        for (const char *bad : {R"({"opslimit":3})", R"({"opslimit":"3","memlimit":8192})",
                                R"({"opslimit":3.5,"memlimit":8192})", R"([3,8192])"})
            QVERIFY_THROWS_EXCEPTION(DecodingError, json::parse(bad).get<KDFParameters>());
    }

    void envelopeJson()
    {
        KeyEnvelope passphrase;
        passphrase.kdf = KeyEnvelope::KDF::argon2id;
        passphrase.salt = "wMRCr6GMfmeXemiDwC0Xqh==";
        passphrase.opslimit = 3;
        passphrase.memlimit = 268435456;
        passphrase.nonce = "0NSQ55BO5dkV5hvm";
        passphrase.ciphertext = "c2VhbGVk";
        const json written = passphrase;
        // Version is never set above, yet the written JSON carries "version":1, so a default-built
        // envelope is version 1; the argon2id enum is written as "argon2id13".
        QCOMPARE(text(written), text(json::parse(R"({"version":1,"kdf":"argon2id13","salt":"wMHCw8TFxsfIycrLzM3Ozw==",
            "opslimit":3,"memlimit":268435456,"nonce":"0NSQ55BO5dkV5hvm","ciphertext":"c2VhbGVk"})")));
        // Reading the written JSON back gives an envelope equal to the one written.
        QCOMPARE(written.get<KeyEnvelope>(), passphrase);

        // In the recovery shape a null salt reads as absent, and the unknown "comment" key is
        // skipped.
        const json recovery = json::parse(R"({"version":1,"kdf":"hkdf-sha256","nonce":"bg==","ciphertext":"Yw==",
            "salt":null,"comment":"ignored"})");
        const KeyEnvelope read = recovery.get<KeyEnvelope>();
        QCOMPARE(read.kdf, KeyEnvelope::KDF::hkdf);
        // opslimit and memlimit are absent from the input, so all three optional fields stay
        // empty.
        QVERIFY(!read.salt && !read.opslimit && !read.memlimit);
        // Writing omits absent optional fields instead of writing null, so four keys remain.
        QCOMPARE(text(json(read)), text(json::parse(R"({"version":1,"kdf":"hkdf-sha256","nonce":"bg==","ciphertext":"Yw=="})")));
    }

    void envelopeJsonRefused_data()
    {
        // Every row must be refused. The kdf name is matched exactly and with case. version, nonce
        // and ciphertext are required, and ciphertext may not be null even though salt may be.
        // Wrong JSON types are refused, and 18446744073709551615 is out of range for opslimit and
        // must not wrap.
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("unknown kdf") << QByteArray(R"({"version":1,"kdf":"scrypt","nonce":"","ciphertext":""})");
        QTest::newRow("kdf in upper case") << QByteArray(R"({"version":1,"kdf":"HKDF-SHA256","nonce":"","ciphertext":""})");
        QTest::newRow("no version") << QByteArray(R"({"kdf":"hkdf-sha256","nonce":"","ciphertext":""})");
        QTest::newRow("no nonce") << QByteArray(R"({"version":1,"kdf":"hkdf-sha256","ciphertext":""})");
        QTest::newRow("null ciphertext") << QByteArray(R"({"version":1,"kdf":"hkdf-sha256","nonce":"","ciphertext":null})");
        QTest::newRow("version as text") << QByteArray(R"({"version":"1","kdf":"hkdf-sha256","nonce":"","ciphertext":""})");
        QTest::newRow("salt as number") << QByteArray(R"({"version":1,"kdf":"argon2id13","salt":5,"nonce":"","ciphertext":""})");
        QTest::newRow("opslimit too big") << QByteArray(R"({"version":1,"kdf":"argon2id13","opslimit":18446744073709551615,"nonce":"","ciphertext":""})");
        QTest::newRow("not an object") << QByteArray(R"("envelope")");
    }
    void envelopeJsonRefused()
    {
        QFETCH(QByteArray, text);
        // json::parse succeeds for every row; only the conversion to KeyEnvelope must throw.
        QVERIFY_THROWS_EXCEPTION(DecodingError, json::parse(text.toStdString()).get<KeyEnvelope>());
    }

    void base64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected"); // "<invalid>" when refused
        // Sentinel compared in base64(); no valid row expects these bytes.
        const QByteArray invalid("<invalid>");
        // Empty text decodes to empty bytes, and encoding empty bytes gives empty text.
        QTest::newRow("empty") << "" << QByteArray("");
        QTest::newRow("one byte") << "QQ==" << QByteArray("A");
        QTest::newRow("two bytes") << "QUI=" << QByteArray("AB");
        QTest::newRow("three bytes") << "QUJD" << QByteArray("ABC");
        // Uses the standard alphabet's '+' and '/'; the URL-safe '-' and '_' are refused further
        // down.
        QTest::newRow("all alphabet") << "+/+/" << QByteArray::fromHex("fbffbf");
        QTest::newRow("several groups") << "QUJDREVGRw==" << QByteArray("ABCDEFG");
        // The bad character sits after a valid first group, so the decoder must check every group,
        // not just the first.
        QTest::newRow("other character in a later group") << "QUJDRE*GRw==" << invalid;
        // Padding is mandatory, and '=' may appear only at the very end and only as much as the
        // length needs.
        QTest::newRow("missing padding") << "QQ" << invalid;
        QTest::newRow("extra padding") << "QUJD====" << invalid;
        QTest::newRow("padding inside") << "QQ==QUJD" << invalid;
        // No whitespace is skipped, not even a single trailing newline.
        QTest::newRow("line break") << "QUJD\nQUJD" << invalid;
        QTest::newRow("trailing line break") << "QUJD\n" << invalid;
        QTest::newRow("space") << "QU JD" << invalid;
        QTest::newRow("URL alphabet") << "-_-_" << invalid;
        // The last character carries nonzero unused low bits, so the text is not the canonical
        // form of any byte string and is refused.
        QTest::newRow("stray bits") << "QR==" << invalid;
        // Characters outside ASCII are refused rather than dropped or folded.
        QTest::newRow("non-ASCII") << QString::fromUtf8("QUJ\u00c4") << invalid;
    }
    void base64()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        const auto decoded = Base64::decode(text);
        if (expected == "<invalid>") {
            QVERIFY(!decoded);
        } else {
            // decoded is an optional; this compares its held value with the expected bytes.
            QCOMPARE(decoded, expected);
            // Valid rows must also round-trip the other way, so the encoder must produce exactly
            // the canonical padded text of the row.
            QCOMPARE(Base64::encode(expected), text);
        }
    }

    void recoveryKeyForms_data()
    {
        // Each row must parse to the same 16 bytes. Hex is read in either case, and hyphens and
        // any whitespace (tab, CR, LF, no-break space) may appear anywhere. The letter O, upper or
        // lower, is read as zero.
        QTest::addColumn<QString>("typed");
        QTest::newRow("display form") << "0123-4567-89AB-CDEF-0011-2233-4455-6677";
        QTest::newRow("lower case") << "0123-4567-89ab-cdef-0011-2233-4455-6677";
        QTest::newRow("bare digits") << "0123456789abcdef0011223344556677";
        QTest::newRow("spaces between groups") << "0123 4567 89AB CDEF 0011 2233 4455 6677";
        QTest::newRow("line breaks and tabs") << "0123-4567-89AB-CDEF\r\n0011-2233\t4455-6677\n";
        QTest::newRow("hyphens anywhere") << "-01-23456789ABCDEF00112233445566-77-";
        QTest::newRow("letter O for zero") << "O123-4567-89AB-CDEF-oo11-2233-4455-6677";
        QTest::newRow("no-break space") << QString::fromUtf8("0123\u00a04567-89AB-CDEF-0011-2233-4455-6677");
    }
    void recoveryKeyForms()
    {
        QFETCH(QString, typed);
        // parsing() throws on refusal and returns a RecoveryKey whose bytes field holds the
        // decoded key.
        QCOMPARE(RecoveryKey::parsing(typed).bytes, QByteArray::fromHex("0123456789abcdef0011223344556677"));
    }

    void recoveryKeyRefused_data()
    {
        // Refused: anything but exactly 32 hex digits once separators are dropped (31, 33, 64,
        // none). A non-hex letter is refused, and unlike O the letter l is not mapped to a digit.
        // An underscore is not a separator, and a full-width digit does not count as a hex digit.
        QTest::addColumn<QString>("typed");
        QTest::newRow("31 digits") << "0123-4567-89AB-CDEF-0011-2233-4455-667";
        QTest::newRow("33 digits") << "0123-4567-89AB-CDEF-0011-2233-4455-66770";
        QTest::newRow("foreign letter") << "0123-4567-89AB-CDEF-0011-2233-4455-667G";
        QTest::newRow("letter L") << "0123-4567-89AB-CDEF-0011-2233-4455-667l";
        QTest::newRow("underscore") << "0123_4567_89AB_CDEF_0011_2233_4455_6677";
        QTest::newRow("full-width digit") << QString::fromUtf8("0123-4567-89AB-CDEF-0011-2233-4455-667\uff17");
        QTest::newRow("empty") << "";
        QTest::newRow("64 digits") << QString("0123456789abcdef0011223344556677").repeated(2);
    }
    void recoveryKeyRefused()
    {
        QFETCH(QString, typed);
        // Any exception other than SyncCryptoError escapes the try and fails the row. A
        // SyncCryptoError must equal invalidRecoveryKey, not merely be of that type.
        try {
            RecoveryKey::parsing(typed);
            QFAIL("accepted");
        } catch (const SyncCryptoError &error) {
            QCOMPARE(error, SyncCryptoError::invalidRecoveryKey());
        }
    }

    void recoveryKeyDisplayForm()
    {
        const RecoveryKey key{QByteArray::fromHex("0123456789abcdef0011223344556677")};
        // The display form is eight groups of four uppercase hex digits joined by hyphens: 32
        // digits plus 7 hyphens make 39 characters.
        QCOMPARE(key.description(), QString("0123-4567-89AB-CDEF-0011-2233-4455-6677"));
        // generate() is random: it gives byteCount bytes, and two calls differ.
        const RecoveryKey generated = RecoveryKey::generate();
        QCOMPARE(generated.bytes.size(), RecoveryKey::byteCount);
        QVERIFY(generated != RecoveryKey::generate());
        const QString shown = generated.description();
        QCOMPARE(shown.size(), 39);
        QCOMPARE(shown.count(u'-'), 7);
        QCOMPARE(shown, shown.toUpper());
        // The shown form parses back to the key it came from.
        QCOMPARE(RecoveryKey::parsing(shown), generated);
    }
};

QTEST_GUILESS_MAIN(KeyFormatsTest)
#include "tst_keyformats.moc"
