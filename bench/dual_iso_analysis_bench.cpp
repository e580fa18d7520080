/*
 * Times the dual-ISO analysis calls as one sequence on a synthetic frame built once before the
 * loop. The steps read the same samples and pass small results forward, so an iteration's time is
 * the sum of them all.
 */
#include <benchmark/benchmark.h>

#include "processing/dual_iso/dual_iso_analysis.h"
#include "support/dual_iso_frame.h"
#include "support/quiet_stdout.h"

namespace {

using corvex::test::quiet_stdout;

// Every analysis step the reconstruction runs before its 20-bit conversion,
// on a noisy 1920 x 1080 dual-ISO frame.
void BM_DualIsoAnalysis(benchmark::State& state) {
    corvex::test::dual_iso_recipe s;
    s.width = 1920;
    s.height = 1080;
    s.noise = 6;
    const corvex::test::dual_iso_frame f = corvex::test::make_dual_iso_frame(s);
    const raw_format g = corvex::test::dual_iso_working_copy(f);
    const uint16_t* frame = f.samples.data();
    quiet_stdout quiet;
    for (auto _ : state) {
        int flags[4], dark_white, bright_white;
        double levels[4], lo, hi, l2lo, l2hi;
        benchmark::DoNotOptimize(dual_iso_detect(g, frame));
        // Order matters from here: the pattern step takes this result and gets the flags array
        // uninitialised, and the white-level step then reads flags.
        int rggb = dual_iso_check_rggb(g, frame);
        benchmark::DoNotOptimize(dual_iso_detect_pattern(g, frame, rggb, flags));
        dual_iso_white_levels(g, frame, &dark_white, &bright_white, flags);
        dual_iso_noise_levels(g, frame, levels, &lo, &hi, &l2lo, &l2hi);
        benchmark::DoNotOptimize(dual_iso_black_noise(g, frame));
    }
}
BENCHMARK(BM_DualIsoAnalysis)->Unit(benchmark::kMillisecond);

}  // namespace
