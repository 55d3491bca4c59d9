#include "BenchRatio.h"
#include "BenchText.h"

#include "crypto/InMemorySecretStore.h"

#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/Scheduler.h"
#include "writing/TimerEngine.h"
#include "writing/WritingCoordinator.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>

// Every allocation in the process is counted, so a loop can show that it makes none.
namespace {
std::atomic<long long> allocations{0};
}

void *operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size)
{
    return ::operator new(size);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Today's page holding 10,000 words, on a real database file and the production scheduler.
struct Page {
    QTemporaryDir dir;
    std::shared_ptr<JournalStore> store;
    std::shared_ptr<SyncEngine> sync;
    std::unique_ptr<WritingCoordinator> coordinator;
    QString texts[2];

    Page()
    {
        store = JournalStore::open(dir.filePath("journal.sqlite"));
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const LocalDate day = store->rollOver(Instant::now(), zone, WritingDayPolicy::standard());
        const QString base = pageOfWords(10'000);
        store->saveText(store->openEntry(day, zone, Instant::now()).id, base, Instant::now());
        auto scheduler = std::make_shared<BootClockScheduler>();
        // Backup stays off here: no account is stored, so no client is ever made.
        sync = std::make_shared<SyncEngine>(
            store, std::make_shared<InMemorySecretStore>(), KDFParameters::standard(), [] { return Instant::now(); },
            [day] { return day; }, [](const QUrl &, const QUuid &) -> std::shared_ptr<SyncAPI> { return nullptr; }, scheduler);
        coordinator = std::make_unique<WritingCoordinator>(
            store, sync, WritingDayPolicy::standard(), true, [] { return Instant::now(); },
            [] { return QTimeZone::systemTimeZone(); }, monotonicSeconds, scheduler);
        texts[0] = base + QStringLiteral("a");
        texts[1] = base + QStringLiteral("b");
    }
};

// One typed key: the edit, then the editor's whole text.
void keystroke(benchmark::State &state)
{
    Page page;
    int i = 0;
    for (auto _ : state) {
        page.coordinator->noteEdit();
        page.coordinator->textDidChange(page.texts[++i % 2]);
    }
}
BENCHMARK(keystroke)->Unit(benchmark::kMicrosecond);

// The floor for an interface that hands over the whole text: copying it once.
void copyTextOnce(benchmark::State &state)
{
    const QString text = pageOfWords(10'000) + QStringLiteral("a");
    for (auto _ : state) {
        QString copy(text.constData(), text.size());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(copyTextOnce)->Unit(benchmark::kMicrosecond);

// The timer on every keystroke and tick: no allocation at all.
void timerRecordEdit(benchmark::State &state)
{
    TimerEngine engine;
    engine.focus(0);
    double t = 0;
    const long long before = allocations.load();
    for (auto _ : state) {
        t += 0.2;
        benchmark::DoNotOptimize(engine.recordEdit(t));
        benchmark::DoNotOptimize(engine.activeSeconds(t));
        benchmark::DoNotOptimize(engine.isActive(t));
    }
    state.counters["allocations"] = double(allocations.load() - before);
}
BENCHMARK(timerRecordEdit);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return runWithRatios(argc, argv, {{"keystroke", "copyTextOnce"}});
}
