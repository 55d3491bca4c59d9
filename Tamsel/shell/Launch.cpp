/*
 * Runs start-up once. The constructor builds the journal path and the application model; any
 * exception becomes a LaunchFailure that a window can show, and it is also printed to stderr.
 * makeModel opens the journal store, wraps the keychain in a caching secret store, and builds the
 * sync engine and the model on one shared store and scheduler. describe maps SQLite, schema and
 * file-system errors to a sentence about the journal. Only where the disk may be the cause does it
 * consult diskRefusal, which checks for a read-only mount, a quota, no room for more files, or
 * little free room.
 */
#include "Launch.h"

#include "AppModel.h"
#include "BuildConfig.h"
#include "crypto/CachingSecretStore.h"
#include "crypto/KeyEnvelope.h"
#include "crypto/KeychainSecretStore.h"
#include "journal/Folders.h"
#include "journal/JournalStore.h"
#include "service/HTTPSyncAPI.h"

#include <QNetworkAccessManager>
#include "sync/SyncEngine.h"
#include "writing/Scheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QStandardPaths>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <QTimeZone>
#include <cerrno>
#include <cstdio>
#include <system_error>

Launch::Launch(SystemEvents *events, std::shared_ptr<Scheduler> scheduler)
{
    // Stays empty when journalPath itself throws, so describe then speaks of the folder rather
    // than of a file.
    QString path;
    try {
        path = journalPath();
        // On success m_failure stays default-constructed; on failure m_model stays null.
        m_model = makeModel(events, std::move(scheduler));
    } catch (const std::exception &error) {
        m_failure = describe(error, path);
        // Also for a start from a terminal, as a refused lock is told.
        std::fprintf(stderr, "%s (%s)\n", qPrintable(m_failure.sentence), qPrintable(m_failure.detail));
    }
}

// Keeps the given failure and builds no model, so model() returns null.
Launch::Launch(LaunchFailure failure) : m_failure(std::move(failure)) {}

Launch::~Launch() = default;

QString Launch::journalPath()
{
    // Throwing here leaves the constructor's path empty, which describe tells as the folder it
    // could not find or make.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "No folder for application data was found");
    createFolder(base);
    // For a data folder of /data the result is /data/Tamsel/journal.sqlite.
    return QDir(base).filePath(QStringLiteral("%1/%2").arg(QLatin1String(journalFolderName),
                                                           QLatin1String(journalFileName)));
}

std::unique_ptr<AppModel> Launch::makeModel(SystemEvents *events, std::shared_ptr<Scheduler> scheduler)
{
    // A null scheduler, the constructor's default, becomes the boot-clock one here.
    if (!scheduler)
        scheduler = std::make_shared<BootClockScheduler>();
    const QString path = journalPath();
    // Opened first: a store that cannot be opened throws before the keychain or the sync engine is
    // touched.
    std::shared_ptr<JournalStore> store = JournalStore::open(path);
    auto secrets = std::make_shared<CachingSecretStore>(
        std::make_unique<KeychainSecretStore>(QString::fromLatin1(BuildConfig::appId), &SyncEngine::keyringLabel));
    // The engine takes its clock, its writable-date source and its API factory as functions rather
    // than as values.
    auto sync = std::make_shared<SyncEngine>(store, secrets, KDFParameters::standard(), [] { return Instant::now(); },
                                             syncWritableDate(store), &Launch::makeSyncAPI, scheduler);
    return std::make_unique<AppModel>(store, sync, scheduler, events);
}

std::function<LocalDate()> Launch::syncWritableDate(std::shared_ptr<JournalStore> store)
{
    return [store = std::move(store)]() -> LocalDate {
        // A store read error is swallowed here and never reaches the engine.
        try {
            if (const auto stored = store->lastWritableDate())
                return *stored;
        } catch (const std::exception &) {
            // Falls back to today's date below.
        }
        return LocalDate::fromInstant(Instant::now(), currentTimeZone());
    };
}

