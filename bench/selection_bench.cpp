/*
 * Times the fixed-size medians and kth_smallest_int on noisy integers. A pool of many input sets
 * is filled before timing starts. Each iteration copies one set into a scratch array, selects from
 * it and moves to the next set, wrapping at the end.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "processing/selection.h"

namespace {

// Noisy 14-bit values: data-dependent branches would mispredict on these.
std::vector<int> noise(size_t n) {
    // The fixed seed makes every run time the same values.
    std::mt19937 rng(42);
    std::vector<int> v(n);
    for (int& x : v) x = int(rng() % 16384);
    return v;
}

template <int N, int (*Median)(int*)>
void BM_Median(benchmark::State& state) {
    const int sets = 4096;
    const std::vector<int> pool = noise(size_t(sets) * N);
    int work[N];
    size_t s = 0;
    for (auto _ : state) {
        // The selection gets a mutable pointer, so it works on a copy and the pool stays as
        // generated; the copy is part of the measured time.
        std::memcpy(work, &pool[s * N], sizeof work);
        benchmark::DoNotOptimize(Median(work));
        s = (s + 1) % sets;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Median<5, median_of_5>)->Name("median_of_5");
BENCHMARK(BM_Median<9, median_of_9>)->Name("median_of_9");
BENCHMARK(BM_Median<25, median_of_25>)->Name("median_of_25");

void BM_KthSmallestInt(benchmark::State& state) {
    const int n = int(state.range(0));
    const int sets = 1024;
    const std::vector<int> pool = noise(size_t(sets) * n);
    std::vector<int> work(n);
    size_t s = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), &pool[s * n], n * sizeof(int));
        benchmark::DoNotOptimize(kth_smallest_int(work.data(), n, n / 2));
        s = (s + 1) % sets;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KthSmallestInt)->Arg(8)->Arg(50)->Arg(1000);

}  // namespace
