/*
 * Paired measurements. On a shared machine the speed drifts by more than the differences the
 * targets are about, between one case and the next; a paired case times the two sides of a
 * ratio in alternating batches within the same iteration, so both see the same machine, and
 * reports the medians of the per-iteration figures as counters ("ratio", "difference_ns",
 * "first_ns"), which bench_table.py's verdicts go by. The time such a case reports is of no
 * interest.
 */
#ifndef IMAGEEFFECT_BENCH_PAIRED_H
#define IMAGEEFFECT_BENCH_PAIRED_H

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

/* Calls per batch for a call of nanoseconds; a round trip between processes takes
 * microseconds and does with fewer. */
constexpr int kBatch = 512;

template <typename Call>
double nanosecondsPerCall(Call&& call, int batch = kBatch) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) call();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / batch;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/* Runs the batches first and second (each answers its ns per call, over `batch` calls) in
 * turn, each first on every other iteration so that neither always runs on a cache the other
 * warmed, and reports the medians of second/first, second-first and first. */
template <typename First, typename Second>
void pair(benchmark::State& state, First&& first, Second&& second, int batch = kBatch) {
    std::vector<double> ratios;
    std::vector<double> differences;
    std::vector<double> firsts;
    bool firstLeads = true;
    for (auto _ : state) {
        double a;
        double b;
        if (firstLeads) {
            a = first();
            b = second();
        } else {
            b = second();
            a = first();
        }
        firstLeads = !firstLeads;
        ratios.push_back(b / a);
        differences.push_back(b - a);
        firsts.push_back(a);
        state.SetIterationTime((a + b) * batch * 1e-9);
    }
    state.counters["ratio"] = median(ratios);
    state.counters["difference_ns"] = median(differences);
    state.counters["first_ns"] = median(firsts);
}

}  // namespace bench

#endif  // IMAGEEFFECT_BENCH_PAIRED_H
