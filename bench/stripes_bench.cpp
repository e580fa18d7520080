/*
 * Times stripe detection and stripe application separately on a synthetic frame at two sizes.
 * Detection fills a record from the samples, and application takes that record and works on the
 * samples in place, so detection has to run first.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "processing/corrections.h"
#include "processing/stripes.h"

namespace {

constexpr int BLACK = 2048, WHITE = 16383;

// A noisy mid-grey field with stripes every 8 columns: every pair is sampled,
// the most work detection can have.
struct striped_frame {
    frame_headers hdr{};
    std::vector<uint16_t> samples;
    striped_frame(int w, int h) {
        hdr.rawi.width = uint16_t(w);
        hdr.rawi.height = uint16_t(h);
        hdr.rawi.raw_info.black_level = BLACK;
        hdr.rawi.raw_info.white_level = WHITE;
        // The size in bytes of packed 14-bit samples: 1920 x 1080 gives 3628800, though the vector
        // spends 16 bits on each.
        hdr.rawi.raw_info.frame_size = w * h * 14 / 8;
        std::mt19937 rng(9);
        const double gains[8] = {1, 1, 1.02, 0.97, 1, 1.01, 1.04, 0.99};
        samples.resize(size_t(w) * size_t(h));
        // The gain follows i % 8, which equals the column phase only while the width is a multiple
        // of 8, as 1920 and 5760 are.
        for (size_t i = 0; i < samples.size(); i++)
            samples[i] = uint16_t(BLACK + (3000 + int(rng() % 81) - 40) * gains[i % 8]);
    }
};

void BM_StripesDetect(benchmark::State& state) {
    striped_frame f(int(state.range(0)), int(state.range(1)));
    int n = 0;
    for (auto _ : state) {
        // A new name each time, so that no iteration meets a record kept under an earlier one.
        const std::string clip = "/bench/" + std::to_string(n++) + ".KRX";
        stripes_record* s = stripes_new(clip.c_str());
        stripes_detect(&f.hdr, s, f.samples.data());
        benchmark::DoNotOptimize(s->coefficients);
    }
    stripes_free_all();
}

void BM_StripesApply(benchmark::State& state) {
    striped_frame f(int(state.range(0)), int(state.range(1)));
    stripes_record* s = stripes_new("/bench/apply.KRX");
    stripes_detect(&f.hdr, s, f.samples.data());
    const std::vector<uint16_t> input = f.samples;
    for (auto _ : state) {
        // Restores the input off the clock; otherwise later iterations would time samples that
        // were already corrected.
        state.PauseTiming();
        f.samples = input;
        state.ResumeTiming();
        stripes_apply(&f.hdr, s, f.samples.data(), f.samples.size());
    }
    benchmark::DoNotOptimize(f.samples.data());
    stripes_free_all();
}

}  // namespace

BENCHMARK(BM_StripesDetect)->Args({1920, 1080})->Args({5760, 3240})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StripesApply)->Args({1920, 1080})->Args({5760, 3240})->Unit(benchmark::kMillisecond)->UseRealTime();
