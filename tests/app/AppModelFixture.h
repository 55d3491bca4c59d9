#pragma once

#include "AppModel.h"
#include "FakeClock.h"
#include "OfflineSyncEngine.h"
#include "SystemEvents.h"
#include "journal/JournalStore.h"

#include <QTemporaryDir>

// A journal file, an offline engine and a model on a fake clock (UTC), listening to its
// own system events.
struct AppModelFixture {
    explicit AppModelFixture(Instant start) : clock(start, QTimeZone::utc()) {}

    QTemporaryDir dir;
    FakeClock clock;
    SystemEvents events{nullptr, clock.uptimeFunction(), clock.scheduler()};
    std::shared_ptr<JournalStore> store = JournalStore::open(dir.filePath(QStringLiteral("journal.sqlite")));
    std::shared_ptr<SyncEngine> sync = makeOfflineSyncEngine(store, clock.scheduler());
    AppModel model{store, sync, clock.scheduler(), &events,
                   AppModel::Clocks{clock.nowFunction(), clock.timeZoneFunction(), clock.uptimeFunction()}};
};
