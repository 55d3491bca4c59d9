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

#include <QDir>
#include <QStandardPaths>
#include <QTimeZone>
#include <system_error>

Launch::Launch(SystemEvents *events, std::shared_ptr<Scheduler> scheduler)
{
    try {
        m_model = makeModel(events, std::move(scheduler));
    } catch (const std::exception &error) {
        m_error = QString::fromStdString(error.what());
    }
}

Launch::~Launch() = default;

QString Launch::journalPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "No folder for application data was found");
    createFolder(base);
    return QDir(base).filePath(QStringLiteral("%1/%2").arg(QLatin1String(journalFolderName),
                                                           QLatin1String(journalFileName)));
}

std::unique_ptr<AppModel> Launch::makeModel(SystemEvents *events, std::shared_ptr<Scheduler> scheduler)
{
    if (!scheduler)
        scheduler = std::make_shared<BootClockScheduler>();
    const QString path = journalPath();
    std::shared_ptr<JournalStore> store = JournalStore::open(path);
    auto secrets = std::make_shared<CachingSecretStore>(
        std::make_unique<KeychainSecretStore>(QString::fromLatin1(BuildConfig::appId)));
    auto sync = std::make_shared<SyncEngine>(store, secrets, KDFParameters::standard(), [] { return Instant::now(); },
                                             syncWritableDate(store), &Launch::makeSyncAPI, scheduler);
    return std::make_unique<AppModel>(store, sync, scheduler, events);
}

std::function<LocalDate()> Launch::syncWritableDate(std::shared_ptr<JournalStore> store)
{
    return [store = std::move(store)]() -> LocalDate {
        try {
            if (const auto stored = store->lastWritableDate())
                return *stored;
        } catch (const std::exception &) {
            // Falls back to today's date below.
        }
        return LocalDate::fromInstant(Instant::now(), QTimeZone::systemTimeZone());
    };
}

std::shared_ptr<SyncAPI> Launch::makeSyncAPI(const QUrl &baseURL, const QUuid &deviceId)
{
    return std::make_shared<HTTPSyncAPI>(baseURL, deviceId, HTTPSyncAPI::defaultSession());
}
