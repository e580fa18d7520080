#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "processing/focus_pixels.h"
#include "support/temp_dir.h"

namespace {

constexpr int kW = 1920, kH = 1080, kPoints = 50000;

// A 50 000-point map for a 1920 x 1080 frame, in a temporary map directory.
struct MapFixture {
    corvex::test::temp_dir tmp;
    std::string dir = tmp.path();
    frame_headers hdr{};
    std::vector<uint16_t> frame;

    explicit MapFixture(bool noise) {
        std::mt19937 rng(1);
        std::ofstream map(dir + "/7f_1920x1080.fpm");
        for (int i = 0; i < kPoints; i++) map << rng() % kW << ' ' << rng() % kH << '\n';
        map.close();
        focus_pixels_set_map_dir(dir.c_str());
        hdr.idnt.camera_model = 0x7f;
        hdr.rawi.width = kW;
        hdr.rawi.height = kH;
        hdr.rawi.raw_info.raw_width = kW;
        hdr.rawi.raw_info.raw_height = kH;
        hdr.rawi.raw_info.black_level = 2048;
        frame.resize(size_t(kW) * kH);
        // Noise is the worst case (every EV lookup misses the caches); the smooth
        // frame, a slow ramp with mild noise, is closer to a real picture.
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                frame[x + size_t(y) * kW] =
                    uint16_t(noise ? 2048 + rng() % 12000 : 2048 + 200 + x * 3 + y * 2 + rng() % 32);
        std::fflush(stdout);
        find_focus_pixel_map(&hdr);  // load outside the timing
    }
    ~MapFixture() {
        free_focus_pixel_maps();
        focus_pixels_set_map_dir(nullptr);
    }
};

void BM_FixFocusPixels(benchmark::State& state) {
    MapFixture f(state.range(1) != 0);
    const int mode = int(state.range(0));
    for (auto _ : state) {
        fix_focus_pixels(&f.hdr, f.frame.data(), mode);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
// Args: mode (0 full, 1 rows only), content (0 smooth, 1 noise).
BENCHMARK(BM_FixFocusPixels)
    ->ArgsProduct({{FOCUS_PIXELS_FULL, FOCUS_PIXELS_ROWS_ONLY}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
