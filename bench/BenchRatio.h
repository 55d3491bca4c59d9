#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Runs the registered benchmarks and prints, for each (measured, baseline) pair of
// benchmark names, the measured time as a multiple of the baseline from the same run. With
// repetitions (best with --benchmark_enable_random_interleaving, so that a busy moment of the
// machine falls on both), the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration)
                last[run.run_name.str()] = run.GetAdjustedRealTime();
            else if (run.aggregate_name == "median")
                medians[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median of a benchmark's repetitions, or its only run's time; 0 when it did not run.
    double time(const std::string &name) const
    {
        for (const auto *times : {&medians, &last}) {
            if (const auto found = times->find(name); found != times->end())
                return found->second;
        }
        return 0;
    }

private:
    std::map<std::string, double> last;
    std::map<std::string, double> medians;
};

inline int runWithRatios(int argc, char **argv, const std::vector<std::pair<std::string, std::string>> &pairs)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto &[measured, baseline] : pairs) {
        const double m = reporter.time(measured);
        const double b = reporter.time(baseline);
        if (m > 0 && b > 0)
            std::printf("ratio %s / %s = %.2f\n", measured.c_str(), baseline.c_str(), m / b);
    }
    benchmark::Shutdown();
    return 0;
}
