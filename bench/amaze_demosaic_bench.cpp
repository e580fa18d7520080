#include "processing/amaze_demosaic.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// One 1920 x 1080 RGGB frame: smooth shading with edges and a patch of fine texture, on the
// 16-bit scale (1) or on the 20-bit scale the dual-ISO steps feed (16).
std::vector<float> frame(int w, int h, float scale) {
    std::vector<float> cfa(size_t(w) * h);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            float l = 0.4f + 0.25f * std::sin(c / 37.0f) * std::cos(r / 53.0f);
            if ((c - 600) * (c - 600) + (r - 500) * (r - 500) < 250 * 250) l += 0.3f;
            if (c > 1300 && r > 200 && r < 700) l = (c + r) % 3 ? 0.2f : 0.7f;
            const float tint = (r & 1) == (c & 1) ? ((r & 1) ? 0.7f : 0.9f) : 1.0f;
            cfa[size_t(r) * w + c] = l * tint * 65535.0f * scale;
        }
    return cfa;
}

using demosaic_fn = int (*)(const float* const*, float* const*, float* const*, float* const*, int, int) noexcept;

void run_1080p(benchmark::State& state, demosaic_fn demosaic) {
    const int w = 1920, h = 1080;
    std::vector<float> in = frame(w, h, float(state.range(0)));
    std::vector<float> out[3];
    std::vector<const float*> rows(h);
    std::vector<float*> orow[3];
    for (int k = 0; k < 3; k++) {
        out[k].resize(size_t(w) * h);
        orow[k].resize(h);
    }
    for (int r = 0; r < h; r++) {
        rows[r] = in.data() + size_t(r) * w;
        for (int k = 0; k < 3; k++) orow[k][r] = out[k].data() + size_t(r) * w;
    }
    // The demosaic prints two lines per call; keep them off the benchmark's report.
    std::fflush(stdout);
    const int saved = dup(1), devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(demosaic(rows.data(), orow[0].data(), orow[1].data(), orow[2].data(), w, h));
        benchmark::ClobberMemory();
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);
    state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}
void BM_AmazeDemosaic1080p(benchmark::State& state) { run_1080p(state, amaze_demosaic); }
BENCHMARK(BM_AmazeDemosaic1080p)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// The same stages one site at a time: what the four-lane kernels gain.
void BM_AmazeDemosaicOneSite1080p(benchmark::State& state) { run_1080p(state, amaze_demosaic_one_site); }
BENCHMARK(BM_AmazeDemosaicOneSite1080p)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
