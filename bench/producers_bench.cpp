// Producing one frame's DNG (index walk, payload decode, header) from a 1920 x 1080 14-bit clip.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/frame_memory.h"
#include "fs/image_cache.h"
#include "fs/producers.h"
#include "common/settings.h"
#include "support/clip_writer.h"

using namespace corvex::test;

namespace {

// Writes a ten-frame clip in the given layout, then produces its sixth frame over and over by
// calling process_frame directly, with a newly zeroed image_buffer each time.
void produce(benchmark::State& state, payload_layout layout, const char* clip) {
    // Shared by all layouts and by repeated calls of a benchmark; the differing clip names keep
    // their files apart.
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
    // For clip "PK" this is "/PK.KRX/PK_000005.dng".
    std::string name = std::string("/") + clip + ".KRX/" + clip + "_000005.dng";
    for (auto _ : state) {
        image_buffer e{};
        e.name = name.data();
        process_frame(&e);
        if (!e.data) state.SkipWithError("not produced");
        // Both buffers are handed back in every iteration, otherwise the loop would hold on to one
        // more frame each time round.
        frame_memory_give(e.header);
        frame_memory_give(e.data);
    }
    // krx_dir was given a pointer into the local root string, so it is cleared before that string
    // is destroyed.
    corvex_settings.krx_dir.store(nullptr);
    // Two bytes a sample plus 65,536 comes to 4,212,736 bytes per frame.
    state.SetBytesProcessed(int64_t(state.iterations()) * (1920 * 1080 * 2 + 65536));
}

void BM_ProduceDngPacked(benchmark::State& s) { produce(s, payload_layout::packed, "PK"); }
void BM_ProduceDngLzma(benchmark::State& s) { produce(s, payload_layout::lzma, "LZ"); }
void BM_ProduceDngLj92(benchmark::State& s) { produce(s, payload_layout::lj92, "LJ"); }
BENCHMARK(BM_ProduceDngPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProduceDngLzma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProduceDngLj92)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// 200 frames spread over a 20,000-frame clip whose index cannot be written
// beside it (a directory holds the index file's name, as a read-only card would
// refuse the file): every production needs the clip's index.
void BM_ProduceFramesUnwritableIndex(benchmark::State& state) {
    static temp_dir dir;
    static const int frames = 20000;
    // The static initialiser runs once, so further calls reuse the clip. Repeating it would report
    // failure, because mkdir refuses a name that already exists.
    static bool made = [] {
        simple_clip_options o;
        o.frames = frames;
        o.width = 16;
        o.height = 8;
        o.audio = false;
        make_simple_clip(dir.path(), "RO.KRX", o);
        // Success also shows that writing the clip left nothing under the index name.
        return ::mkdir(dir.file("RO.IDX").c_str(), 0755) == 0;
    }();
    if (!made) state.SkipWithError("index place not blocked");
    std::string root = dir.path();
    corvex_settings.krx_dir.store(root.data());
    for (auto _ : state) {
        for (int k = 0; k < 200; k++) {
            char name[64];
            // The step is 20000 / 200 = 100 frames, so k = 199 asks for "/RO.KRX/RO_019900.dng",
            // still inside the clip.
            snprintf(name, sizeof name, "/RO.KRX/RO_%06d.dng", k * (frames / 200));
            image_buffer e{};
            e.name = name;
            process_frame(&e);
            if (!e.data) state.SkipWithError("not produced");
            frame_memory_give(e.header);
            frame_memory_give(e.data);
        }
    }
    corvex_settings.krx_dir.store(nullptr);
}
// One iteration already covers 200 productions, so the reported time is for all 200 and not for a
// single frame.
BENCHMARK(BM_ProduceFramesUnwritableIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
