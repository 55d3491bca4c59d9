/*
 * Checks the text that errorMessage and blockedDayMessage give people, using Qt's data-driven
 * tests: each _data function fills a table and its matching test reads one row at a time through
 * QFETCH. One table wraps many error values in std::exception_ptr and checks only the shape of the
 * message. The other tables pin exact sentences: for blocked days, for errors that fall back to a
 * general sentence with the detail last, and for server errors whose body is cleaned and cut
 * before it is appended.
 */
#include "crypto/KeychainError.h"
#include "crypto/SyncCryptoError.h"
#include "journal/JournalStore.h"
#include "service/SyncAPIError.h"
#include "sync/ErrorMessage.h"
#include "sync/SyncSetupError.h"
#include "versions/EntryPayload.h"

#include <QRegularExpression>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <QTest>

// Lets QTest::addColumn and QFETCH keep a std::exception_ptr in a data table; without this
// declaration the exception_ptr columns below would not compile.
Q_DECLARE_METATYPE(std::exception_ptr)

// Every error value that can reach a backup screen reads as a sentence a person can act on,
// never as the value's text form.
class ErrorMessageTest : public QObject {
    Q_OBJECT
private slots:
    void errorsReadAsSentences_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("textForm");
        // Generic lambda, so each error keeps its own type when it is thrown into the
        // exception_ptr. Its what() text is stored beside it, so the test can check that the
        // message never repeats that raw form.
        auto row = [](const char *name, const auto &error) {
            QTest::newRow(name) << std::make_exception_ptr(error) << QString::fromUtf8(error.what());
        };
        row("keyVersionConflict", SyncAPIError::keyVersionConflict(2));
        row("server", SyncAPIError::server(500, QStringLiteral("Service down.")));
        row("server without a message", SyncAPIError::server(503, QString()));
        row("transport", SyncAPIError::transport(QStringLiteral("Connection refused")));
        row("unauthorized", SyncAPIError::unauthorized());
        row("invalidCode", SyncAPIError::invalidCode());
        row("rateLimited", SyncAPIError::rateLimited());
        row("storageFull", SyncAPIError::storageFull());
        row("invalidResponse", SyncAPIError::invalidResponse());
        row("insecureURL", SyncAPIError::insecureURL());
        row("unlockFailed", SyncCryptoError::unlockFailed());
        row("decryptionFailed", SyncCryptoError::decryptionFailed());
        row("invalidRecoveryKey", SyncCryptoError::invalidRecoveryKey());
        row("unsupportedEnvelope", SyncCryptoError::unsupportedEnvelope());
        row("keyDerivationFailed", SyncCryptoError::keyDerivationFailed());
        row("notSignedIn", SyncSetupError::notSignedIn());
        row("backupAlreadyExists", SyncSetupError::backupAlreadyExists());
        row("noBackupFound", SyncSetupError::noBackupFound());
        row("setup unsupportedFormat", SyncSetupError::unsupportedFormat());
        row("integrityCheckFailed", SyncSetupError::integrityCheckFailed());
        row("differentAccount", SyncSetupError::differentAccount());
        row("keyOperationRunning", SyncSetupError::keyOperationRunning());
        row("keychain locked", KeychainError(KeychainError::itemLocked));
        row("keychain not running", KeychainError(KeychainError::serviceNotAvailable));
        row("keychain without default", KeychainError(KeychainError::noDefaultKeyring));
        // A raw status rather than one of the named cases above, so the message has to come from
        // the keyring's general wording.
        row("keychain other status", KeychainError(4));
        row("payload unsupportedFormat", EntryPayloadError::unsupportedFormat(3));
        row("payload invalid", EntryPayloadError::invalid(QStringLiteral("time zone")));
        row("dateNotWritable", JournalError::dateNotWritable(LocalDate{2025, 3, 9}));
        row("entryArchived", JournalError::entryArchived());
        row("goalLocked", JournalError::goalLocked());
        row("entryNotFound", JournalError::entryNotFound());
        row("sessionOwnedByAnotherDevice", JournalError::sessionOwnedByAnotherDevice());
        // A thrown int has no what(), so textForm stays empty and the check against the raw form
        // is skipped; the message must still read as a sentence.
        QTest::newRow("not an exception") << std::make_exception_ptr(42) << QString();
    }

    void errorsReadAsSentences()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, textForm);
        const QString message = errorMessage(error);
        // More than 20 characters, an upper-case first letter and a final period. Together these
        // reject empty text, a bare code or a fragment.
        QVERIFY2(message.size() > 20 && message.at(0).isUpper() && message.endsWith(u'.'), qPrintable(message));
        QVERIFY2(!message.contains(u'\n'), qPrintable(message));
        // Skipped for an empty text form, because QString::contains with an empty string is always
        // true and would fail every such row.
        if (!textForm.isEmpty())
            QVERIFY2(!message.contains(textForm), qPrintable(message));
        // No case name of an error value: no word that is written like an identifier.
        static const QRegularExpression identifier(QStringLiteral("\\b[a-z]+[A-Z]\\w*"));
        // The pattern matches a word that starts in lower case and then has a capital, as
        // "keyVersionConflict" does at "keyV". An ordinary capitalised word such as "Service" does
        // not match. The static regex is compiled once for all rows.
        QVERIFY2(!identifier.match(message).hasMatch(), qPrintable(message));
        // Catches printed-value fragments the identifier pattern misses, such as "server(", which
        // is all lower case, or "KeychainError(", which starts with a capital.
        for (const char *raw : {"server(", "keyVersionConflict(", "KeychainError(", "unsupportedFormat(", "status:"})
            QVERIFY2(!message.contains(QLatin1String(raw)), qPrintable(message));
    }

    // A day the upload's checks keep back: which day, why in plain words, what to do.
    // Every reason a check gives has its sentence, none in the check's own words.
    void blockedDaysSayWhyAndWhatToDo_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<QString>("message");
        // Shared by both size reasons when the page is not archived, because such a page can still
        // be shortened.
        const QString large = QStringLiteral("The page of 9 March 2025 is too large to back up. Shorten it and it will "
                                             "be backed up; until then it is kept only on this computer.");
        // Builds the general sentence: a fixed lead, the reason clause, then the advice to export.
        const auto kept = [](const char *why) {
            return QStringLiteral("The page of 9 March 2025 can't be backed up because ") + QLatin1String(why)
                + QStringLiteral(". It is kept on this computer; to keep a copy elsewhere, use File > Export All "
                                 "Writing as Markdown.");
        };
        // An archived page can't be shortened, so the advice to shorten gives way to the export
        // advice.
        const QString largeArchived =
            QStringLiteral("The page of 9 March 2025 is too large to back up and is archived, so it can't be "
                           "shortened. It is kept on this computer; to keep a copy elsewhere, use File > Export All "
                           "Writing as Markdown.");
        QTest::newRow("size") << "size" << false << large;
        QTest::newRow("text too long") << "text too long" << false << large;
        QTest::newRow("size, archived") << "size" << true << largeArchived;
        QTest::newRow("text too long, archived") << "text too long" << true << largeArchived;
        QTest::newRow("time zone") << "time zone" << false << kept("its time zone's name is empty or too long");
        // Archived here, yet the general sentence is expected; among these rows only the size
        // reasons change wording with the archived flag.
        QTest::newRow("too many versions") << "too many versions" << true << kept("it keeps more than 100 other versions");
        QTest::newRow("goal") << "goal" << false << kept("its goal is longer than 48 hours");
        QTest::newRow("too many sessions") << "too many sessions" << false << kept("it has more than 1,000 writing sessions");
        // All five session reasons share one sentence about a damaged writing session.
        for (const char *session : {"duplicate session", "session duration", "session counts", "session revision",
                                    "session ends before it starts"})
            QTest::newRow(session) << session << false << kept("one of its writing sessions is damaged");
        // A reason no row lists still gets a sentence, never the reason's own text.
        QTest::newRow("unknown") << "something new" << false << kept("it holds something a backup can't record");
    }
    void blockedDaysSayWhyAndWhatToDo()
    {
        QFETCH(QString, reason);
        QFETCH(bool, archived);
        QFETCH(QString, message);
        // LocalDate{2025, 3, 9} is written as "9 March 2025" in every expected sentence.
        QCOMPARE(blockedDayMessage(LocalDate{2025, 3, 9}, reason, archived), message);
    }

    // Errors without a sentence of their own: what happened and what to do first, the
    // technical detail last.
    void technicalDetailComesLast_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("expected");
        // A raw keyring status appears only after "Details:", as "keyring error 2".
        QTest::newRow("keychain other status")
            << std::make_exception_ptr(KeychainError(2))
            << QStringLiteral("The desktop's keyring couldn't be used for the backup's keys. Check that it is running "
                              "and unlocked, then try again. Details: keyring error 2.");
        // With SQLITE_FULL the expected sentence advises checking free disk space, and the
        // exception's own text follows only as the detail.
        QTest::newRow("journal")
            << std::make_exception_ptr(SQLite::Exception("database or disk is full", SQLITE_FULL))
            << QStringLiteral("Tamsel couldn't use its journal on this computer. Check that the disk has free space, "
                              "then try again. Details: database or disk is full.");
    }

    void technicalDetailComesLast()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, expected);
        QCOMPARE(errorMessage(error), expected);
    }

    // The sentence ends first; the status code and what the server said follow as a
    // detail, as words on one line (never a page's markup) cut to a readable length.
    void serverWordsComeLastAsADetail_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("detail");
        // Worked example: the newline and the tab become spaces, and the server's words are cut to
        // 160 characters, which is the 23 characters of "first line second line " plus 137 x's. An
        // ellipsis (U+2026) follows, and the "error 500, " prefix is not counted.
        QTest::newRow("lines, cut") << 500 << QStringLiteral("first line\nsecond\tline ") + QString(300, u'x')
                                    << QStringLiteral("error 500, first line second line ") + QString(160 - 23, u'x')
                + QChar(0x2026);
        // Head, style, script and the HTML comment are all dropped, so "1 < 2" inside the script
        // never shows. The entities &nbsp;, &amp; and &lt; become a space, "&" and "<", the lines
        // are joined, and a period ends the detail.
        QTest::newRow("maintenance page")
            << 503
            << QStringLiteral("<!DOCTYPE html>\n<html><head><title>Down</title><style>body { color: red; }</style>"
                              "</head>\n<body><script>var a = 1 < 2;</script><!-- proxy -->\n<h1>503 Service "
                              "Unavailable</h1>\n<p>Back&nbsp;soon &amp; sorry &lt;3</p></body></html>")
            << QStringLiteral("error 503, 503 Service Unavailable Back soon & sorry <3.");
        // A script that is never closed hides everything after its opening tag, so only "Bad
        // gateway" is kept.
        QTest::newRow("script left open") << 502 << QStringLiteral("<p>Bad gateway</p><script>if (a < b) go();")
                                          << QStringLiteral("error 502, Bad gateway.");
        QTest::newRow("nothing said") << 503 << QString() << QStringLiteral("error 503.");
        // Markup with no words counts as nothing said, so the detail is only the status.
        QTest::newRow("only markup") << 502 << QStringLiteral("<html><body></body></html>")
                                     << QStringLiteral("error 502.");
    }

    void serverWordsComeLastAsADetail()
    {
        QFETCH(int, status);
        QFETCH(QString, said);
        QFETCH(QString, detail);
        // The lead sentence is the same for every status; only the text after "Details: " changes.
        QCOMPARE(errorMessage(SyncAPIError::server(status, said)),
                 QStringLiteral("The backup server couldn't do that. Try again later. Details: ") + detail);
    }
};

QTEST_GUILESS_MAIN(ErrorMessageTest)
#include "tst_errormessage.moc"
