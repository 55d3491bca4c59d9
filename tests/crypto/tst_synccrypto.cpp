/*
 * Tests SyncCrypto: HKDF-SHA256 and AES-GCM against known answers, the pinned label texts, and
 * pinned derivations and envelopes that must keep opening. It also covers wrap and unwrap round
 * trips and which SyncCryptoError case each failure maps to. Unwrapping refuses an envelope it
 * does not support with unsupportedEnvelope, before any key derivation. It then derives a wrapping
 * key from a passphrase (Argon2id) or a recovery key (HKDF) and opens the sealed key under an
 * account-specific label; any failure to open becomes unlockFailed. Day entries get a hex entry
 * key from the date and the account key, plus an encryption key derived from both. encryptEntry
 * and decryptEntry seal and open the payload, and failures there stay decryptionFailed.
 */
#include "crypto/Base64.h"
#include "crypto/SyncCrypto.h"
#include "crypto/SyncCryptoError.h"
#include "journal/LocalDate.h"

#include <QTest>
#include <nlohmann/json.hpp>

// Lets KeyEnvelope be held in a QVariant, which QTest data columns need.
Q_DECLARE_METATYPE(KeyEnvelope)
Q_DECLARE_METATYPE(SyncCryptoError::Case)

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

SymmetricKey key(const char *hexText)
{
    // fromBytes returns an optional value; this helper is only given 64-digit hex texts, which are
    // 32 bytes.
    return *SymmetricKey::fromBytes(hex(hexText));
}

// Consecutive byte values: sequence(0xb0, 80) runs from 0xb0 up to exactly 0xff.
QByteArray sequence(int from, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(static_cast<char>(from + i));
    return bytes;
}

const SymmetricKey accountKey = key("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
// The recovery key bytes are 00 to 0f.
const RecoveryKey recoveryKey{sequence(0, 16)};
const KDFParameters fast{1, 8192}; // the smallest settings Argon2id accepts

// Made once with an independent implementation; a change of label or derivation breaks these.
KeyEnvelope pinnedPassphraseEnvelope()
{
    KeyEnvelope envelope;
    envelope.kdf = KeyEnvelope::KDF::argon2id;
    envelope.salt = "wMHCw8TFxsfIycrLzM3Ozw==";
    envelope.opslimit = 1;
    envelope.memlimit = 8192;
    envelope.nonce = "0NHS09TV1tfY2drb";
    envelope.ciphertext = "ezmAUOyRHRuM8D1v/5oZZHDVE5Ck8IMeGBDLb76JyfFMrgCe9SitZPMK8TyV/AwT";
    return envelope;
}

KeyEnvelope pinnedRecoveryEnvelope()
{
    KeyEnvelope envelope;
    envelope.kdf = KeyEnvelope::KDF::hkdf;
    envelope.nonce = "sLGys7S1tre4ubq7";
    envelope.ciphertext = "LxQLXqJ6+KIFmtgxEfJVNt/ZvlnoH79vfvti/8s5YFXsmUFTfXBG+0DR+uiffRWX";
    return envelope;
}

const QString passphrase = QString::fromUtf8("Caf\u00e9 passphrase");
// The composed passphrase above, with é written as e plus a combining accent.
const QString decomposedPassphrase = QString::fromUtf8("Cafe\u0301 passphrase");

// Flips one bit of the decoded bytes of a Base64 text.
QString flipped(const QString &base64, int index)
{
    // The text must be valid Base64 and index must lie within the decoded bytes. Only the lowest
    // bit of that byte is flipped.
    QByteArray bytes = *Base64::decode(base64);
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return Base64::encode(bytes);
}

// Fails if body returns normally. Exceptions other than SyncCryptoError are not caught here, so
// they escape to QTest. Only the error case is compared.
template <typename F>
void expectCryptoError(SyncCryptoError::Case expected, F &&body)
{
    try {
        body();
        QFAIL("no error");
    } catch (const SyncCryptoError &error) {
        QCOMPARE(error.errorCase(), expected);
    }
}

} // namespace

