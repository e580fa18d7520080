#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/frame_pool.h"

namespace {

// One build of a step's 20-bit tables, as a black-level change costs it; the
// argument caps the pool's threads (0: all).
void BM_DualIsoBuildTables(benchmark::State& state) {
    std::vector<int32_t> raw2ev(DUAL_ISO_RAW2EV_SIZE), ev2raw(DUAL_ISO_EV2RAW_SIZE);
    const int threads = int(state.range(0));
    std::unique_ptr<corvex::frame_pool_thread_limit> limit;
    if (threads > 0) limit = std::make_unique<corvex::frame_pool_thread_limit>(threads);
    for (auto _ : state) {
        dual_iso_build_tables(raw2ev.data(), ev2raw.data(), 2048 * 64, 15000 * 64);
        benchmark::DoNotOptimize(raw2ev.data());
        benchmark::DoNotOptimize(ev2raw.data());
    }
}
BENCHMARK(BM_DualIsoBuildTables)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
