#include "BenchRatio.h"
#include "BenchText.h"

#include "BenchPage.h"

#include "writing/TimerEngine.h"

#include <QCoreApplication>
#include <atomic>
#include <cstdlib>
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

// Today's page holding 10,000 words.
struct Page : BenchPage {
    QString texts[2];

    Page() : BenchPage(pageOfWords(10'000))
    {
        texts[0] = pageOfWords(10'000) + QStringLiteral("a");
        texts[1] = pageOfWords(10'000) + QStringLiteral("b");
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
