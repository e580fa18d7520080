/*
 * Times pattern noise removal on flat and on textured 14-bit frames, and a reference
 * implementation on the flat ones for comparison. Each benchmark builds its input once and passes
 * it with a function pointer to run, which restores the frame before every call. While run is
 * active, standard output is redirected at descriptor level, and it must be restored before the
 * results are printed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "processing/corrections.h"
#include "support/noisy_frame.h"
#include "support/pattern_noise_reference.h"

namespace {

constexpr int WHITE = 16383;

// Flat noise keeps every smoothing window at its full 50 samples: the worst case.
std::vector<uint16_t> flat_noise(int w, int h) {
    std::mt19937 rng(5);
    std::vector<uint16_t> f(size_t(w) * size_t(h));
    // Gives values from 1970 to 2030. The cast to int comes before the subtraction because the
    // generator's result is unsigned and a remainder below 30 would wrap.
    for (auto& v : f) v = uint16_t(2000 + int(rng() % 61) - 30);
    return f;
}

// Standard output goes to /dev/null while the benchmark runs: the progress
// line of every call would bury the results.
class quiet_stdout {
public:
    quiet_stdout() {
        // Text already buffered must reach the real output before descriptor 1 is replaced.
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~quiet_stdout() {
        // Flushed while descriptor 1 is still /dev/null; after the restore, leftover progress text
        // would land among the results.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

void run(benchmark::State& state, const std::vector<uint16_t>& input, void (*fix)(uint16_t*, int, int, int)) {
    const int w = int(state.range(0)), h = int(state.range(1));
    std::vector<uint16_t> f;
    quiet_stdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        // The correction works in place, so without a new copy later iterations would process
        // already corrected samples.
        f = input;
        state.ResumeTiming();
        fix(f.data(), w, h, WHITE);
    }
    benchmark::DoNotOptimize(f.data());
}

void BM_PatternNoise_Flat(benchmark::State& state) {
    run(state, flat_noise(int(state.range(0)), int(state.range(1))), remove_pattern_noise);
}
void BM_PatternNoise_Textured(benchmark::State& state) {
    run(state, corvex::test::noisy_frame(int(state.range(0)), int(state.range(1)), 14), remove_pattern_noise);
}
// The literal single-threaded version, for comparison.
void BM_PatternNoise_Literal_Flat(benchmark::State& state) {
    run(state, flat_noise(int(state.range(0)), int(state.range(1))), corvex::test::reference_remove_pattern_noise);
}

}  // namespace

BENCHMARK(BM_PatternNoise_Flat)->Args({1920, 1080})->Args({5760, 3240})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternNoise_Textured)->Args({1920, 1080})->Args({5760, 3240})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternNoise_Literal_Flat)->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
