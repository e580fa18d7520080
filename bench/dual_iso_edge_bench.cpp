#include "processing/dual_iso/edge_interpolation.h"
#include "processing/frame_pool.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
const int kFlags[4] = {1, 1, 0, 0};

// A 1080p grey EV image with texture and a frame in which every pixel of both
// row classes is searched (clipped bright rows, dark rows all in deep shadow):
// the dark-scene worst case of the direction search.
struct search_scene {
    std::vector<int32_t> frame, grey_ev;
    std::vector<uint8_t> directions;
    std::vector<double> curve;
    search_scene()
        : frame(size_t(kWidth) * kHeight, 0xFFFFF), grey_ev(frame.size()), directions(frame.size()),
          curve(1 << 20, 0.0) {
        std::mt19937 rng(1);
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                grey_ev[size_t(y) * kWidth + x] = ((x + 2 * y) / 7 % 2) * 90000 + int32_t(rng() % 4000);
    }
};

// Arg: pool threads (0: all).
void BM_EdgeDirectionSearchAllSearched1080p(benchmark::State& state) {
    search_scene s;
    std::unique_ptr<corvex::frame_pool_thread_limit> limit;
    if (state.range(0) > 0) limit = std::make_unique<corvex::frame_pool_thread_limit>(int(state.range(0)));
    for (auto _ : state) {
        s.directions.assign(s.directions.size(), uint8_t(edge_vertical));
        benchmark::DoNotOptimize(edge_direction_search(s.frame.data(), s.grey_ev.data(), s.directions.data(), kWidth,
                                                       kHeight, kFlags, 0, s.curve.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_EdgeDirectionSearchAllSearched1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same search with every score summed term by term, one thread: what the
// sliding sums save.
void BM_EdgeDirectionSearchTermByTerm1080p(benchmark::State& state) {
    search_scene s;
    for (auto _ : state) {
        for (int y = 5; y < kHeight - 5; y++) {
            const int side = edge_side(kFlags, y);
            for (int x = 5; x < kWidth - 5; x++) {
                int32_t best = INT32_MAX;
                int best_d = edge_vertical;
                for (int d = 0; d < edge_direction_count; d++) {
                    const int32_t score = edge_direction_score(s.grey_ev.data(), kWidth, d, x, y, side);
                    if (score < best) best = score, best_d = d;
                }
                s.directions[size_t(y) * kWidth + x] = uint8_t(best_d);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_EdgeDirectionSearchTermByTerm1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
