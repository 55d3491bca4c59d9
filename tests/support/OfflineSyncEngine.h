#pragma once

#include "crypto/InMemorySecretStore.h"
#include "service/HTTPSyncAPI.h"
#include "sync/SyncEngine.h"

#include <memory>

// An engine for tests that never sign in: secrets in memory, the system clock, and the
// stored writable day (else today).
inline std::unique_ptr<SyncEngine> makeOfflineSyncEngine(std::shared_ptr<JournalStore> store,
                                                         std::shared_ptr<Scheduler> scheduler)
{
    return std::make_unique<SyncEngine>(
        store, std::make_shared<InMemorySecretStore>(), KDFParameters::standard(), [] { return Instant::now(); },
        [store]() -> LocalDate {
            try {
                if (const auto stored = store->lastWritableDate())
                    return *stored;
            } catch (const std::exception &) {
            }
            return LocalDate::fromInstant(Instant::now(), QTimeZone::systemTimeZone());
        },
        [](const QUrl &baseURL, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
            return std::make_shared<HTTPSyncAPI>(baseURL, deviceId, HTTPSyncAPI::defaultSession());
        },
        std::move(scheduler));
}
