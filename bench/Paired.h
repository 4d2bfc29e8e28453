#pragma once

// A benchmark case that runs a baseline and a candidate on the same input inside one loop, alternating which
// goes first, so that both see the same machine state (load, frequency, caches). It reports the ratio
// candidate / baseline of each iteration as counters: its minimum and median, beside each side's median time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace BenchPaired {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Baseline, typename Candidate>
void run(benchmark::State& state, Baseline&& baseline, Candidate&& candidate) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](auto&& work) {
        const auto start = Clock::now();
        work();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> baselineTimes;
    std::vector<double> candidateTimes;
    std::vector<double> ratios;
    bool candidateFirst = false;
    for (auto _ : state) {
        double b = 0;
        double c = 0;
        if (candidateFirst) {
            c = seconds(candidate);
            b = seconds(baseline);
        } else {
            b = seconds(baseline);
            c = seconds(candidate);
        }
        candidateFirst = !candidateFirst;
        baselineTimes.push_back(b);
        candidateTimes.push_back(c);
        ratios.push_back(c / b);
    }
    if (ratios.empty())
        return;
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = median(ratios);
    state.counters["baseline_ms"] = median(baselineTimes) * 1e3;
    state.counters["candidate_ms"] = median(candidateTimes) * 1e3;
}

} // namespace BenchPaired
