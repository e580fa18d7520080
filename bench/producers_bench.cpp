// Producing one frame's DNG (index walk, payload decode, header) from a 1920 x 1080 14-bit clip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "fs/image_cache.h"
#include "fs/producers.h"
#include "common/settings.h"
#include "support/clip_writer.h"

using namespace corvex::test;

namespace {

void produce(benchmark::State& state, payload_layout layout, const char* clip) {
    static temp_dir dir;
    simple_clip_options o;
    o.frames = 10;
    o.width = 1920;
    o.height = 1080;
    o.bpp = 14;
    o.layout = layout;
    make_simple_clip(dir.path(), std::string(clip) + ".KRX", o);
    std::string root = dir.path();
    corvex_settings.krx_dir.store(root.data());
    std::string name = std::string("/") + clip + ".KRX/" + clip + "_000005.dng";
    for (auto _ : state) {
        image_buffer e{};
        e.name = name.data();
        process_frame(&e);
        if (!e.data) state.SkipWithError("not produced");
        free(e.header);
        free(e.data);
    }
    corvex_settings.krx_dir.store(nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * (1920 * 1080 * 2 + 65536));
}

void BM_ProduceDngPacked(benchmark::State& s) { produce(s, payload_layout::packed, "PK"); }
void BM_ProduceDngLzma(benchmark::State& s) { produce(s, payload_layout::lzma, "LZ"); }
void BM_ProduceDngLj92(benchmark::State& s) { produce(s, payload_layout::lj92, "LJ"); }
BENCHMARK(BM_ProduceDngPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProduceDngLzma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProduceDngLj92)->Unit(benchmark::kMillisecond);

}  // namespace
