#include "processing/dual_iso/reconstruct.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/dual_iso/halfres_blend.h"
#include "processing/frame_pool.h"
#include "support/dual_iso_frame.h"
#include "support/dual_iso_scenes.h"
#include "support/quiet_stdout.h"

namespace {

using corvex::test::quiet_stdout;

const corvex::test::dual_iso_frame& frame_1080p() {
    static const corvex::test::dual_iso_frame f = [] {
        corvex::test::dual_iso_recipe s;
        s.width = 1920;
        s.height = 1080;
        s.noise = 3;
        return corvex::test::make_dual_iso_frame(s);
    }();
    return f;
}

// The frame's own levels, as the pipeline receives them from dual_iso_full.
raw_format copy_of(const corvex::test::dual_iso_frame& f) { return corvex::test::dual_iso_working_copy(f); }

// Args: chroma method, pool threads (0: all). The tables are built before the
// timing starts, as for every frame after a clip's first.
void BM_DualIsoMean23(benchmark::State& state) {
    const auto& f = frame_1080p();
    const int chroma = int(state.range(0)), threads = int(state.range(1));
    std::unique_ptr<corvex::frame_pool_thread_limit> limit;
    if (threads > 0) limit = std::make_unique<corvex::frame_pool_thread_limit>(threads);
    quiet_stdout quiet;
    std::vector<uint16_t> work = f.samples;
    dual_iso_reconstruct(copy_of(f), work.data(), 1, 1, 0, chroma);
    for (auto _ : state) {
        state.PauseTiming();
        work = f.samples;
        state.ResumeTiming();
        benchmark::DoNotOptimize(dual_iso_reconstruct(copy_of(f), work.data(), 1, 1, 0, chroma));
    }
}
BENCHMARK(BM_DualIsoMean23)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first frame of a clip: every table set and curve is built on the way.
void BM_DualIsoMean23FirstFrame(benchmark::State& state) {
    const auto& f = frame_1080p();
    quiet_stdout quiet;
    std::vector<uint16_t> work;
    for (auto _ : state) {
        state.PauseTiming();
        work = f.samples;
        dual_iso_reset_tables_for_tests();
        dual_iso_forget_halfres_curve_for_tests();
        state.ResumeTiming();
        benchmark::DoNotOptimize(dual_iso_reconstruct(copy_of(f), work.data(), 1, 1, 0, 5));
    }
}
BENCHMARK(BM_DualIsoMean23FirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1080p scenes for the default path: the natural scene (its shadows the lower
// third or so), and the same with the light cubed so that most of the frame
// lies in deep shadow, where the direction search runs on nearly every dark pixel.
const corvex::test::dual_iso_frame& scene_1080p(int shadow_heavy) {
    static const corvex::test::dual_iso_frame frames[2] = {
        corvex::test::make_dual_iso_frame(corvex::test::natural_dual_iso_recipe(1920, 1080)), [] {
            corvex::test::dual_iso_recipe s = corvex::test::natural_dual_iso_recipe(1920, 1080);
            s.scene = [](int x, int y) {
                const double t = 0.5 * (x / 1919.0 + y / 1079.0);
                const double texture = 1 + 0.15 * std::sin(2 * M_PI * x / 16) * std::sin(2 * M_PI * y / 24);
                return 8 * std::pow(750.0, t * t * t) * texture;
            };
            return corvex::test::make_dual_iso_frame(s);
        }()};
    return frames[shadow_heavy];
}

// The default reconstruction (edge-directed interpolation over the demosaic,
// alias map, 5x5 chroma smoothing) once the tables are built. Args: scene (0
// natural, 1 shadow-heavy), pool threads (0: all).
void BM_DualIsoDefault(benchmark::State& state) {
    const auto& f = scene_1080p(int(state.range(0)));
    const int threads = int(state.range(1));
    std::unique_ptr<corvex::frame_pool_thread_limit> limit;
    if (threads > 0) limit = std::make_unique<corvex::frame_pool_thread_limit>(threads);
    quiet_stdout quiet;
    std::vector<uint16_t> work = f.samples;
    if (!dual_iso_reconstruct(copy_of(f), work.data(), 0, 1, 1, 5)) state.SkipWithError("frame refused");
    for (auto _ : state) {
        state.PauseTiming();
        work = f.samples;
        state.ResumeTiming();
        benchmark::DoNotOptimize(dual_iso_reconstruct(copy_of(f), work.data(), 0, 1, 1, 5));
    }
}
BENCHMARK(BM_DualIsoDefault)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
