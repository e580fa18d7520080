// Bad pixels, chroma smoothing and deflicker on 14-bit scenes with noise, edges,
// clipped highlights and planted defects, at 1920x1080 and 5760x3240, on the
// shared pool (threads 0) and held to one thread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "processing/corrections.h"
#include "processing/frame_pool.h"
#include "support/noisy_frame.h"

namespace {

struct Scene {
    int w, h;
    frame_headers hdr{};
    std::vector<uint16_t> original, frame;

    explicit Scene(int size) : w(size ? 5760 : 1920), h(size ? 3240 : 1080) {
        original = corvex::test::scene_frame(w, h);
        corvex::test::plant_defects(original, w, h, 500);
        frame = original;
        hdr.rawi.width = uint16_t(w);
        hdr.rawi.height = uint16_t(h);
        hdr.rawi.raw_info.black_level = 2048;
        hdr.rawi.raw_info.white_level = 16383;
        hdr.rawi.raw_info.bits_per_pixel = 14;
    }
    static const Scene& get(int size) {
        static const Scene small(0), large(1);
        return size ? large : small;
    }
};

// Runs body on a fresh copy of the scene each iteration, the copy untimed.
template <class Body> void run(benchmark::State& state, Body body) {
    const Scene& scene = Scene::get(int(state.range(0)));
    std::optional<corvex::frame_pool_thread_limit> limit;
    if (state.range(1)) limit.emplace(int(state.range(1)));
    std::vector<uint16_t> frame = scene.original;
    frame_headers hdr = scene.hdr;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), scene.original.data(), frame.size() * 2);
        state.ResumeTiming();
        body(&hdr, frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(frame.size()));
}

void BM_BadPixels(benchmark::State& state) {
    const int aggressive = int(state.range(2));
    run(state, [&](frame_headers* hdr, uint16_t* f, size_t) { fix_bad_pixels(hdr, f, aggressive); });
}
void BM_ChromaSmoothing(benchmark::State& state) {
    const int method = int(state.range(2));
    run(state, [&](frame_headers* hdr, uint16_t* f, size_t) { apply_chroma_smoothing(hdr, f, method); });
}
void BM_Deflicker(benchmark::State& state) {
    run(state, [&](frame_headers* hdr, uint16_t* f, size_t n) { compute_deflicker_exposure(hdr, 4000, f, n * 2); });
}

// Args: size (0 1920x1080, 1 5760x3240), threads (0 the pool's own), mode.
BENCHMARK(BM_BadPixels)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChromaSmoothing)->ArgsProduct({{0, 1}, {0, 1}, {2, 3, 5}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Deflicker)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
