/*
 * Times the quick reconstruction on one synthetic frame, restoring samples and levels before each
 * call and checking afterwards that the calls succeeded.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "processing/corrections.h"
#include "support/dual_iso_frame.h"

namespace {

// The quick dual-ISO reconstruction of a noisy 1920 x 1080 frame (no
// focus-pixel map), from detection to the last shift.
void BM_DualIsoPreview(benchmark::State& state) {
    corvex::test::dual_iso_recipe s;
    s.width = 1920;
    s.height = 1080;
    s.noise = 6;
    const corvex::test::dual_iso_frame f = corvex::test::make_dual_iso_frame(s);
    frame_headers hdr{};
    hdr.rawi.width = 1920;
    hdr.rawi.height = 1080;
    hdr.idnt.camera_model = 0x7e57;
    std::vector<uint16_t> work(f.samples.size());
    int64_t done = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The call gets samples and header through writable pointers, so both are put back,
        // untimed, to give each iteration the same input.
        work = f.samples;
        hdr.rawi.raw_info.black_level = s.black;
        hdr.rawi.raw_info.white_level = s.white;
        state.ResumeTiming();
        done += dual_iso_preview(&hdr, work.data(), work.size() * 2);
    }
    // The results are summed, so one frame returning 0 leaves the total short.
    if (done != int64_t(state.iterations())) state.SkipWithError("frame not detected");
}
BENCHMARK(BM_DualIsoPreview)->Unit(benchmark::kMillisecond);

}  // namespace