class SyncCryptoTest : public QObject {
    Q_OBJECT
private slots:
    // RFC 5869, A.1 to A.3.
    void hkdfKnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("ikm");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("okm");
        QTest::newRow("basic") << QByteArray(22, '\x0b') << hex("000102030405060708090a0b0c")
                               << hex("f0f1f2f3f4f5f6f7f8f9")
                               << hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
        QTest::newRow("long inputs")
            << sequence(0x00, 80) << sequence(0x60, 80) << sequence(0xb0, 80)
            << hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
                   "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
        QTest::newRow("no salt, no info")
            << QByteArray(22, '\x0b') << QByteArray() << QByteArray()
            << hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    }
    void hkdfKnownAnswers()
    {
        QFETCH(QByteArray, ikm);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, okm);
        // The output length is taken from the expected answer, e.g. 84 hex digits give 42 bytes.
        // Comparing hex makes a mismatch readable. An empty salt and info must be accepted.
        QCOMPARE(SyncCrypto::hkdfSHA256(ikm, salt, info, static_cast<int>(okm.size())).toHex(), okm.toHex());
    }

    // Test case 16 of the original GCM paper (AES-256, 96-bit IV, with authenticated data).
    void aesGcmKnownAnswer()
    {
        const SymmetricKey gcmKey = key("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
        const QByteArray plaintext = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532f"
                                         "cf0e2449a6b525b16aedf5aa0de657ba637b39");
        const QByteArray aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
        // open takes the nonce and the sealed bytes as Base64 text.
        const QString nonce = Base64::encode(hex("cafebabefacedbaddecaf888"));
        // 60 bytes of ciphertext followed by the 16-byte tag: the first 120 hex digits are
        // ciphertext and the last 32 are the tag.
        const QString sealed = Base64::encode(hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48"
                                                  "590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
                                                  "76fc6ece0f4e1768cddf8853bb2d551b"));
        QCOMPARE(SyncCrypto::open(nonce, sealed, gcmKey, aad).toHex(), plaintext.toHex());
        // Dropping the last byte of the associated data makes authentication fail, and open
        // reports decryptionFailed.
        expectCryptoError(SyncCryptoError::Case::decryptionFailed,
                          [&] { SyncCrypto::open(nonce, sealed, gcmKey, aad.left(19)); });
    }

    void pinnedLabels()
    {
        // These texts feed every derivation, so changing one changes every derived key and breaks
        // the pinned answers below.
        QCOMPARE(QByteArray(SyncCrypto::envelopeLabelText), QByteArray("key-envelope-v1/"));
        QCOMPARE(QByteArray(SyncCrypto::recoveryWrapLabel), QByteArray("recovery-wrap-key-v1"));
        QCOMPARE(QByteArray(SyncCrypto::entryIdLabel), QByteArray("entry-id-key-v1"));
        QCOMPARE(QByteArray(SyncCrypto::entryLabel), QByteArray("entry-enc-v1/"));
        // The envelope label is the prefix, the JSON name of the KDF, "/", and the account text as
        // UTF-8; é becomes c3 a9.
        QCOMPARE(SyncCrypto::envelopeLabel(KeyEnvelope::KDF::argon2id, "user-1"),
                 QByteArray("key-envelope-v1/argon2id13/user-1"));
        QCOMPARE(SyncCrypto::envelopeLabel(KeyEnvelope::KDF::hkdf, QString::fromUtf8("\u00e9")),
                 QByteArray("key-envelope-v1/hkdf-sha256/\xc3\xa9"));
    }

    void pinnedDerivations()
    {
        QCOMPARE(SyncCrypto::recoveryWrappingKey(recoveryKey.bytes).bytes().toHex(),
                 QByteArray("e1ee0ba05e9678a13c5b15a8826e5a505e96903663a2d0c492b8e1cb0d25b30b"));
        const QByteArray salt = *Base64::decode(u"wMHCw8TFxsfIycrLzM3Ozw==");
        // The fast settings keep Argon2id quick here; the salt is the 16 bytes the pinned
        // passphrase envelope uses.
        QCOMPARE(SyncCrypto::deriveKey(passphrase, salt, fast).bytes().toHex(),
                 QByteArray("69f9328736536c96f7bfa35589eb6476c3cc871a8d8ab86ae54f413e23580026"));
        // The same passphrase typed with a combining accent derives the same key.
        QCOMPARE(SyncCrypto::deriveKey(decomposedPassphrase, salt, fast), SyncCrypto::deriveKey(passphrase, salt, fast));
        QVERIFY(SyncCrypto::deriveKey("other", salt, fast) != SyncCrypto::deriveKey(passphrase, salt, fast));
    }

    void pinnedEnvelopesOpen()
    {
        // Opening with the decomposed spelling shows that unwrap normalises the passphrase before
        // deriving the key.
        QCOMPARE(SyncCrypto::unwrap(pinnedPassphraseEnvelope(), decomposedPassphrase, "user-1"), accountKey);
        QCOMPARE(SyncCrypto::unwrap(pinnedRecoveryEnvelope(), recoveryKey, "user-1"), accountKey);
    }

    void pinnedEntryKeys_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("entryKey");
        QTest::newRow("2024-03-09") << "2024-03-09" << "a1716a7a046b8a743a6507e7aa780f4ede6dca55aa0e693856d0e19d7e243251";
        // A year below 1000 must be zero-padded to four digits before the entry key is derived.
        QTest::newRow("zero-padded year") << "0999-01-05"
                                          << "95cbb7cf9a23f6685ce25dca3ded679ca1fd65f1f1cd5087f62888850942dd21";
    }
    void pinnedEntryKeys()
    {
        QFETCH(QString, date);
        QFETCH(QString, entryKey);
        // fromString returns an optional, and both dates here are valid.
        QCOMPARE(SyncCrypto::entryKey(*LocalDate::fromString(date), accountKey), entryKey);
    }

    void pinnedSealedDay()
    {
        const QString entryKey = "a1716a7a046b8a743a6507e7aa780f4ede6dca55aa0e693856d0e19d7e243251";
        // The encryption key depends on both the account key and the entry key text.
        QCOMPARE(SyncCrypto::entryEncryptionKey(accountKey, entryKey).bytes().toHex(),
                 QByteArray("1ca709d15a75e9c71cf5b855535a4ace074d125af36906eb87d33b2f60a2a558"));
        // Decrypting the pinned nonce and sealed text must give back this exact payload.
        QCOMPARE(SyncCrypto::decryptEntry("oKGio6Slpqeoqaqr",
                                          "y56vheLEcmPmX2T12MjK4B/dvxRSxmnbYtGreAsq1/R7mq/0ImYN0AxLHeK3FBpqno+F7t2RLhmfkKnI",
                                          accountKey, entryKey),
                 QByteArray(R"({"entryDate":"2024-03-09","formatVersion":2})"));
    }

    void wrapRoundTrips()
    {
        const SymmetricKey fresh = SyncCrypto::generateAccountKey();
        // Account keys are random: two calls differ.
        QVERIFY(fresh != SyncCrypto::generateAccountKey());

        const KeyEnvelope byPassphrase = SyncCrypto::wrap(fresh, passphrase, "user-1", fast);
        QCOMPARE(byPassphrase.kdf, KeyEnvelope::KDF::argon2id);
        QCOMPARE(byPassphrase.opslimit, fast.opslimit);
        QCOMPARE(byPassphrase.memlimit, fast.memlimit);
        // Base64 lengths: a 24-character salt is 16 bytes and a 16-character nonce is 12 bytes. 64
        // characters of ciphertext are 48 bytes, a 32-byte key plus a 16-byte tag.
        QCOMPARE(byPassphrase.salt->size(), 24);
        QCOMPARE(byPassphrase.nonce.size(), 16);
        QCOMPARE(byPassphrase.ciphertext.size(), 64);
        QCOMPARE(SyncCrypto::unwrap(byPassphrase, passphrase, "user-1"), fresh);

        // A recovery wrap takes no KDF settings.
        const KeyEnvelope byRecovery = SyncCrypto::wrap(fresh, recoveryKey, "user-1");
        QCOMPARE(byRecovery.kdf, KeyEnvelope::KDF::hkdf);
        QCOMPARE(byRecovery.ciphertext.size(), 64);
        QCOMPARE(SyncCrypto::unwrap(byRecovery, recoveryKey, "user-1"), fresh);
        const nlohmann::json json = byRecovery;
        // Only four keys are written, because salt, opslimit and memlimit stay absent.
        QCOMPARE(json.size(), size_t(4));
        for (const char *name : {"version", "kdf", "nonce", "ciphertext"})
            QVERIFY(json.contains(name));

        // A new wrap of the same key uses a new salt and nonce.
        const KeyEnvelope again = SyncCrypto::wrap(fresh, passphrase, "user-1", fast);
        // The salts are optionals compared by value; both are present here.
        QVERIFY(again.salt != byPassphrase.salt);
        QVERIFY(again.nonce != byPassphrase.nonce);
    }

    void unlockFailures_data()
    {
        QTest::addColumn<KeyEnvelope>("envelope");
        QTest::addColumn<QString>("passphrase"); // empty: open with the recovery key
        QTest::addColumn<QByteArray>("recovery");
        QTest::addColumn<QString>("context");
        const KeyEnvelope p = pinnedPassphraseEnvelope();
        const KeyEnvelope r = pinnedRecoveryEnvelope();
        const QByteArray rk = recoveryKey.bytes;
        // with() changes a copy, so the pinned envelope itself is never changed.
        auto with = [](KeyEnvelope e, auto change) {
            change(e);
            return e;
        };
        // Without the accent this is a different passphrase, not a normalised form of the right
        // one.
        QTest::newRow("wrong passphrase") << p << "Cafe passphrase" << rk << "user-1";
        QTest::newRow("another account") << p << passphrase << rk << "user-2";
        // Byte 3 lies in the 32 sealed key bytes; byte 47 below is the last tag byte, which spans
        // bytes 32 to 47.
        QTest::newRow("damaged ciphertext") << with(p, [](KeyEnvelope &e) { e.ciphertext = flipped(e.ciphertext, 3); })
                                            << passphrase << rk << "user-1";
        QTest::newRow("damaged tag") << with(p, [](KeyEnvelope &e) { e.ciphertext = flipped(e.ciphertext, 47); })
                                     << passphrase << rk << "user-1";
        QTest::newRow("damaged nonce") << with(p, [](KeyEnvelope &e) { e.nonce = flipped(e.nonce, 0); }) << passphrase
                                       << rk << "user-1";
        // Fifteen bytes are shorter than a tag alone. On the unwrap path this is still
        // unlockFailed, while a direct open of the same bytes gives decryptionFailed.
        QTest::newRow("short ciphertext")
            << with(p, [](KeyEnvelope &e) { e.ciphertext = Base64::encode("fifteen bytes!!"); }) << passphrase << rk
            << "user-1";
        // The decoder is strict, so a line break makes the text invalid; unwrap reports
        // unlockFailed, not a decoding error.
        QTest::newRow("ciphertext not Base64") << with(p, [](KeyEnvelope &e) { e.ciphertext.insert(8, '\n'); })
                                               << passphrase << rk << "user-1";
        // Fifteen characters are not a multiple of four.
        QTest::newRow("nonce not Base64") << with(p, [](KeyEnvelope &e) { e.nonce = "0NHS09TV1tfY2dr"; }) << passphrase
                                          << rk << "user-1";
        // An 8-byte nonce, where wraps use 12 bytes.
        QTest::newRow("short nonce") << with(p, [](KeyEnvelope &e) { e.nonce = Base64::encode(sequence(0xd0, 8)); })
                                     << passphrase << rk << "user-1";
        QTest::newRow("wrong recovery key") << r << "" << sequence(1, 16) << "user-1";
        QTest::newRow("recovery, another account") << r << "" << rk << "user-2";
        QTest::newRow("recovery, damaged") << with(r, [](KeyEnvelope &e) { e.ciphertext = flipped(e.ciphertext, 31); })
                                           << "" << rk << "user-1";
        // This is resealed with the right wrapping key and label, so authentication succeeds. The
        // payload is 31 bytes rather than a 32-byte key, and unwrap must refuse it.
        QTest::newRow("recovery, wraps 31 bytes")
            << with(r, [](KeyEnvelope &e) {
                   const SymmetricKey wrapping = SyncCrypto::recoveryWrappingKey(recoveryKey.bytes);
                   const auto sealed = SyncCrypto::seal(sequence(0, 31), wrapping,
                                                        SyncCrypto::envelopeLabel(KeyEnvelope::KDF::hkdf, "user-1"));
                   e.nonce = sealed.nonce;
                   e.ciphertext = sealed.ciphertext;
               })
            << "" << rk << "user-1";
    }
    void unlockFailures()
    {
        QFETCH(KeyEnvelope, envelope);
        QFETCH(QString, passphrase);
        QFETCH(QByteArray, recovery);
        QFETCH(QString, context);
        // An empty passphrase column selects the recovery path, so an empty passphrase itself is
        // never tried here.
        const QString typed = passphrase;
        expectCryptoError(SyncCryptoError::Case::unlockFailed, [&] {
            if (!typed.isEmpty())
                SyncCrypto::unwrap(envelope, typed, context);
            else
                SyncCrypto::unwrap(envelope, RecoveryKey{recovery}, context);
        });
    }

    // Each of these is refused before Argon2id runs: a derivation would fail with
    // keyDerivationFailed or succeed, never give unsupportedEnvelope.
    void unsupportedEnvelopes_data()
    {
        QTest::addColumn<KeyEnvelope>("envelope");
        QTest::addColumn<bool>("byPassphrase");
        // Rows with byPassphrase true go to the passphrase unwrap and the rest to the recovery
        // unwrap. The version must be 1 and the KDF must match the unwrap called. The salt must be
        // present, valid Base64 and 16 bytes, and both limits must be present and in the bounds
        // argon2Bounds pins.
        const KeyEnvelope p = pinnedPassphraseEnvelope();
        const KeyEnvelope r = pinnedRecoveryEnvelope();
        auto with = [](KeyEnvelope e, auto change) {
            change(e);
            return e;
        };
        QTest::newRow("version 2") << with(p, [](KeyEnvelope &e) { e.version = 2; }) << true;
        QTest::newRow("recovery envelope") << r << true;
        QTest::newRow("no salt") << with(p, [](KeyEnvelope &e) { e.salt.reset(); }) << true;
        QTest::newRow("salt not Base64") << with(p, [](KeyEnvelope &e) { e.salt = "wMHCw8TFxsfIycrLzM3Ozw"; }) << true;
        QTest::newRow("15-byte salt") << with(p, [](KeyEnvelope &e) { e.salt = Base64::encode(sequence(0, 15)); }) << true;
        QTest::newRow("no opslimit") << with(p, [](KeyEnvelope &e) { e.opslimit.reset(); }) << true;
        QTest::newRow("no memlimit") << with(p, [](KeyEnvelope &e) { e.memlimit.reset(); }) << true;
        QTest::newRow("opslimit 11") << with(p, [](KeyEnvelope &e) { e.opslimit = 11; }) << true;
        QTest::newRow("opslimit 0") << with(p, [](KeyEnvelope &e) { e.opslimit = 0; }) << true;
        QTest::newRow("memlimit 536870913") << with(p, [](KeyEnvelope &e) { e.memlimit = 536870913; }) << true;
        QTest::newRow("memlimit 8191") << with(p, [](KeyEnvelope &e) { e.memlimit = 8191; }) << true;
        // The largest qint64 must still be refused as out of bounds.
        QTest::newRow("huge memlimit") << with(p, [](KeyEnvelope &e) { e.memlimit = std::numeric_limits<qint64>::max(); })
                                       << true;
        // A passphrase envelope handed to the recovery unwrap is refused as unsupported.
        QTest::newRow("passphrase envelope to recovery") << p << false;
        QTest::newRow("recovery version 2") << with(r, [](KeyEnvelope &e) { e.version = 2; }) << false;
    }
    void unsupportedEnvelopes()
    {
        QFETCH(KeyEnvelope, envelope);
        QFETCH(bool, byPassphrase);
        expectCryptoError(SyncCryptoError::Case::unsupportedEnvelope, [&] {
            if (byPassphrase)
                SyncCrypto::unwrap(envelope, passphrase, "user-1");
            else
                SyncCrypto::unwrap(envelope, recoveryKey, "user-1");
        });
    }

    void argon2Bounds_data()
    {
        QTest::addColumn<qint64>("opslimit");
        QTest::addColumn<qint64>("memlimit");
        QTest::addColumn<bool>("accepted");
        // Both bounds are inclusive: opslimit from 1 to 10 and memlimit from 8192 to 536870912.
        QTest::newRow("smallest") << qint64(1) << qint64(8192) << true;
        QTest::newRow("largest") << qint64(10) << qint64(536870912) << true;
        QTest::newRow("standard") << qint64(3) << qint64(268435456) << true;
        QTest::newRow("opslimit 0") << qint64(0) << qint64(8192) << false;
        QTest::newRow("opslimit 11") << qint64(11) << qint64(8192) << false;
        QTest::newRow("memlimit 8191") << qint64(1) << qint64(8191) << false;
        QTest::newRow("memlimit 536870913") << qint64(1) << qint64(536870913) << false;
        QTest::newRow("negative") << qint64(-1) << qint64(-1) << false;
    }
    void argon2Bounds()
    {
        QFETCH(qint64, opslimit);
        QFETCH(qint64, memlimit);
        QFETCH(bool, accepted);
        // parametersInBounds only checks the values. deriveKey itself refuses out-of-bounds values
        // with keyDerivationFailed, where unwrap reports unsupportedEnvelope before deriving.
        QCOMPARE(SyncCrypto::parametersInBounds({opslimit, memlimit}), accepted);
        if (!accepted) {
            expectCryptoError(SyncCryptoError::Case::keyDerivationFailed, [&] {
                SyncCrypto::deriveKey(passphrase, sequence(0, 16), {opslimit, memlimit});
            });
        }
    }

    void deriveKeyNeedsSixteenByteSalt()
    {
        // The salt must be exactly 16 bytes, so one byte short and one byte over both fail.
        expectCryptoError(SyncCryptoError::Case::keyDerivationFailed,
                          [&] { SyncCrypto::deriveKey(passphrase, sequence(0, 15), fast); });
        expectCryptoError(SyncCryptoError::Case::keyDerivationFailed,
                          [&] { SyncCrypto::deriveKey(passphrase, sequence(0, 17), fast); });
    }

    void directOpenOfShortCiphertext()
    {
        expectCryptoError(SyncCryptoError::Case::decryptionFailed, [&] {
            // Called directly, open reports a sealed text too short to hold a tag as
            // decryptionFailed.
            SyncCrypto::open("0NHS09TV1tfY2drb", Base64::encode("fifteen bytes!!"), accountKey, "label");
        });
    }

    void entryKeys()
    {
        const LocalDate day{2024, 3, 9};
        const QString entryKey = SyncCrypto::entryKey(day, accountKey);
        // 64 lowercase hex characters, the hex form of 32 bytes.
        QCOMPARE(entryKey.size(), 64);
        QCOMPARE(entryKey, entryKey.toLower());
        // A key rebuilt from the same bytes gives the same entry key, so only the key bytes and
        // the date matter.
        QCOMPARE(SyncCrypto::entryKey(day, *SymmetricKey::fromBytes(accountKey.bytes())), entryKey);
        QVERIFY(SyncCrypto::entryKey(day, SyncCrypto::generateAccountKey()) != entryKey);
        QVERIFY(SyncCrypto::entryKey(LocalDate{2024, 3, 10}, accountKey) != entryKey);
    }

    void entryRoundTrips()
    {
        const QString entryKey = SyncCrypto::entryKey(LocalDate{2024, 3, 9}, accountKey);
        const QByteArray payload = R"({"entryDate":"2024-03-09","formatVersion":2,"text":"caf\u00e9"})";
        const auto first = SyncCrypto::encryptEntry(payload, accountKey, entryKey);
        const auto second = SyncCrypto::encryptEntry(payload, accountKey, entryKey);
        // Each call picks a fresh random nonce, so the same payload seals differently.
        QVERIFY(first.nonce != second.nonce);
        QVERIFY(first.ciphertext != second.ciphertext);
        QCOMPARE(first.nonce.size(), 16);
        QCOMPARE(SyncCrypto::decryptEntry(first.nonce, first.ciphertext, accountKey, entryKey), payload);
        QCOMPARE(SyncCrypto::decryptEntry(second.nonce, second.ciphertext, accountKey, entryKey), payload);

        const auto empty = SyncCrypto::encryptEntry({}, accountKey, entryKey);
        // An empty payload seals to the 16-byte tag alone, and opens back to empty bytes.
        QCOMPARE(Base64::decode(empty.ciphertext)->size(), 16);
        QCOMPARE(SyncCrypto::decryptEntry(empty.nonce, empty.ciphertext, accountKey, entryKey), QByteArray());
    }

    void entryDecryptionFailures_data()
    {
        // Selects which single change the switch below makes to a fresh sealed entry.
        QTest::addColumn<int>("change");
        QTest::newRow("another day's entry key") << 0;
        QTest::newRow("another account key") << 1;
        QTest::newRow("ciphertext byte") << 2;
        QTest::newRow("tag byte") << 3;
        QTest::newRow("nonce byte") << 4;
        QTest::newRow("ciphertext with a line break") << 5;
        QTest::newRow("nonce of 16 bytes") << 6;
        QTest::newRow("tag only, truncated") << 7;
    }
    void entryDecryptionFailures()
    {
        QFETCH(int, change);
        QString entryKey = SyncCrypto::entryKey(LocalDate{2024, 3, 9}, accountKey);
        // The payload is 17 bytes, so the sealed bytes are 17 bytes of ciphertext followed by a
        // 16-byte tag at indexes 17 to 32.
        auto sealed = SyncCrypto::encryptEntry("day payload bytes", accountKey, entryKey);
        SymmetricKey usedKey = accountKey;
        switch (change) {
        case 0: entryKey = SyncCrypto::entryKey(LocalDate{2024, 3, 10}, accountKey); break;
        case 1: usedKey = SyncCrypto::generateAccountKey(); break;
        case 2: sealed.ciphertext = flipped(sealed.ciphertext, 0); break;
        // Index 17 + 15 = 32 is the last byte of the tag.
        case 3: sealed.ciphertext = flipped(sealed.ciphertext, 17 + 15); break;
        // Index 11 is the last byte of the 12-byte nonce.
        case 4: sealed.nonce = flipped(sealed.nonce, 11); break;
        case 5: sealed.ciphertext.insert(4, "\n"); break;
        case 6: sealed.nonce = Base64::encode(sequence(1, 16)); break;
        // Keeps only the last 15 bytes, fewer than a whole tag.
        case 7: sealed.ciphertext = Base64::encode(Base64::decode(sealed.ciphertext)->right(15)); break;
        }
        // On the entry path every change, including a malformed Base64 text or a wrong-length
        // nonce, must give decryptionFailed.
        expectCryptoError(SyncCryptoError::Case::decryptionFailed,
                          [&] { SyncCrypto::decryptEntry(sealed.nonce, sealed.ciphertext, usedKey, entryKey); });
    }
};

QTEST_GUILESS_MAIN(SyncCryptoTest)
#include "tst_synccrypto.moc"