namespace {

// Launch is not a QObject, so its sentences are translated under the "Launch" context by hand.
QString tr(const char *text)
{
    return QCoreApplication::translate("Launch", text);
}

QString readOnlyDisk(const QString &file)
{
    return tr("The disk that holds %1 is mounted read-only, so Tamsel cannot write your journal there. Mount it for "
              "writing, then start Tamsel again.")
        .arg(file);
}

QString fullDisk(const QString &file, std::optional<qint64> room)
{
    // The free room is named only when it is known.
    return room ? tr("The disk that holds %1 is full (%2 free). Make room on it, then start Tamsel again.")
                      .arg(file, QLocale().formattedDataSize(*room))
                : tr("The disk that holds %1 is full. Make room on it, then start Tamsel again.").arg(file);
}

} // namespace

QString Launch::diskRefusal(const QString &path)
{
    const QString file = QDir::toNativeSeparators(path);
    // A read-only mount, as reported for the disk, is checked first and needs no write.
    const std::optional<DiskRoom> room = diskRoom(path);
    if (room && room->readOnly)
        return readOnlyDisk(file);
    // A quota shows in no count of free room: only writing tells it.
    const std::error_code answer = trialWrite(path);
    // EDQUOT is compared by value because std::errc has no entry for a quota.
    if (answer.value() == EDQUOT)
        return tr("Your disk quota is used up on the disk that holds %1. Remove files you no longer need from that "
                  "disk, or ask your administrator for a larger quota, then start Tamsel again.")
            .arg(file);
    if (answer == std::errc::read_only_file_system)
        return readOnlyDisk(file);
    // The disk would take it, but not from this user there.
    if (answer == std::errc::permission_denied || answer == std::errc::operation_not_permitted)
        return {};
    if (room && !room->files)
        return tr("The disk that holds %1 can hold no more files, although it has %2 free. Remove files you no "
                  "longer need from it, then start Tamsel again.")
            .arg(file, QLocale().formattedDataSize(room->bytes));
    // A disk with less than this left is full for the journal: SQLite then fails to grow
    // its -shm or log, and some of these failures read only as a disk fault or a file it
    // could not make.
    constexpr qint64 nearlyFull = 1 << 20;
    // For example, 500,000 bytes free is under 1,048,576 and counts as full even when the trial
    // write succeeded.
    if (answer == std::errc::no_space_on_device || (room && room->bytes < nearlyFull))
        return fullDisk(file, room ? std::optional<qint64>(room->bytes) : std::nullopt);
    // Empty: nothing shows the disk refusing, so the caller's sentence stands.
    return {};
}

