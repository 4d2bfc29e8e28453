#pragma once

// A benchmark case that runs a baseline and a candidate on the same input inside one loop, alternating which
// goes first, so that both see the same machine state (load, frequency, caches). It reports the ratio
// candidate / baseline of each iteration as counters: its minimum and median, beside each side's median time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace BenchPaired {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each pair's times in seconds, and the ratio candidate / baseline of each.
struct Samples {
    std::vector<double> baseline;
    std::vector<double> candidate;
    std::vector<double> ratios;
};

// Runs the pairs. `prepare` runs untimed at the start of each iteration; the candidate's time is the
// iteration's time for a case that uses manual time.
template <typename Baseline, typename Candidate, typename Prepare>
Samples pairs(benchmark::State& state, Baseline&& baseline, Candidate&& candidate, Prepare&& prepare) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](auto&& work) {
        const auto start = Clock::now();
        work();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    Samples samples;
    bool candidateFirst = false;
    for (auto _ : state) {
        prepare();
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
        state.SetIterationTime(c);
        samples.baseline.push_back(b);
        samples.candidate.push_back(c);
        samples.ratios.push_back(c / b);
    }
    return samples;
}

// The ratio's minimum and median, and each side's median time in milliseconds under the given names.
inline void report(benchmark::State& state, const Samples& samples, const std::string& baselineName,
                   const std::string& candidateName) {
    if (samples.ratios.empty())
        return;
    state.counters["ratio_min"] = *std::min_element(samples.ratios.begin(), samples.ratios.end());
    state.counters["ratio_median"] = median(samples.ratios);
    state.counters[baselineName] = median(samples.baseline) * 1e3;
    state.counters[candidateName] = median(samples.candidate) * 1e3;
}

template <typename Baseline, typename Candidate>
void run(benchmark::State& state, Baseline&& baseline, Candidate&& candidate) {
    report(state, pairs(state, baseline, candidate, [] {}), "baseline_ms", "candidate_ms");
}

} // namespace BenchPaired
