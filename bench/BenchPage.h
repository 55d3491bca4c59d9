/*
 * Builds today's page holding a given text for benchmarks: a journal file in a temporary folder,
 * its day rolled over and its page written, then a sync engine and a writing coordinator on that
 * store sharing one production scheduler. The page is written before the coordinator is made, so
 * the coordinator opens it with the text already stored.
 */
#pragma once

#include "crypto/InMemorySecretStore.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/Scheduler.h"
#include "writing/WritingCoordinator.h"

#include <QTemporaryDir>
#include <ctime>
#include <memory>

// The coordinator's uptime, in seconds: tv_sec 12 and tv_nsec 500,000,000 give 12.5.
inline double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Today's page holding the given text, on a real database file and the production scheduler.
struct BenchPage {
    QTemporaryDir dir;
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<SyncEngine> sync;
    std::unique_ptr<WritingCoordinator> coordinator;

    explicit BenchPage(const QString &text)
    {
        store = JournalStore::open(dir.filePath("journal.sqlite"));
        const QTimeZone zone = QTimeZone::systemTimeZone();
        // The day the store's rollover settles is the day whose page receives the text.
        const LocalDate day = store->rollOver(Instant::now(), zone, WritingDayPolicy::standard());
        store->saveText(store->openEntry(day, zone, Instant::now()).id, text, Instant::now());
        auto scheduler = std::make_shared<BootClockScheduler>();
        // Backup stays off here: no account is stored, so no client is ever made.
        sync = std::make_shared<SyncEngine>(
            store, std::make_shared<InMemorySecretStore>(), KDFParameters::standard(), [] { return Instant::now(); },
            [day] { return day; }, [](const QUrl &, const QUuid &) -> std::shared_ptr<SyncAPI> { return nullptr; }, scheduler);
        // The coordinator is told that the application is active.
        coordinator = std::make_unique<WritingCoordinator>(
            store, sync, WritingDayPolicy::standard(), true, [] { return Instant::now(); },
            [] { return QTimeZone::systemTimeZone(); }, monotonicSeconds, scheduler);
    }
};
