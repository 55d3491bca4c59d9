/*
 * Turns the sync, crypto, setup, keychain, payload, journal and SQLite errors into one-line
 * sentences for people, and words the notices for days that cannot be backed up. errorMessage
 * tries each known error type in turn and hands the error to that type's function; any other
 * exception keeps its own what() text on one line. errorDetail appends technical detail as a
 * trailing " Details: …" sentence. serverWords reduces a server's body, which may be HTML, to a
 * short line before it is shown.
 */
#include "sync/ErrorMessage.h"

#include "crypto/KeychainError.h"
#include "crypto/SyncCryptoError.h"
#include "journal/JournalStore.h"
#include "journal/LocalDate.h"
#include "service/SyncAPIError.h"
#include "sync/SyncSetupError.h"
#include "versions/EntryPayload.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>
#include <SQLiteCpp/Exception.h>
#include <utility>

namespace {

// Enough of what a service said to recognise it, on one line.
constexpr qsizetype serverTextLimit = 160;

// What a service said, as words: a proxy's or a maintenance page's HTML loses its head,
// scripts, styles, comments and tags (one left open hides the rest), keeps the text of its
// elements, and is cut.
QString serverWords(const QString &message)
{
    // The lazy match runs to the closing marker or to the end of the text, so an unclosed comment,
    // head, script or style removes everything after it. The \2 back-reference makes an element
    // close only with its own name.
    static const QRegularExpression hidden(
        QStringLiteral("<!--.*?(-->|$)|<(head|script|style)\\b.*?(</\\2\\s*>|$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    // A tag must start with a letter, "/" or "!", so a plain "a < b" in text is kept. Tags become
    // spaces so words in neighbouring elements stay apart.
    static const QRegularExpression tag(QStringLiteral("</?[A-Za-z!][^<>]*>"));
    QString text = message;
    text.remove(hidden);
    text.replace(tag, QStringLiteral(" "));
    // &amp; is decoded last, so "&amp;lt;" ends as "&lt;" rather than "<"; decoding it first would
    // decode twice.
    static const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
    for (const auto &[entity, character] : entities)
        text.replace(QLatin1String(entity), QLatin1String(character), Qt::CaseInsensitive);
    text = text.simplified();
    // For example, 200 characters are cut to 160, or to 159 when the 160th is a high surrogate so
    // no half pair is kept. Trailing spaces are trimmed and an ellipsis is added, giving at most
    // 161 characters.
    if (text.size() > serverTextLimit) {
        qsizetype cut = serverTextLimit;
        if (text.at(cut - 1).isHighSurrogate())
            --cut;
        text = text.left(cut).trimmed() + QChar(0x2026);
    }
    return text;
}

QString apiMessage(const SyncAPIError &error)
{
    switch (error.errorCase()) {
    case SyncAPIError::Case::transport:
        return QStringLiteral("Can't reach the backup server. Check your connection.");
    case SyncAPIError::Case::invalidCode:
        return QStringLiteral("That code didn't work. Check it, or request a new one.");
    case SyncAPIError::Case::rateLimited:
        return QStringLiteral("Too many attempts. Wait a minute and try again.");
    case SyncAPIError::Case::unauthorized:
        return QStringLiteral("The backup server no longer accepts this sign-in. Sign in again.");
    case SyncAPIError::Case::storageFull:
        return QStringLiteral("The backup is full. Writing stays on this computer.");
    case SyncAPIError::Case::invalidResponse:
        return QStringLiteral("The backup server sent an answer Tamsel can't read. Try again later.");
    case SyncAPIError::Case::insecureURL:
        return QStringLiteral("The backup server's address isn't secure (it must start with https). Check the address.");
    case SyncAPIError::Case::keyVersionConflict:
        return QStringLiteral("The backup's keys were changed on another computer in the meantime. Sign in and unlock "
                              "the backup again, then try again.");
    case SyncAPIError::Case::server: {
        // The sentence ends before the code and the server's words, so that a host
        // that cuts the line cuts the detail.
        const QString words = serverWords(error.message());
        // For example, status 502 with the body "<html><title>Bad Gateway</title></html>" gives
        // "The backup server couldn't do that. Try again later. Details: error 502, Bad Gateway.";
        // an empty body leaves just "error 502."
        return QStringLiteral("The backup server couldn't do that. Try again later.")
            + errorDetail(QStringLiteral("error %1").arg(error.status())
                          + (words.isEmpty() ? QString() : QStringLiteral(", ") + words));
    }
    }
    // Each case above returns, so this empty string is only for a value outside the enum; the
    // functions below end the same way.
    return {};
}

QString cryptoMessage(const SyncCryptoError &error)
{
    switch (error.errorCase()) {
    case SyncCryptoError::Case::invalidRecoveryKey:
        return QStringLiteral("A recovery key is 32 letters and digits, shown in groups of four.");
    case SyncCryptoError::Case::unlockFailed:
        return QStringLiteral("That didn't unlock the backup. Check for typos and try again.");
    case SyncCryptoError::Case::decryptionFailed:
        return QStringLiteral("Part of the backup can't be decrypted with this account's key. Nothing here was changed.");
    case SyncCryptoError::Case::unsupportedEnvelope:
        return QStringLiteral("The backup's keys are stored in a newer format. Update Tamsel, then try again.");
    case SyncCryptoError::Case::keyDerivationFailed:
        return QStringLiteral("Couldn't work out the key from the passphrase, probably for lack of memory. Close other "
                              "apps, then try again.");
    }
    return {};
}

QString setupMessage(const SyncSetupError &error)
{
    switch (error.errorCase()) {
    case SyncSetupError::Case::differentAccount:
        return QStringLiteral("That's a different account from the one backing up here. To switch accounts, turn "
                              "backup off first.");
    case SyncSetupError::Case::noBackupFound:
        return QStringLiteral("There is no backup for this account yet.");
    case SyncSetupError::Case::backupAlreadyExists:
        return QStringLiteral("This account already has a backup. Restore it instead.");
    case SyncSetupError::Case::notSignedIn:
        return QStringLiteral("You're not signed in to the backup. Sign in, then try again.");
    case SyncSetupError::Case::unsupportedFormat:
        return QStringLiteral("Part of the backup was made by a newer version of Tamsel. Update Tamsel to read it.");
    case SyncSetupError::Case::integrityCheckFailed:
        return QStringLiteral("Part of the backup failed its integrity check and was not used. Nothing here was "
                              "changed.");
    case SyncSetupError::Case::keyOperationRunning:
        return QStringLiteral("Backup is still setting up its keys. Wait for it to finish, then try again.");
    }
    return {};
}

QString keychainMessage(const KeychainError &error)
{
    // Four statuses get their own advice. Any other status gets general advice with its number as
    // detail.
    switch (error.status()) {
    case KeychainError::serviceNotAvailable:
        return QStringLiteral("Backup keeps its keys in the desktop's keyring (Secret Service), and none is running. "
                              "Start it, then try again.");
    case KeychainError::noDefaultKeyring:
        return QStringLiteral("Backup keeps its keys in the desktop's default keyring, and there is none yet. Create "
                              "one in the desktop's passwords and keys settings, then try again.");
    case KeychainError::itemLocked:
        return QStringLiteral("The keyring that holds the backup's keys is locked. Unlock it, then try again.");
    case KeychainError::noAnswer:
        return QStringLiteral("The keyring that holds the backup's keys does not answer. Check that it is running "
                              "and unlocked (it may be asking for its password), then try again.");
    default:
        return QStringLiteral("The desktop's keyring couldn't be used for the backup's keys. Check that it is running "
                              "and unlocked, then try again.")
            + errorDetail(QStringLiteral("keyring error %1").arg(error.status()));
    }
}

QString payloadMessage(const EntryPayloadError &error)
{
    switch (error.errorCase()) {
    // This sentence is the same as SyncSetupError's unsupportedFormat, so either error reads the
    // same to the user.
    case EntryPayloadError::Case::unsupportedFormat:
        return QStringLiteral("Part of the backup was made by a newer version of Tamsel. Update Tamsel to read it.");
    case EntryPayloadError::Case::invalid:
        return QStringLiteral("Part of the backup is damaged and can't be read. Nothing here was changed.");
    }
    return {};
}

QString journalMessage(const JournalError &error)
{
    switch (error.errorCase()) {
    case JournalError::Case::dateNotWritable:
        return QStringLiteral("That day can't be changed any more.");
    case JournalError::Case::entryArchived:
        return QStringLiteral("That day is archived and can't be changed.");
    case JournalError::Case::goalLocked:
        return QStringLiteral("Today's goal is set and can't be changed until tomorrow.");
    case JournalError::Case::entryNotFound:
        return QStringLiteral("That day's entry isn't in the journal any more. Close this and look again.");
    case JournalError::Case::sessionOwnedByAnotherDevice:
        return QStringLiteral("That writing session belongs to another computer and can't be changed here.");
    }
    return {};
}

} // namespace

// The casts are tried in this order, and the first type that matches decides the message.
QString errorMessage(const std::exception &error)
{
    if (const auto *api = dynamic_cast<const SyncAPIError *>(&error))
        return apiMessage(*api);
    if (const auto *crypto = dynamic_cast<const SyncCryptoError *>(&error))
        return cryptoMessage(*crypto);
    if (const auto *setup = dynamic_cast<const SyncSetupError *>(&error))
        return setupMessage(*setup);
    if (const auto *keychain = dynamic_cast<const KeychainError *>(&error))
        return keychainMessage(*keychain);
    if (const auto *payload = dynamic_cast<const EntryPayloadError *>(&error))
        return payloadMessage(*payload);
    if (const auto *journal = dynamic_cast<const JournalError *>(&error))
        return journalMessage(*journal);
    // SQLite's own text goes only into the detail, after a sentence about disk space.
    if (dynamic_cast<const SQLite::Exception *>(&error))
        return QStringLiteral("Tamsel couldn't use its journal on this computer. Check that the disk has free space, "
                              "then try again.")
            + errorDetail(error);
    // Not ours to shape: its own description, on one line.
    return QString::fromUtf8(error.what()).simplified();
}

// Blank or whitespace-only detail returns an empty string, so callers can append the result
// without checking. "disk full" becomes " Details: disk full.", and text already ending in ".",
// "!", "?" or an ellipsis gets no second stop.
QString errorDetail(const QString &detail)
{
    QString text = detail.simplified();
    if (text.isEmpty())
        return {};
    if (!text.endsWith(u'.') && !text.endsWith(u'!') && !text.endsWith(u'?') && !text.endsWith(QChar(0x2026)))
        text += u'.';
    return QStringLiteral(" Details: ") + text;
}

QString errorDetail(const std::exception &error)
{
    return errorDetail(QString::fromUtf8(error.what()));
}

// A null pointer, or an exception not derived from std::exception, falls through to the general
// sentence.
QString errorMessage(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorMessage(e);
    } catch (...) {
    }
    return QStringLiteral("Something went wrong that Tamsel can't describe. Try again.");
}

namespace {

// "12 March 2025": the same in every locale, as the message is stored.
QString dayText(const LocalDate &day)
{
    // QLocale::c() keeps English month names whatever the system locale, so a stored message reads
    // the same everywhere.
    return QLocale::c().toString(QDate(day.year, day.month, day.day), QStringLiteral("d MMMM yyyy"));
}

} // namespace

// reason is matched as exact text except for the final "session" check. archived changes only the
// size message; every other reason ends with the export advice either way.
QString blockedDayMessage(const LocalDate &day, const QString &reason, bool archived)
{
    const QString page = QStringLiteral("The page of ") + dayText(day);
    const QString exportIt =
        QStringLiteral("It is kept on this computer; to keep a copy elsewhere, use File > Export All Writing as Markdown.");
    if (reason == u"size" || reason == u"text too long") {
        if (archived)
            return page + QStringLiteral(" is too large to back up and is archived, so it can't be shortened. ")
                + exportIt;
        return page
            + QStringLiteral(" is too large to back up. Shorten it and it will be backed up; until then it is kept "
                             "only on this computer.");
    }
    QString why;
    // "too many sessions" is tested before the contains("session") check, which would otherwise
    // catch it as a damaged session.
    if (reason == u"time zone")
        why = QStringLiteral("its time zone's name is empty or too long");
    else if (reason == u"too many versions")
        why = QStringLiteral("it keeps more than 100 other versions");
    else if (reason == u"goal")
        why = QStringLiteral("its goal is longer than 48 hours");
    else if (reason == u"too many sessions")
        why = QStringLiteral("it has more than 1,000 writing sessions");
    else if (reason.contains(u"session"))
        why = QStringLiteral("one of its writing sessions is damaged");
    else
        why = QStringLiteral("it holds something a backup can't record");
    // For example, 12 March 2025 with reason "goal" gives "The page of 12 March 2025 can't be
    // backed up because its goal is longer than 48 hours." followed by the export advice.
    return page + QStringLiteral(" can't be backed up because ") + why + QStringLiteral(". ") + exportIt;
}

// The server's text goes through serverWords and then errorDetail, so an empty or tag-only body
// adds no Details part. For example, status 413 appears as "(error 413)".
QString refusedDayMessage(const LocalDate &day, int status, const QString &serverText)
{
    return QStringLiteral("The backup server refused the page of ") + dayText(day)
        + QStringLiteral(" (error %1), so it is kept only on this computer. To keep a copy elsewhere, use File > "
                         "Export All Writing as Markdown.")
              .arg(status)
        + errorDetail(serverWords(serverText));
}