LaunchFailure Launch::describe(const std::exception &error, const QString &journalPath)
{
    // The system's words are kept as the detail, whatever sentence is chosen.
    const QString detail = QString::fromUtf8(error.what());
    QString file = QDir::toNativeSeparators(journalPath);
    QString sentence;
    const auto permission = [&] {
        return tr("Tamsel may not write to %1 or to its folder. Check that both belong to you and that you may "
                  "write to them, then start Tamsel again.")
            .arg(file);
    };
    // Asked only for failures that the disk may have caused.
    const auto disk = [](const QString &path) { return path.isEmpty() ? QString() : diskRefusal(path); };
    const auto readOnly = [](const QString &path) {
        const std::optional<DiskRoom> room = path.isEmpty() ? std::nullopt : diskRoom(path);
        return room && room->readOnly;
    };
    // The fallback is a callable, so its sentence is built only when the first one is empty.
    const auto orElse = [](const QString &first, const auto &second) { return first.isEmpty() ? second() : first; };
    if (const auto *sqlite = dynamic_cast<const SQLite::Exception *>(&error)) {
        // Extended codes are cut to their primary code: SQLITE_IOERR_WRITE, 778, becomes 778 &
        // 0xff = 10, which is SQLITE_IOERR.
        switch (sqlite->getErrorCode() & 0xff) {
        case SQLITE_CANTOPEN:
            // A file SQLite cannot open is put down to the disk when diskRefusal finds a cause,
            // and otherwise to permissions.
            sentence = orElse(disk(journalPath), permission);
            break;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            // Only a read-only mount is checked here; any other refusal is told as a matter of
            // permissions.
            sentence = readOnly(journalPath) ? readOnlyDisk(file) : permission();
            break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            sentence = tr("Your journal, %1, is damaged or is not a Tamsel journal. Restore it from a copy, or move "
                          "it elsewhere to start a new journal.")
                           .arg(file);
            break;
        case SQLITE_FULL:
            sentence = orElse(disk(journalPath), [&] { return fullDisk(file, std::nullopt); });
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            sentence = tr("Another program is using your journal, %1. Close it, then start Tamsel again.").arg(file);
            break;
        case SQLITE_IOERR:
            // Nothing shows the journal damaged: never advise replacing it.
            sentence = orElse(disk(journalPath), [&] {
                return tr("Your journal, %1, could not be read or written: the disk reported a fault. Check the "
                          "disk, then start Tamsel again.")
                    .arg(file);
            });
            break;
        default:
            // Other codes leave the sentence empty, so the general one below is used.
            break;
        }
    } else if (const auto *unknown = dynamic_cast<const UnknownSchemaError *>(&error)) {
        sentence = unknown->origin() == UnknownSchemaError::Origin::newerVersion
                       ? tr("%1 is a journal from a newer version of Tamsel, so this version left it unopened and "
                            "unchanged. Use the newer Tamsel to open it.")
                             .arg(file)
                       : tr("%1 is a file that another program made, not a Tamsel journal, so Tamsel left it unopened "
                            "and unchanged. To begin a new journal, move it elsewhere and start Tamsel again.")
                             .arg(file);
    } else if (const auto *fileError = dynamic_cast<const FileError *>(&error)) {
        // The sentence names the file that failed, which may be a folder on the way rather than
        // the journal itself.
        file = QDir::toNativeSeparators(fileError->path());
        const std::error_code code = fileError->code();
        if (code == std::errc::read_only_file_system
            || ((code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
                && readOnly(fileError->path()))) {
            sentence = readOnlyDisk(file);
        } else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
            sentence = permission();
        } else if (code == std::errc::too_many_symbolic_link_levels) {
            sentence = tr("%1 is a symbolic link where your journal belongs; Tamsel does not follow it. Put the "
                          "journal itself there, or remove the link to start a new journal.")
                           .arg(file);
        } else if (code == std::errc::not_a_directory) {
            sentence = tr("A file stands where the folder %1 belongs. Move that file elsewhere, then start Tamsel "
                          "again.")
                           .arg(file);
        } else if (code == std::errc::is_a_directory || code == std::errc::invalid_argument) {
            sentence = tr("%1 is a folder or a device, not a journal file. Move it elsewhere, then start Tamsel again.")
                           .arg(file);
        } else if (code.value() == EDQUOT || code == std::errc::no_space_on_device) {
            // A quota or a full disk is described by diskRefusal when it can say more, such as the
            // free room.
            sentence = orElse(disk(fileError->path()), [&] { return fullDisk(file, std::nullopt); });
        } else if (code == std::errc::io_error) {
            // An I/O error gets a sentence only when the disk explains it; otherwise the general
            // one below is used.
            sentence = disk(fileError->path());
        }
    }
    if (sentence.isEmpty())
        sentence = file.isEmpty() ? tr("Tamsel could not find or make the folder for your journal.")
                                  : tr("Tamsel could not open your journal, %1. What went wrong is below.").arg(file);
    return {sentence, detail};
}

std::shared_ptr<SyncAPI> Launch::makeSyncAPI(const QUrl &baseURL, const QUuid &deviceId)
{
    // Each call makes a new client for the given service address and device, on HTTPSyncAPI's
    // default session.
    return std::make_shared<HTTPSyncAPI>(baseURL, deviceId, HTTPSyncAPI::defaultSession());
}
